/*
 * Finds the translation direction between two views whose rotation is known, and tests tracked
 * points against such a direction. First-frame points are rotated into the second frame, which
 * leaves a flow caused by translation alone. SolveTwoPoint intersects two flow lines to get the
 * direction up to sign, then uses the direction check to choose the sign. The batch functions do
 * the same check in stages over arrays that share one index per point, so the flow records must be
 * computed first, with the same points and mask.
 */
#include "perception/image_processing/ransac_algorithms/two_point_ransac/two_point_ransac.h"

#include <cmath>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace two_point_ransac {
namespace {

// No division by t.z takes place, so sideways motion works too: with t.z = 0 the result is (t.x,
// t.y) at every p. Negating t negates the result, which is what lets SolveTwoPoint tell t from -t.
Eigen::Vector2d ExpansionDirection(const Eigen::Vector3d& t, const Eigen::Vector2d& p) {
  return Eigen::Vector2d(t.x() - p.x() * t.z(), t.y() - p.y() * t.z());
}

// The image line through the rotated start and the end of the flow, of unit length when it has
// one.
Eigen::Vector3d FlowLine(const RotationCorrectedFlowInfo& info, const Eigen::Vector2d& point_2) {
  const Eigen::Vector3d q(point_2.x(), point_2.y(), 1.0);
  const Eigen::Vector3d p(info.rotated_point.x(), info.rotated_point.y(), 1.0);
  Eigen::Vector3d line = q.cross(p);
  const double norm = line.norm();
  // Coinciding end points give a zero line, which is left as it is rather than divided by 0.
  if (norm != 0.0) line /= norm;
  return line;
}

}  // namespace

void ComputeRotationCorrectedFlowInfos(
    const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
    const std::vector<unsigned char>& is_valid_measurement, const Eigen::Matrix3d& R,
    std::vector<RotationCorrectedFlowInfo>* rotation_corrected_flow_infos) {
  CHECK_NOTNULL(rotation_corrected_flow_infos);
  CHECK(points_1.cols() == points_2.cols());
  CHECK(static_cast<size_t>(points_1.cols()) == is_valid_measurement.size());
  // assign resets every record, so a reused vector carries nothing over and skipped points have
  // zero flow.
  rotation_corrected_flow_infos->assign(points_1.cols(), RotationCorrectedFlowInfo());
  for (int k = 0; k < points_1.cols(); ++k) {
    if (!is_valid_measurement[k]) continue;
    RotationCorrectedFlowInfo& info = (*rotation_corrected_flow_infos)[k];
    const Eigen::Vector3d rotated = R * Eigen::Vector3d(points_1(0, k), points_1(1, k), 1.0);
    info.rotated_point = rotated.head<2>() / rotated.z();
    info.flow = points_2.col(k) - info.rotated_point;
    info.flow_squared_norm = info.flow.squaredNorm();
  }
}

void ComputeDirectionCheckInfo(const RotationCorrectedFlowInfo& flow_info,
                               const Eigen::Vector2d& point_2, const Eigen::Vector3d& t,
                               DirectionCheckInfo* info) {
  const double r1 = ExpansionDirection(t, flow_info.rotated_point).dot(flow_info.flow);
  const double r2 = ExpansionDirection(t, point_2).dot(flow_info.flow);
  // Only a strictly negative product is a contradiction; a flow perpendicular to the expansion
  // direction passes. The early return leaves the other two fields unset, so readers must test
  // inconsistent first.
  if (r1 < 0.0 || r2 < 0.0) {
    info->inconsistent = true;
    return;
  }
  const Eigen::Vector2d e_mid = ExpansionDirection(t, 0.5 * (flow_info.rotated_point + point_2));
  // The expansion direction is linear in the point, so r3 is the mean of r1 and r2 and cannot be
  // negative here. Squaring it therefore loses no sign.
  const double r3 = e_mid.dot(flow_info.flow);
  info->inconsistent = false;
  info->projection_squared = r3 * r3;
  // For t = (1, 0, 0) and a flow of (0.1, 0), both squared values are 0.01, a squared cosine of 1.
  // Keeping them apart avoids a square root and a division.
  info->scaled_norm = e_mid.squaredNorm() * flow_info.flow_squared_norm;
}

