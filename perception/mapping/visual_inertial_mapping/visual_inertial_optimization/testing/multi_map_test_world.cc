/*
 * Builds several synthetic maps, each in its own frame, plus keypoint-to-landmark matches between
 * them, some deliberately wrong. Keypoints carry their world-point index as feature id, and that
 * index links landmarks across maps. BuildMultiMapTestWorld makes all maps first, then visits each
 * source and target pair twice: once to choose the wrong landmarks, once to emit a constraint per
 * observation. The constraints and their correctness flags grow in step, and CorrectConstraints
 * relies on that shared indexing.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/multi_map_test_world.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <Eigen/Geometry>

#include "testing/synthetic/generator.h"

namespace visual_inertial_optimization {
namespace multi_map_testing {
namespace {

// f(keyframe, camera index, observation) for every observation of a landmark, in time order.
template <typename F>
void ForEachLandmarkObservation(const map_structure::map_testing::SyntheticMap& built, F f) {
  for (const auto& keyframe : built.keyframes) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        // Keypoints without a resident landmark are passed over, so callbacks need no check of
        // their own.
        if (observation.GetLandmark().IsResident()) f(keyframe, c, observation);
      }
    }
  }
}

// World point index -> the map's landmark of it, ordered for reproducible wrong picks.
std::map<int32_t, generic::UniqueId> LandmarksByWorldPoint(
    const map_structure::map_testing::SyntheticMap& built) {
  std::map<int32_t, generic::UniqueId> out;
  ForEachLandmarkObservation(built, [&](const auto&, size_t, const auto& observation) {
    // A point seen repeatedly overwrites its entry, leaving the landmark of the last observation.
    out[observation.GetFeatureId()] = observation.GetLandmark().GetId();
  });
  return out;
}

}  // namespace

Transformation YawPose(double yaw, const Eigen::Vector3d& translation) {
  Eigen::Matrix<double, 3, 4> T;
  // The 3x3 rotation fills the left columns and the translation the last. Turning about z alone
  // keeps the vertical axis, and so gravity's direction, the same in each map frame.
  T << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), translation;
  return Transformation(T);
}

MultiMapTestWorld BuildMultiMapTestWorld(const MultiMapTestWorldOptions& options) {
  // The first frame is the identity, so map 0 lies in world coordinates.
  static const Transformation kFrames[] = {
      Transformation(),
      YawPose(0.7, Eigen::Vector3d(3.0, -2.0, 0.5)),
      YawPose(-1.9, Eigen::Vector3d(-4.0, 1.5, -0.3)),
      YawPose(2.8, Eigen::Vector3d(1.0, 5.0, 0.2)),
  };
  const int num_frames = static_cast<int>(sizeof(kFrames) / sizeof(kFrames[0]));
  MultiMapTestWorld world;
  // Time from the first map's first keyframe to the last map's last one. Three maps 2 s apart with
  // 11 keyframes every 0.5 s give 2 * 2 + 10 * 0.5 = 9 s.
  const double span = (options.num_maps - 1) * options.map_time_offset +
                      (options.keyframes_per_map - 1) * options.keyframe_interval;
  for (int k = 0; k < options.num_maps; ++k) {
    map_structure::map_testing::SyntheticMapOptions map_options;
    map_options.first_time = options.first_time + k * options.map_time_offset;
    map_options.keyframe_interval = options.keyframe_interval;
    map_options.num_keyframes = options.keyframes_per_map;
    map_options.num_points = options.num_points;
    // Taken from the whole span and not from k, so each map is built around the same centre; in
    // the example above, 4.5 s after first_time.
    map_options.points_center_time = options.first_time + 0.5 * span;
    map_options.gravity = replay::DefaultGravity();
    map_options.field_of_view_cameras = true;
    // Frames repeat after four maps: map 4 gets the identity again.
    map_options.map_T_world = kFrames[k % num_frames];
    world.maps.push_back(map_structure::map_testing::BuildSyntheticMap(map_options));
    // An identity transform would count as no location in the calibration code, which would then
    // log an error and use its fallback.
    world.maps.back().map->SetEcefToTarnel(
        Transformation(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(6378137.0, 0.0, 0.0)));
    world.map_T_world.push_back(map_options.map_T_world);
    // The inverse makes the ll frame coincide with the world frame for every map.
    world.ll_T_map.push_back(map_options.map_T_world.Inverse());
    world.tarnels[world.maps.back().map->GetId()] = world.maps.back().map;
  }

  std::vector<std::map<int32_t, generic::UniqueId>> by_world_point;
  for (const auto& built : world.maps) by_world_point.push_back(LandmarksByWorldPoint(built));
  // Each pair occurs once, with the later map as source: three maps give (1, 0), (2, 0) and (2,
  // 1).
  for (int source = 1; source < options.num_maps; ++source) {
    for (int target = 0; target < source; ++target) {
      const auto& target_landmarks = by_world_point[target];
      // Every wrong_every-th source landmark (in the order met) takes the target of the next
      // wrong one, cyclically: each wrong target is matched by one source only, so a wrong match
      // is an outlier rather than a duplicate.
      std::vector<std::pair<generic::UniqueId, generic::UniqueId>> sources;  // (source, target)
      std::unordered_map<generic::UniqueId, bool, generic::UniqueIdHash> met;
      ForEachLandmarkObservation(world.maps[source], [&](const auto&, size_t, const auto& o) {
        const auto it = target_landmarks.find(o.GetFeatureId());
        // emplace reports true only at a landmark's first sighting, so sources lists each one
        // once. Landmarks without a counterpart are not counted.
        if (it != target_landmarks.end() && met.emplace(o.GetLandmark().GetId(), true).second) {
          sources.emplace_back(o.GetLandmark().GetId(), it->second);
        }
      });
      std::vector<size_t> wrong_sources;
      // Testing wrong_every first also protects the modulo below from a zero divisor; zero or less
      // means no wrong matches.
      for (size_t n = 0; options.wrong_every > 0 && n < sources.size(); ++n) {
        // With wrong_every = 5 this picks n = 4, 9, 14 and so on.
        if (n % options.wrong_every == static_cast<size_t>(options.wrong_every - 1)) {
          wrong_sources.push_back(n);
        }
      }
      std::unordered_map<generic::UniqueId, generic::UniqueId, generic::UniqueIdHash> wrong_target;
      // Picks 4, 9 and 14 take the targets of 9, 14 and 4. A single pick would get its own target
      // back, so it is left correct.
      for (size_t w = 0; wrong_sources.size() > 1 && w < wrong_sources.size(); ++w) {
        wrong_target[sources[wrong_sources[w]].first] =
            sources[wrong_sources[(w + 1) % wrong_sources.size()]].second;
      }
      ForEachLandmarkObservation(world.maps[source], [&](const auto& keyframe, size_t c,
                                                         const auto& o) {
        const auto it = target_landmarks.find(o.GetFeatureId());
        if (it == target_landmarks.end()) return;
        multi_map_merging::KeypointConstraint constraint;
        constraint.source_tarnel_id = world.MapId(source);
        constraint.keyframe_id = engine_data::KeyframeId(keyframe.GetId());
        constraint.camera_index = static_cast<int32_t>(c);
        constraint.keypoint_index = static_cast<int32_t>(o.index());
        constraint.target_tarnel_id = world.MapId(target);
        constraint.target_landmark_id = it->second;
        const auto wrong = wrong_target.find(o.GetLandmark().GetId());
        // The choice is per landmark, so all observations of a wrong one agree on the same wrong
        // target.
        if (wrong != wrong_target.end()) constraint.target_landmark_id = wrong->second;
        world.constraints.push_back(constraint);
        world.constraint_is_correct.push_back(wrong == wrong_target.end());
      });
    }
  }
  return world;
}

void SetLandmarkCovariances(double sigma, map_structure::Map* map) {
  for (const auto& landmark : map->point_landmarks()) {
    // sigma is a standard deviation per axis: 0.1 puts 0.01 on the diagonal.
    landmark->covariance = sigma * sigma * Eigen::Matrix3d::Identity();
  }
}

KeypointConstraints CorrectConstraints(const MultiMapTestWorld& world, int source, int target) {
  KeypointConstraints out;
  for (size_t i = 0; i < world.constraints.size(); ++i) {
    const auto& constraint = world.constraints[i];
    // Constraints keep their order. In a world built above, a source not greater than the target
    // gives an empty result.
    if (world.constraint_is_correct[i] && constraint.source_tarnel_id == world.MapId(source) &&
        constraint.target_tarnel_id == world.MapId(target)) {
      out.push_back(constraint);
    }
  }
  return out;
}

}  // namespace multi_map_testing
}  // namespace visual_inertial_optimization
