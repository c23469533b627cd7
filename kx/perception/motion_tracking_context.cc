/*
 * Runs visual-inertial odometry, plane detection and optional mapping and statistics on one
 * channel graph owned by the context. Sensor data enters through the functions returned by the
 * Register methods, which publish to channels. Results come back through two subscriptions made in
 * the constructor, which store the current world node and pass nodes and point clouds on to
 * registered callbacks. Pose and anchor queries go straight to the pose manager instead. Mutexes
 * guard the world node and the callback lists, and the destructor has to stop the graph before the
 * members go.
 */
#include "kx/perception/motion_tracking_context.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/feature_combo/feature_combo_node.h"
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_graph.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_graph.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"
#include "perception/pose_manager/pose_manager.h"
#include "perception/pose_manager/pose_manager_graph.h"
#include "perception/statistics_gatherer/statistics_gatherer.h"

namespace kx {
namespace perception {
namespace {

namespace channels = named_channel_graph::channels;

constexpr char kNodeName[] = "MotionTrackingContext";
constexpr named_channel_graph::SubscribeOptions kQueueLow = {0, 1};

// Camera 0 in the device (IMU) frame, identity when the calibration lacks it.
geometry_toolbox::TypedTransformation<double> DeviceTCamera(
    const calibration_provider::CalibrationProvider& provider) {
  if (!provider.CheckExtrinsicsAvailable(brenvik::kIMUID0, brenvik::kCameraIDMotionTrackingPrimary)) {
    return geometry_toolbox::TypedTransformation<double>();
  }
  return provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kCameraIDMotionTrackingPrimary);
}

}  // namespace

MotionTrackingContext::Environment MotionTrackingContext::DeviceEnvironment() {
  Environment environment;
  // May be 0 when the count is unknown; the constructor raises that to one worker.
  environment.num_processors = std::thread::hardware_concurrency();
  environment.performance = performance_manager::PerformanceManager::DevicePlatform();
  environment.mapping_back_end = BuildMappingBackEnd;
  return environment;
}

MotionTrackingContext::MotionTrackingContext(
    const Config& config,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    const engine_data::DatasetId& dataset_id, LogSink log_sink,
    std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager)
    : MotionTrackingContext(config, calibration_provider, dataset_id, std::move(log_sink),
                            std::move(pose_manager), DeviceEnvironment()) {}

MotionTrackingContext::MotionTrackingContext(
    const Config& config,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    const engine_data::DatasetId& dataset_id, LogSink log_sink,
    std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager,
    const Environment& environment)
    : mode_(config.mode),
      // Without a worker nothing would drain the queues: an unknown count runs one.
      graph_(named_channel_graph::CreateScheduler(/*synchronous=*/false,
                                                  std::max(1u, environment.num_processors))),
      pose_manager_(std::move(pose_manager)),
      performance_manager_(environment.performance) {
  // Checks the member, since the parameter was moved from in the initializer list and is null by
  // now.
  CHECK(pose_manager_ != nullptr);
  CHECK(calibration_provider != nullptr);
  pose_manager::SetupPoseManagerGraph(&graph_, pose_manager_.get());

  // The lambda holds a bare this, as does the next one. That works because the destructor joins
  // the workers before the members they reach are destroyed.
  graph_.Subscribe("PoseManager World Update", channels::WORLD_POSE_NODE_CHANGED(),
                   std::function<void(const pose_manager::PoseNode* const&)>(
                       [this](const pose_manager::PoseNode* const& node) {
                         OnWorldPoseNodeChanged(node);
                       }),
                   kQueueLow);
  graph_.Subscribe("VIO Point Cloud", channels::VIO_POINT_CLOUD(),
                   std::function<void(const std::shared_ptr<const engine_data::PointCloud>&)>(
                       [this](const std::shared_ptr<const engine_data::PointCloud>& cloud) {
                         OnPointCloud(cloud);
                       }),
                   kQueueLow);

  // Thread placement: the first worker group, then the second.
  const std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler = graph_.GetScheduler();
  const std::vector<int32_t> first_group = scheduler->thread_ids();
  for (const int32_t& tid : first_group) {
    performance_manager_.PinThread(tid, performance_manager::kWorkerThreads);
  }
  const std::vector<int32_t> second_group = scheduler->second_group_thread_ids();
  for (const int32_t& tid : second_group) {
    performance_manager_.PinThread(tid, performance_manager::kHighPriorityWorkerThreads);
  }

  feature_node_ = feature_combo::AddFeatureComboNode(
      1,
      {static_cast<uint32_t>(config.image_cache_capacity), /*use_vio_status=*/true,
       /*use_batch_imu=*/false, /*publish_debug_matches=*/false},
      calibration_provider, &graph_);

  odometry_ = std::make_unique<visual_inertial_odometry_tbb::VioGraph>();
  // Comes first because it replaces the whole config; the settings after it override what the
  // flags said. Skipping is the inverse of run_synchronously, so a synchronous run does not skip
  // frames to catch up.
  odometry_->config = visual_inertial_odometry::CreateVioConfigFromFlags();
  odometry_->config.skip_frames_when_behind = !config.run_synchronously;
  odometry_->config.use_landmark_triangulator = true;
  odometry_->config.publish_point_cloud = true;
  odometry_->camera_ids = calibration_provider->GetMotionTrackingCameraIds(false);
  visual_inertial_odometry_tbb::SetupVioGraph(odometry_.get(), calibration_provider, &graph_);

  // Mapping needs both mode 1 and a builder. The builder may return null, which leaves
  // mapping_back_end_ empty while the rest of the setup goes on.
  if (mode_ == 1 && environment.mapping_back_end) {
    MappingBackEndInputs inputs;
    inputs.calibration_provider = calibration_provider;
    inputs.dataset_id = dataset_id;
    // Mapping uses the odometry's camera list, so the odometry has to be set up before this block.
    inputs.camera_ids = odometry_->camera_ids;
    inputs.execute_in_thread = !config.run_synchronously;
    inputs.graph = &graph_;
    inputs.performance_manager = &performance_manager_;
    mapping_back_end_ = environment.mapping_back_end(inputs);
  }

  plane_detection_manager_ = std::make_unique<plane_detection_with_nodes::PlaneDetectionManager>(
      DeviceTCamera(*calibration_provider), pose_manager_.get());
  plane_detection_with_nodes::SetupPlaneDetectionGraph(&graph_, plane_detection_manager_.get());

  reset_publisher_ = graph_.GetPublishNodeHandle(kNodeName, channels::VIO_RESET());
  publish_image_ = graph_.GetPublisher(kNodeName, channels::FISHEYE_IMAGE());
  // The capacity is at least one image: 0 or a negative setting becomes 1, which also keeps the
  // cast to size_t from wrapping to a huge number.
  image_cache_ = engine_data::ImageCache::Create(
      static_cast<size_t>(std::max(1, config.image_cache_capacity)),
      image_cache::DropPolicy::kDropOldest, false);

  // The log sink is handed on only here; with statistics off, no gatherer is created and the sink
  // goes unused.
  if (config.enable_statistics) {
    statistics_gatherer_ =
        std::make_unique<statistics_gatherer::StatisticsGatherer>(&graph_, std::move(log_sink));
  }
}

// The order matters. The scheduler callbacks go first, so the caller's functions are not called
// for work that the shutdown itself runs. Then the channels are cut, the queues with their own
// threads stop, and the workers are joined. Quitting before the disconnect would let inputs still
// held by callers publish into a stopping graph.
MotionTrackingContext::~MotionTrackingContext() {
  ClearSchedulerActiveCallback();
  ClearSchedulerIdleCallback();
  const std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler = graph_.GetScheduler();
  // No new message reaches any node from here on, whoever still holds an input.
  scheduler->channel_registry()->DisconnectAll();
  scheduler->StopSelfThreadedQueues();
  // Runs what is queued, then joins the workers: no callback outlives this line.
  scheduler->Quit();
  // Comes after Quit, when no worker can still be using the node's image buffers.
  if (feature_node_) feature_node_->ClearScopedImageBuffers();
  // Members go in reverse order; the graph, and with it the scheduler, last.
}

// Returns the graph's publisher itself, so samples reach the channel without passing through the
// context. Once the destructor has disconnected the channels, they reach no node.
MotionTrackingInterface::ImuInput MotionTrackingContext::RegisterImuInput() {
  return graph_.GetPublisher(kNodeName, channels::IMU_MEASUREMENTS());
}

MotionTrackingInterface::FeaturesInput MotionTrackingContext::RegisterFeaturesInput() {
  return graph_.GetPublisher(kNodeName, channels::RAW_FEATURES());
}

MotionTrackingInterface::ImagesInput MotionTrackingContext::RegisterImagesInput() {
  // Shares the cache and the publisher, never the context: a call after teardown only caches.
  std::function<void(const engine_data::ImageClaimCheck&)> publish =
      graph_.GetPublisher(kNodeName, channels::FISHEYE_IMAGE());
  std::shared_ptr<engine_data::ImageCache> cache = image_cache_;
  return [cache, publish](const std::shared_ptr<const engine_data::Image2>& image) {
    bool added = false;
    // Nodes receive a claim check instead of the image. It is published only if the cache reports
    // the image as added and the check has metadata; otherwise the call ends without telling the
    // caller.
    engine_data::ImageClaimCheck claim_check = cache->AddToCache(image, &added);
    if (added && claim_check.metadata() != nullptr) publish(claim_check);
  };
}

void MotionTrackingContext::SetSchedulerActiveCallback(std::function<void()> callback) {
  const int32_t id = graph_.GetScheduler()->AddActiveCallback(callback);
  std::lock_guard<std::mutex> lock(scheduler_callbacks_mutex_);
  active_callback_id_ = id;
}

void MotionTrackingContext::SetSchedulerIdleCallback(std::function<void()> callback) {
  const int32_t id = graph_.GetScheduler()->AddIdleCallback(callback);
  std::lock_guard<std::mutex> lock(scheduler_callbacks_mutex_);
  idle_callback_id_ = id;
}

// An id of -1 means that no callback is registered. Resetting it after the removal makes a second
// call do nothing, so the destructor can clear again after the caller has.
void MotionTrackingContext::ClearSchedulerActiveCallback() {
  std::lock_guard<std::mutex> lock(scheduler_callbacks_mutex_);
  if (active_callback_id_ == -1) return;
  graph_.GetScheduler()->RemoveActiveCallback(active_callback_id_);
  active_callback_id_ = -1;
}

void MotionTrackingContext::ClearSchedulerIdleCallback() {
  std::lock_guard<std::mutex> lock(scheduler_callbacks_mutex_);
  if (idle_callback_id_ == -1) return;
  graph_.GetScheduler()->RemoveIdleCallback(idle_callback_id_);
  idle_callback_id_ = -1;
}

// Answers UNAVAILABLE while the world node is null or kEmpty, and also when the pose manager finds
// no pose for the time. The lock is held through the query, so OnWorldPoseNodeChanged cannot swap
// the node halfway. Time is passed on in seconds: 1500000000 ns becomes 1.5.
util::Status MotionTrackingContext::GetDevicePose(int64_t timestamp_ns, Transformation* G_T_I) {
  CHECK(G_T_I != nullptr);
  std::lock_guard<std::mutex> lock(world_node_mutex_);
  if (world_node_ == nullptr || world_node_->kind() == pose_manager::PoseNode::kEmpty) {
    return util::Status(util::error::UNAVAILABLE,
                        "World node not available. Could not query pose.");
  }
  if (!pose_manager_->GetDevicePose(world_node_, G_T_I, static_cast<double>(timestamp_ns) * 1e-9)) {
    return util::Status(util::error::UNAVAILABLE, "Could not get pose.");
  }
  return util::OkStatus();
}

// Passes on the pose manager's raw pointer, which goes back through RemoveAnchorNode. Null becomes
// UNAVAILABLE, so an OK result holds a real node.
util::StatusOr<pose_manager::AnchorNode*> MotionTrackingContext::CreateAnchorNode(
    int64_t timestamp_ns) {
  pose_manager::AnchorNode* anchor =
      pose_manager_->CreateAnchorNode(static_cast<double>(timestamp_ns) * 1e-9);
  if (anchor == nullptr) {
    return util::Status(util::error::UNAVAILABLE, "Could not create AnchorNode.");
  }
  return anchor;
}

util::StatusOr<MotionTrackingInterface::Transformation> MotionTrackingContext::GetAnchorPose(
    const pose_manager::AnchorNode* target, const pose_manager::PoseNode* base) {
  Transformation base_T_target;
  if (!pose_manager_->GetAnchorPose(target, base, &base_T_target)) {
    return util::Status(util::error::UNAVAILABLE, "Could not get pose.");
  }
  return base_T_target;
}

// Callers may hold the anchor as const, while the pose manager is given a mutable pointer to
// remove it, hence the cast.
void MotionTrackingContext::RemoveAnchorNode(const pose_manager::AnchorNode* anchor) {
  pose_manager_->RemoveAnchorNode(const_cast<pose_manager::AnchorNode*>(anchor));
}

// Does not replay the current node: a callback added after a change is first called at the next
// one. Callbacks run while this mutex is held, so a callback must not add another from inside
// itself.
void MotionTrackingContext::AddWorldPoseNodeChangedCallback(
    WorldPoseNodeChangedCallback callback) {
  std::lock_guard<std::mutex> lock(world_node_callbacks_mutex_);
  world_node_callbacks_.push_back(std::move(callback));
}

void MotionTrackingContext::AddPointCloudCallback(PointCloudCallback callback) {
  std::lock_guard<std::mutex> lock(point_cloud_callbacks_mutex_);
  point_cloud_callbacks_.push_back(std::move(callback));
}

util::StatusOr<engine_data::EstimatedPlanes> MotionTrackingContext::GetPlanes() {
  CHECK(plane_detection_manager_);
  engine_data::EstimatedPlanes planes;
  if (!plane_detection_manager_->GetPlanes(&planes)) {
    return util::Status(util::error::INTERNAL, "Could not get planes.");
  }
  return planes;
}

void MotionTrackingContext::SetPlaneDetectionEnabled(bool enabled) {
  CHECK(plane_detection_manager_);
  if (enabled) {
    plane_detection_manager_->EnablePlaneDetection();
  } else {
    plane_detection_manager_->DisablePlaneDetection();
  }
}

util::Status MotionTrackingContext::SetPlaneAnchorAttached(int64_t plane_id, bool attached) {
  if (!plane_detection_manager_->SetPlaneHasAnchor(plane_id, attached)) {
    return util::Status(util::error::INTERNAL, "Can't attach anchor.");
  }
  return util::OkStatus();
}

void MotionTrackingContext::ResetScheduledQueues() { graph_.GetScheduler()->ResetScheduledQueues(); }

void MotionTrackingContext::WaitUntilIdle() { graph_.GetScheduler()->WaitForIdle(); }

// Only publishes an empty message on the reset channel; the nodes that listen act on it, and no
// result comes back here.
void MotionTrackingContext::ResetVio() { reset_publisher_->Publish(named_channel_graph::Empty()); }

// The node is stored and its lock released before the callbacks run, so a callback can call
// GetDevicePose, which takes world_node_mutex_, and already gets the new node. The callback mutex
// is taken first and held throughout, which keeps the callbacks of two changes from interleaving.
void MotionTrackingContext::OnWorldPoseNodeChanged(const pose_manager::PoseNode* const& node) {
  std::lock_guard<std::mutex> callbacks_lock(world_node_callbacks_mutex_);
  {
    std::lock_guard<std::mutex> lock(world_node_mutex_);
    world_node_ = node;
  }
  for (const WorldPoseNodeChangedCallback& callback : world_node_callbacks_) callback(node);
}

// Callbacks run one after another in the order they were added and share the same const cloud, so
// a slow one delays the rest.
void MotionTrackingContext::OnPointCloud(
    const std::shared_ptr<const engine_data::PointCloud>& point_cloud) {
  std::lock_guard<std::mutex> lock(point_cloud_callbacks_mutex_);
  for (const PointCloudCallback& callback : point_cloud_callbacks_) callback(point_cloud);
}

std::unique_ptr<MotionTrackingInterface> CreateMotionTrackingContext(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    const engine_data::DatasetId& dataset_id, LogSink log_sink) {
  // Has to come before the dereference below; the constructor's own check would run too late for
  // that.
  CHECK(calibration_provider != nullptr);
  // Anchor-node tracker, latest-pose tracker over the forward integration, persistent frames.
  std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager =
      pose_manager::CreatePoseManager(*calibration_provider);
  CHECK(pose_manager != nullptr) << "The calibration has no IMU to integrate.";
  return std::make_unique<MotionTrackingContext>(MotionTrackingContext::Config(),
                                                 calibration_provider, dataset_id,
                                                 std::move(log_sink), std::move(pose_manager));
}

}  // namespace perception
}  // namespace kx