void ComputeDirectionCheckInfos(
    const std::vector<RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const Eigen::Matrix2Xd& points_2, const std::vector<unsigned char>& is_valid_measurement,
    const Eigen::Vector3d& t, bool is_unit_norm_T,
    std::vector<DirectionCheckInfo>* direction_check_info) {
  CHECK_NOTNULL(direction_check_info);
  CHECK(rotation_corrected_flow_info.size() == static_cast<size_t>(points_2.cols()));
  CHECK(rotation_corrected_flow_info.size() == is_valid_measurement.size());
  // Unlike assign, resize keeps existing records, so in a reused vector the entries of invalid
  // points hold their earlier contents.
  direction_check_info->resize(rotation_corrected_flow_info.size());
  for (size_t k = 0; k < rotation_corrected_flow_info.size(); ++k) {
    if (!is_valid_measurement[k]) continue;
    // Reached only for valid points, so a false flag goes unnoticed when the mask is all zero.
    // Both squared values grow with |t|^2, so unit length keeps them comparable between
    // directions.
    CHECK(is_unit_norm_T == true);
    ComputeDirectionCheckInfo(rotation_corrected_flow_info[k], points_2.col(k), t,
                              &(*direction_check_info)[k]);
  }
}

bool PassesDirectionCheck(const RotationCorrectedFlowInfo& flow_info,
                          const DirectionCheckInfo& direction_info,
                          const DirectionCheckParameters& parameters) {
  // Tested first, so direction_info has no influence on a short flow. A flow exactly at the limit
  // counts as short.
  if (flow_info.flow_squared_norm <= parameters.min_flow_squared_norm) {
    return parameters.accept_small_flow;
  }
  // The cosine test is multiplied out, so a zero scaled_norm needs no special case. A
  // min_cos_squared of 0.75 allows angles up to 30 degrees.
  return !direction_info.inconsistent &&
         direction_info.projection_squared >=
             parameters.min_cos_squared * direction_info.scaled_norm;
}

bool IsDirectionConsistent(const RotationCorrectedFlowInfo& flow_info,
                           const Eigen::Vector2d& point_2, const Eigen::Vector3d& t,
                           const DirectionCheckParameters& parameters) {
  DirectionCheckInfo info;
  ComputeDirectionCheckInfo(flow_info, point_2, t, &info);
  return PassesDirectionCheck(flow_info, info, parameters);
}

bool SolveTwoPoint(double tolerance, const RotationCorrectedFlowInfo& info_1,
                   const Eigen::Vector2d& point_2_of_1, const RotationCorrectedFlowInfo& info_2,
                   const Eigen::Vector2d& point_2_of_2, const Eigen::Matrix3d& R,
                   Eigen::Matrix3d* estimated_E, Eigen::Matrix<double, 3, 4>* estimated_P) {
  CHECK_NOTNULL(estimated_E);
  CHECK_NOTNULL(estimated_P);
  // The tolerance bounds squared lengths: 1e-18 rejects flows shorter than 1e-9.
  if (info_1.flow_squared_norm < tolerance) return false;
  const Eigen::Vector3d line_1 = FlowLine(info_1, point_2_of_1);
  if (info_2.flow_squared_norm < tolerance) return false;
  const Eigen::Vector3d line_2 = FlowLine(info_2, point_2_of_2);
  // Both flow lines pass through the focus of expansion.
  const Eigen::Vector3d focus = line_1.cross(line_2);
  // Both lines have unit length, so this is the squared sine of the angle between their normals,
  // at most 1 whatever the flow lengths.
  const double squared_norm = focus.squaredNorm();
  if (squared_norm < tolerance) return false;
  const Eigen::Vector3d t = focus / std::sqrt(squared_norm);
  // With a minimum squared cosine of 0 only the sign tests at the two flow ends decide. A squared
  // flow exactly equal to the tolerance counts as small here and is refused for both signs.
  const DirectionCheckParameters sign_choice = {tolerance, false, 0.0};
  // Flows from (0.2, 0) to (0.1, 0) and from (0, 0.2) to (0, 0.1) give t = (0, 0, 1), which both
  // accept. Reversing both flows gives the same t, but then only -t passes.
  for (const double sign : {1.0, -1.0}) {
    const Eigen::Vector3d candidate = sign * t;
    if (!IsDirectionConsistent(info_1, point_2_of_1, candidate, sign_choice) ||
        !IsDirectionConsistent(info_2, point_2_of_2, candidate, sign_choice)) {
      continue;
    }
    // The outputs are first written here, after both flows have agreed.
    estimated_P->leftCols<3>() = R;
    estimated_P->col(3) = candidate;
    *estimated_E = geometry_toolbox::SkewSymmetricMatrix(candidate) * R;
    return true;
  }
  // Reached when the two flows call for opposite signs, so neither direction explains both.
  return false;
}

}  // namespace two_point_ransac
