/*
 * Scores an estimated trajectory against the true one by aligned position error, by drift over
 * path segments and by how well the covariances explain the errors, and reads true states at a
 * given time. Poses are paired by index, so both lists must describe the same instants in the same
 * order. EvaluateNees takes its alignment as an argument, normally the result of FitNeesAlignment.
 */
#include "replay/evaluation/trajectory_figures.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>

namespace replay {
namespace {

// Needs at least one pose, and a truth no shorter than the estimate; EvaluateTrajectory ensures
// both. The 3x3 block of T may include a scale.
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

// The segments of one length: from each pose i to the first pose j that lies at least `length`
// further along the true path. Adds the count and the sum of their errors in %.
void AddSegments(const PoseVector& estimated, const PoseVector& truth,
                 const std::vector<double>& along, double length, int* count, double* sum) {
  const size_t n = truth.size();
  // `along` does not decrease, so the end for i + 1 is never before the end for i, and j only
  // moves forward. With along 0, 1, 2, 3 and length 2, the segments are 0-2 and 1-3; from i = 2 no
  // end is left, nor for later starts, hence the return.
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    j = std::max(j, i + 1);
    while (j < n && along[j] - along[i] < length) ++j;
    if (j == n) return;
    // The motion from i to j in frame i of each: aligning the estimate's pose i onto the truth's
    // turns one into the other.
    const Eigen::Vector3d moved_estimate =
        estimated[i].q.conjugate() * (estimated[j].p - estimated[i].p);
    // The error is divided by the true path actually covered, not by `length`: 0.1 off over 10
    // gives 1%.
    const Eigen::Vector3d moved_truth = truth[i].q.conjugate() * (truth[j].p - truth[i].p);
    *sum += 100.0 * (moved_estimate - moved_truth).norm() / (along[j] - along[i]);
    ++*count;
  }
}

}  // namespace

Eigen::Matrix4d AlignTrajectory(const PositionVector& estimated, const PositionVector& truth,
                                bool with_scale) {
  const size_t n = std::min(estimated.size(), truth.size());
  // Fewer than three points do not determine a rotation, so the estimate is left as it is.
  if (n < 3) return Eigen::Matrix4d::Identity();
  Eigen::Matrix3Xd src(3, static_cast<Eigen::Index>(n)), dst(3, static_cast<Eigen::Index>(n));
  for (size_t i = 0; i < n; ++i) {
    src.col(static_cast<Eigen::Index>(i)) = estimated[i];
    dst.col(static_cast<Eigen::Index>(i)) = truth[i];
  }
  // Least-squares fit that maps the estimate onto the truth, in that direction.
  return Eigen::umeyama(src, dst, with_scale);
}

TrajectoryFigures EvaluateTrajectory(const PoseVector& estimated, const PoseVector& truth) {
  TrajectoryFigures f;
  const size_t n = std::min(estimated.size(), truth.size());
  f.poses = static_cast<int>(n);
  std::vector<double> along(n, 0.0);
  // True path length up to each pose: steps of 3 and 4 give 0, 3, 7.
  for (size_t i = 1; i < n; ++i) along[i] = along[i - 1] + (truth[i].p - truth[i - 1].p).norm();
  f.distance = n > 0 ? along.back() : 0.0;
  // Filled in before the early returns, so a short or motionless run still reports its lengths.
  for (int k = 0; k < kDriftLengths; ++k) {
    f.drift[k].fraction = kDriftFractions[k];
    f.drift[k].length = kDriftFractions[k] * f.distance;
  }
  if (n < 3) return f;

  PositionVector est(n), tru(n);
  for (size_t i = 0; i < n; ++i) {
    est[i] = estimated[i].p;
    tru[i] = truth[i].p;
  }
  f.ate_rmse = AlignedRmse(est, tru, AlignTrajectory(est, tru, false));
  const Eigen::Matrix4d S = AlignTrajectory(est, tru, true);
  // The block is a rotation times the scale, so the norm of each column is the scale.
  f.sim3_scale = S.topLeftCorner<3, 3>().col(0).norm();
  f.ate_rmse_sim3 = AlignedRmse(est, tru, S);

  // A path that does not move has no segment to measure.
  if (f.distance <= 0.0) return f;
  double total = 0.0;
  for (DriftAtLength& d : f.drift) {
    double sum = 0.0;
    AddSegments(estimated, truth, along, d.length, &d.segments, &sum);
    if (d.segments > 0) d.mean_percent = sum / d.segments;
    f.drift_segments += d.segments;
    total += sum;
  }
  // Each segment weighs the same, not each length: two segments summing to 6% and one of 6% give
  // 12 / 3 = 4%, not the 4.5% mean of the two means.
  if (f.drift_segments > 0) f.drift_percent = total / f.drift_segments;
  return f;
}

