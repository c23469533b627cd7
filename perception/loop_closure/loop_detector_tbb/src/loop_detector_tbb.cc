/*
 * Connects a localizer manager to the channel graph. Init picks one of two wirings: when the
 * detector's descriptors suit the map's, feature tracks and odometry statuses are joined and each
 * pair feeds the tracks and then runs a query; otherwise images and statuses arrive through
 * separate subscriptions. Until UpdateMap has delivered a first map, tracks, images and statuses
 * are discarded. mutex_ guards has_map_ and keeps queries and map updates apart. Init creates the
 * detector that SubscribeToMapUpdates binds, so it has to run first.
 */
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/loop_detector_tbb.h"

#include <functional>
#include <mutex>
#include <utility>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/join_or_drop_node.h"
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/descriptor_types.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_transport/map_gl_data.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

DEFINE_bool(query_stereo_images, false, "Query stereo images for loop closure.");

namespace loop_detector_tbb {

namespace channels = named_channel_graph::channels;

namespace {

constexpr char kNodeName[] = "LoopClosureManager/ProcessFeatureTracks";
constexpr char kJoinName[] = "loopdetectortbb/joinfeaturetracksandimumeasurementsandviostatus";
const named_channel_graph::SubscribeOptions kOptions{/*queue_mode=*/0, /*low_priority=*/1};

// Gives the join its key for a tracks record, the timestamp of the first measurement. A record
// without measurements has no key and ends the process here, inside the join, before the detector
// sees it.
struct FeatureTracksTag {
  double operator()(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_imu)
      const {
    CHECK(feature_imu);
    CHECK(!feature_imu->feature_measurements.empty());
    return feature_imu->feature_measurements[0].timestamp;
  }
};

// Key for the other side of the join, taken from the odometry state so that a status can be
// matched with the tracks of its frame.
struct VioStatusTag {
  double operator()(const std::shared_ptr<const engine_data::VioStatus>& vio_status) const {
    CHECK(vio_status);
    return vio_status->state.timestamp;
  }
};

using Join = quarlo_channel_graph::JoinOrDropNode<
    channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS, channels::VIO_STATUS,
    channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS, FeatureTracksTag, VioStatusTag>;

// Binds a two-argument member to the node, as the graph's member subscriptions do.
template <typename In>
std::function<void(const typename In::type&, OutputPorts*)> BindWithOutputs(
    void (LoopDetectorTbb::*method)(const typename In::type&, OutputPorts*),
    const std::shared_ptr<LoopDetectorTbb>& object) {
  // Both checks run while the graph is being wired, so a null pointer fails there and not at the
  // first message.
  CHECK(method != nullptr) << "Function pointer must point to a valid object member.";
  CHECK(object.get() != nullptr) << "Object pointer must point to a valid object.";
  // The shared pointer is captured by value, so the detector stays alive for as long as the graph
  // holds this callback.
  return [method, object](const typename In::type& message, OutputPorts* ports) {
    ((*object).*method)(message, ports);
  };
}

}  // namespace

LoopDetectorTbb::LoopDetectorTbb(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
    bool fill_map_gl_data, const loop_closure::LoopClosureFileProvider* file_provider,
    localization::LocalizerFactory localizer_factory) {
  CHECK_NOTNULL(file_provider);
  // Eigen's allocator provides the alignment that fixed-size vectorizable members may need, which
  // plain make_shared does not promise before C++17.
  localizer_manager_ = std::allocate_shared<localization::LoopDetectorManager>(
      Eigen::aligned_allocator<localization::LoopDetectorManager>(), calibration,
      fill_map_gl_data, file_provider, std::move(localizer_factory));
}

// The lock is released on return, but nothing here sets has_map_ back to false, so a true answer
// stays true.
bool LoopDetectorTbb::HasMap() {
  generic::MutexLock lock(&mutex_);
  return has_map_;
}

void LoopDetectorTbb::ProcessFeatureTracksAndVioStatus(
    const channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS::type& pair,
    OutputPorts* output_ports) {
  // The tracks go in before the query; in the opposite order the query for this status would run
  // without the tracks of its own frame.
  AddFeatureTracks(std::get<0>(pair));
  ProcessVioStatus(std::get<1>(pair), output_ports);
}

void LoopDetectorTbb::AddFeatureTracks(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks) {
  if (HasMap()) localizer_manager_->AddFeatureTracks(feature_tracks);
}

void LoopDetectorTbb::AddImage(const engine_data::ImageClaimCheck& image) {
  if (HasMap()) localizer_manager_->AddImage(image);
}

void LoopDetectorTbb::AddStereoImages(const engine_data::ImageClaimCheckPair& images) {
  if (HasMap()) localizer_manager_->AddStereoImages(images);
}

// Lock order is the map's mutex first, then mutex_. A null map_information is fatal, while a null
// map inside it is accepted and simply leaves map_lock empty.
void LoopDetectorTbb::UpdateMap(
    const std::shared_ptr<const localization::MapLoadingInformation>& map_information) {
  CHECK(map_information != nullptr);
  // The mapping holds the map's lock through a whole solve, longer as the map grows: waiting
  // for it while holding the node's lock would stop the queries for as long.
  std::unique_lock<std::mutex> map_lock;
  if (map_information->map != nullptr) {
    map_lock = std::unique_lock<std::mutex>(map_information->map->mutex());
  }
  generic::MutexLock lock(&mutex_);
  localizer_manager_->UpdateLockedMap(map_information);
  // Set only after the manager has taken the map and under the same lock, so no query can see the
  // flag without the map behind it.
  has_map_ = true;
}

// Runs one query and publishes up to two messages. Port 1 gets the GL data only if the query
// returns true. Port 0 gets the constraints whenever the first camera's status is nonzero, so a
// failed query that reports status 1 is still published there.
void LoopDetectorTbb::ProcessVioStatus(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status, OutputPorts* output_ports) {
  CHECK_NOTNULL(output_ports);
  const engine_data::VioStatus* vio_status_ptr = vio_status.get();
  CHECK(vio_status_ptr);
  CHECK(localizer_manager_);
  // Held through the query and both publications, so a map update cannot swap the map in the
  // middle.
  generic::MutexLock lock(&mutex_);
  // Reads the member directly because mutex_ is already held; HasMap would lock it a second time.
  if (!has_map_) return;
  auto structure_based_data = std::make_shared<map_transport::StructureBasedRelocalizationData>();
  map_transport::MapGlData map_gl_data;
  map_gl_data.kind = 1;
  if (localizer_manager_->LocalizationBasedOnVioQuery(vio_status, structure_based_data.get(),
                                                      &map_gl_data)) {
    output_ports->Publish<1>(map_gl_data);
  }
  // The empty test has to come first, since it protects the access to element 0.
  if (!structure_based_data->camera_data.empty() &&
      structure_based_data->camera_data[0].status != 0) {
    // Ownership moves into a pointer to const, which leaves structure_based_data null, so this has
    // to be its last use.
    output_ports->Publish<0>(
        std::shared_ptr<const map_transport::StructureBasedRelocalizationData>(
            std::move(structure_based_data)));
  }
}

void LoopDetectorGraph::Init(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
    const loop_closure::LoopClosureFileProvider* file_provider, bool fill_map_gl_data,
    named_channel_graph::NamedChannelGraph* named_channel_graph,
    localization::LocalizerFactory localizer_factory) {
  CHECK_NOTNULL(file_provider);
  CHECK(named_channel_graph);
  const loop_closure::LoopDetectorInitOptions options = file_provider->GetOptions();
  LOG(INFO) << "Initializing localizer with: " << options;
  loop_detector_ = std::make_shared<LoopDetectorTbb>(calibration, fill_map_gl_data, file_provider,
                                                     std::move(localizer_factory));
  // The tuple order fixes the port numbers: constraints are port 0 and GL data port 1, matching
  // Publish<0> and Publish<1> in ProcessVioStatus.
  const auto outputs = std::make_tuple(channels::MAP_STRUCTURE_CONSTRAINTS(),
                                       channels::MAP_GL_DATA());
  // For example, a detector of "ocvfreak" with a map of "lens_invariant_ocvfreak" takes the joined
  // path, while "vtrack" with that map falls through to the images.
  if (AreDescriptorTypesCompatible(FLAGS_quarlo_feature_detector, options.feature_descriptor)) {
    Join::Create(kJoinName, named_channel_graph->GetScheduler().get());
    named_channel_graph->SubscribeAndPublishMulti(
        kNodeName, channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS(), outputs,
        BindWithOutputs<channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS>(
            &LoopDetectorTbb::ProcessFeatureTracksAndVioStatus, loop_detector_),
        kOptions);
    // Without this return the status subscription below would be added too, and each status would
    // reach ProcessVioStatus by two routes.
    return;
  }
  if (FLAGS_query_stereo_images) {
    named_channel_graph->Subscribe(kNodeName, channels::STEREO_FISHEYE_IMAGE(),
                                   &LoopDetectorTbb::AddStereoImages, loop_detector_, kOptions);
  } else {
    named_channel_graph->Subscribe(kNodeName, channels::FISHEYE_IMAGE(),
                                   &LoopDetectorTbb::AddImage, loop_detector_, kOptions);
  }
  // On the image path a status triggers the query by itself, with no join to wait for.
  named_channel_graph->SubscribeAndPublishMulti(
      kNodeName, channels::VIO_STATUS(), outputs,
      BindWithOutputs<channels::VIO_STATUS>(&LoopDetectorTbb::ProcessVioStatus, loop_detector_),
      kOptions);
}

void LoopDetectorGraph::SubscribeToMapUpdates(
    named_channel_graph::NamedChannelGraph* named_channel_graph) {
  CHECK(named_channel_graph);
  named_channel_graph->Subscribe("LoopClosureManager/UpdateMap", channels::VIWLS_MAP_UPDATE(),
                                 &LoopDetectorTbb::UpdateMap, loop_detector_, kOptions);
}

}  // namespace loop_detector_tbb
