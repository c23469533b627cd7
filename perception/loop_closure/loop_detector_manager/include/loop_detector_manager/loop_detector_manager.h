#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_DETECTOR_MANAGER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_DETECTOR_MANAGER_H_

// The relocalisation manager: for each odometry status, whether to relocalise, against which of
// the loaded maps, and the result for the odometry.
//
//   auto manager = std::allocate_shared<localization::LoopDetectorManager>(
//       Eigen::aligned_allocator<localization::LoopDetectorManager>(), calibration,
//       /*fill_map_gl_data=*/false, &file_provider);
//   manager->UpdateMap(map_information);          // a map of the mapping
//   manager->AddFeatureTracks(tracks);            // the frame's features ...
//   map_transport::StructureBasedRelocalizationData data;
//   map_transport::MapGlData gl;
//   if (manager->LocalizationBasedOnVioQuery(status, &data, &gl)) { ... localised ... }
//
// Per camera, the result's status code is 0 not attempted, 1 failed, 2 corrupted (map tracking
// saw no landmark, a prior query found no keyframe, or good metrics failed the gravity check),
// 3 localised by a query, 4 localised by map tracking.
//
// Buffering and map updates take the manager's lock exclusively, a query shares it for its whole
// run; queries themselves must not overlap (the owning node serialises them).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/reader_writer_mutex.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/feature_detector_helper.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/localizers_manager.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/tracking_quality_evaluator.h"
#include "perception/map_data/map_transport/map_gl_data.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace camera_models {
template <typename T>
class CameraModel;
}  // namespace camera_models

namespace localization {

using LocalizationMode = loop_detector::LocalizationMode;
using MapInfo = LocalizersManager::MapInfo;
// 5: no attempt yet.
constexpr int32_t kNoLocalizationMode = 5;
// Names of modes 0 to 2.
extern const char* const kLocalizationModeNames[3];

// The age above which an odometry status is skipped instead of queried.
constexpr double kMaxVioStatusAgeSeconds = 0.1;

using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;
using CameraDataVector = map_transport::StructureBasedRelocalizationData::CameraDataVector;
using Transformation = geometry_toolbox::TypedTransformation<double>;
using TransformationVector = std::vector<Transformation>;

// One structure match of structure-less resectioning: the landmark, the selected observers that
// see it and the unit bearings from them to the landmark (3 x observers).
struct MatchObservation {
  int32_t landmark_index = -1;
  std::vector<int> observer_indices;
  Eigen::Matrix3Xd G_bearings;
};

// quality = clamp(0.75 inlier_ratio + t, 0, 1), t = 0.75 matches / potentially visible points in
// map tracking, else 0.75 inlier_ratio.
void ComputeLocalizationQuality(int32_t mode, int32_t num_potentially_visible_points,
                                CameraData* status);
// 1 on failure, 4 on success in map tracking, 3 on other successes.
void SetLocalizationResultStatus(bool success, int32_t mode, int32_t* result_status);

// The query camera's model (a copy) and I_T_C; query camera 0 is device camera 0, 1 is 4.
void GetQueryCameraCalibration(int camera_index,
                               const calibration_provider::CalibrationProvider& calibration,
                               std::shared_ptr<camera_models::CameraModel<double>>* camera,
                               Transformation* I_T_C);

// One projected image per camera of `tracks`, descriptors projected with `projection_function`.
void ProjectDescriptorsOfFeatureMeasurements(
    const calibration_provider::CalibrationProvider& calibration, const Transformation& G_T_I,
    const loop_closure::DescriptorProjectionFunction& projection_function,
    const engine_data::FeatureTracksAndIMUMeasurements& tracks,
    std::vector<std::shared_ptr<loop_closure::ProjectedImage>>* projected_images);

class LoopDetectorManager {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // `localizer_factory` replaces the localizers of loaded maps (tests); empty: the real one.
  LoopDetectorManager(
      const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
      bool fill_map_gl_data, const loop_closure::LoopClosureFileProvider* lc_file_provider,
      LocalizerFactory localizer_factory = LocalizerFactory());
  ~LoopDetectorManager();
  LoopDetectorManager(const LoopDetectorManager&) = delete;
  LoopDetectorManager& operator=(const LoopDetectorManager&) = delete;

  void AddFeatureTracks(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks);
  void AddImage(const engine_data::ImageClaimCheck& image);
  void AddStereoImages(const engine_data::ImageClaimCheckPair& images);
  // True only when a map was localised. A status stopped at a gate leaves `structure_based_data`
  // untouched.
  bool LocalizationBasedOnVioQuery(const std::shared_ptr<const engine_data::VioStatus>& vio_status,
                                   map_transport::StructureBasedRelocalizationData* structure_based_data,
                                   map_transport::MapGlData* map_gl_data);
  // Ignored when the engine is "none": there is nothing to load the map into.
  void UpdateMap(const std::shared_ptr<const MapLoadingInformation>& map_information);
  // The same with the map's lock already held by the caller, who takes it before any lock of
  // the queries: the mapping holds the map's lock through a whole solve.
  void UpdateLockedMap(const std::shared_ptr<const MapLoadingInformation>& map_information);

