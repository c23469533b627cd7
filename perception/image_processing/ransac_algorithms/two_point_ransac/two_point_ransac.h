#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TWO_POINT_RANSAC_TWO_POINT_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TWO_POINT_RANSAC_TWO_POINT_RANSAC_H_

// Relative pose under a known rotation R: the translation direction from two tracked points.
//
//   std::vector<two_point_ransac::RotationCorrectedFlowInfo> flow;
//   two_point_ransac::ComputeRotationCorrectedFlowInfos(points_1, points_2, valid, R, &flow);
//   Eigen::Matrix3d E;
//   Eigen::Matrix<double, 3, 4> P;   // [R | t], |t| = 1
//   bool ok = two_point_ransac::SolveTwoPoint(1e-18, flow[i], points_2.col(i), flow[j],
//                                             points_2.col(j), R, &E, &P);
//
// Points are on the normalised image plane ((x, y) is the ray (x, y, 1)); the pose maps first-
// frame coordinates into the second frame. Once the first-frame point is rotated into the second
// frame, what is left of its image motion (the rotation-corrected flow) lies on a line through
// the focus of expansion, the image of t. For a point p, e(p) = (t.x - p.x t.z, t.y - p.y t.z)
// points along the flow that t produces there; a flow agrees with t when it does not point
// against e at either end and its angle to e at the midpoint is small enough.

#include <vector>

#include <Eigen/Core>

namespace two_point_ransac {

struct RotationCorrectedFlowInfo {
  Eigen::Vector2d rotated_point = Eigen::Vector2d::Zero();  // first-frame point carried by R
  Eigen::Vector2d flow = Eigen::Vector2d::Zero();           // second-frame point - rotated_point
  double flow_squared_norm = 0.0;
};

struct DirectionCheckInfo {
  bool inconsistent = false;  // the flow points against e at its start or at its end
  double projection_squared = 0.0;  // (e(m) . flow)^2, m the midpoint of the flow
  double scaled_norm = 0.0;         // |e(m)|^2 * flow_squared_norm
};

struct DirectionCheckParameters {
  double min_flow_squared_norm;  // at or below it the answer is accept_small_flow
  bool accept_small_flow;
  double min_cos_squared;  // least squared cosine between the flow and e(m)
};

// Resizes the output to N and fills the records of the valid points (the others are zero).
void ComputeRotationCorrectedFlowInfos(
    const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
    const std::vector<unsigned char>& is_valid_measurement, const Eigen::Matrix3d& R,
    std::vector<RotationCorrectedFlowInfo>* rotation_corrected_flow_infos);

// Resizes the output to N and fills the records of the valid points for the unit direction t.
// An inconsistent record keeps its other fields as they were.
void ComputeDirectionCheckInfos(
    const std::vector<RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const Eigen::Matrix2Xd& points_2, const std::vector<unsigned char>& is_valid_measurement,
    const Eigen::Vector3d& t, bool is_unit_norm_T,
    std::vector<DirectionCheckInfo>* direction_check_info);

void ComputeDirectionCheckInfo(const RotationCorrectedFlowInfo& flow_info,
                               const Eigen::Vector2d& point_2, const Eigen::Vector3d& t,
                               DirectionCheckInfo* info);

bool PassesDirectionCheck(const RotationCorrectedFlowInfo& flow_info,
                          const DirectionCheckInfo& direction_info,
                          const DirectionCheckParameters& parameters);

bool IsDirectionConsistent(const RotationCorrectedFlowInfo& flow_info,
                           const Eigen::Vector2d& point_2, const Eigen::Vector3d& t,
                           const DirectionCheckParameters& parameters);

// t from the two flow lines; of t and -t the first with which both flows agree is kept. False
// for a flow below the tolerance, (nearly) parallel flow lines or no agreeing sign; the outputs
// are then left alone.
bool SolveTwoPoint(double tolerance, const RotationCorrectedFlowInfo& info_1,
                   const Eigen::Vector2d& point_2_of_1, const RotationCorrectedFlowInfo& info_2,
                   const Eigen::Vector2d& point_2_of_2, const Eigen::Matrix3d& R,
                   Eigen::Matrix3d* estimated_E, Eigen::Matrix<double, 3, 4>* estimated_P);

}  // namespace two_point_ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TWO_POINT_RANSAC_TWO_POINT_RANSAC_H_
