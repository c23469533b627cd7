/*
 * Replays a recorded sequence through feature extraction, the feature node and the odometry graph,
 * and scores the resulting poses against the recording's true ones. ReplayVio reads and adapts the
 * sequence and builds the calibration, then constructs a VioReplayRun and calls Feed and Finish
 * once each, in that order. Frames enter the graph through PublishFrame and IMU samples through
 * publish_imu_; statuses come back in OnStatus, which gathers them into one RunTrack per run id.
 * Finish turns each track into figures and, if asked, a pose file. The graph's callbacks write
 * straight into the run's members and the caller's VioReplayResult, so both have to stay in place
 * while inputs are being fed.
 */
#include "replay/vio_replay/vio_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <Eigen/Geometry>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/sensor_device.h"
#include "base/generic/random_generator.h"
#include "base/generic/timer.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/quaternion.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "kx/infrastructure/android_data_source.h"
#include "kx/infrastructure/cameras.h"
#include "kx/infrastructure/testing/fake_external_surfaces.h"
#include "kx/perception/cpu_feature_extractor.h"
#include "kx/perception/embedded_file.h"
#include "kx/perception/loop_closure_file_reader_embedded.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/feature_combo/feature_combo_node.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_mapping_tbb/connect_data_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_graph.h"
#include "platform/quarlo_hal/quarlo_device_sensors.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "replay/evaluation/trajectory_figures.h"
#include "replay/session_replay/device_frame.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/sequence_profile.h"

