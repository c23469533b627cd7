// Thirty simulated minutes of the online mapping on emulated odometry records: the memory it
// holds grows with the keyframes it keeps, not with time.
//
// The device goes round the revisit world, stands still twice for five minutes, and the odometry
// resets at the end of each still stretch (the device is elsewhere when it runs again). Maps are
// split deterministically at lowered thresholds, and every publish-maps signal is followed by
// one PublishMaps, as the publishing thread would run it.

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/commandlineflags/commandlineflags.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/data_manager_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

DECLARE_bool(VIWLS_deterministic_map_split);
DECLARE_uint64(VIWLS_min_keyframes_for_map_split);
DECLARE_uint64(VIWLS_min_landmarks_for_map_split);

namespace visual_inertial_wls {

class DataFilterTestPeer {
 public:
  static size_t QueuedRecords(DataFilter* filter) {
    std::lock_guard<std::mutex> lock(filter->mutex_);
    return filter->vio_status_queue_.size() + filter->feature_queue_.size() +
           filter->held_back_pairs_.size();
  }
};

class MapManagerTestPeer {
 public:
  static size_t BufferedImuSamples(const MapManager& map_manager) {
    return map_manager.imu_measurements_manager_.imu_measurements_buffer().size();
  }
};

class VisualInertialWLSTestPeer {
 public:
  // Entries of the solver's state buffers, all members together.
  static size_t StateBufferEntries(const VisualInertialWLS& viwls) {
    const visual_inertial_optimization::StateBuffers& b = viwls.state_buffers_;
    return b.inertial_states.size() + b.keyframe_id_to_state_index.size() +
           b.visual_residual_block_ids.size() + b.marginalize_inertial_states.size() +
           b.marginalize_keyframe_to_inertial_state.size() + b.sensor_calibration_states.size() +
           b.ll_T_tarnel.size();
  }
  static size_t InertialStates(const VisualInertialWLS& viwls) {
    return viwls.state_buffers_.inertial_states.size();
  }
};

class DataManagerTestPeer {
 public:
  static size_t PublishedMaps(const DataManager& manager) {
    return manager.published_map_content_.size();
  }
};

namespace {

using android_stand_in::LogEntry;
using android_stand_in::StartLogCapture;
using android_stand_in::StopLogCapture;
using android_stand_in::TakeLogEntries;

constexpr double kFrameInterval = 0.5;  // s, the revisit world's
constexpr double kLapSeconds = 30.0;
constexpr double kDuration = 1800.0;
// (start, end) of the still stretches; the odometry resets at each end. Each stretch starts where
// the active map has been before: a map that only just reached the place it stops at has no
// landmark in view that it can track, so it takes every time candidate as a keyframe.
constexpr double kStill[2][2] = {{330.0, 630.0}, {1200.0, 1500.0}};
constexpr int kResetFrames = 3;

int32_t ResidentKb() { return GetProcessMemoryKb("VmRSS"); }

// A record of the device standing at `template_record`'s pose at time t: the same view, a new
// frame, IMU samples of gravity alone since the previous record.
testing::RevisitRecord StillRecord(const testing::RevisitRecord& template_record, double t,
                                   int32_t running_state, uint64_t frame) {
  const generic::UniqueId id(frame, 0x57111);
  auto status = std::make_shared<engine_data::VioStatus>(*template_record.status);
  status->state.frame_id = id;
  status->state.timestamp = t;
  status->state.imu_biases_and_velocity.setZero();
  status->last_good_frame_id = id;
  status->last_good_timestamp = t;
  status->running_state = running_state;
  auto features =
      std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*template_record.features);
  features->feature_measurements[0].id = id;
  features->feature_measurements[0].timestamp = t;
  const Eigen::Matrix3d G_R_I =
      geometry_toolbox::TypedTransformation<double>(status->state.orientation,
                                                    status->state.position)
          .R();
  auto imu = std::make_shared<engine_data::ImuMeasurementVector>();
  for (int k = 49; k >= 0; --k) {
    engine_data::ImuMeasurement sample;
    sample.timestamp = sample.accel.timestamp = sample.gyro.timestamp = t - 0.01 * k;
    sample.accel.measurement = G_R_I.transpose() * Eigen::Vector3d(0.0, 0.0, 9.81);
    sample.gyro.measurement.setZero();
    imu->push_back(sample);
  }
  features->imu_measurements = imu;
  return {status, features, template_record.G_T_C_true, template_record.G_T_I_true};
}

struct Sample {
  double t;
  int32_t resident_kb;
  size_t retained_keyframes;
};

TEST(DataManagerLongTest, ThirtyMinutesGrowOnlyWithTheMaps) {
  FLAGS_VIWLS_deterministic_map_split = true;
  FLAGS_VIWLS_min_keyframes_for_map_split = 90;
  FLAGS_VIWLS_min_landmarks_for_map_split = 1000;

  viwls_testing::Rig world{viwls_testing::SessionConfig(false)};
  DataManager manager(loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false),
                      viwls_testing::MergeableCalibration(), world.loop_closure_files.get(), {0},
                      engine_data::DatasetId(viwls_testing::World().DatasetId(0)));
  int signals = 0;
  manager.set_publish_maps_callback([&signals] { ++signals; });
  manager.set_viwls_data_publisher([](const std::shared_ptr<const engine_data::ViwlsData>&) {});
  manager.set_sparse_mapping_status_publisher([](const engine_data::SparseMappingState&) {});
  manager.set_viwls_status_publisher([](const engine_data::ViwlsStatus&) {});
  size_t map_updates = 0;
  manager.set_map_update_publisher(
      [&map_updates](const std::shared_ptr<const localization::MapLoadingInformation>&) {
        ++map_updates;
      });
  DataFilter& filter = *manager.data_filter();
  filter.set_paired_data_callback(
      [&manager](const DataFilter::Pair& pair) { manager.ProcessData(pair.first, pair.second); });

