/*
 * Thins the keypoints of an image, computes gravity from a geo-location, exports keyframe poses
 * and reads one number from a status file; nothing is kept between calls. PruneKeypoints ranks the
 * keypoints, files them into grid buckets in that order and then draws from the buckets in two
 * passes. CollectKeyframePoses finds where chains start and leaves the walk to
 * ForEachKeyframeInChain, which follows links inside the map, so the map must not change
 * meanwhile. ComputeGravityInCameraFrame turns the result of ComputeGravityMagnitude into a
 * vector.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace visual_inertial_wls {
namespace {

// Sort record for one keypoint. The pointer refers to the caller's vector, which therefore must
// stay untouched until the output is complete; index remembers the input position across the sort.
struct PruningEntry {
  const map_structure::Keypoint* keypoint = nullptr;
  uint64_t track_length = 0;
  int32_t index = 0;
};

// sorted_position indexes the ranked entries, not the caller's keypoints.
struct BucketElement {
  float laplacian_score = 0.0f;
  size_t sorted_position = 0;
};

// Two units of scale make one octave: scales from 2.0 to just under 4.0 give octave 1.
unsigned OctaveOf(const map_structure::Keypoint& keypoint) {
  return static_cast<unsigned>(keypoint(map_structure::kKeypointScale) * 0.5f);
}

}  // namespace

void PruneKeypoints(uint64_t max_keypoints, uint64_t image_width, uint64_t image_height,
                    uint64_t num_octaves, uint64_t grid_size,
                    const std::vector<uint64_t>& track_lengths,
                    map_structure::KeypointVector* keypoints,
                    std::vector<uint64_t>* retained_points) {
  CHECK_NOTNULL(keypoints);
  CHECK_NOTNULL(retained_points);
  CHECK_EQ(track_lengths.size(), keypoints->size());
  if (keypoints->empty()) {
    LOG(INFO) << "No keypoints to prune.";
    return;
  }
  retained_points->clear();

  const uint64_t cells = grid_size * grid_size;
  // Two octaves share a level, with at least one level: 6 octaves give 3 levels, and 3 octaves
  // give 1.
  const uint64_t levels = num_octaves < 2 ? 1 : num_octaves / 2;
  std::vector<std::vector<BucketElement>> buckets(cells * levels);
  // grid_size must be at least 1, since the cell sizes and the quota below divide by it.
  const float cell_width = static_cast<float>(image_width) / static_cast<float>(grid_size);
  const float cell_height = static_cast<float>(image_height) / static_cast<float>(grid_size);

  std::vector<PruningEntry> entries(keypoints->size());
  for (size_t i = 0; i < keypoints->size(); ++i) {
    entries[i] = {&(*keypoints)[i], track_lengths[i], static_cast<int32_t>(i)};
  }
  // Best keypoints come first, and the stable sort keeps input order on ties, so equal input gives
  // equal output.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PruningEntry& kp1, const PruningEntry& kp2) {
                     CHECK_NOTNULL(kp1.keypoint);
                     CHECK_NOTNULL(kp2.keypoint);
                     if (kp1.track_length != kp2.track_length) {
                       return kp1.track_length > kp2.track_length;
                     }
                     return (*kp1.keypoint)(kKeypointEdgeScore) <
                            (*kp2.keypoint)(kKeypointEdgeScore);
                   });

  // Filing in rank order leaves each bucket sorted best first, so a near-duplicate always loses to
  // a better-ranked keypoint.
  for (size_t position = 0; position < entries.size(); ++position) {
    const map_structure::Keypoint& keypoint = *entries[position].keypoint;
    const int octave = static_cast<int>(keypoint(map_structure::kKeypointScale) * 0.5f);
    uint64_t level = octave < -1 ? 0 : static_cast<uint64_t>(std::max(octave / 2, 0));
    // Coarser scales than the levels cover go to the last one: with 3 levels, scale 13 is octave
    // 6, level 3, and is clamped to 2.
    level = std::min(level, levels - 1);
    // Example: a 640 x 480 image with grid size 4 has cells of 160 x 120, so x = 500, y = 130 is
    // column 3, row 1; on level 1 the bin is 16 + 4 + 3 = 23.
    const int64_t row =
        static_cast<int64_t>(std::floor(keypoint(map_structure::kKeypointY) / cell_height));
    const int64_t column =
        static_cast<int64_t>(std::floor(keypoint(map_structure::kKeypointX) / cell_width));
    // Negative coordinates wrap to huge indices and so fail the bound check as well.
    const uint64_t bin_index = level * cells + static_cast<uint64_t>(row) * grid_size +
                               static_cast<uint64_t>(column);
    CHECK_LT(bin_index, buckets.size());
    std::vector<BucketElement>& bucket = buckets[bin_index];
    bool duplicate = false;
    // Only keypoints already kept in the same bucket are compared, not those in neighbouring
    // cells.
    for (const BucketElement& element : bucket) {
      const map_structure::Keypoint& other = *entries[element.sorted_position].keypoint;
      if (OctaveOf(other) != OctaveOf(keypoint)) continue;
      if (std::abs(other(map_structure::kKeypointScale) - keypoint(map_structure::kKeypointScale)) >
          1.0f) {
        continue;
      }
      const float dx = other(map_structure::kKeypointX) - keypoint(map_structure::kKeypointX);
      const float dy = other(map_structure::kKeypointY) - keypoint(map_structure::kKeypointY);
      // Compares squared distances to avoid a root. Offsets of 18 and 24 give exactly 900, which
      // still counts as distinct.
      if (dx * dx + dy * dy < 900.0f) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) bucket.push_back({keypoint(kKeypointLaplacianScore), position});
  }

  map_structure::KeypointVector output;
  // Appends to both outputs together, so the k-th retained index belongs to the k-th kept
  // keypoint.
  auto take = [&](const BucketElement& element) {
    const PruningEntry& entry = entries[element.sorted_position];
    output.push_back(*entry.keypoint);
    retained_points->push_back(static_cast<uint64_t>(entry.index));
  };

  // Rounded down: 100 keypoints over 32 buckets give 3 each, at most 96, which leaves at least 4
  // for the second pass. With fewer keypoints than buckets the quota is 0 and only the second pass
  // selects.
  const uint64_t quota = max_keypoints / buckets.size();
  std::vector<size_t> taken(buckets.size(), 0);
  for (size_t b = 0; b < buckets.size(); ++b) {
    const size_t n = std::min<size_t>(quota, buckets[b].size());
    for (size_t k = 0; k < n; ++k) take(buckets[b][k]);
    taken[b] = n;
  }

  size_t remaining = 0;
  for (size_t b = 0; b < cells; ++b) remaining += buckets[b].size() - taken[b];
  const uint64_t budget = max_keypoints > output.size() ? max_keypoints - output.size() : 0;
  uint64_t kept = 0;
  // Hands out the unused budget one candidate per cell and round, so no single cell takes it all.
  while (kept < budget && remaining > 0) {
    for (size_t b = 0; b < cells && kept < budget; ++b) {
      if (taken[b] >= buckets[b].size()) continue;
      // A candidate is used up even if the test below rejects it, so remaining reaches 0 and the
      // loop ends when too few qualify.
      const BucketElement& candidate = buckets[b][taken[b]++];
      --remaining;
      const map_structure::Keypoint& keypoint = *entries[candidate.sorted_position].keypoint;
      // The octave test matters when there is a single level, because that level then holds coarse
      // keypoints too.
      if (candidate.laplacian_score > 2.0f && OctaveOf(keypoint) <= 1) {
        take(candidate);
        ++kept;
      }
    }
  }
  *keypoints = std::move(output);
}

// Latitude enters in degrees and is converted to radians. At sea level this gives 9.780327 at the
// equator and about 9.8322 at the poles; the altitude term takes off about 0.0031 per 1000 m.
double ComputeGravityMagnitude(const engine_data::GeoLocation& geo_location) {
  const double phi = geo_location.latitude_degrees() * 0.017453292519943295;
  const double h = geo_location.altitude_meters();
  const double sin_phi = std::sin(phi);
  const double sin_2phi = std::sin(2.0 * phi);
  return 9.780327 * (1.0 + 0.0053024 * sin_phi * sin_phi - 0.0000058 * sin_2phi * sin_2phi -
                     3.155e-7 * h);
}

// Read the product from the right: gravity along negative z is turned first by the state's
// orientation, then by the camera's quaternion. Rotations do not commute, so the order matters;
// they keep the length at g.
Eigen::Vector3d ComputeGravityInCameraFrame(const engine_data::GeoLocation& geo_location,
                                            const engine_data::VioStatus& status_record,
                                            size_t camera_index) {
  CHECK_LT(camera_index, status_record.state.I_T_C_vector.size());
  const double g = ComputeGravityMagnitude(geo_location);
  return geometry_toolbox::QuaternionToRotationMatrix(
             status_record.state.I_T_C_vector[camera_index].quaternion()) *
         geometry_toolbox::QuaternionToRotationMatrix(status_record.state.orientation) *
         Eigen::Vector3d(0.0, 0.0, -g);
}

// Adds to transform_vector without clearing it, so poses of several maps can be gathered in one
// vector.
void CollectKeyframePoses(const map_structure::Map& map,
                          const geometry_toolbox::TypedTransformation<double>& base_T_map,
                          int32_t base_frame, StampedKeyframePoseVector* transform_vector) {
  CHECK_NOTNULL(transform_vector);
  StampedKeyframePose record;
  record.base_frame = base_frame;
  record.target_frame = 5;

  std::vector<map_structure::DPtr<map_structure::Keyframe>> initial_keyframes;
  for (const auto& [id, keyframe] : map.keyframes()) {
    if (!keyframe.IsResident()) continue;
    // A keyframe with a resident incoming constraint is reached from its predecessor; taking it as
    // a start too would export its poses twice.
    if (keyframe->incoming_imu_constraint.IsResident() ||
        keyframe->incoming_generalized_vi_constraint.IsResident()) {
      continue;
    }
    initial_keyframes.push_back(keyframe);
  }
  std::sort(initial_keyframes.begin(), initial_keyframes.end(),
            [](const map_structure::DPtr<map_structure::Keyframe>& key1,
               const map_structure::DPtr<map_structure::Keyframe>& key2) {
              CHECK(key1.IsResident());
              CHECK(key2.IsResident());
              return key1->timestamp < key2->timestamp;
            });

  for (const auto& initial : initial_keyframes) {
    // The record is reused: the frames set above stay the same, while time, id and pose are
    // overwritten before each copy.
    ForEachKeyframeInChain(initial, [&](const map_structure::DPtr<map_structure::Keyframe>& k) {
      record.timestamp = k->timestamp;
      record.keyframe_id = k.GetId();
      record.pose = base_T_map * k->G_T_I;
      transform_vector->push_back(record);
    });
  }
}

// The first keyframe must be resident, as it is dereferenced. The walk holds a pointer to a link
// inside the current keyframe, so visit must not remove or relink keyframes.
void ForEachKeyframeInChain(
    const map_structure::DPtr<map_structure::Keyframe>& first,
    const std::function<void(const map_structure::DPtr<map_structure::Keyframe>&)>& visit) {
  const map_structure::DPtr<map_structure::Keyframe>* current = &first;
  while (current != nullptr) {
    visit(*current);
    const map_structure::Keyframe& keyframe = **current;
    // A generalized constraint takes precedence and must have a resident end keyframe, or the
    // check aborts. A missing IMU successor simply ends the chain.
    if (keyframe.generalized_vi_constraint != nullptr) {
      CHECK(keyframe.generalized_vi_constraint->end_keyframe.IsResident());
      current = &keyframe.generalized_vi_constraint->end_keyframe;
    } else if (keyframe.imu_constraint.end_keyframe.IsResident()) {
      current = &keyframe.imu_constraint.end_keyframe;
    } else {
      current = nullptr;
    }
  }
}

// Returns the value from the first line that starts with key. Only the prefix is compared, so pass
// the full field name.
int32_t GetProcessMemoryKb(const std::string& key, const std::string& status_path) {
  FILE* file = std::fopen(status_path.c_str(), "r");
  if (file == nullptr) return -1;
  char line[128];
  int32_t result = -1;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (std::strncmp(line, key.c_str(), key.size()) != 0) continue;
    // The value starts one character after the key, past the colon.
    const char* value = line + std::min(key.size() + 1, std::strlen(line));
    // strtol skips the blanks before the number and stops at the unit, so "VmRSS:   1234 kB" gives
    // 1234.
    result = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    break;
  }
  std::fclose(file);
  return result;
}

}  // namespace visual_inertial_wls