  // One map, every camera: a query per camera in `mode`, then the verification. True when
  // verified and not corrupted.
  bool QueryPlusTrackMapOverall(
      const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
      const Transformation& G_T_I, const generic::UniqueId& map_id, int32_t mode,
      int32_t pose_estimation_mode,
      map_transport::StructureBasedRelocalizationData* structure_based_data, double radius);
  bool RunQueryOrTracking(const loop_closure::ProjectedImage& projected_image,
                          const Transformation& tarnel_T_I, const Transformation& I_T_C,
                          const generic::UniqueId& map_id, int32_t mode,
                          std::vector<StructureMatchGroup>* matches, CameraData* status,
                          int32_t* num_potentially_visible_points, double radius);
  bool AugmentWithPreviousMatches(const loop_closure::ProjectedImage& projected_image,
                                  const generic::UniqueId& map_id,
                                  std::vector<StructureMatchGroup>* matches);
  bool RunNCameraGeometricVerification(
      const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
      const TransformationVector& I_T_C_vector,
      std::vector<std::vector<StructureMatchGroup>>* matches,
      const std::vector<bool>& query_per_camera_valid, const Transformation& G_T_I,
      const generic::UniqueId& map_id, int32_t mode, int32_t pose_estimation_mode,
      map_transport::StructureBasedRelocalizationData* structure_based_data);
  bool RunSingleCameraGeometricVerification(
      const loop_closure::ProjectedImage& projected_image, const Transformation& G_T_I,
      const Transformation& prior, const Transformation& I_T_C, int32_t mode,
      int32_t pose_estimation_mode, const generic::UniqueId& map_id,
      std::vector<StructureMatchGroup>* matches, int32_t num_potentially_visible_points,
      CameraData* reloc_data, std::vector<int>* absolute_pose_inliers_without_augmented_matches,
      int* match_index);
  bool RunGeneralizedCameraGeometricVerification(
      const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
      const Transformation& G_T_I, const Transformation& prior,
      const TransformationVector& I_T_C_vector, const generic::UniqueId& map_id, int32_t mode,
      std::vector<std::vector<StructureMatchGroup>>* matches,
      const std::vector<bool>& query_per_camera_valid, CameraDataVector* reloc_data,
      std::vector<std::vector<int>>* absolute_pose_inliers_without_augmented_matches);
  void BuildMatchObservations(const generic::UniqueId& map_id,
                              const map_transport::StructureMatches& matches,
                              const CameraData& structure_based_data,
                              const std::vector<int>& observer_keyframes,
                              Eigen::Matrix3Xd* G_observer_position,
                              std::vector<MatchObservation>* match_observations);
  // On code 2: counters to (0, -1), the next query forced and the map's tarnel_T_vio reset.
  bool CheckTrackingCorrupt(const CameraData& status, MapInfo* tarnel_tracking_information);

  // State for the node's tests and for diagnostics.
  int32_t num_successes() const { return num_successes_.load(); }
  int32_t num_failed_queries() const { return num_failed_queries_.load(); }
  int32_t last_mode() const { return last_mode_.load(); }
  bool force_query() const { return force_query_.load(); }
  bool images_wanted() const { return images_wanted_.load(); }
  size_t feature_buffer_size();
  size_t image_buffer_size();
  // Null when the engine is "none". Callers must not race with queries or map updates.
  LocalizersManager* localizers_manager() { return localizers_manager_.get(); }
  const loop_closure::LoopDetectorInitOptions& options() const { return *options_; }

 private:
  // Removes and returns the buffered tracks of `frame_id` and everything older; without them
  // the buffer is cleared and the result is empty.
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> TakeFeatureTracks(
      const generic::UniqueId& frame_id);
  // Removes and returns the buffered tracks of `frame_id` and everything older; without them
  // the buffer stays as it is.
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> EraseFeatureTracksUpTo(
      const generic::UniqueId& frame_id);
  // Drops what a status that stops at a gate will never use: tracks and image sets up to its
  // frame. Newer entries stay for their own statuses.
  void DropBuffersUpTo(const generic::UniqueId& frame_id);
  bool IsImagePath() const;
  void RefreshTrackedMap(const engine_data::VioStatus& vio_status);
  void FillMapGlData(bool success, const generic::UniqueId& map_id,
                     const map_transport::StructureBasedRelocalizationData& data,
                     map_transport::MapGlData* map_gl_data);

  const loop_closure::LoopClosureFileProvider* lc_file_provider_;
  std::shared_ptr<loop_closure::LoopDetectorInitOptions> options_;
  // Only on the image path, the one place it is used.
  std::unique_ptr<FeatureDetectorHelper> feature_detector_;
  std::unique_ptr<LocalizersManager> localizers_manager_;
  loop_detector::GeometryVerifier geometry_verifier_;
  FeatureBuffer feature_buffer_;
  ImageBuffer image_buffer_;
  generic::ReaderWriterMutex mutex_;
  TrackingQualityEvaluators evaluators_;
  std::atomic<bool> force_query_{false};
  std::atomic<bool> images_wanted_{false};
  std::atomic<bool> fill_map_gl_data_;
  generic::UniqueId last_vio_status_id_;
  std::atomic<int32_t> num_successes_{0};
  std::atomic<int32_t> num_failed_queries_{1000};
  std::atomic<int32_t> last_mode_{kNoLocalizationMode};
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_;
  // Of the current query, per camera: map tracking's count of landmarks predicted in view.
  std::vector<int32_t> num_potentially_visible_points_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_DETECTOR_MANAGER_H_