namespace replay {
namespace {

namespace channels = named_channel_graph::channels;

template <typename Channel>
using Publisher = std::function<void(const typename Channel::type&)>;

// What OnStatus gathers for one odometry run. `estimated` and `truth` are pushed together and pair
// up by index; `states` holds the subset of those that also has a true velocity, and `rest_states`
// a subset of `states`. `t` and `tum` cover every running status, with a true pose or without.
struct RunTrack {
  std::vector<double> t;  // s after the first frame
  std::string tum;        // its pose file's text
  int outside_truth = 0;
  PoseVector estimated;   // with a true pose beside it
  PoseVector truth;
  StateAndTruthVector states;  // where the truth has velocities
  StateAndTruthVector rest_states;  // of those, where the truth stands still
  int still = 0;                    // statuses the odometry called still
  int still_while_moving = 0;       // of those, while the truth moved
  double fastest_still = 0.0;       // m/s, the truth's fastest of those
};

// m/s of the true device: at rest below the first (a vibrating device's sway stays under it),
// moving at the second or above (a slow hand).
constexpr double kRestSpeed = 0.01;
// Speeds between the two limits belong to neither side: at 0.02 m/s a state stays out of
// rest_states, and a status called still there is not counted as still_while_moving.
constexpr double kMovingSpeed = 0.03;

// Fixed decimals, as the pose files resolve them.
std::string Fixed(double v, int decimals) {
  // snprintf cuts longer text to 47 characters and a terminator; at six decimals that leaves room
  // for a sign and 39 integer digits.
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, v);
  return buffer;
}

// A pose file's row: time, position and Hamilton x, y, z, w, six decimals each.
std::string TumRow(double t_s, const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  // For example t = 0.05 s at (1, 0, 0) without rotation gives "0.050000 1.000000 0.000000
  // 0.000000 0.000000 0.000000 0.000000 1.000000": the scalar part w comes last.
  std::string row = Fixed(t_s, 6);
  for (int i = 0; i < 3; ++i) row += " " + Fixed(p(i), 6);
  for (double v : {q.x(), q.y(), q.z(), q.w()}) row += " " + Fixed(v, 6);
  return row + "\n";
}

// Written under a temporary name, renamed into place.
util::Status WriteFileAtomically(const std::string& path, const std::string& text) {
  // The partial file sits beside its target, so the rename stays within one directory and a reader
  // sees either the old file or the complete new one. If writing or renaming fails, the partial
  // file is removed and whatever was at `path` is left as it was.
  const std::string partial = path + ".partial";
  util::Status s = WriteTextFile(partial, text);
  if (s.ok() && std::rename(partial.c_str(), path.c_str()) != 0) {
    s = util::UnavailableError(path + ": cannot write");
  }
  if (!s.ok()) std::remove(partial.c_str());
  return s;
}

VioRunFigures Figures(const RunTrack& run) {
  VioRunFigures f;
  f.frames = static_cast<int>(run.t.size());
  // front() and back() below need at least one time. A track begun by RunOf gets its first one at
  // once in OnStatus, so an empty track would yield zero figures, not an error.
  if (run.t.empty()) return f;
  f.start_s = run.t.front();
  f.end_s = run.t.back();
  f.outside_truth = run.outside_truth;
  f.accuracy = EvaluateTrajectory(run.estimated, run.truth);
  // The still stretch is judged in the run's alignment: its own would take its error away.
  const NeesAlignment alignment = FitNeesAlignment(run.states);
  f.nees = EvaluateNees(run.states, alignment);
  f.rest_nees = EvaluateNees(run.rest_states, alignment);
  f.still = run.still;
  f.still_while_moving = run.still_while_moving;
  f.fastest_still = run.fastest_still;
  return f;
}

// The device profile of a sequence and the calibration made from it.
struct Calibration {
  brenvik::DeviceProfileProto profile;
  camera_models::CameraModelFactory<double> factory;
  brenvik::QuarloCalibrationConfig<double> config;
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider;
};

// Fills the calibration in the order its parts depend on each other: the profile from the
// sequence, the config from the profile, the provider from the config. A failure returns at once
// and leaves the later parts unset, so the calibration is usable only after an OK status.
util::Status Calibrate(const Sequence& sequence, const std::string& folder,
                       Calibration* calibration) {
  util::Status profile_status = DeviceProfileOf(sequence, &calibration->profile);
  if (!profile_status.ok()) return profile_status;
  if (!calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(
          calibration->profile, calibration->factory, &calibration->config)) {
    return util::Status(util::error::INVALID_ARGUMENT, "unusable device profile in " + folder);
  }
  calibration->provider = std::make_shared<const calibration_provider::CalibrationProvider>(
      "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration->config);
  // The order matters: the provider must be valid before it is asked for the tracking camera's
  // intrinsics.
  if (!calibration->provider->IsValid() ||
      !calibration->provider->CheckIntrinsicsAvailable(brenvik::kCameraIDMotionTrackingPrimary)) {
    return util::Status(util::error::INVALID_ARGUMENT, "no usable camera 0 in " + folder);
  }
  return util::OkStatus();
}

// One replay: the odometry's graph (and the online mapping) wired on construction, fed by
// Feed, its figures gathered into the result by Finish. Members are declared in the order the
// graph needs them torn down: the mapping's threads stop before its data manager goes, every
// node before the graph.
class VioReplayRun {
 public:
  // Needs a sequence with at least one frame, since front() is read below; ReplayVio checks that
  // first. A deterministic run turns the data source off whatever the option says, because its
  // images and samples arrive by callbacks whose interleaving is not fixed.
  VioReplayRun(const Sequence& sequence, const Calibration& calibration,
               const VioReplayOptions& options, VioReplayResult* result)
      : sequence_(sequence),
        calibration_(calibration),
        options_(options),
        result_(*result),
        through_data_source_(options.through_data_source && !options.deterministic) {
    node_ = feature_combo::AddFeatureComboNode(1, {6, true, false, false}, calibration_.provider,
                                               &graph_);
    // The timer listens on the channel that feeds the odometry and is subscribed ahead of it.
    // frame_start_ns_ has to be stamped before the odometry works on the same message; otherwise
    // OnStatus would measure from the previous frame.
    SubscribeFrameTimer();
    AddOdometry();
    if (options_.mapping) AddMapping();
    publish_reset_ = graph_.GetPublisher("VioReplay", channels::VIO_RESET());
    // A negative reset time marks the one reset as already sent, so PublishFrame needs no separate
    // test for "none".
    reset_sent_ = options_.reset_at_s < 0.0;
    t0_ = sequence_.frames.front().t_ns * 1e-9;
    result_.sequence_start_ns = sequence_.frames.front().t_ns;
    result_.frames = static_cast<int>(sequence_.frames.size());
    SubscribeOutputs();
    publish_features_ = graph_.GetPublisher("VioReplay", channels::RAW_FEATURES());
    publish_imu_ = graph_.GetPublisher("VioReplay", channels::IMU_MEASUREMENTS());
    const camera_models::CameraModel<double>& camera = calibration_.provider->GetCameraModel(0);
    extractor_ = std::make_unique<CPUFeatureExtractor::FeatureExtractorWrapper>(
        camera.image_width(), camera.image_height(), camera.image_width(), 4, 800, &camera, true,
        true);
  }

  // Every frame and IMU sample of the sequence into the graph.
  util::Status Feed() {
    // The node's image buffers are cleared only after a complete or interrupted feed; a failed one
    // returns its error first, and ReplayVio then skips Finish.
    util::Status fed = through_data_source_ ? FeedThroughDataSource() : FeedDirectly();
    if (!fed.ok()) return fed;
    node_->ClearScopedImageBuffers();
    return util::OkStatus();
  }

  // The mapping's, the runs' and the timing figures into the result; the pose files written.
  util::Status Finish() {
    // The mapping comes first because collecting its figures waits for the graph's queued work to
    // end. Call this once: a second call would append every run to the result again.
    if (mapping_ != nullptr) {
      util::Status mapped = CollectMappingFigures();
      if (!mapped.ok()) return mapped;
    }
    result_.resets = vio_graph_.data_manager->data_manager()->num_filter_resets();
    result_.sequence_duration_s =
        (sequence_.frames.back().t_ns - sequence_.frames.front().t_ns) * 1e-9;
    for (const RunTrack& run : runs_) {
      result_.runs.push_back(Figures(run));
      if (options_.tum_path.empty()) continue;
      // The run was appended just above, so size() is its number counted from 1: with "poses.txt"
      // the first run goes to "poses_run1.txt". Without a path the figures are still kept and
      // their tum_path stays empty.
      result_.runs.back().tum_path =
          RunTumPath(options_.tum_path, static_cast<int>(result_.runs.size()));
      util::Status written = WriteFileAtomically(result_.runs.back().tum_path, run.tum);
      if (!written.ok()) return written;
    }
    CollectFrameTimes();
    return util::OkStatus();
  }

 private:
  // Stops the graph's self-threaded queues (the mapping's) when it goes.
  struct StopMappingThreads {
    explicit StopMappingThreads(named_channel_graph::NamedChannelGraph* graph) : graph(graph) {}
    // A copy's destructor would stop the queues while the original still stands for running
    // threads.
    StopMappingThreads(const StopMappingThreads&) = delete;
    ~StopMappingThreads() { graph->GetScheduler()->StopSelfThreadedQueues(); }
    named_channel_graph::NamedChannelGraph* graph;
  };

  // The odometry node's time per frame: from its input to its status.
  void SubscribeFrameTimer() {
    graph_.Subscribe("VioReplay/Timer", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                     std::function<void(const feature_combo::FeatureTracksPtr&)>(
                         [this](const feature_combo::FeatureTracksPtr&) {
                           frame_start_ns_ = generic::MonotonicClockNanos();
                         }),
                     {0, 0});
  }

  void AddOdometry() {
    // The flags give the base configuration; the assignments below override them, so the flags
    // behind these three settings have no effect here. Skipping late frames depends on the
    // machine's speed, hence its being off in a deterministic run.
    vio_graph_.config = visual_inertial_odometry::CreateVioConfigFromFlags();
    vio_graph_.config.skip_frames_when_behind =
        options_.skip_frames_when_behind && !options_.deterministic;
    vio_graph_.config.use_landmark_triangulator = true;
    vio_graph_.config.publish_point_cloud = true;
    // AddMapping reads these ids too, so the odometry has to be added before the mapping.
    vio_graph_.camera_ids = calibration_.provider->GetMotionTrackingCameraIds(false);
    visual_inertial_odometry_tbb::SetupVioGraph(&vio_graph_, calibration_.provider, &graph_);
  }

  // The online mapping, connected as the session connects it.
  void AddMapping() {
    visual_inertial_wls::MappingConfig config =
        loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
    // Off in a deterministic run, so the mapping's work does not depend on how threads are
    // scheduled.
    config.data_manager_config.execute_in_thread = !options_.deterministic;
    // The data manager gets a raw pointer to this provider. The member is declared before
    // mapping_, so it is destroyed after it.
    loop_closure_files_ = std::make_unique<loop_closure::LoopClosureFileProvider>(
        config.loop_detector_options,
        std::make_unique<kx::perception::LoopClosureFileReaderEmbedded>(
            kx::perception::GetEmbeddedLoopClosureFiles(),
            kx::perception::GetEmbeddedLoopClosureFileCount()));
    engine_data::DatasetId dataset_id;
    generic::GenerateUniqueId(&dataset_id);
    mapping_ = std::make_unique<visual_inertial_wls::DataManager>(
        config, calibration_.provider, loop_closure_files_.get(),
        std::vector<int32_t>(vio_graph_.camera_ids.begin(), vio_graph_.camera_ids.end()),
        dataset_id);
    visual_inertial_mapping_tbb::ConnectDataManager(mapping_.get(), &graph_, nullptr);
    // Made once the data manager is connected and declared after mapping_, so on destruction it
    // goes first and the queues have stopped before the data manager is freed.
    stop_mapping_threads_ = std::make_unique<StopMappingThreads>(&graph_);
    graph_.Subscribe("VioReplay/SparseMappingStatus", channels::SPARSE_MAPPING_STATUS(),
                     std::function<void(const engine_data::SparseMappingState&)>(
                         [this](const engine_data::SparseMappingState& state) {
                           // The state may arrive on one of the mapping's threads while
                           // CollectMappingFigures reads it. Each message replaces the one before,
                           // so what remains is the last.
                           std::lock_guard<std::mutex> lock(mapping_mutex_);
                           mapping_state_ = state;
                         }),
                     {0, 0});
  }

  // The odometry's statuses and landmarks.
  void SubscribeOutputs() {
    graph_.Subscribe("VioReplay/Status", channels::VIO_STATUS(),
                     std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
                         [this](const std::shared_ptr<const engine_data::VioStatus>& status) {
                           OnStatus(*status);
                         }),
                     {0, 0});
    graph_.Subscribe(
        "VioReplay/Landmarks", channels::ESTIMATED_LANDMARKS(),
        std::function<void(const std::shared_ptr<const engine_data::EstimatedLandmarks>&)>(
            [this](const std::shared_ptr<const engine_data::EstimatedLandmarks>& l) {
              // all_finite is only ever ANDed, so a single NaN or infinity among the landmarks or
              // states keeps it false for the rest of the replay.
              for (const engine_data::EstimatedLandmark& p : l->landmarks) {
                result_.all_finite = result_.all_finite && std::isfinite(p.position[0]) &&
                                     std::isfinite(p.position[1]) &&
                                     std::isfinite(p.position[2]) && std::isfinite(p.quality);
              }
            }),
        {0, 0});
  }

  // Handles every status the odometry publishes. Its time, the published count and the finiteness
  // check cover all of them, while only those with initialization_state 3 go on into a run's
  // track.
  void OnStatus(const engine_data::VioStatus& status) {
    frame_ms_.push_back(static_cast<double>(generic::MonotonicClockNanos() - frame_start_ns_) *
                        1e-6);
    ++result_.published;
    const engine_data::OdometryState& s = status.state;
    result_.all_finite = result_.all_finite && s.position.allFinite() &&
                         s.orientation.allFinite() && s.imu_biases_and_velocity.allFinite() &&
                         std::isfinite(s.t_s);
    if (status.initialization_state != 3) return;
    // A reference into runs_, good until RunOf next adds a track; it must not be kept beyond this
    // call.
    RunTrack& run = RunOf(status.run_id);
    run.t.push_back(s.timestamp - t0_);
    // The state's orientation is world-from-IMU.
    const Eigen::Quaterniond q(geometry_toolbox::QuaternionToRotationMatrix(s.orientation));
    Pose estimated, truth;
    estimated.p = s.position;
    estimated.q = q;
    // Rounded, not cut: seconds held as a double can land just under the whole nanosecond they
    // came from, and a cast would then give the one before.
    const int64_t t_ns = std::llround(s.timestamp * 1e9);
    if (TruePose(sequence_, t_ns, &truth)) {
      run.estimated.push_back(estimated);
      run.truth.push_back(truth);
      StateAndTruth state;
      // The truth may have a pose here but no velocity. Such a status still counts for the
      // trajectory, but not for the covariance check or the still counts.
      if (TrueVelocity(sequence_, t_ns, &state.true_v)) {
        state.p = s.position;
        // Elements 3 to 5 of the combined vector are the velocity; the biases lie around it.
        state.v = s.imu_biases_and_velocity.segment<3>(3);
        state.covariance = s.position_velocity_covariance;
        state.true_p = truth.p;
        run.states.push_back(state);
        const double speed = state.true_v.norm();
        if (speed < kRestSpeed) run.rest_states.push_back(state);
        // A status called still while the truth moves at 0.05 m/s raises both counts and lifts
        // fastest_still to at least 0.05; at 0.02 m/s it raises `still` alone, though
        // fastest_still may still grow.
        if (status.stationary_detected) {
          ++run.still;
          if (speed >= kMovingSpeed) ++run.still_while_moving;
          run.fastest_still = std::max(run.fastest_still, speed);
        }
      }
    } else if (!sequence_.ground_truth.empty()) {
      // Counted only when the sequence has ground truth at all; without any, no status is outside
      // it.
      ++run.outside_truth;
    }
    run.tum += TumRow(s.timestamp - t0_, s.position, q);
  }

  // The track of an odometry run, begun with its pose file's header when the run is new.
  RunTrack& RunOf(const generic::UniqueId& run_id) {
    // emplace leaves a known id's entry alone. For a new id the stored value is the size before
    // the track is added, which is that track's index. The map holds indices, not pointers,
    // because runs_ moves its elements as it grows.
    auto inserted = run_of_.emplace(run_id, runs_.size());
    if (inserted.second) {
      runs_.emplace_back();
      // runs_ already holds the new track, so the number in the header equals the one Finish puts
      // in the file name.
      runs_.back().tum =
          "# Odometry run " + std::to_string(runs_.size()) + ": the IMU's pose in the run's "
          "own world (z up), times in s from the\n# sequence's first frame (at " +
          std::to_string(sequence_.frames.front().t_ns) +
          " ns in the folder); q is Hamilton x, y, z, w.\n# t_s tx_m ty_m tz_m qx qy qz "
          "qw\n";
    }
    return runs_[inserted.first->second];
  }

  // One frame: its keypoints onto RAW_FEATURES, when the runtime's extractor would take it.
  void PublishFrame(const std::vector<uint8_t>& pixels, int64_t t_ns, int32_t frame_index) {
    // The interval runs from the last frame taken, not the last one seen. At 90 ms and frames
    // every 50 ms, those at 0, 100 and 200 ms are taken and those at 50 and 150 ms dropped, which
    // halves the rate.
    if (t_ns - last_taken_ns_ < min_frame_interval_ns_) return;
    last_taken_ns_ = t_ns;
    ++result_.features_extracted;
    std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
    engine_data::BinaryFeatureStore descriptors;
    auto features = std::make_shared<engine_data::FeatureMeasurements>();
    // A frame whose extraction fails publishes nothing, yet it was taken: it counts in
    // features_extracted and holds off the frames right after it. A reset that is due waits for
    // the next frame that succeeds.
    if (!extractor_->ExtractFeatures(pixels.data(), &keypoints, &descriptors)) return;
    extractor_->FillFeatureMeasurements(keypoints, descriptors, features.get());
    generic::GenerateUniqueId(&features->id);
    features->camera_id = 1;  // the tracking camera's mask
    features->frame_index = frame_index;
    features->timestamp = t_ns * 1e-9;
    // The reset goes out ahead of this frame's features, and once only. With reset_at_s = 2, the
    // first successfully extracted frame at least 2 s after the sequence's first one triggers it.
    if (!reset_sent_ && t_ns * 1e-9 - t0_ >= options_.reset_at_s) {
      reset_sent_ = true;
      publish_reset_(named_channel_graph::Empty());
    }
    publish_features_(features);
  }

  // Polls the caller's flag and notes a stop in the result; a null pointer means there is nothing
  // to poll. An interrupt is not an error, so Finish still runs on what was fed.
  bool Interrupted() {
    if (options_.interrupt == nullptr || !options_.interrupt->load()) return false;
    result_.interrupted = true;
    return true;
  }

  // The stand-in device replays the folder; the data source turns it into images and samples,
  // which reach the graph one at a time.
  util::Status FeedThroughDataSource() {
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    ConfigureStandInDevice(sequence_);
    kx::infrastructure::CameraProfiles profiles;
    util::Status profiles_status =
        kx::infrastructure::CreateCameraProfiles(calibration_.config, &profiles);
    if (!profiles_status.ok()) return profiles_status;
    kx::infrastructure::SurfaceLog surfaces;
    kx::infrastructure::AndroidDataSource source(
        calibration_.provider->GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).R(),
        profiles,
        std::make_unique<kx::infrastructure::Cameras>([&surfaces](auto update) {
          return std::make_unique<kx::infrastructure::FakeSurfaces>(&surfaces, update);
        }),
        std::make_unique<quarlo_hal::QuarloDeviceSensors>());
    // Images and samples come through separate callbacks. The lock lets one input at a time into
    // the graph and also covers what PublishFrame keeps between frames, such as last_taken_ns_ and
    // reset_sent_.
    std::mutex graph_mutex;
    util::Status s = source.Initialize();
    if (s.ok()) {
      s = source.SetImageOutput(
          kx::infrastructure::CameraId::MotionTrackingMono,
          [&](const std::shared_ptr<const engine_data::Image2>& image) {
            // Copies row by row because rows may be padded: the stride can exceed the width, and
            // the extractor gets the pixels without gaps, as FeedDirectly hands them over.
            std::vector<uint8_t> pixels;
            pixels.reserve(static_cast<size_t>(image->width()) * image->height());
            for (uint32_t r = 0; r < image->height(); ++r) {
              const uint8_t* row = image->plane_data(0) + r * image->plane_row_stride(0);
              pixels.insert(pixels.end(), row, row + image->width());
            }
            std::lock_guard<std::mutex> lock(graph_mutex);
            PublishFrame(pixels, image->timestamp_ns, image->frame_index);
          });
    }
    if (s.ok()) {
      s = source.SetImuOutput([&](const engine_data::ImuMeasurement& m) {
        std::lock_guard<std::mutex> lock(graph_mutex);
        publish_imu_(m);
      });
    }
    if (s.ok()) s = source.Start();
    if (!s.ok()) return s;
    // The reader enables its sensors on its own thread.
    while (!android_stand_in::GetSensorRecord("Accelerometer").enabled) std::this_thread::yield();
    FeedOptions feed;
    feed.stop = options_.interrupt;
    s = FeedSequence(sequence_, feed);
    // The feeder stops on the same flag by itself; this call is made for its side effect, marking
    // the result as interrupted.
    Interrupted();
    // Camera and sensor queues are drained before the source is stopped, so that the last inputs
    // still reach the graph. The source is stopped even after a failed feed, whose error then
    // takes precedence over that of Stop.
    android_stand_in::FlushCameraDevice();
    android_stand_in::WaitSensorEventsRead();
    const util::Status stopped = source.Stop();
    if (!s.ok()) return s;
    return stopped;
  }

