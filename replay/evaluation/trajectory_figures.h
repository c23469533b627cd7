#ifndef REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_
#define REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_

// An estimated trajectory against a sequence's ground truth: the figures the replay tools print.
//
//   replay::PoseVector estimated = ..., truth = ...;   // pairs at the same times
//   replay::TrajectoryFigures f = replay::EvaluateTrajectory(estimated, truth);
//
// ATE: root mean square of the position errors after the rigid motion (SE(3)) that fits the
// estimate best to the truth (Umeyama); beside it the scale and ATE of the best similarity
// (sim(3)).
//
// Drift is the relative error of odometry benchmarks: from every pose, the sub-trajectory that
// travels (along the true path) a fixed length, the estimate aligned to the truth at its first
// pose (rotation and translation), the position error at its last pose in % of the length the
// truth travelled between them. The lengths are fixed fractions of the whole true path
// (kDriftFractions); `drift_percent` is the mean over every segment of every length. A constant
// offset or turn of the estimate's world gives 0 %, a constant scale error s gives |s - 1| on
// straight segments, a jump shows in the segments that cross it only.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include "testing/sequence/sequence.h"

namespace replay {

using PositionVector = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

// A body in a world: world_p_body and world_R_body.
struct Pose {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
};
using PoseVector = std::vector<Pose, Eigen::aligned_allocator<Pose>>;

// The drift's segment lengths, as fractions of the whole true path.
constexpr double kDriftFractions[] = {0.1, 0.2, 0.5};
constexpr int kDriftLengths = sizeof(kDriftFractions) / sizeof(kDriftFractions[0]);

struct DriftAtLength {
  double fraction = 0.0;      // of the true path
  double length = 0.0;        // m
  int segments = 0;
  double mean_percent = 0.0;  // 0 without segments
};

// Over a true path shorter than this the tools leave out the relative figures (the drift and the
// sim(3) scale): over a few centimetres they measure the noise, not the odometry.
constexpr double kMinRelativePathM = 0.5;

struct TrajectoryFigures {
  int poses = 0;               // pairs evaluated
  double ate_rmse = 0.0;       // m, after the SE(3) alignment
  double sim3_scale = 1.0;     // of the similarity alignment
  double ate_rmse_sim3 = 0.0;  // m, after the similarity alignment
  double distance = 0.0;       // m, of the true path
  int drift_segments = 0;      // over every length
  double drift_percent = 0.0;  // mean over every segment; 0 without segments
  DriftAtLength drift[kDriftLengths];
};

// The 4x4 transformation (with a scale when `with_scale`) that maps `estimated` best onto
// `truth`; the identity for fewer than three pairs.
Eigen::Matrix4d AlignTrajectory(const PositionVector& estimated, const PositionVector& truth,
                                bool with_scale);

// Pairs in time order. Fewer than three pairs: only the count and the distance.
TrajectoryFigures EvaluateTrajectory(const PoseVector& estimated, const PoseVector& truth);

// An estimated position and velocity with the estimator's own covariance of their errors, and
// the truth at the same time.
struct StateAndTruth {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();  // p (3), v (3)
  Eigen::Vector3d true_p = Eigen::Vector3d::Zero();
  Eigen::Vector3d true_v = Eigen::Vector3d::Zero();
};
using StateAndTruthVector = std::vector<StateAndTruth, Eigen::aligned_allocator<StateAndTruth>>;

struct NeesFigures {
  int samples = 0;          // pairs with a usable covariance
  double position = 0.0;    // mean NEES, 3 when consistent
  double velocity = 0.0;
};

// A turn about the vertical and a shift that carry the estimate's world into the truth's (4
// degrees of freedom: what a visual-inertial odometry cannot observe).
struct NeesAlignment {
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

// The one that fits the estimated positions best onto the true ones; the identity for fewer than
// three pairs. Fit it on a whole run: fitted to a stretch whose errors share one offset (a device
// at rest), the shift takes that offset away while the covariance keeps it, and the figure reads
// low whatever the filter believes.
NeesAlignment FitNeesAlignment(const StateAndTruthVector& states);

// Mean normalised estimation error squared of position and of velocity, the estimate and its
// covariance carried by `alignment` first. Pairs whose blocks are not positive definite are left
// out; fewer than three pairs give no figure.
NeesFigures EvaluateNees(const StateAndTruthVector& states, const NeesAlignment& alignment);

// The true IMU velocity at t_ns, interpolated linearly; false outside the rows' time span or
// where the rows carry no velocity.
bool TrueVelocity(const Sequence& sequence, int64_t t_ns, Eigen::Vector3d* velocity);

// The true IMU pose at t_ns, interpolated between ground-truth rows (positions linearly,
// orientations along the shortest turn); false outside the rows' time span, where nothing is
// known.
bool TruePose(const Sequence& sequence, int64_t t_ns, Pose* pose);

}  // namespace replay

#endif  // REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_