  const auto retained_keyframes = [&]() {
    std::vector<std::shared_ptr<map_structure::Map>> maps;
    manager.multi_map_manager()->GetMaps(&maps);
    const std::shared_ptr<map_structure::Map> active = manager.viwls()->GetCurrentMap();
    if (active != nullptr && std::find(maps.begin(), maps.end(), active) == maps.end()) {
      maps.push_back(active);
    }
    size_t n = 0;
    for (const auto& map : maps) {
      std::lock_guard<std::mutex> lock(map->mutex());
      n += map->GetNumKeyframes();
    }
    return n;
  };
  const auto newest_keyframe_time = [&]() {
    const std::shared_ptr<map_structure::Map> map = manager.viwls()->GetCurrentMap();
    double newest = -1.0;
    if (map == nullptr) return newest;
    std::lock_guard<std::mutex> lock(map->mutex());
    for (const auto& [id, keyframe] : map->keyframes()) newest = std::max(newest, keyframe->timestamp);
    return newest;
  };

  std::vector<Sample> samples;
  size_t max_filter_queue = 0;
  size_t max_imu_samples = 0;
  size_t max_state_entries = 0;
  size_t max_inertial_states = 0;
  std::vector<double> splits;  // times of the maps stored
  int still_keyframes_after_skip[2] = {0, 0};
  int32_t skip_kb[2] = {-1, -1};  // resident size at each stretch's first skipped candidate
  int32_t still_end_kb[2] = {0, 0};
  int still_frames[2] = {0, 0};
  int still_keyframes[2] = {0, 0};
  // Keyframes loaded into the merge's relocalisers, which keep their descriptors.
  size_t localizer_keyframes = 0;
  StartLogCapture();
  uint64_t still_frame = 1;
  const auto feed = [&](const testing::RevisitRecord& record) {
    const int before = signals;
    filter.AddVioStatus(record.status);
    filter.AddFeatureTracks(record.features);
    max_filter_queue = std::max(max_filter_queue, DataFilterTestPeer::QueuedRecords(&filter));
    VisualInertialWLS* viwls = manager.viwls();
    max_imu_samples =
        std::max(max_imu_samples, MapManagerTestPeer::BufferedImuSamples(*viwls->map_manager()));
    max_state_entries =
        std::max(max_state_entries, VisualInertialWLSTestPeer::StateBufferEntries(*viwls));
    max_inertial_states =
        std::max(max_inertial_states, VisualInertialWLSTestPeer::InertialStates(*viwls));
    for (int s = before; s < signals; ++s) manager.PublishMaps();
    for (const LogEntry& entry : TakeLogEntries()) {
      if (entry.text.find("Generated map # ") != std::string::npos) {
        splits.push_back(record.status->state.timestamp);
      }
      const size_t at = entry.text.find(" loaded:\n\t");
      if (entry.text.find("Localizer ") != std::string::npos && at != std::string::npos) {
        localizer_keyframes += std::stoul(entry.text.substr(at + 10));
      }
    }
    const double t = record.status->state.timestamp;
    if (std::fmod(t, 60.0) < 1e-9) {
      samples.push_back({t, ResidentKb(), retained_keyframes() + localizer_keyframes});
    }
  };