  // Frames and samples straight from the folder, each frame followed by the samples before the
  // next one.
  util::Status FeedDirectly() {
    // Runs through the samples once, across all frames. With frames at 0 and 50 ms and samples
    // every 5 ms, frame 0 is followed by those from 0 to 45 ms; the one at 50 ms comes after the
    // second frame. Samples older than the first frame also follow it.
    size_t next_imu = 0;
    const size_t n = sequence_.frames.size();
    for (size_t k = 0; k < n && !Interrupted(); ++k) {
      GrayImage image;
      util::Status load = sequence_.LoadFrame(k, &image);
      if (!load.ok()) return load;
      PublishFrame(image.pixels, sequence_.frames[k].t_ns, static_cast<int32_t>(k + 1));
      // The last frame has no successor, so infinity lets all remaining samples through.
      const double t_next = k + 1 < n ? sequence_.frames[k + 1].t_ns * 1e-9
                                      : std::numeric_limits<double>::infinity();
      while (next_imu < sequence_.imu.size() && sequence_.imu[next_imu].timestamp < t_next) {
        publish_imu_(sequence_.imu[next_imu++]);
      }
    }
    return util::OkStatus();
  }

  // Lets the mapping finish what is queued, then reads what it published last.
  util::Status CollectMappingFigures() {
    // Without this wait, the map counts and the last keyframe state would depend on how far the
    // mapping's threads had come.
    graph_.GetScheduler()->WaitForIdle();
    MappingFigures& m = result_.mapping;
    visual_inertial_wls::MultiMapManager* maps = mapping_->multi_map_manager();
    std::vector<std::shared_ptr<map_structure::Map>> stored;
    maps->GetMaps(&stored);
    m.maps_stored = static_cast<int>(stored.size());
    for (const auto& map : stored) {
      m.maps_in_base_frame += maps->IsTarnelConnectedWithBaseTarnel(map->GetId()) ? 1 : 0;
    }
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    PoseVector keyframes_estimated, keyframes_truth;
    std::string keyframe_tum =
        "# The mapped keyframes in the base map's world (z up), times in s from the sequence's\n"
        "# first frame (at " + std::to_string(sequence_.frames.front().t_ns) +
        " ns in the folder); q is Hamilton x, y, z, w.\n# t_s tx_m ty_m tz_m qx qy qz qw\n";
    for (const auto& keyframe : mapping_state_.map_keyframes) {
      const Eigen::Vector3d& p = keyframe.pose.translation();
      Pose estimated, truth;
      estimated.p = p;
      // A keyframe without a true pose stays out of the error but is still written to the file and
      // counted in `keyframes`.
      if (TruePose(sequence_, std::llround(keyframe.timestamp * 1e9), &truth)) {
        keyframes_estimated.push_back(estimated);
        keyframes_truth.push_back(truth);
      }
      keyframe_tum += TumRow(keyframe.timestamp - t0_, p, Eigen::Quaterniond(keyframe.pose.R()));
    }
    if (!options_.keyframe_tum_path.empty()) {
      util::Status written = WriteFileAtomically(options_.keyframe_tum_path, keyframe_tum);
      if (!written.ok()) return written;
    }
    m.keyframes = static_cast<int>(mapping_state_.map_keyframes.size());
    // A rigid alignment in space needs at least three points to fix its rotation. Below that
    // ate_rmse stays 0, which here means "not evaluated".
    if (keyframes_estimated.size() >= 3) {
      m.ate_rmse = EvaluateTrajectory(keyframes_estimated, keyframes_truth).ate_rmse;
    }
    return util::OkStatus();
  }

