#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <unordered_set>

namespace visual_inertial_odometry {
namespace {

constexpr double kMaxSpeedForSlamOnly = 0.04;  // m/s
constexpr int kMinSlamFeaturesForSlamOnly = 10;
constexpr int kMinObservations = 2;

struct FeatureAttributes {
  int feature_id;
  int count;
  float scale_sum;
  uint64_t age_mask;  // bit j: seen in the element of age j (0 = newest)
};

bool ById(const FeatureIndexEntry& a, const FeatureIndexEntry& b) {
  return a.feature_id < b.feature_id;
}

}  // namespace

void AddImageMeasurement(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& measurement,
    ActiveImageMeasurements* deque) {
  CHECK_NOTNULL(deque);
  ActiveImageMeasurement element;
  element.measurement = measurement;
  if (measurement != nullptr) {
    const int cameras =
        std::min<int>(measurement->feature_measurements.size(), engine_data::kNumberOfCameras);
    for (int c = 0; c < cameras; ++c) {
      const std::vector<int32_t>& ids = measurement->feature_measurements[c].feature_ids;
      std::vector<FeatureIndexEntry>& table = element.lookup[c];
      table.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        table.push_back({ids[i], static_cast<int>(i)});
      }
      std::sort(table.begin(), table.end(), ById);
    }
  }
  deque->push_back(std::move(element));
}

bool FindFeatureInImage(const ActiveImageMeasurement& element, int camera_index, int feature_id,
                        int* feature_index) {
  CHECK(camera_index < engine_data::kNumberOfCameras);
  CHECK(camera_index >= 0);
  CHECK_NOTNULL(feature_index);
  const std::vector<FeatureIndexEntry>& table = element.lookup[camera_index];
  const auto it =
      std::lower_bound(table.begin(), table.end(), FeatureIndexEntry{feature_id, 0}, ById);
  if (it == table.end() || it->feature_id != feature_id) return false;
  *feature_index = it->index;
  return true;
}

void RemoveConsumedFeatures(int start, const ObservationBundles& bundles,
                            ActiveImageMeasurements* active_image_measurements) {
  CHECK_NOTNULL(active_image_measurements);
  std::unordered_set<int> used;
  for (const std::shared_ptr<ObservationBundle>& bundle : bundles) {
    if (bundle != nullptr && bundle->use) used.insert(bundle->id);
  }
  for (size_t e = std::max(start, 0); e < active_image_measurements->size(); ++e) {
    ActiveImageMeasurement& mask = (*active_image_measurements)[e];
    CHECK(mask.measurement) << "page has invalid pointer to image measurement.";
    for (std::vector<FeatureIndexEntry>& table : mask.lookup) {
      table.erase(std::remove_if(table.begin(), table.end(),
                                 [&used](const FeatureIndexEntry& entry) {
                                   return used.count(entry.feature_id) > 0;
                                 }),
                  table.end());
      std::sort(table.begin(), table.end(), ById);
    }
  }
}

void SelectFeaturesToProcess(int num_cameras,
                             const ActiveImageMeasurements& active_image_measurements,
                             const engine_data::VioState& vio_state, bool final_tracks,
                             std::vector<int>* feature_ids_to_process) {
  CHECK_NOTNULL(feature_ids_to_process);
  CHECK(!active_image_measurements.empty());
  const bool has_landmarks = vio_state.landmarks.size() > 0;
  const ActiveImageMeasurement& newest = active_image_measurements.back();

  // 1. Active SLAM landmarks still tracked in the newest frame, in block order.
  std::vector<int> feature_ids_SLAM;
  if (has_landmarks) {
    CHECK(newest.measurement != nullptr);
    CHECK(!newest.measurement->feature_measurements.empty());
    for (int slot = 0; slot < engine_data::kNumberOfLandmarks; ++slot) {
      const engine_data::LandmarkState& landmark = vio_state.landmarks[slot];
      if (!landmark.waiting.test(0)) continue;
      int index = 0;
      for (int c = 0; c < engine_data::kNumberOfCameras; ++c) {
        if (FindFeatureInImage(newest, c, landmark.feature_id, &index)) {
          feature_ids_SLAM.push_back(landmark.feature_id);
          break;
        }
      }
    }
  }

  // 2. Attribute records, kept sorted by id; a feature first seen in the newest frame gets none.
  std::vector<FeatureAttributes> records;
  const int size = static_cast<int>(active_image_measurements.size());
  for (int age = size - 1; age >= 0; --age) {
    const ActiveImageMeasurement& element = active_image_measurements[size - 1 - age];
    if (element.measurement == nullptr) continue;
    const std::vector<engine_data::FeatureMeasurements>& cameras =
        element.measurement->feature_measurements;
    const int camera_count = std::min<int>(
        {num_cameras, static_cast<int>(cameras.size()), engine_data::kNumberOfCameras});
    for (int c = 0; c < camera_count; ++c) {
      const engine_data::FeatureMeasurements& record = cameras[c];
      const int num_of_features = static_cast<int>(record.feature_ids.size());
      const bool has_scales = static_cast<int>(record.scales.size()) == num_of_features;
      for (const FeatureIndexEntry& query : element.lookup[c]) {
        CHECK(query.index < num_of_features);
        const float scale = has_scales ? record.scales[query.index] : 0.0f;
        auto it =
            std::lower_bound(records.begin(), records.end(), query.feature_id,
                             [](const FeatureAttributes& r, int id) { return r.feature_id < id; });
        if (it != records.end() && it->feature_id == query.feature_id) {
          it->count += 1;
          it->scale_sum += scale;
          it->age_mask |= uint64_t{1} << age;
        } else if (age > 0) {
          records.insert(it, FeatureAttributes{query.feature_id, 1, scale, uint64_t{1} << age});
        }
      }
    }
  }

  // 3.-4. SLAM features are handled above; keep ended tracks and tracks spanning the window.
  std::vector<FeatureAttributes> kept;
  for (const FeatureAttributes& r : records) {
    if (std::find(feature_ids_SLAM.begin(), feature_ids_SLAM.end(), r.feature_id) !=
        feature_ids_SLAM.end()) {
      continue;
    }
    if (r.count < kMinObservations) continue;
    const bool in_newest = (r.age_mask & 1u) != 0;
    const int seen_in_window = static_cast<int>(std::bitset<5>(r.age_mask & 0x1f).count());
    const bool keep = final_tracks ? (!in_newest || seen_in_window == size) : in_newest;
    if (keep) kept.push_back(r);
  }

  // 5. Longest tracks first; among equals the finer scales first.
  std::sort(kept.begin(), kept.end(), [](const FeatureAttributes& a, const FeatureAttributes& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.scale_sum < b.scale_sum;
  });

  // 6. While nearly still, well-tracked SLAM landmarks suffice.
  feature_ids_to_process->clear();
  if (has_landmarks) {
    *feature_ids_to_process = feature_ids_SLAM;
    if (vio_state.inertial_state.velocity.norm() < kMaxSpeedForSlamOnly &&
        static_cast<int>(feature_ids_SLAM.size()) >= kMinSlamFeaturesForSlamOnly) {
      return;
    }
  }
  for (const FeatureAttributes& r : kept) feature_ids_to_process->push_back(r.feature_id);
}

}  // namespace visual_inertial_odometry
