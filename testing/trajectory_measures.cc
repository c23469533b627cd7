/*
 * Reduces an estimated trajectory to error figures in three ways. The absolute errors can align
 * the whole estimate about the centroids and take the root mean square of what is left; the
 * relative error compares motions over a fixed stretch of the true path, where no alignment is
 * needed; and the NEES functions weigh an error by its covariance and test the mean over runs
 * against a chi-square band. NeesAccumulator holds one value per run and needs at least one before
 * its mean or band can be asked for.
 */
#include "testing/trajectory_measures.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <boost/math/distributions/chi_squared.hpp>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace testing_odometry {
namespace {

// The centroids of two equally long, non-empty position lists.
void Means(const PositionVector& estimated, const PositionVector& truth,
           Eigen::Vector3d* mean_estimated, Eigen::Vector3d* mean_truth) {
  CHECK_EQ(estimated.size(), truth.size());
  CHECK(!truth.empty());
  const double n = static_cast<double>(truth.size());
  mean_estimated->setZero();
  mean_truth->setZero();
  for (size_t i = 0; i < truth.size(); ++i) {
    *mean_estimated += estimated[i] / n;
    *mean_truth += truth[i] / n;
  }
}

}  // namespace

double AbsoluteTrajectoryError(const PositionVector& estimated, const PositionVector& truth,
                               bool align) {
  const double n = static_cast<double>(truth.size());
  Eigen::Vector3d mean_estimated, mean_truth;
  Means(estimated, truth, &mean_estimated, &mean_truth);
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  if (align) {
    // The yaw that best turns the centred estimate onto the centred truth, in closed form.
    double sin_sum = 0.0, cos_sum = 0.0;
    for (size_t i = 0; i < truth.size(); ++i) {
      const Eigen::Vector3d a = estimated[i] - mean_estimated;
      const Eigen::Vector3d b = truth[i] - mean_truth;
      cos_sum += a.x() * b.x() + a.y() * b.y();
      sin_sum += a.x() * b.y() - a.y() * b.x();
    }
    // The fit cos(yaw) cos_sum + sin(yaw) sin_sum is largest at this angle: a = (1, 0) and b = (0,
    // 1) give the sums 0 and 1, a quarter turn.
    const double yaw = std::atan2(sin_sum, cos_sum);
    R << std::cos(yaw), -std::sin(yaw), 0.0, std::sin(yaw), std::cos(yaw), 0.0, 0.0, 0.0, 1.0;
    t = mean_truth - R * mean_estimated;
  }
  double sum = 0.0;
  for (size_t i = 0; i < truth.size(); ++i) {
    sum += (R * estimated[i] + t - truth[i]).squaredNorm();
  }
  return std::sqrt(sum / n);
}