  testing::RevisitRecord last_moving;
  for (int lap = 0; lap * kLapSeconds < kDuration; ++lap) {
    const double lap_start = lap * kLapSeconds;
    int stretch = -1;
    for (int s = 0; s < 2; ++s) {
      if (lap_start >= kStill[s][0] && lap_start < kStill[s][1]) stretch = s;
    }
    if (stretch < 0) {
      // Moving: the lap's records, odometry without drift so that laps join seamlessly.
      testing::RevisitRecordOptions options = viwls_testing::RecordOptions(1, 0.0, 0.0);
      options.first_lap = lap;
      options.seed = 1000 + lap;
      options.gyro_bias = options.accel_bias = 0.0;
      const std::vector<testing::RevisitRecord> records = world.Records(options);
      for (const auto& record : records) {
        if (record.status->state.timestamp == 0.0) continue;
        feed(record);
      }
      last_moving = records.back();
      continue;
    }
    // Standing still for the lap; the stretch ends with an odometry reset.
    double newest = newest_keyframe_time();
    for (int i = 1; i <= static_cast<int>(kLapSeconds / kFrameInterval); ++i) {
      const double t = lap_start + i * kFrameInterval;
      const bool last_lap = lap_start + kLapSeconds >= kStill[stretch][1];
      const int frames_left = static_cast<int>(kLapSeconds / kFrameInterval) - i;
      const int32_t running =
          last_lap && frames_left < kResetFrames ? engine_data::kTrackingLost : engine_data::kRunning;
      feed(StillRecord(last_moving, t, running, still_frame++));
      if (running != engine_data::kRunning) continue;
      // The first skipped candidate: a frame more than a second after the newest keyframe (a
      // time candidate) that the map manager did not take.
      const double now_newest = newest_keyframe_time();
      ++still_frames[stretch];
      if (now_newest != newest) ++still_keyframes[stretch];
      if (skip_kb[stretch] < 0 && newest >= 0.0 && now_newest == newest && t - newest > 1.0) {
        skip_kb[stretch] = ResidentKb();
      } else if (skip_kb[stretch] >= 0 && now_newest != newest) {
        ++still_keyframes_after_skip[stretch];
      }
      newest = now_newest;
      if (frames_left == kResetFrames) still_end_kb[stretch] = ResidentKb();
    }
  }
  StopLogCapture();

  ASSERT_GE(samples.size(), 25u);
  std::vector<std::shared_ptr<map_structure::Map>> maps;
  manager.multi_map_manager()->GetMaps(&maps);
  std::printf("maps stored %zu, map updates %zu, published maps %zu, filter queue max %zu\n",
              maps.size(), map_updates, DataManagerTestPeer::PublishedMaps(manager),
              max_filter_queue);
  std::printf("maxima: IMU buffer %zu samples, state buffers %zu entries (%zu inertial states)\n",
              max_imu_samples, max_state_entries, max_inertial_states);
  std::printf("maps stored at t");
  for (double t : splits) std::printf(" %.1f", t);
  std::printf(" s\n");
  for (const Sample& s : samples) {
    std::printf("t %6.0f s  VmRSS %7d kB  keyframes in maps and relocalisers %5zu\n", s.t,
                s.resident_kb,
                s.retained_keyframes);
  }
  for (int s = 0; s < 2; ++s) {
    if (skip_kb[s] < 0) {
      ADD_FAILURE() << "still stretch " << s << ": no skipped candidate; " << still_keyframes[s]
                    << " keyframes in " << still_frames[s] << " frames";
      continue;
    }
    std::printf("still stretch %d: keyframes after the first skipped candidate %d, growth %d kB\n",
                s, still_keyframes_after_skip[s], still_end_kb[s] - skip_kb[s]);
    EXPECT_EQ(still_keyframes_after_skip[s], 0);
    EXPECT_LT(still_end_kb[s] - skip_kb[s], 1024);
  }
  EXPECT_LE(max_filter_queue, 1u);

  // Growth per retained keyframe (in a map or a relocaliser): last third against first third.
  const auto per_keyframe = [&](double from, double to) {
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const Sample& s : samples) {
      if (a == nullptr && s.t >= from) a = &s;
      if (s.t <= to) b = &s;
    }
    const double keyframes = static_cast<double>(b->retained_keyframes) - a->retained_keyframes;
    EXPECT_GT(keyframes, 0.0);
    return (b->resident_kb - a->resident_kb) / std::max(keyframes, 1.0);
  };
  const double first = per_keyframe(0.0, kDuration / 3);
  const double last = per_keyframe(2 * kDuration / 3, kDuration);
  std::printf("growth per retained keyframe: first third %.1f kB, last third %.1f kB\n", first,
              last);
  EXPECT_LE(last, 1.5 * std::max(first, 1.0));

  FLAGS_VIWLS_deterministic_map_split = false;
  FLAGS_VIWLS_min_keyframes_for_map_split = 300;
  FLAGS_VIWLS_min_landmarks_for_map_split = 8000;
}

}  // namespace
}  // namespace visual_inertial_wls
