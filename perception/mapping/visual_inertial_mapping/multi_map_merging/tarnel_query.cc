#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"

#include <cmath>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/transformation_helpers.h"
#include "base/logging/logging.h"
#include "perception/mapping/map_structure/map.h"

namespace multi_map_merging {

using Transformation = geometry_toolbox::TypedTransformation<double>;

Transformation GravityAligned(const Transformation& T) {
  const Eigen::Matrix3d R = T.T().topLeftCorner<3, 3>();
  const double pitch = std::atan2(-R(2, 0), std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0)));
  const double cos_pitch = std::cos(pitch);
  double yaw = 0.0;
  if (std::abs(cos_pitch) > 1e-12) {
    yaw = std::atan2(R(1, 0) / cos_pitch, R(0, 0) / cos_pitch);
  }
  Eigen::Matrix<double, 3, 4> aligned;
  aligned << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), T.translation();
  return Transformation(aligned);
}

bool FilterTarnelQueryResultsAndComputePreAlignment(
    const QueryResults& query_results, int min_num_constraints,
    Transformation* tarnel_db_T_tarnel_query, std::vector<int>* inlier_indices,
    QueryStatistics* query_statistics, double threshold_position_meters,
    double threshold_orientation_radians) {
  CHECK_NOTNULL(tarnel_db_T_tarnel_query);
  CHECK_NOTNULL(inlier_indices);
  CHECK_NOTNULL(query_statistics);
  query_statistics->entries.clear();
  query_statistics->inlier_ratio = 0.0;
  geometry_toolbox::TransformationVector samples;
  for (const QueryResult& result : query_results) {
    QueryStatistics::Entry entry;
    entry.tarnel_db_T_I = result.tarnel_db_T_I;
    entry.tarnel_query_T_I = result.G_T_I;
    query_statistics->entries.push_back(entry);
    samples.push_back(result.tarnel_db_T_I * result.G_T_I.Inverse());
  }
  const int num_matches = static_cast<int>(samples.size());
  if (num_matches < min_num_constraints) {
    LOG(WARNING) << "Discarding merge since only " << num_matches
                 << " valid constraints from localization.";
    return false;
  }
  constexpr int kIterations = 40;
  constexpr int kSeed = 42;
  constexpr int kWindowSize = 10;
  Transformation result;
  geometry_toolbox::RobustAverageTransformationsInWindows(
      samples, kIterations, kSeed, kWindowSize, &result, inlier_indices,
      threshold_orientation_radians, threshold_position_meters);
  LOG(INFO) << "Have transformation tarnel_db_T_tarnel_query " << result;
  *tarnel_db_T_tarnel_query = GravityAligned(result);
  query_statistics->tarnel_db_T_tarnel_query = *tarnel_db_T_tarnel_query;
  const int num_inliers = static_cast<int>(inlier_indices->size());
  const double ratio = num_matches == 0 ? 0.0 : static_cast<double>(num_inliers) / num_matches;
  query_statistics->inlier_ratio = ratio;
  LOG(INFO) << "Alignment computation has " << num_inliers
            << " inliers and an inlier ratio of: " << ratio;
  for (const int inlier_index : *inlier_indices) {
    CHECK_LT(inlier_index, num_matches);
    query_statistics->entries[inlier_index].is_inlier = true;
  }
  if (num_inliers >= min_num_constraints && ratio > 0.75) return true;
  LOG(WARNING) << "Discarding merge since only " << num_inliers
               << " transformation inliers and ratio is : " << ratio;
  return false;
}

void GetKeypointConstraints(const map_structure::Map& db_map,
                            const generic::UniqueId& query_tarnel_id,
                            const QueryResults& query_results,
                            const std::vector<int>& inlier_result_indices,
                            std::vector<KeypointConstraint>* keypoint_constraints) {
  CHECK_NOTNULL(keypoint_constraints);
  for (const int result_index : inlier_result_indices) {
    const QueryResult& result = query_results.at(result_index);
    for (const InlierMatch& match : result.inliers) {
      const map_structure::DPtr<map_structure::Keyframe> db_keyframe =
          db_map.GetKeyframe(match.db_keyframe_id);
      const map_structure::DPtr<map_structure::PointLandmark>& target_landmark =
          db_keyframe->GetVisualConstraints(match.db_camera_index)
              .GetPointLandmark(match.db_keypoint_index);
      CHECK(target_landmark.GetId().IsValid());
      KeypointConstraint constraint;
      constraint.source_tarnel_id = query_tarnel_id;
      constraint.keyframe_id = result.keyframe_id;
      constraint.camera_index = result.camera_index;
      constraint.keypoint_index = match.keypoint_index;
      constraint.target_tarnel_id = db_map.GetId();
      constraint.target_landmark_id = target_landmark.GetId();
      keypoint_constraints->push_back(constraint);
    }
  }
}

}  // namespace multi_map_merging
