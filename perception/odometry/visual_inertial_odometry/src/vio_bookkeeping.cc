/*
 * Keeps a window of camera frames searchable by feature id and turns the tracks in it into
 * observation bundles for a sliding-window filter that also holds some landmarks in its state.
 * Frames enter through AddImageMeasurement, which builds id-sorted tables; selection, association
 * and removal of consumed features then work on those tables. A chosen id becomes a bundle by
 * pairing its observations with clone poses, newest first, and then getting a point by
 * triangulation, from a stored linearization point or from a map. Once the state has moved,
 * RetriangulateBundles and SetSlamLinearizationPoints bring existing bundles back in line with it.
 * Frames and clones are paired by position in the window, so both must advance together.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"

#include <algorithm>
#include <cmath>
#include <bitset>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

// Both SLAM-only limits must hold at once: speed strictly below this value and at least the number
// of tracked landmarks given next.
constexpr double kMaxSpeedForSlamOnly = 0.04;  // m/s
constexpr int kMinSlamFeaturesForSlamOnly = 10;
// Counts camera observations, not frames: a feature seen by two cameras in a single frame already
// reaches 2.
constexpr int kMinObservations = 2;

// Running totals for one feature id over the window. Two cameras seeing it in the same frame add 2
// to `count` but set one bit of `age_mask`, so the first ranks tracks and the second tells in
// which frames they were seen.
struct FeatureAttributes {
  int feature_id;
  int count;
  float scale_sum;
  uint64_t age_mask;  // bit j: seen in the element of age j (0 = newest)
};

// A function object rather than a function, so that the searches and sorts inline it.
constexpr auto ById = [](const FeatureIndexEntry& a, const FeatureIndexEntry& b) {
  // Only the id is compared, so a search key may carry any index, and entries with the same id
  // count as equal.
  return a.feature_id < b.feature_id;
};

// A table already strictly increasing in id, as a table with an entry taken out stays, is left
// as it is: the sort could only give it back unchanged.
void SortById(std::vector<FeatureIndexEntry>* table) {
  const auto out_of_order =
      std::adjacent_find(table->begin(), table->end(),
                         [](const FeatureIndexEntry& a, const FeatureIndexEntry& b) {
                           // Equal neighbours count as out of order too, so a table with ids 3, 7,
                           // 7 goes through the sort although it is already ascending.
                           return a.feature_id >= b.feature_id;
                         });
  if (out_of_order != table->end()) std::sort(table->begin(), table->end(), ById);
}

using engine_data::kNumberOfKeyframes;
using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;

// Layout is orientation in the first four elements and position in the last three, the same split
// that CameraPose reads from an extrinsic.
Pose7d ClonePose(const VioState& state, int slot) {
  Pose7d pose;
  pose << state.keyframes[slot].orientation, state.keyframes[slot].position;
  return pose;
}

int NumberOfCameras(const VioState& state) {
  return static_cast<int>(state.camera_intrinsics.camera_intrinsics.size());
}

// Slot of the clone made from this frame; -1 when there is none.
int CloneSlotOfFrame(const VioState& state, const generic::UniqueId& frame_id) {
  // An invalid id is turned away before the search, so it can never be matched against the frame
  // id held by some slot.
  if (!frame_id.IsValid()) return -1;
  for (int slot = 0; slot < static_cast<int>(state.keyframes.size()); ++slot) {
    if (state.keyframes[slot].frame_id == frame_id) return slot;
  }
  return -1;
}

// Takes over the pose the clone has now. Later changes of the state do not reach the landmark
// until this is called again, which is why the re-linearization functions below call it. Note that
// `anchor_index` receives the camera, not the clone slot.
void SetAnchor(const VioState& state, int slot, int camera, InverseDepthLandmark* landmark) {
  landmark->base_orientation = state.keyframes[slot].orientation;
  landmark->base_position = state.keyframes[slot].position;
  landmark->anchor_index = camera;
}

// Point in camera frame of a camera pose (IMU pose [I_q_G, G_p_I], extrinsic [I_q_C, I_p_C]):
// x_C = R_C (x_G - p_C), returned as the rotation R_C and position p_C.
void CameraPose(const Eigen::Vector4d& q_imu, const Eigen::Vector3d& p_imu, const Pose7d& extrinsic,
                Eigen::Matrix3d* C_R_G, Eigen::Vector3d* G_p_C) {
  // Rotations are inverted by transposing. The camera centre is the IMU position plus the lever
  // arm I_p_C turned into the global frame by the transpose of I_R_G.
  const Eigen::Matrix3d I_R_G = QuaternionToRotationMatrix(q_imu);
  const Eigen::Matrix3d I_R_C = QuaternionToRotationMatrix(extrinsic.head<4>());
  *C_R_G = I_R_C.transpose() * I_R_G;
  *G_p_C = p_imu + I_R_G.transpose() * extrinsic.tail<3>();
}

// The bundle's vectors are the toolbox's own types: they are handed over as they are.
static_assert(std::is_same_v<Point2dVector,
                             triangulation_toolbox::AlignedVector<Eigen::Vector2d>>);
static_assert(std::is_same_v<Pose7dVector,
                             triangulation_toolbox::AlignedVector<triangulation_toolbox::Vector7d>>);

// The nearest a tracked point may lie (the stereo matcher's epipolar search starts there too). A
// track whose best fit puts it nearer is a wrong match that only a point at the lens explains;
// linearised there, a centimetre of clone position uncertainty moves it by radians, so the gate
// passes residuals of hundreds of pixels and the update reads them as position.
constexpr double kMaxInverseDepth = 1.0 / 0.1;  // 1/m

// Computes the bundle's point from its measurements and poses, relative to the pose stored in
// `landmark.base_*`; SetAnchor must therefore have run first. `alpha_beta_rho` is written only on
// success, so a failed attempt leaves the former values in place.
bool Triangulate(ObservationBundle* bundle) {
  triangulation_toolbox::Vector7d anchor;
  anchor << bundle->landmark.base_orientation, bundle->landmark.base_position;
  Eigen::Vector4d h;
  double rho = 0.0;
  if (!triangulation_toolbox::TriangulateFeatureFromPoses(bundle->track_measurements, bundle->pose,
                                                          anchor, bundle->camera_poses,
                                                          bundle->camera_index, &h, &rho)) {
    return false;
  }
  // Written as a negated `<=` so that a NaN is refused as well. With the limit of 10, an inverse
  // depth of 12.5, a point at 0.08 m, fails here.
  if (!(rho <= kMaxInverseDepth)) return false;
  bundle->landmark.alpha_beta_rho << h(0), h(1), rho;
  return true;
}

}  // namespace

// Appends one element per call, even for a null measurement, whose tables then stay empty. The
// deque position is what later gives an element its age and its clone, so a skipped element would
// shift the others.
void AddImageMeasurement(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& measurement,
    ActiveImageMeasurements* deque) {
  CHECK_NOTNULL(deque);
  ActiveImageMeasurement element;
  element.measurement = measurement;
  if (measurement != nullptr) {
    // The per-camera tables have a fixed number of places; cameras beyond it are ignored rather
    // than written out of range.
    const int cameras =
        std::min<int>(measurement->feature_measurements.size(), engine_data::kNumberOfCameras);
    for (int c = 0; c < cameras; ++c) {
      const std::vector<int32_t>& ids = measurement->feature_measurements[c].feature_ids;
      SortFeatureIds(ids, &element.sorted_ids[c]);
      const SortedFeatureIds& sorted = element.sorted_ids[c];
      std::vector<FeatureIndexEntry>& table = element.lookup[c];
      table.reserve(ids.size());
      // Equal ids are neighbours once sorted, so comparing adjacent pairs is enough to find a
      // repeated one.
      const bool distinct =
          std::adjacent_find(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a.first == b.first;
          }) == sorted.end();
      if (distinct) {
        // Distinct ids have one order by id: the sorted pairs'.
        for (const auto& [id, index] : sorted) table.push_back({id, index});
        continue;
      }
      // With repeated ids, each occurrence keeps its own entry: the table is filled in image order
      // and then sorted by id.
      for (size_t i = 0; i < ids.size(); ++i) {
        table.push_back({ids[i], static_cast<int>(i)});
      }
      SortById(&table);
    }
  }
  deque->push_back(std::move(element));
}

// Binary search in one camera's table, which must be sorted by id. On a miss `*feature_index` is
// left untouched. A miss can also mean that RemoveConsumedFeatures took the entry out, even though
// the frame's measurement still lists the feature.
bool FindFeatureInImage(const ActiveImageMeasurement& element, int camera_index, int feature_id,
                        int* feature_index) {
  CHECK(camera_index < engine_data::kNumberOfCameras);
  CHECK(camera_index >= 0);
  CHECK_NOTNULL(feature_index);
  const std::vector<FeatureIndexEntry>& table = element.lookup[camera_index];
  const auto it =
      std::lower_bound(table.begin(), table.end(), FeatureIndexEntry{feature_id, 0}, ById);
  // lower_bound gives the first entry not below the id, which need not be the id itself: searching
  // 6 in 2, 5, 9 stops at 9, so equality has to be tested.
  if (it == table.end() || it->feature_id != feature_id) return false;
  *feature_index = it->index;
  return true;
}

// Takes the features of bundles marked `use` out of the lookup tables, from element `start` (0 is
// the oldest) to the newest. The shared measurements and `sorted_ids` are not changed. Features of
// bundles not in use keep their entries and can be selected again.
void RemoveConsumedFeatures(int start, const ObservationBundles& bundles,
                            ActiveImageMeasurements* active_image_measurements) {
  CHECK_NOTNULL(active_image_measurements);
  std::vector<int> used;
  used.reserve(bundles.size());
  for (const std::shared_ptr<ObservationBundle>& bundle : bundles) {
    if (bundle != nullptr && bundle->use) used.push_back(bundle->id);
  }
  std::sort(used.begin(), used.end());
  // A negative `start` is raised to 0 before it becomes unsigned; converted directly, it would be
  // a huge number and the loop would never run.
  for (size_t e = std::max(start, 0); e < active_image_measurements->size(); ++e) {
    ActiveImageMeasurement& mask = (*active_image_measurements)[e];
    CHECK(mask.measurement) << "page has invalid pointer to image measurement.";
    for (std::vector<FeatureIndexEntry>& table : mask.lookup) {
      // The tables are sorted by id, so the position in `used` only moves forward: a walk
      // instead of a hash lookup per entry (it starts over should an id go back).
      auto next = used.begin();
      // Starting at the smallest int keeps the first entry from looking like a step back. This
      // state and `next` live outside the lambda and are captured by reference, so copies of the
      // predicate made inside remove_if share them.
      int previous_id = std::numeric_limits<int>::min();
      table.erase(std::remove_if(table.begin(), table.end(),
                                 [&](const FeatureIndexEntry& entry) {
                                   if (entry.feature_id < previous_id) next = used.begin();
                                   previous_id = entry.feature_id;
                                   while (next != used.end() && *next < entry.feature_id) ++next;
                                   return next != used.end() && *next == entry.feature_id;
                                 }),
                  table.end());
      // Removal keeps the relative order, so this normally changes nothing; it restores the order
      // that FindFeatureInImage relies on if a table came in unsorted.
      SortById(&table);
    }
  }
}

// Chooses the ids to build bundles for: landmarks of the state seen in the newest frame first,
// then the other tracks, best first. With `final_tracks` those are tracks that have ended or that
// fill the window; without it, tracks still visible in the newest frame. The output is cleared
// before it is filled, and the window must not be empty.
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
      // Bit 0 of `waiting` marks the slots that count as occupied, the same test as in
      // SlamLandmarkSlot.
      if (!landmark.waiting.test(0)) continue;
      int index = 0;
      for (int c = 0; c < engine_data::kNumberOfCameras; ++c) {
        if (FindFeatureInImage(newest, c, landmark.feature_id, &index)) {
          feature_ids_SLAM.push_back(landmark.feature_id);
          // One sighting is enough; without the break, a landmark seen by two cameras would be
          // listed twice.
          break;
        }
      }
    }
  }

  // 2. Attribute records, kept sorted by id; a feature first seen in the newest frame gets none.
  std::vector<FeatureAttributes> records, merged;
  const int size = static_cast<int>(active_image_measurements.size());
  // A record is created by at most one table entry, so the sum of the table sizes bounds both
  // buffers and neither has to grow during the merges.
  size_t entries = 0;
  for (const ActiveImageMeasurement& element : active_image_measurements) {
    for (const std::vector<FeatureIndexEntry>& table : element.lookup) entries += table.size();
  }
  records.reserve(entries);
  merged.reserve(entries);
  // Goes from the oldest element to the newest: with five elements, element 0 has age 4 and
  // element 4 has age 0. The newest must come last, because only then does a missing record show
  // that the feature is new in that frame.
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
      // Scales are used only when there is one per feature. Otherwise each observation adds 0, and
      // the scale cannot separate tracks of equal length in step 5.
      const bool has_scales = static_cast<int>(record.scales.size()) == num_of_features;
      const std::vector<FeatureIndexEntry>& table = element.lookup[c];
      auto scale_of = [&](const FeatureIndexEntry& query) {
        CHECK(query.index < num_of_features);
        return has_scales ? record.scales[query.index] : 0.0f;
      };
      auto add = [age](FeatureAttributes* r, float scale) {
        r->count += 1;
        r->scale_sum += scale;
        r->age_mask |= uint64_t{1} << age;
      };
      // is_sorted accepts repeated ids, so the merge below has to cope with them; tables that step
      // back in id take the slower insertion path.
      if (std::is_sorted(table.begin(), table.end(), ById)) {
        // Both sorted by id: one merge pass into a second buffer rather than an insertion into
        // the middle of the records per new feature.
        merged.clear();
        size_t position = 0;
        for (const FeatureIndexEntry& query : table) {
          const float scale = scale_of(query);
          while (position < records.size() && records[position].feature_id < query.feature_id) {
            merged.push_back(records[position++]);
          }
          // Catches an id repeated within the table: its first occurrence has already moved the
          // record into `merged`, so the second adds to that one.
          if (!merged.empty() && merged.back().feature_id == query.feature_id) {
            add(&merged.back(), scale);
          } else if (position < records.size() &&
                     records[position].feature_id == query.feature_id) {
            merged.push_back(records[position++]);
            add(&merged.back(), scale);
          } else if (age > 0) {
            merged.push_back(FeatureAttributes{query.feature_id, 1, scale, uint64_t{1} << age});
          }
        }
        // Carries over the records past the last table entry, which would otherwise be lost. For
        // records 2, 5, 9 and table 5, 7 at age 2, the loop leaves 2, 5, 7 and this adds 9.
        merged.insert(merged.end(), records.begin() + static_cast<std::ptrdiff_t>(position),
                      records.end());
        records.swap(merged);
        continue;
      }
      size_t position = 0;
      for (const FeatureIndexEntry& query : table) {
        const float scale = scale_of(query);
        // The walk resumes where the previous entry stopped. If the record just before that place
        // is not below the new id, the table has stepped back and the search starts again from the
        // front.
        if (position > 0 && records[position - 1].feature_id >= query.feature_id) position = 0;
        while (position < records.size() && records[position].feature_id < query.feature_id) {
          ++position;
        }
        const auto it = records.begin() + static_cast<std::ptrdiff_t>(position);
        if (it != records.end() && it->feature_id == query.feature_id) {
          add(&*it, scale);
        } else if (age > 0) {
          records.insert(it, FeatureAttributes{query.feature_id, 1, scale, uint64_t{1} << age});
        }
      }
    }
  }

  // 3.-4. SLAM features are handled above; keep ended tracks and tracks spanning the window.
  std::vector<FeatureAttributes> kept;
  kept.reserve(records.size());
  // The records are sorted by id: a walk through the sorted SLAM ids finds each one.
  std::vector<int> slam_sorted = feature_ids_SLAM;
  std::sort(slam_sorted.begin(), slam_sorted.end());
  auto slam = slam_sorted.begin();
  for (const FeatureAttributes& r : records) {
    while (slam != slam_sorted.end() && *slam < r.feature_id) ++slam;
    // Already listed through `feature_ids_SLAM`; keeping it here would put the id in the output
    // twice.
    if (slam != slam_sorted.end() && *slam == r.feature_id) continue;
    if (r.count < kMinObservations) continue;
    const bool in_newest = (r.age_mask & 1u) != 0;
    // Counts frames rather than observations, and only ages 0 to 4. The comparison with `size`
    // below can therefore succeed only for windows of at most five elements.
    const int seen_in_window = static_cast<int>(std::bitset<5>(r.age_mask & 0x1f).count());
    // For a window of five with final_tracks: mask 01110 is kept because bit 0 is clear and the
    // track has ended; 11111 is kept because it fills the window; 00111 is still running and
    // waits. Without final_tracks, 00111 and 11111 are kept and 01110 is not.
    const bool keep = final_tracks ? (!in_newest || seen_in_window == size) : in_newest;
    if (keep) kept.push_back(r);
  }

  // 5. Longest tracks first; among equals the finer scales first.
  std::sort(kept.begin(), kept.end(), [](const FeatureAttributes& a, const FeatureAttributes& b) {
    // Count decides first, so 8 observations go before 6. Of two tracks with 6, a scale sum of 7.5
    // goes before 9.0.
    if (a.count != b.count) return a.count > b.count;
    return a.scale_sum < b.scale_sum;
  });

  // 6. While nearly still, well-tracked SLAM landmarks suffice.
  feature_ids_to_process->clear();
  // Landmark ids lead the list. At speed 0.03 with 12 tracked landmarks the function returns here
  // and the tracks in `kept` are left out; with 9 landmarks, or at speed 0.04, they are appended.
  if (has_landmarks) {
    *feature_ids_to_process = feature_ids_SLAM;
    if (vio_state.inertial_state.velocity.norm() < kMaxSpeedForSlamOnly &&
        static_cast<int>(feature_ids_SLAM.size()) >= kMinSlamFeaturesForSlamOnly) {
      return;
    }
  }
  for (const FeatureAttributes& r : kept) feature_ids_to_process->push_back(r.feature_id);
}

// Linear search over the landmark slots. An id in a slot whose bit 0 is cleared does not count, so
// what remains in an unoccupied slot is never reported. Returns -1 when nothing matches.
int SlamLandmarkSlot(const VioState& vio_state, int feature_id) {
  for (int slot = 0; slot < static_cast<int>(vio_state.landmarks.size()); ++slot) {
    const engine_data::LandmarkState& landmark = vio_state.landmarks[slot];
    if (landmark.waiting[0] && landmark.feature_id == feature_id) return slot;
  }
  return -1;
}

// The slot numbers the landmark within the state, while the result here is its index in the
// covariance; the two must not be mixed. The -1 of a failed search is passed on.
int SlamLandmarkColumn(const VioState& vio_state, int feature_id) {
  const int slot = SlamLandmarkSlot(vio_state, feature_id);
  return slot < 0 ? -1 : vio_state.landmarks.CovarianceIndex(slot);
}

// Collects the observations of one feature, newest frame first, with the pose that belongs to
// each. The per-observation vectors are appended to in step, so equal indices describe the same
// observation. They are not cleared here: the bundle must be new or Reset, with its `type` already
// set, because the type decides how far back the walk goes.
void AssociateFeaturesToClones(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int feature_id,
                               const ActiveImageMeasurements& measurements,
                               const VioState& vio_state, ObservationBundle* observation_bundle,
                               double time_sync_integration_buffer) {
  CHECK(observation_bundle != nullptr) << "'observation_bundle' Must be non NULL";
  ObservationBundle& b = *observation_bundle;
  b.id = feature_id;
  b.track_flag = false;
  b.reused_point = false;
  b.slam_candidate = false;
  const int cameras = NumberOfCameras(vio_state);
  b.camera_poses.clear();
  for (int c = 0; c < cameras; ++c) {
    Pose7d extrinsic;
    extrinsic << vio_state.GetCameraImuOrientation(c), vio_state.GetCameraImuPosition(c);
    b.camera_poses.push_back(extrinsic);
  }
  if (measurements.empty()) return;

  // Only the newest frame is located by its id; older ones are reached by stepping back from this
  // slot. The newest element must hold a measurement with at least one camera.
  const int newest_clone =
      CloneSlotOfFrame(vio_state, measurements.back().measurement->feature_measurements.front().id);
  // The bundle is left without observations, which the builders below take as a reason to skip the
  // feature.
  if (newest_clone < 0) {
    LOG(ERROR) << "Unable to associate latest features to a keyframe in the state vector. This "
                  "shouldn't be possible.";
    return;
  }
  const bool slam = b.type == ObservationBundle::kSlamLandmark;
  const engine_data::VioCameraIntrinsics& camera_parameters = vio_state.camera_intrinsics;
  int k = newest_clone;
  // Each step to an older frame goes one slot back in the ring. The ring size is added before
  // subtracting 1 so that slot 0 leads to the last slot and not to a negative remainder.
  for (auto element = measurements.rbegin(); element != measurements.rend();
       ++element, k = (k + kNumberOfKeyframes - 1) % kNumberOfKeyframes) {
    // A landmark in the state contributes only its newest frame.
    if (slam && element != measurements.rbegin()) break;
    const engine_data::FeatureTracksAndIMUMeasurements& frame = *element->measurement;
    const engine_data::KeyframeState& clone = vio_state.keyframes[k];
    bool found = false;
    bool abandoned = false;
    for (int c = 0; c < cameras; ++c) {
      int index = 0;
      if (!FindFeatureInImage(*element, c, feature_id, &index)) continue;
      const engine_data::UndistortedFeatureMeasurements& undistorted =
          frame.undistorted_feature_measurements[c];
      // An observation that could not be undistorted ends the camera loop for this frame, but
      // `abandoned` lets the walk go on to older frames. Observations already taken from an
      // earlier camera of the frame stay.
      if (!undistorted.valid_undistorted_measurements[index]) {
        abandoned = true;
        break;
      }
      found = true;
      // One frame with low parallax sets the flag for the whole bundle. BuildObservationBundles
      // then prefers a stored point over a new triangulation.
      b.track_flag = b.track_flag || frame.statistics.low_parallax != 0;
      const Eigen::Vector2d pixel = frame.feature_measurements[c].measurements.col(index);
      b.track_measurements.push_back(undistorted.undistorted_measurements.col(index));
      b.image_measurement.push_back(pixel);
      b.camera_index.push_back(c);
      b.clone_index.push_back(k);
      b.image_record_values.push_back(frame.feature_measurements[c].frame_index);
      // The size is 1 just after the first push, so the newest observation becomes the anchor. The
      // test has to stay behind the push to `clone_index`.
      if (b.clone_index.size() == 1) SetAnchor(vio_state, k, c, &b.landmark);

      double dt = 0.0;
      if (vio_state.estimate_time_offset) {
        // How far the present time offset is from the one recorded with the clone. It is limited
        // to half the buffer on either side: with a buffer of 0.02, a difference of 0.015 becomes
        // 0.01. With no offset being estimated, dt stays 0.
        dt = vio_state.time_offset.t_s - clone.t_s;
        CHECK(time_sync_integration_buffer >= 0.0);
        const double half = 0.5 * time_sync_integration_buffer;
        if (dt > half || dt < -half) {
          LOG(WARNING) << "Delta t_s is larger than expected, please increase "
                          "time_sync_integration_buffer.";
          dt = std::max(-half, std::min(half, dt));
        }
      }
      // A clone without an integrator (none is built for a global shutter) uses its own pose.
      const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator* integrator = nullptr;
      if (c < static_cast<int>(rs_pose_integrators.size())) {
        auto it = rs_pose_integrators[c].find(clone.frame_id);
        if (it != rs_pose_integrators[c].end()) integrator = it->second.get();
      }
      // With a rolling shutter the pose depends on the scan line, and `mode` picks the pixel
      // coordinate that gives it. Otherwise the integrator is asked only when the offset differs
      // noticeably; failing that, the clone's own pose is exact enough.
      if (integrator != nullptr && camera_parameters.rolling_shutter) {
        b.pose.push_back(
            integrator->GetPoseAtScanLineWithOffset(pixel(camera_parameters.mode), dt));
      } else if (integrator != nullptr && vio_state.estimate_time_offset && std::abs(dt) > 1e-6) {
        b.pose.push_back(integrator->GetPoseAtTimeOffset(dt));
      } else {
        b.pose.push_back(ClonePose(vio_state, k));
      }
    }
    // A track must be unbroken: once an observation exists, the first frame without the feature
    // ends the walk. Frames missed before the first observation are passed over, so a track that
    // has already ended is still found.
    if (!found && !abandoned && !b.clone_index.empty()) break;
  }
}

// Makes a bundle for each id that has enough observations and a usable point, and appends it to
// the output; ids that fail are skipped. `spares` is an optional pool: unused bundles are taken
// from it and handed back to it. At the end, landmark bundles stand before the sliding-window
// ones.
void BuildObservationBundles(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
                             const std::vector<int>& feature_ids,
                             const ActiveImageMeasurements& measurements, const VioState& vio_state,
                             const LinearizationPointMap& inverse_depth_linearization_points,
                             ObservationVector* observation_vector,
                             double time_sync_integration_buffer, ObservationVector* spares) {
  CHECK(observation_vector != nullptr) << "'observation_vector' Must be non NULL";
  int built = 0;
  // A bundle given up on is the next one of its type, so that most features allocate nothing.
  std::shared_ptr<ObservationBundle> spare[2];
  for (int id : feature_ids) {
    if (built > max_bundles) break;
    const bool slam = SlamLandmarkSlot(vio_state, id) >= 0;
    const int type =
        slam ? ObservationBundle::kSlamLandmark : ObservationBundle::kSlidingWindowFeature;
    // Indexed by the bool: 0 for sliding-window features, 1 for landmarks. Moving out leaves the
    // place null, so a bundle is never held here and in use at once.
    std::shared_ptr<ObservationBundle> bundle = std::move(spare[slam]);
    if (bundle == nullptr && spares != nullptr && !spares->empty()) {
      bundle = std::move(spares->back());
      spares->pop_back();
    }
    if (bundle != nullptr) {
      bundle->Reset(type);
    } else {
      bundle = MakeObservationBundle(type);
    }
    AssociateFeaturesToClones(rs_pose_integrators, id, measurements, vio_state, bundle.get(),
                              time_sync_integration_buffer);
    const int n = static_cast<int>(bundle->clone_index.size());
    if (n == 0) {
      spare[slam] = std::move(bundle);
      continue;
    }
    CHECK(bundle->clone_index.size() == bundle->pose.size());
    bundle->base_clone_index = bundle->clone_index.front();
    bundle->base_camera_index = bundle->camera_index.front();
    int distinct = 1;
    // Observations of one clone are adjacent, so counting the changes counts the clones: 3, 3, 2,
    // 1, 1 gives 3. A stereo pair from one clone gives 1, which is enough for a landmark but not
    // for a feature still to be triangulated.
    for (int i = 1; i < n; ++i) distinct += bundle->clone_index[i] != bundle->clone_index[i - 1];
    if (distinct < 2 && !slam) {
      spare[slam] = std::move(bundle);
      continue;
    }

    const auto entry = inverse_depth_linearization_points.find(id);
    if (slam) {
      const bool find_VIO_landmark = entry != inverse_depth_linearization_points.end();
      CHECK(find_VIO_landmark) << ": An existing SLAM landmark for " << id << " not found.";
      const engine_data::LandmarkState& landmark =
          vio_state.landmarks[SlamLandmarkSlot(vio_state, id)];
      // The point comes from the linearization map, while the anchor comes from the state. The
      // base is thus the landmark's own anchor clone, not the newest observation, and the
      // SetAnchor call further down replaces what the association step stored.
      bundle->landmark.alpha_beta_rho = entry->second.landmark.alpha_beta_rho;
      const int anchor = CloneSlotOfFrame(vio_state, landmark.anchor_keyframe_id);
      CHECK(anchor >= 0) << "The anchor keyframe of SLAM landmark " << id << " is not a clone.";
      bundle->base_clone_index = anchor;
      bundle->base_camera_index = landmark.camera_index;
    } else if (entry == inverse_depth_linearization_points.end() || !bundle->track_flag) {
      if (!Triangulate(bundle.get())) {
        spare[slam] = std::move(bundle);
        continue;
      }
    } else {
      // The stored point (anchor camera A) expressed in this bundle's base camera B.
      const InverseDepthLandmark& stored = entry->second.landmark;
      CHECK(stored.anchor_index >= 0 &&
            stored.anchor_index < static_cast<int>(bundle->camera_poses.size()));
      Eigen::Matrix3d A_R_G, B_R_G;
      Eigen::Vector3d G_p_A, G_p_B;
      CameraPose(stored.base_orientation, stored.base_position,
                 bundle->camera_poses[stored.anchor_index], &A_R_G, &G_p_A);
      CameraPose(bundle->landmark.base_orientation, bundle->landmark.base_position,
                 bundle->camera_poses[bundle->base_camera_index], &B_R_G, &G_p_B);
      const Eigen::Matrix3d B_R_A = B_R_G * A_R_G.transpose();
      const Eigen::Vector3d B_p_A = B_R_G * (G_p_A - G_p_B);
      const Eigen::Vector3d abr = stored.alpha_beta_rho;
      // This is the point in B multiplied by the stored inverse depth, which avoids dividing by
      // it. The new inverse depth is then W / XYZ(2). With equal rotations, B one metre behind A
      // and a stored point (0, 0, 0.5), XYZ(2) is 1.5 and the result is 1/3: 2 m before A is 3 m
      // before B.
      const Eigen::Vector3d XYZ = B_R_A * Eigen::Vector3d(abr(0), abr(1), 1.0) + B_p_A * abr(2);
      const double W = abr(2);
      if (std::abs(XYZ(2)) < 1e-8) break;
      const double rho = W / XYZ(2);
      // Zero or negative means that the point does not lie at a finite depth in front of camera B,
      // so the feature is dropped.
      if (rho <= 0.0) {
        spare[slam] = std::move(bundle);
        continue;
      }
      bundle->reused_point = true;
      // Only the depth is taken from the stored point; the direction is the newest undistorted
      // measurement itself.
      bundle->landmark.alpha_beta_rho << bundle->track_measurements.front(), rho;
    }
    bundle->use = true;
    SetAnchor(vio_state, KeyframeSlot(bundle->base_clone_index), bundle->base_camera_index,
              &bundle->landmark);
    observation_vector->push_back(std::move(bundle));
    ++built;
  }
  if (spares != nullptr) {
    for (std::shared_ptr<ObservationBundle>& bundle : spare) {
      if (bundle != nullptr) spares->push_back(std::move(bundle));
    }
  }

  // SetSlamLinearizationPoints insists on landmark bundles coming first. `sliding` marks where the
  // others begin, and only that part is sorted below.
  auto sliding = std::stable_partition(observation_vector->begin(), observation_vector->end(),
                                       [](const std::shared_ptr<ObservationBundle>& b) {
                                         return b->type == ObservationBundle::kSlamLandmark;
                                       });
  // The slot after the newest is the oldest only once the ring is full; until then the order of
  // `feature_ids` stands.
  if (measurements.empty() || vio_state.keyframes.size() < kNumberOfKeyframes) return;
  const int oldest = (vio_state.keyframes.newest_index() + 1) % kNumberOfKeyframes;
  const auto& feature_measurements = measurements.front().measurement->feature_measurements;
  CHECK(!feature_measurements.empty());
  // Confirms at the far end of the window that frames and clones still run in step, on which the
  // backward walk through the slots depends.
  CHECK(vio_state.keyframes[oldest].frame_id == feature_measurements.front().id);
  auto recency = [oldest](const std::shared_ptr<ObservationBundle>& b) {
    // Distance of the newest observation's slot from the oldest clone, so 0 is the oldest. The
    // difference is negative when the slot number lies below `oldest`, hence the call around it.
    return KeyframeSlot(b->clone_index.front() - oldest);
  };
  // Bundles seen most recently come first. Being stable, the sort keeps the order of `feature_ids`
  // among those last seen in the same clone.
  std::stable_sort(
      sliding, observation_vector->end(),
      [&recency](const std::shared_ptr<ObservationBundle>& a,
                 const std::shared_ptr<ObservationBundle>& b) { return recency(a) > recency(b); });
}

// Builds bundles for points whose position and covariance are given. Nothing is triangulated, so a
// single observation is enough, and the bundle carries the point itself instead of an inverse
// depth. The order follows the iteration of `map_points`.
void BuildMapLandmarkBundles(const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
                             const MapPoints& map_points,
                             const ActiveImageMeasurements& measurements, const VioState& vio_state,
                             ObservationVector* map_landmark_observation_vector,
                             double time_sync_integration_buffer) {
  CHECK(map_landmark_observation_vector != nullptr)
      << "'map_landmark_observation_vector' Must be non NULL";
  int built = 0;
  std::shared_ptr<ObservationBundle> spare;
  for (const auto& [id, point] : map_points) {
    if (built > max_bundles) break;
    std::shared_ptr<ObservationBundle> bundle = std::move(spare);
    if (bundle != nullptr) {
      bundle->Reset(ObservationBundle::kMapLandmark);
    } else {
      bundle = MakeObservationBundle(ObservationBundle::kMapLandmark);
    }
    AssociateFeaturesToClones(rs_pose_integrators, id, measurements, vio_state, bundle.get(),
                              time_sync_integration_buffer);
    if (bundle->clone_index.empty()) {
      spare = std::move(bundle);
      continue;
    }
    bundle->base_clone_index = bundle->clone_index.front();
    bundle->base_camera_index = bundle->camera_index.front();
    bundle->use = true;
    bundle->map_landmark_position = point.position;
    bundle->landmark_covariance = point.covariance;
    map_landmark_observation_vector->push_back(std::move(bundle));
    ++built;
  }
}

// Wraps the frame in a window of one element, so that the association can collect observations
// from that frame alone. The frame must have its clone in the state; otherwise no bundle results.
void BuildFrameMapLandmarkBundles(
    const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators, int max_bundles,
    const MapPoints& map_points,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& frame,
    const VioState& vio_state, ObservationVector* map_landmark_observation_vector,
    double time_sync_integration_buffer) {
  ActiveImageMeasurements this_frame;
  AddImageMeasurement(frame, &this_frame);
  BuildMapLandmarkBundles(rs_pose_integrators, max_bundles, map_points, this_frame, vio_state,
                          map_landmark_observation_vector, time_sync_integration_buffer);
}

// Replaces the poses by those of the state as it is now, one per observation, and reloads the
// extrinsics. Clone poses are used directly, without an integrator.
void RefreshBundlePoses(const VioState& vio_state, ObservationBundle* observation_bundle) {
  CHECK(observation_bundle != nullptr) << "'observation_bundle' Must be non NULL";
  ObservationBundle& b = *observation_bundle;
  b.pose.resize(b.clone_index.size());
  for (size_t i = 0; i < b.clone_index.size(); ++i) {
    b.pose[i] = ClonePose(vio_state, KeyframeSlot(b.clone_index[i]));
  }
  b.camera_poses.clear();
  for (int c = 0; c < NumberOfCameras(vio_state); ++c) {
    Pose7d extrinsic;
    extrinsic << vio_state.GetCameraImuOrientation(c), vio_state.GetCameraImuPosition(c);
    b.camera_poses.push_back(extrinsic);
  }
}

// Recomputes the points of sliding-window bundles after the state has changed and returns how many
// failed. Failed bundles stay in the vector with `use` cleared, so positions do not shift.
int RetriangulateBundles(const VioState& vio_state, ObservationVector* observation_vector) {
  CHECK(observation_vector != nullptr) << "'observation_vector' Must be non NULL";
  // RefreshBundlePoses gives observations of one clone the same pose, which would discard poses
  // taken per scan line.
  CHECK(vio_state.camera_intrinsics.max_readout_time == 0.0)
      << "Supporting rolling shutter in re-triangulation needs additional work, which is not "
         "doen yet.";
  int failures = 0;
  for (auto& bundle : *observation_vector) {
    if (!bundle->use || bundle->type == ObservationBundle::kSlamLandmark) continue;
    CHECK(bundle->type != ObservationBundle::kMapLandmark)
        << "Map landmarks must be processed by Euclidean-type update.";
    const int base = KeyframeSlot(bundle->base_clone_index);
    // A point with reused depth had too little parallax for triangulation, so it keeps its values
    // and only its anchor pose is renewed at the end of the loop.
    if (!bundle->reused_point) {
      RefreshBundlePoses(vio_state, bundle.get());
      // Must come before Triangulate, which reads the anchor pose from the landmark; the old one
      // would not match the refreshed poses.
      SetAnchor(vio_state, base, bundle->base_camera_index, &bundle->landmark);
      if (!Triangulate(bundle.get())) {
        bundle->use = false;
        ++failures;
        continue;
      }
    }
    SetAnchor(vio_state, base, bundle->base_camera_index, &bundle->landmark);
  }
  return failures;
}

// Moves landmark bundles to the current estimate in the state and clears `use` for points too far
// away. It never sets `use`, so a bundle rejected earlier stays rejected.
void SetSlamLinearizationPoints(const VioState& vio_state, ObservationVector* observation_vector,
                                double max_distance, double min_inverse_depth) {
  CHECK(observation_vector != nullptr) << "'observation_vector' Must be non NULL";
  if (vio_state.landmarks.size() == 0) return;
  bool seen_sliding_window = false;
  for (auto& bundle : *observation_vector) {
    if (bundle->type != ObservationBundle::kSlamLandmark) {
      seen_sliding_window = true;
      continue;
    }
    CHECK(!seen_sliding_window) << "In observation bundle, sliding window landmarks should be all "
                                   "placed after SLAM landmarks. feature id: "
                                << bundle->id;
    const int slot = SlamLandmarkSlot(vio_state, bundle->id);
    // A landmark no longer in the state leaves its bundle unchanged.
    if (slot < 0) continue;
    const engine_data::LandmarkState& landmark = vio_state.landmarks[slot];
    bundle->landmark.alpha_beta_rho << landmark.alpha, landmark.beta, landmark.rho;
    const int anchor = CloneSlotOfFrame(vio_state, landmark.anchor_keyframe_id);
    // If the anchor frame has no clone, the base pose already in the bundle stays.
    if (anchor >= 0) SetAnchor(vio_state, anchor, landmark.camera_index, &bundle->landmark);
    // The distance is measured along the ray, not as depth: alpha 0.3, beta 0.4 and rho 0.1 give
    // (3, 4, 10) with squared norm 125. A max_distance of 11 (121 squared) refuses it, although
    // its depth is only 10.
    const Eigen::Vector3d p_A = Eigen::Vector3d(landmark.alpha, landmark.beta, 1.0) / landmark.rho;
    if (landmark.rho < min_inverse_depth || p_A.squaredNorm() > max_distance * max_distance) {
      bundle->use = false;
    }
  }
}

}  // namespace visual_inertial_odometry