  void CollectFrameTimes() {
    if (frame_ms_.empty()) return;
    double sum = 0.0;
    for (double ms : frame_ms_) sum += ms;
    result_.frame_time_mean_ms = sum / static_cast<double>(frame_ms_.size());
    // Sorts in place, so frame_ms_ no longer follows the order of the frames afterwards; the mean
    // does not depend on it.
    std::sort(frame_ms_.begin(), frame_ms_.end());
    // With 250 times, 0.99 * 250 = 247.5 is cut to index 247, leaving two larger values; with 50
    // it is index 49, the largest. The min keeps the index within the vector.
    result_.frame_time_p99_ms =
        frame_ms_[std::min(frame_ms_.size() - 1, static_cast<size_t>(0.99 * frame_ms_.size()))];
  }

  // Held by reference, like the three members below: the caller's objects must outlive the run.
  // ReplayVio declares them before it.
  const Sequence& sequence_;
  const Calibration& calibration_;
  const VioReplayOptions& options_;
  VioReplayResult& result_;
  const bool through_data_source_;
  named_channel_graph::NamedChannelGraph graph_{/*synchronous=*/true};
  std::unique_ptr<feature_combo::FeatureComboNode> node_;
  int64_t frame_start_ns_ = 0;
  std::vector<double> frame_ms_;
  visual_inertial_odometry_tbb::VioGraph vio_graph_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> loop_closure_files_;
  std::unique_ptr<visual_inertial_wls::DataManager> mapping_;
  std::unique_ptr<StopMappingThreads> stop_mapping_threads_;
  std::mutex mapping_mutex_;
  engine_data::SparseMappingState mapping_state_;
  Publisher<channels::VIO_RESET> publish_reset_;
  bool reset_sent_ = false;
  double t0_ = 0.0;
  std::vector<RunTrack> runs_;
  std::map<generic::UniqueId, size_t> run_of_;
  Publisher<channels::RAW_FEATURES> publish_features_;
  Publisher<channels::IMU_MEASUREMENTS> publish_imu_;
  // The runtime's extractor takes a frame only this long after the last one it took.
  const int64_t min_frame_interval_ns_ =
      kx::perception::CpuFeatureExtractor::Config().min_frame_interval_ns;
  // Far enough in the past that the first frame is taken, and halved because subtracting the
  // lowest int64 value from a time of zero or more would overflow.
  int64_t last_taken_ns_ = std::numeric_limits<int64_t>::min() / 2;
  std::unique_ptr<CPUFeatureExtractor::FeatureExtractorWrapper> extractor_;
};

}  // namespace