double AbsoluteTrajectoryErrorSe3(const PositionVector& estimated, const PositionVector& truth) {
  const double n = static_cast<double>(truth.size());
  Eigen::Vector3d mean_estimated, mean_truth;
  Means(estimated, truth, &mean_estimated, &mean_truth);
  // Kabsch: the rotation maximising sum b^T R a, a proper rotation.
  Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
  for (size_t i = 0; i < truth.size(); ++i) {
    cross += (truth[i] - mean_truth) * (estimated[i] - mean_estimated).transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  // A negative determinant means the best orthogonal fit is a reflection. Singular values come in
  // decreasing order, so flipping the third direction costs the least fit.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) D(2, 2) = -1.0;
  const Eigen::Matrix3d R = svd.matrixU() * D * svd.matrixV().transpose();
  const Eigen::Vector3d t = mean_truth - R * mean_estimated;
  double sum = 0.0;
  for (size_t i = 0; i < truth.size(); ++i) {
    sum += (R * estimated[i] + t - truth[i]).squaredNorm();
  }
  return std::sqrt(sum / n);
}

RelativePoseErrors RelativePoseError(const Trajectory& estimated, const Trajectory& truth,
                                     double distance) {
  CHECK_EQ(estimated.G_p_I.size(), truth.G_p_I.size());
  CHECK_EQ(estimated.I_q_G.size(), truth.I_q_G.size());
  CHECK_EQ(estimated.I_q_G.size(), estimated.G_p_I.size());
  const size_t n = truth.G_p_I.size();
  std::vector<double> along(n, 0.0);  // path length from the first pose
  for (size_t i = 1; i < n; ++i) {
    along[i] = along[i - 1] + (truth.G_p_I[i] - truth.G_p_I[i - 1]).norm();
  }
  using geometry_toolbox::QuaternionToRotationMatrix;
  RelativePoseErrors out;
  double translation_sum = 0.0, rotation_sum = 0.0;
  size_t j = 0;
  // Path length never decreases, so j only moves forward and the search is linear overall. Five
  // poses 1 m apart with distance 3 give the pairs (0, 3) and (1, 4).
  for (size_t i = 0; i < n; ++i) {
    j = std::max(j, i);
    while (j < n && along[j] - along[i] < distance) ++j;
    // Later starts need an end at least as far along, so none of them has a partner either.
    if (j == n) break;
    const Eigen::Matrix3d C_ei = QuaternionToRotationMatrix(estimated.I_q_G[i]);
    const Eigen::Matrix3d C_ej = QuaternionToRotationMatrix(estimated.I_q_G[j]);
    const Eigen::Matrix3d C_ti = QuaternionToRotationMatrix(truth.I_q_G[i]);
    const Eigen::Matrix3d C_tj = QuaternionToRotationMatrix(truth.I_q_G[j]);
    const Eigen::Vector3d d_estimated = C_ei * (estimated.G_p_I[j] - estimated.G_p_I[i]);
    const Eigen::Vector3d d_truth = C_ti * (truth.G_p_I[j] - truth.G_p_I[i]);
    translation_sum += (d_estimated - d_truth).squaredNorm();
    // C_ej C_ei^T is the turn from pose i to pose j in IMU frames; a yaw of the world cancels in
    // it, so only the difference of the two turns remains.
    const Eigen::Matrix3d error = (C_ej * C_ei.transpose()) * (C_tj * C_ti.transpose()).transpose();
    const double c = std::min(1.0, std::max(-1.0, 0.5 * (error.trace() - 1.0)));
    const double angle = std::acos(c) * 180.0 / M_PI;
    rotation_sum += angle * angle;
    ++out.pairs;
  }
  // Without a pair the errors stay 0 and no 0/0 arises, so callers must look at pairs to tell this
  // from a perfect result.
  if (out.pairs > 0) {
    out.translation_rms = std::sqrt(translation_sum / out.pairs);
    out.rotation_rms_deg = std::sqrt(rotation_sum / out.pairs);
  }
  return out;
}

double Nees(const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance) {
  CHECK_EQ(error.size(), covariance.rows());
  // The factorisation both shows that P is positive definite and solves P x = e without forming
  // the inverse.
  const Eigen::LLT<Eigen::MatrixXd> llt(covariance);
  CHECK(llt.info() == Eigen::Success) << "covariance is not positive definite";
  return error.dot(llt.solve(error));
}

std::pair<double, double> MeanNeesBand(int dimension, int runs, double probability) {
  CHECK_GT(dimension, 0);
  CHECK_GT(runs, 0);
  // Independent chi-square values add their degrees of freedom: 15 dimensions and 100 runs give
  // 1500. Dividing the quantiles by runs turns the band of the sum into that of the mean.
  const boost::math::chi_squared distribution(static_cast<double>(dimension) * runs);
  const double tail = 0.5 * (1.0 - probability);
  return {boost::math::quantile(distribution, tail) / runs,
          boost::math::quantile(boost::math::complement(distribution, tail)) / runs};
}

void NeesAccumulator::Add(const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance) {
  CHECK_EQ(error.size(), dimension_);
  values_.push_back(Nees(error, covariance));
}

double NeesAccumulator::Mean() const {
  CHECK(!values_.empty());
  double sum = 0.0;
  for (double v : values_) sum += v;
  return sum / values_.size();
}

// A mean above the band points to a covariance that is too small, one below it to one that is too
// large. With no runs MeanNeesBand dies before Mean is reached.
bool NeesAccumulator::InConsistencyBand(double probability) const {
  const std::pair<double, double> band = MeanNeesBand(dimension_, runs(), probability);
  const double mean = Mean();
  return band.first <= mean && mean <= band.second;
}

}  // namespace testing_odometry
