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
#include "kx/infrastructure/fake_external_surfaces.h"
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
constexpr double kMovingSpeed = 0.03;

// Fixed decimals, as the pose files resolve them.
std::string Fixed(double v, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, v);
  return buffer;
}

// Written under a temporary name, renamed into place.
util::Status WriteFileAtomically(const std::string& path, const std::string& text) {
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
  if (run.t.empty()) return f;
  f.start_s = run.t.front();
  f.end_s = run.t.back();
  f.outside_truth = run.outside_truth;
  f.accuracy = EvaluateTrajectory(run.estimated, run.truth);
  f.nees = EvaluateNees(run.states);
  f.rest_nees = EvaluateNees(run.rest_states);
  f.still = run.still;
  f.still_while_moving = run.still_while_moving;
  f.fastest_still = run.fastest_still;
  return f;
}

}  // namespace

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
  util::Status adapted = AdaptRecordingForRuntime(&sequence, &result.note);
  if (!adapted.ok()) return adapted;
  if (sequence.frames.empty()) {
    return util::Status(util::error::INVALID_ARGUMENT, "the sequence has no frames: " + folder);
  }
  brenvik::DeviceProfileProto profile;
  util::Status profile_status = DeviceProfileOf(sequence, &profile);
  if (!profile_status.ok()) return profile_status;
  camera_models::CameraModelFactory<double> factory;
  brenvik::QuarloCalibrationConfig<double> calibration;
  if (!calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                         &calibration)) {
    return util::Status(util::error::INVALID_ARGUMENT, "unusable device profile in " + folder);
  }
  auto provider = std::make_shared<const calibration_provider::CalibrationProvider>(
      "vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration);
  if (!provider->IsValid() || !provider->CheckIntrinsicsAvailable(brenvik::kCameraIDMotionTrackingPrimary)) {
    return util::Status(util::error::INVALID_ARGUMENT, "no usable camera 0 in " + folder);
  }

  if (options.deterministic) {
    // Read when a generator is made; nothing else sets them.
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_unique_id_use_random_seed = false;
  }
  const bool through_data_source = options.through_data_source && !options.deterministic;
  named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
  std::unique_ptr<feature_combo::FeatureComboNode> node =
      feature_combo::AddFeatureComboNode(1, {6, true, false, false}, provider, &graph);

  // The odometry node's time per frame: from its input to its status.
  int64_t frame_start_ns = 0;
  std::vector<double> frame_ms;
  graph.Subscribe("VioReplay/Timer", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                  std::function<void(const feature_combo::FeatureTracksPtr&)>(
                      [&](const feature_combo::FeatureTracksPtr&) {
                        frame_start_ns = generic::MonotonicClockNanos();
                      }),
                  {0, 0});
  visual_inertial_odometry_tbb::VioGraph vio_graph;
  vio_graph.config = visual_inertial_odometry::CreateVioConfigFromFlags();
  vio_graph.config.skip_frames_when_behind =
      options.skip_frames_when_behind && !options.deterministic;
  vio_graph.config.use_landmark_triangulator = true;
  vio_graph.config.publish_point_cloud = true;
  vio_graph.camera_ids = provider->GetMotionTrackingCameraIds(false);
  visual_inertial_odometry_tbb::SetupVioGraph(&vio_graph, provider, &graph);

  // The online mapping, connected as the session connects it; its threads are stopped before
  // the data manager goes.
  std::unique_ptr<loop_closure::LoopClosureFileProvider> loop_closure_files;
  std::unique_ptr<visual_inertial_wls::DataManager> mapping;
  struct StopMappingThreads {
    explicit StopMappingThreads(named_channel_graph::NamedChannelGraph* graph) : graph(graph) {}
    StopMappingThreads(const StopMappingThreads&) = delete;
    ~StopMappingThreads() { graph->GetScheduler()->StopSelfThreadedQueues(); }
    named_channel_graph::NamedChannelGraph* graph;
  };
  std::unique_ptr<StopMappingThreads> stop_mapping_threads;
  std::mutex mapping_mutex;
  engine_data::SparseMappingState mapping_state;
  if (options.mapping) {
    visual_inertial_wls::MappingConfig config =
        loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
    config.data_manager_config.execute_in_thread = !options.deterministic;
    loop_closure_files = std::make_unique<loop_closure::LoopClosureFileProvider>(
        config.loop_detector_options,
        std::make_unique<kx::perception::LoopClosureFileReaderEmbedded>(
            kx::perception::GetEmbeddedLoopClosureFiles(),
            kx::perception::GetEmbeddedLoopClosureFileCount()));
    engine_data::DatasetId dataset_id;
    generic::GenerateUniqueId(&dataset_id);
    mapping = std::make_unique<visual_inertial_wls::DataManager>(
        config, provider, loop_closure_files.get(),
        std::vector<int32_t>(vio_graph.camera_ids.begin(), vio_graph.camera_ids.end()), dataset_id);
    visual_inertial_mapping_tbb::ConnectDataManager(mapping.get(), &graph, nullptr);
    stop_mapping_threads = std::make_unique<StopMappingThreads>(&graph);
    graph.Subscribe("VioReplay/SparseMappingStatus", channels::SPARSE_MAPPING_STATUS(),
                    std::function<void(const engine_data::SparseMappingState&)>(
                        [&](const engine_data::SparseMappingState& state) {
                          std::lock_guard<std::mutex> lock(mapping_mutex);
                          mapping_state = state;
                        }),
                    {0, 0});
  }
  auto publish_reset = graph.GetPublisher("VioReplay", channels::VIO_RESET());
  bool reset_sent = options.reset_at_s < 0.0;

  const double t0 = sequence.frames.front().t_ns * 1e-9;
  result.sequence_start_ns = sequence.frames.front().t_ns;
  result.frames = static_cast<int>(sequence.frames.size());
  std::vector<RunTrack> runs;
  std::map<generic::UniqueId, size_t> run_of;
  graph.Subscribe(
      "VioReplay/Status", channels::VIO_STATUS(),
      std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
          [&](const std::shared_ptr<const engine_data::VioStatus>& status) {
            frame_ms.push_back(
                static_cast<double>(generic::MonotonicClockNanos() - frame_start_ns) * 1e-6);
            ++result.published;
            const engine_data::OdometryState& s = status->state;
            result.all_finite = result.all_finite && s.position.allFinite() &&
                                s.orientation.allFinite() &&
                                s.imu_biases_and_velocity.allFinite() && std::isfinite(s.t_s);
            if (status->initialization_state != 3) return;
            auto inserted = run_of.emplace(status->run_id, runs.size());
            if (inserted.second) {
              runs.emplace_back();
              runs.back().tum =
                  "# Odometry run " + std::to_string(runs.size()) + ": the IMU's pose in the run's "
                  "own world (z up), times in s from the\n# sequence's first frame (at " +
                  std::to_string(sequence.frames.front().t_ns) +
                  " ns in the folder); q is Hamilton x, y, z, w.\n# t_s tx_m ty_m tz_m qx qy qz "
                  "qw\n";
            }
            RunTrack& run = runs[inserted.first->second];
            run.t.push_back(s.timestamp - t0);
            // The state's orientation is world-from-IMU.
            const Eigen::Quaterniond q(geometry_toolbox::QuaternionToRotationMatrix(s.orientation));
            Pose estimated, truth;
            estimated.p = s.position;
            estimated.q = q;
            const int64_t t_ns = std::llround(s.timestamp * 1e9);
            if (TruePose(sequence, t_ns, &truth)) {
              run.estimated.push_back(estimated);
              run.truth.push_back(truth);
              StateAndTruth state;
              if (TrueVelocity(sequence, t_ns, &state.true_v)) {
                state.p = s.position;
                state.v = s.imu_biases_and_velocity.segment<3>(3);
                state.covariance = s.position_velocity_covariance;
                state.true_p = truth.p;
                run.states.push_back(state);
                const double speed = state.true_v.norm();
                if (speed < kRestSpeed) run.rest_states.push_back(state);
                if (status->stationary_detected) {
                  ++run.still;
                  if (speed >= kMovingSpeed) ++run.still_while_moving;
                  run.fastest_still = std::max(run.fastest_still, speed);
                }
              }
            } else if (!sequence.ground_truth.empty()) {
              ++run.outside_truth;
            }
            std::string row = Fixed(s.timestamp - t0, 6);
            for (int i = 0; i < 3; ++i) row += " " + Fixed(s.position(i), 6);
            for (double v : {q.x(), q.y(), q.z(), q.w()}) row += " " + Fixed(v, 6);
            run.tum += row + "\n";
          }),
      {0, 0});
  graph.Subscribe("VioReplay/Landmarks", channels::ESTIMATED_LANDMARKS(),
                  std::function<void(const std::shared_ptr<const engine_data::EstimatedLandmarks>&)>(
                      [&](const std::shared_ptr<const engine_data::EstimatedLandmarks>& l) {
                        for (const engine_data::EstimatedLandmark& p : l->landmarks) {
                          result.all_finite = result.all_finite && std::isfinite(p.position[0]) &&
                                              std::isfinite(p.position[1]) &&
                                              std::isfinite(p.position[2]) &&
                                              std::isfinite(p.quality);
                        }
                      }),
                  {0, 0});

  auto publish_features = graph.GetPublisher("VioReplay", channels::RAW_FEATURES());
  auto publish_imu = graph.GetPublisher("VioReplay", channels::IMU_MEASUREMENTS());
  const camera_models::CameraModel<double>& camera = provider->GetCameraModel(0);
  // The runtime's extractor takes a frame only this long after the last one it took.
  const int64_t min_frame_interval_ns =
      kx::perception::CpuFeatureExtractor::Config().min_frame_interval_ns;
  int64_t last_taken_ns = std::numeric_limits<int64_t>::min() / 2;
  CPUFeatureExtractor::FeatureExtractorWrapper extractor(
      camera.image_width(), camera.image_height(), camera.image_width(), 4, 800, &camera, true,
      true);

  // One frame: its keypoints onto RAW_FEATURES, when the runtime's extractor would take it.
  const auto publish_frame = [&](const std::vector<uint8_t>& pixels, int /*width*/,
                                 int /*height*/, int64_t t_ns, int32_t frame_index) {
    if (t_ns - last_taken_ns < min_frame_interval_ns) return;
    last_taken_ns = t_ns;
    ++result.features_extracted;
    std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
    engine_data::BinaryFeatureStore descriptors;
    auto features = std::make_shared<engine_data::FeatureMeasurements>();
    if (!extractor.ExtractFeatures(pixels.data(), &keypoints, &descriptors)) return;
    extractor.FillFeatureMeasurements(keypoints, descriptors, features.get());
    generic::GenerateUniqueId(&features->id);
    features->camera_id = 1;  // the tracking camera's mask
    features->frame_index = frame_index;
    features->timestamp = t_ns * 1e-9;
    if (!reset_sent && t_ns * 1e-9 - t0 >= options.reset_at_s) {
      reset_sent = true;
      publish_reset(named_channel_graph::Empty());
    }
    publish_features(features);
  };

  const auto interrupted = [&options, &result] {
    if (options.interrupt == nullptr || !options.interrupt->load()) return false;
    result.interrupted = true;
    return true;
  };
  if (through_data_source) {
    // The stand-in device replays the folder; the data source turns it into images and samples,
    // which reach the graph one at a time.
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    ConfigureStandInDevice(sequence);
    kx::infrastructure::CameraProfiles profiles;
    util::Status profiles_status = kx::infrastructure::CreateCameraProfiles(calibration, &profiles);
    if (!profiles_status.ok()) return profiles_status;
    kx::infrastructure::SurfaceLog surfaces;
    kx::infrastructure::AndroidDataSource source(
        provider->GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).R(), profiles,
        std::make_unique<kx::infrastructure::Cameras>([&surfaces](auto update) {
          return std::make_unique<kx::infrastructure::FakeSurfaces>(&surfaces, update);
        }),
        std::make_unique<quarlo_hal::QuarloDeviceSensors>());
    std::mutex graph_mutex;
    util::Status s = source.Initialize();
    if (s.ok()) {
      s = source.SetImageOutput(
          kx::infrastructure::CameraId::MotionTrackingMono,
          [&](const std::shared_ptr<const engine_data::Image2>& image) {
            std::vector<uint8_t> pixels;
            pixels.reserve(static_cast<size_t>(image->width()) * image->height());
            for (uint32_t r = 0; r < image->height(); ++r) {
              const uint8_t* row = image->plane_data(0) + r * image->plane_row_stride(0);
              pixels.insert(pixels.end(), row, row + image->width());
            }
            std::lock_guard<std::mutex> lock(graph_mutex);
            publish_frame(pixels, static_cast<int>(image->width()),
                          static_cast<int>(image->height()), image->timestamp_ns,
                          image->frame_index);
          });
    }
    if (s.ok()) {
      s = source.SetImuOutput([&](const engine_data::ImuMeasurement& m) {
        std::lock_guard<std::mutex> lock(graph_mutex);
        publish_imu(m);
      });
    }
    if (s.ok()) s = source.Start();
    if (!s.ok()) return s;
    // The reader enables its sensors on its own thread.
    while (!android_stand_in::GetSensorRecord("Accelerometer").enabled) std::this_thread::yield();
    FeedOptions feed;
    feed.stop = options.interrupt;
    s = FeedSequence(sequence, feed);
    interrupted();
    android_stand_in::FlushCameraDevice();
    android_stand_in::WaitSensorEventsRead();
    const util::Status stopped = source.Stop();
    if (!s.ok()) return s;
    if (!stopped.ok()) return stopped;
  } else {
    size_t next_imu = 0;
    const size_t n = sequence.frames.size();
    for (size_t k = 0; k < n && !interrupted(); ++k) {
      GrayImage image;
      util::Status load = sequence.LoadFrame(k, &image);
      if (!load.ok()) return load;
      publish_frame(image.pixels, image.width, image.height, sequence.frames[k].t_ns,
                    static_cast<int32_t>(k + 1));
      const double t_next = k + 1 < n ? sequence.frames[k + 1].t_ns * 1e-9
                                      : std::numeric_limits<double>::infinity();
      while (next_imu < sequence.imu.size() && sequence.imu[next_imu].timestamp < t_next) {
        publish_imu(sequence.imu[next_imu++]);
      }
    }
  }
  node->ClearScopedImageBuffers();

  if (mapping != nullptr) {
    // Let the mapping finish what is queued, then read what it published last.
    graph.GetScheduler()->WaitForIdle();
    MappingFigures& m = result.mapping;
    visual_inertial_wls::MultiMapManager* maps = mapping->multi_map_manager();
    std::vector<std::shared_ptr<map_structure::Map>> stored;
    maps->GetMaps(&stored);
    m.maps_stored = static_cast<int>(stored.size());
    for (const auto& map : stored) {
      m.maps_in_base_frame += maps->IsTarnelConnectedWithBaseTarnel(map->GetId()) ? 1 : 0;
    }
    std::lock_guard<std::mutex> lock(mapping_mutex);
    PoseVector keyframes_estimated, keyframes_truth;
    std::string keyframe_tum =
        "# The mapped keyframes in the base map's world (z up), times in s from the sequence's\n"
        "# first frame (at " + std::to_string(sequence.frames.front().t_ns) +
        " ns in the folder); q is Hamilton x, y, z, w.\n# t_s tx_m ty_m tz_m qx qy qz qw\n";
    for (const auto& keyframe : mapping_state.map_keyframes) {
      const Eigen::Vector3d& p = keyframe.pose.translation();
      Pose estimated, truth;
      estimated.p = p;
      if (TruePose(sequence, std::llround(keyframe.timestamp * 1e9), &truth)) {
        keyframes_estimated.push_back(estimated);
        keyframes_truth.push_back(truth);
      }
      const Eigen::Quaterniond q(keyframe.pose.R());
      std::string row = Fixed(keyframe.timestamp - t0, 6);
      for (int i = 0; i < 3; ++i) row += " " + Fixed(p(i), 6);
      for (double v : {q.x(), q.y(), q.z(), q.w()}) row += " " + Fixed(v, 6);
      keyframe_tum += row + "\n";
    }
    if (!options.keyframe_tum_path.empty()) {
      util::Status written = WriteFileAtomically(options.keyframe_tum_path, keyframe_tum);
      if (!written.ok()) return written;
    }
    m.keyframes = static_cast<int>(mapping_state.map_keyframes.size());
    if (keyframes_estimated.size() >= 3) {
      m.ate_rmse = EvaluateTrajectory(keyframes_estimated, keyframes_truth).ate_rmse;
    }
  }

  result.resets = vio_graph.data_manager->data_manager()->num_filter_resets();
  result.sequence_duration_s = (sequence.frames.back().t_ns - sequence.frames.front().t_ns) * 1e-9;
  for (const RunTrack& run : runs) {
    result.runs.push_back(Figures(run));
    if (options.tum_path.empty()) continue;
    result.runs.back().tum_path =
        RunTumPath(options.tum_path, static_cast<int>(result.runs.size()));
    util::Status written = WriteFileAtomically(result.runs.back().tum_path, run.tum);
    if (!written.ok()) return written;
  }
  if (!frame_ms.empty()) {
    double sum = 0.0;
    for (double ms : frame_ms) sum += ms;
    result.frame_time_mean_ms = sum / static_cast<double>(frame_ms.size());
    std::sort(frame_ms.begin(), frame_ms.end());
    result.frame_time_p99_ms =
        frame_ms[std::min(frame_ms.size() - 1, static_cast<size_t>(0.99 * frame_ms.size()))];
  }
  return result;
}

}  // namespace replay