// Inserts the run number before the last extension: "/tmp/poses.txt" with 1 gives
// "/tmp/poses_run1.txt". A dot in a folder's name is no extension, so "out.d/poses" becomes
// "out.d/poses_run1"; nor is one right after the slash, so "/tmp/.poses" becomes
// "/tmp/.poses_run1".
std::string RunTumPath(const std::string& tum_path, int run) {
  const size_t slash = tum_path.rfind('/');
  const size_t dot = tum_path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_extension ? tum_path.substr(0, dot) : tum_path;
  const std::string extension = has_extension ? tum_path.substr(dot) : "";
  return stem + "_run" + std::to_string(run) + extension;
}

util::StatusOr<VioReplayResult> ReplayVio(const std::string& folder,
                                          const VioReplayOptions& options) {
  util::StatusOr<Sequence> read = ReadSequence(folder);
  if (!read.ok()) return read.status();
  Sequence& sequence = read.ValueOrDie();
  VioReplayResult result;
  // Changes the sequence in place, so it has to come before the frame check and the calibration,
  // which both work on the adapted recording.
  util::Status adapted = AdaptRecordingForRuntime(&sequence, &result.note);
  if (!adapted.ok()) return adapted;
  if (sequence.frames.empty()) {
    return util::Status(util::error::INVALID_ARGUMENT, "the sequence has no frames: " + folder);
  }
  Calibration calibration;
  util::Status calibrated = Calibrate(sequence, folder, &calibration);
  if (!calibrated.ok()) return calibrated;

  // Set before the run is constructed, since wiring the mapping already generates an id. The flags
  // are process-wide and keep these values after the replay returns.
  if (options.deterministic) {
    // Read when a generator is made; nothing else sets them.
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_unique_id_use_random_seed = false;
  }
  VioReplayRun run(sequence, calibration, options, &result);
  util::Status fed = run.Feed();
  if (!fed.ok()) return fed;
  util::Status finished = run.Finish();
  if (!finished.ok()) return finished;
  return result;
}

}  // namespace replay