// Fits only a turn about z and a shift, so an error in tilt is not aligned away and still counts
// in the NEES.
NeesAlignment FitNeesAlignment(const StateAndTruthVector& states) {
  NeesAlignment fit;
  const size_t n = states.size();
  if (n < 3) return fit;
  Eigen::Vector3d mean_estimate = Eigen::Vector3d::Zero(), mean_truth = Eigen::Vector3d::Zero();
  for (const StateAndTruth& s : states) {
    mean_estimate += s.p;
    mean_truth += s.true_p;
  }
  mean_estimate /= static_cast<double>(n);
  mean_truth /= static_cast<double>(n);
  double sin_sum = 0.0, cos_sum = 0.0;
  for (const StateAndTruth& s : states) {
    const Eigen::Vector3d a = s.p - mean_estimate, b = s.true_p - mean_truth;
    // Summed cross and dot products of the centred horizontal positions; atan2 of the two is the
    // best-fitting angle. For a = (1, 0) and b = (0, 1) they are 1 and 0, a turn of 90 degrees.
    sin_sum += a.x() * b.y() - a.y() * b.x();
    cos_sum += a.x() * b.x() + a.y() * b.y();
  }
  fit.R =
      Eigen::AngleAxisd(std::atan2(sin_sum, cos_sum), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // Needs R first: the shift puts the rotated mean estimate onto the true mean.
  fit.t = mean_truth - fit.R * mean_estimate;
  return fit;
}

NeesFigures EvaluateNees(const StateAndTruthVector& states, const NeesAlignment& alignment) {
  NeesFigures f;
  if (states.size() < 3) return f;
  const Eigen::Matrix3d& R = alignment.R;
  const Eigen::Vector3d& t = alignment.t;
  double position_sum = 0.0, velocity_sum = 0.0;
  for (const StateAndTruth& s : states) {
    // The covariance turns with the same R as the error, so that both are in the truth's frame.
    const Eigen::Matrix3d P_p = R * s.covariance.topLeftCorner<3, 3>() * R.transpose();
    const Eigen::Matrix3d P_v = R * s.covariance.bottomRightCorner<3, 3>() * R.transpose();
    const Eigen::LLT<Eigen::Matrix3d> llt_p(P_p), llt_v(P_v);
    // A state whose blocks are not positive definite, or whose covariance is not finite, is left
    // out of both the sums and `samples`, which divides them.
    if (llt_p.info() != Eigen::Success || llt_v.info() != Eigen::Success ||
        !s.covariance.allFinite()) {
      continue;
    }
    const Eigen::Vector3d e_p = R * s.p + t - s.true_p;
    const Eigen::Vector3d e_v = R * s.v - s.true_v;
    // Squared error weighted by the inverse covariance, by solving instead of inverting: an error
    // of 0.2 on an axis with variance 0.04 adds 1.
    position_sum += e_p.dot(llt_p.solve(e_p));
    velocity_sum += e_v.dot(llt_v.solve(e_v));
    ++f.samples;
  }
  if (f.samples > 0) {
    f.position = position_sum / f.samples;
    f.velocity = velocity_sum / f.samples;
  }
  return f;
}

bool TrueVelocity(const Sequence& sequence, int64_t t_ns, Eigen::Vector3d* velocity) {
  const auto& gt = sequence.ground_truth;
  if (gt.empty() || t_ns < gt.front().t_ns || t_ns > gt.back().t_ns) return false;
  // Needs ground truth sorted by time. The range check means a state at or after t_ns exists, and
  // if it is not an exact match, it has a predecessor, so `it - 1` below is valid.
  auto it = std::lower_bound(gt.begin(), gt.end(), t_ns,
                             [](const GroundTruthState& s, int64_t t) { return s.t_ns < t; });
  if (it->t_ns == t_ns) {
    *velocity = it->G_v_I;
    return it->has_velocity_and_biases;
  }
  const GroundTruthState& b = *it;
  const GroundTruthState& a = *(it - 1);
  if (!a.has_velocity_and_biases || !b.has_velocity_and_biases) return false;
  // Times are subtracted as integers before conversion, which keeps the nanoseconds. For a at 100,
  // b at 200 and t_ns 125, w is 0.25, giving 0.75 a + 0.25 b.
  const double w = static_cast<double>(t_ns - a.t_ns) / static_cast<double>(b.t_ns - a.t_ns);
  *velocity = (1.0 - w) * a.G_v_I + w * b.G_v_I;
  return true;
}

// Same lookup as TrueVelocity, but each state has a pose, so only a time outside the ground truth
// fails.
bool TruePose(const Sequence& sequence, int64_t t_ns, Pose* pose) {
  const auto& gt = sequence.ground_truth;
  if (gt.empty() || t_ns < gt.front().t_ns || t_ns > gt.back().t_ns) return false;
  auto it = std::lower_bound(gt.begin(), gt.end(), t_ns,
                             [](const GroundTruthState& s, int64_t t) { return s.t_ns < t; });
  // The JPL I_q_G holds the numbers of the Hamilton G_q_I, which turns the body into the world.
  const auto turn = [](const GroundTruthState& s) {
    // Eigen's constructor takes w first, while the stored vector has the scalar last, at index 3.
    return Eigen::Quaterniond(s.I_q_G(3), s.I_q_G(0), s.I_q_G(1), s.I_q_G(2)).normalized();
  };
  if (it->t_ns == t_ns) {
    pose->p = it->G_p_I;
    pose->q = turn(*it);
    return true;
  }
  const GroundTruthState& b = *it;
  const GroundTruthState& a = *(it - 1);
  const double w = static_cast<double>(t_ns - a.t_ns) / static_cast<double>(b.t_ns - a.t_ns);
  pose->p = (1.0 - w) * a.G_p_I + w * b.G_p_I;
  // slerp keeps unit length and takes the shorter arc, even if the two quaternions have opposite
  // signs.
  pose->q = turn(a).slerp(w, turn(b));
  return true;
}

}  // namespace replay
