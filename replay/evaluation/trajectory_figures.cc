#include "replay/evaluation/trajectory_figures.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace replay {
namespace {

double AlignedRmse(const PositionVector& estimated, const PositionVector& truth,
                   const Eigen::Matrix4d& T) {
  double sum = 0.0;
  for (size_t i = 0; i < estimated.size(); ++i) {
    const Eigen::Vector3d aligned =
        T.topLeftCorner<3, 3>() * estimated[i] + T.topRightCorner<3, 1>();
    sum += (aligned - truth[i]).squaredNorm();
  }
  return std::sqrt(sum / static_cast<double>(estimated.size()));
}

}  // namespace

Eigen::Matrix4d AlignTrajectory(const PositionVector& estimated, const PositionVector& truth,
                                bool with_scale) {
  const size_t n = std::min(estimated.size(), truth.size());
  if (n < 3) return Eigen::Matrix4d::Identity();
  Eigen::Matrix3Xd src(3, static_cast<Eigen::Index>(n)), dst(3, static_cast<Eigen::Index>(n));
  for (size_t i = 0; i < n; ++i) {
    src.col(static_cast<Eigen::Index>(i)) = estimated[i];
    dst.col(static_cast<Eigen::Index>(i)) = truth[i];
  }
  return Eigen::umeyama(src, dst, with_scale);
}

TrajectoryFigures EvaluateTrajectory(const std::vector<double>& times_s,
                                     const PositionVector& estimated,
                                     const PositionVector& truth) {
  TrajectoryFigures f;
  for (size_t i = 1; i < truth.size(); ++i) f.distance += (truth[i] - truth[i - 1]).norm();
  if (estimated.size() < 3) return f;
  f.ate_rmse = AlignedRmse(estimated, truth, AlignTrajectory(estimated, truth, false));
  const Eigen::Matrix4d S = AlignTrajectory(estimated, truth, true);
  f.sim3_scale = S.topLeftCorner<3, 3>().col(0).norm();
  f.ate_rmse_sim3 = AlignedRmse(estimated, truth, S);
  size_t head = 0;
  while (head < times_s.size() && times_s[head] - times_s.front() < 1.0) ++head;
  head = std::max<size_t>(head, 3);
  if (head < estimated.size() && f.distance > 0.0) {
    const PositionVector est(estimated.begin(), estimated.begin() + static_cast<long>(head));
    const PositionVector tru(truth.begin(), truth.begin() + static_cast<long>(head));
    const Eigen::Matrix4d T = AlignTrajectory(est, tru, false);
    const Eigen::Vector3d end =
        T.topLeftCorner<3, 3>() * estimated.back() + T.topRightCorner<3, 1>();
    f.drift_percent = 100.0 * (end - truth.back()).norm() / f.distance;
  }
  return f;
}

Eigen::Vector3d TruePosition(const Sequence& sequence, int64_t t_ns) {
  const auto& gt = sequence.ground_truth;
  auto it = std::lower_bound(gt.begin(), gt.end(), t_ns,
                             [](const GroundTruthState& s, int64_t t) { return s.t_ns < t; });
  if (it == gt.begin()) return it->G_p_I;
  if (it == gt.end()) return gt.back().G_p_I;
  const GroundTruthState& b = *it;
  const GroundTruthState& a = *(it - 1);
  const double w = static_cast<double>(t_ns - a.t_ns) / static_cast<double>(b.t_ns - a.t_ns);
  return (1.0 - w) * a.G_p_I + w * b.G_p_I;
}

}  // namespace replay
