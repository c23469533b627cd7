#ifndef TESTING_FINITE_DIFFERENCE_H_
#define TESTING_FINITE_DIFFERENCE_H_

// Central-difference Jacobians in double, the reference every analytic Jacobian is checked
// against.
//
//   auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd { return Project(x); };
//   Eigen::MatrixXd J = testing_numerics::CentralDifferenceJacobian(f, x0);
//   EXPECT_TRUE(testing_numerics::JacobianNear(J_analytic, J, 1e-6)) << ...;
//
// For rotations, SmallAngleJacobian differentiates with respect to dtheta of the perturbation
// q = dq (x) q_hat, dq = [dtheta / 2, 1] (the JPL convention of geometry_toolbox).

#include <algorithm>
#include <cmath>
#include <functional>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace testing_numerics {

// d f / d x at x by (f(x + h e_i) - f(x - h e_i)) / 2h, column by column.
inline Eigen::MatrixXd CentralDifferenceJacobian(
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x,
    double step = 1e-6) {
  const Eigen::VectorXd f0 = f(x);
  Eigen::MatrixXd J(f0.size(), x.size());
  for (int i = 0; i < x.size(); ++i) {
    Eigen::VectorXd xp = x, xm = x;
    xp(i) += step;
    xm(i) -= step;
    J.col(i) = (f(xp) - f(xm)) / (2.0 * step);
  }
  return J;
}

// The quaternion dq (x) q with dq = [dtheta / 2, 1], normalised (JPL product).
inline Eigen::Vector4d PerturbQuaternion(const Eigen::Vector4d& q, const Eigen::Vector3d& dtheta) {
  const Eigen::Vector3d a = 0.5 * dtheta;
  const double aw = 1.0;
  const Eigen::Vector3d v = q.head<3>();
  Eigen::Vector4d r;
  r.head<3>() = aw * v + q(3) * a - a.cross(v);
  r(3) = aw * q(3) - a.dot(v);
  return r / r.norm();
}

// d f(dq (x) q) / d dtheta at dtheta = 0.
inline Eigen::MatrixXd SmallAngleJacobian(
    const std::function<Eigen::VectorXd(const Eigen::Vector4d&)>& f, const Eigen::Vector4d& q,
    double step = 1e-6) {
  return CentralDifferenceJacobian(
      [&](const Eigen::VectorXd& d) { return f(PerturbQuaternion(q, d.head<3>())); },
      Eigen::VectorXd::Zero(3), step);
}

// Jacobians of f(inputs) with respect to one member of an input record, for functions with many
// inputs:
//   struct In { Eigen::Vector4d q; Eigen::Vector3d p; } in = ...;
//   auto f = [](const In& in) -> Eigen::VectorXd { ... };
//   MemberJacobian(f, in, &In::p);          // plain central differences
//   MemberRotationJacobian(f, in, &In::q);  // small-angle, as SmallAngleJacobian
template <typename Inputs, typename F, int N>
Eigen::MatrixXd MemberJacobian(const F& f, const Inputs& in,
                               Eigen::Matrix<double, N, 1> Inputs::*member, double step = 1e-6) {
  return CentralDifferenceJacobian(
      [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
        Inputs copy = in;
        copy.*member = x;
        return f(copy);
      },
      in.*member, step);
}

template <typename Inputs, typename F>
Eigen::MatrixXd MemberRotationJacobian(const F& f, const Inputs& in,
                                       Eigen::Vector4d Inputs::*member, double step = 1e-6) {
  return SmallAngleJacobian(
      [&](const Eigen::Vector4d& q) -> Eigen::VectorXd {
        Inputs copy = in;
        copy.*member = q;
        return f(copy);
      },
      in.*member, step);
}

// Element-wise |a - b| <= tol * max(1, max|b|).
inline bool JacobianNear(const Eigen::MatrixXd& analytic, const Eigen::MatrixXd& numeric,
                         double tol) {
  if (analytic.rows() != numeric.rows() || analytic.cols() != numeric.cols()) return false;
  const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
  return (analytic - numeric).cwiseAbs().maxCoeff() <= tol * scale;
}

}  // namespace testing_numerics

#endif  // TESTING_FINITE_DIFFERENCE_H_
