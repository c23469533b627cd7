#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_LOOP_DETECTOR_TBB_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_LOOP_DETECTOR_TBB_H_

// Relocalisation in the perception graph: maps from the mapping (VIWLS_MAP_UPDATE), each frame's
// features and odometry status in, relocalisation results (MAP_STRUCTURE_CONSTRAINTS) and
// rendering data (MAP_GL_DATA) out.
//
//   loop_detector_tbb::LoopDetectorGraph loop_detector;
//   loop_detector.Init(calibration, &file_provider, /*fill_map_gl_data=*/false, &graph);
//   loop_detector.SubscribeToMapUpdates(&graph);
//
// When the tracker's descriptors suit the relocaliser, feature tracks and statuses are joined on
// their timestamps; otherwise the relocaliser describes the camera images itself. Nothing is
// buffered or published before the first map. Queries and map updates are serialised.

#include <memory>

#include "base/commandlineflags/commandlineflags.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/mutex.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_detector_manager.h"

DECLARE_bool(query_stereo_images);

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace loop_detector_tbb {

using OutputPorts = named_channel_graph::MultiNodeHandle<
    std::tuple<named_channel_graph::channels::MAP_STRUCTURE_CONSTRAINTS,
               named_channel_graph::channels::MAP_GL_DATA>>;

class LoopDetectorTbb {
 public:
  // `localizer_factory` replaces the maps' localizers (tests).
  LoopDetectorTbb(
      const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
      bool fill_map_gl_data, const loop_closure::LoopClosureFileProvider* file_provider,
      localization::LocalizerFactory localizer_factory = localization::LocalizerFactory());

  void ProcessFeatureTracksAndVioStatus(
      const named_channel_graph::channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS::type&
          pair,
      OutputPorts* output_ports);
  void AddFeatureTracks(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks);
  void ProcessVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status,
                        OutputPorts* output_ports);
  void AddImage(const engine_data::ImageClaimCheck& image);
  void AddStereoImages(const engine_data::ImageClaimCheckPair& images);
  void UpdateMap(const std::shared_ptr<const localization::MapLoadingInformation>& map_information);

  // For tests.
  localization::LoopDetectorManager* manager() { return localizer_manager_.get(); }

 private:
  bool HasMap();

  std::shared_ptr<localization::LoopDetectorManager> localizer_manager_;
  bool has_map_ = false;
  generic::Mutex mutex_;
};

class LoopDetectorGraph {
 public:
  LoopDetectorGraph() = default;
  virtual ~LoopDetectorGraph() = default;

  void Init(const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
            const loop_closure::LoopClosureFileProvider* file_provider, bool fill_map_gl_data,
            named_channel_graph::NamedChannelGraph* named_channel_graph,
            localization::LocalizerFactory localizer_factory = localization::LocalizerFactory());
  void SubscribeToMapUpdates(named_channel_graph::NamedChannelGraph* named_channel_graph);

  const std::shared_ptr<LoopDetectorTbb>& loop_detector() const { return loop_detector_; }

 private:
  std::shared_ptr<LoopDetectorTbb> loop_detector_;
};

}  // namespace loop_detector_tbb

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_TBB_INCLUDE_LOOP_DETECTOR_TBB_LOOP_DETECTOR_TBB_H_
