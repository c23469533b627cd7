#include "testing/trajectory_measures.h"

#include <cmath>

#include <Eigen/Cholesky>
#include <boost/math/distributions/chi_squared.hpp>

#include "base/logging/logging.h"

namespace testing_odometry {

double AbsoluteTrajectoryError(const PositionVector& estimated, const PositionVector& truth,
                               bool align) {
  CHECK_EQ(estimated.size(), truth.size());
  CHECK(!truth.empty());
  const double n = static_cast<double>(truth.size());
  Eigen::Vector3d mean_estimated = Eigen::Vector3d::Zero(), mean_truth = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < truth.size(); ++i) {
    mean_estimated += estimated[i] / n;
    mean_truth += truth[i] / n;
  }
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

double Nees(const Eigen::VectorXd& error, const Eigen::MatrixXd& covariance) {
  CHECK_EQ(error.size(), covariance.rows());
  const Eigen::LLT<Eigen::MatrixXd> llt(covariance);
  CHECK(llt.info() == Eigen::Success) << "covariance is not positive definite";
  return error.dot(llt.solve(error));
}

std::pair<double, double> MeanNeesBand(int dimension, int runs, double probability) {
  CHECK_GT(dimension, 0);
  CHECK_GT(runs, 0);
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

bool NeesAccumulator::InConsistencyBand(double probability) const {
  const std::pair<double, double> band = MeanNeesBand(dimension_, runs(), probability);
  const double mean = Mean();
  return band.first <= mean && mean <= band.second;
}

}  // namespace testing_odometry
