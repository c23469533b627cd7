#ifndef REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_
#define REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_

// An estimated trajectory against a sequence's ground truth: the figures the replay tools print.
//
//   replay::PositionVector estimated = ..., truth = ...;   // pairs at the same times
//   replay::TrajectoryFigures f = replay::EvaluateTrajectory(times_s, estimated, truth);
//
// ATE: root mean square of the position errors after the rigid motion (SE(3)) that fits the
// estimate best to the truth (Umeyama); beside it the scale and ATE of the best similarity
// (sim(3)). Drift: the error at the end with only the first second's poses aligned, in % of the
// true distance travelled.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "testing/sequence/sequence.h"

namespace replay {

using PositionVector = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

struct TrajectoryFigures {
  double ate_rmse = 0.0;       // m, after the SE(3) alignment
  double sim3_scale = 1.0;     // of the similarity alignment
  double ate_rmse_sim3 = 0.0;  // m, after the similarity alignment
  double drift_percent = 0.0;  // end error over the distance, first second aligned
  double distance = 0.0;       // m, of the true path
};

// The 4x4 transformation (with a scale when `with_scale`) that maps `estimated` best onto
// `truth`; the identity for fewer than three pairs.
Eigen::Matrix4d AlignTrajectory(const PositionVector& estimated, const PositionVector& truth,
                                bool with_scale);

// `times_s` ascending, one per pair. Fewer than three pairs: only the distance.
TrajectoryFigures EvaluateTrajectory(const std::vector<double>& times_s,
                                     const PositionVector& estimated,
                                     const PositionVector& truth);

// The true IMU position at t_ns, interpolated between ground-truth rows (the first or last row
// outside them). The sequence must have ground truth.
Eigen::Vector3d TruePosition(const Sequence& sequence, int64_t t_ns);

}  // namespace replay

#endif  // REPLAY_EVALUATION_TRAJECTORY_FIGURES_H_
