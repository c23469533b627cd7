/*
 * Checks both linearised terms against the A and b they were built from. Terms builds one instance
 * of each with random matrices, its blocks at the estimate and a column map, since A orders its
 * columns by dx while the blocks follow the solver's tangent order. The first test reads residual
 * and Jacobian at the estimate; the second steps away with Plus and watches how fast the error of
 * the linear prediction shrinks. A new call of Terms draws new random values, so results must be
 * compared with the A and b of the same Term.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "gtest/gtest.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/testing/term_jacobian_check.h"

namespace bundle_error_terms {
namespace {

using test_data::EvaluateTerm;
using test_data::RowMajorMatrix;
using Blocks = std::vector<std::vector<double>>;

// One IMU state [q, b_g, v, b_a, p] and its blocks.
Eigen::Matrix<double, 16, 1> ImuState(const Eigen::Vector4d& q, double offset) {
  Eigen::Matrix<double, 16, 1> x;
  // Twelve values are spaced 1.1 / 11 = 0.1 apart: an offset of 0.1 gives b_g = 0.1, 0.2, 0.3 and
  // p = 1.0, 1.1, 1.2.
  x << q.normalized(), Eigen::Matrix<double, 12, 1>::LinSpaced(offset, offset + 1.1);
  return x;
}

// Splits a state into the pose block [q, p] and the nine values stored between them. A sign of -1
// negates the quaternion alone, which leaves the rotation the same.
void AppendKeyframe(const Eigen::Matrix<double, 16, 1>& x, double sign, Blocks* blocks) {
  blocks->push_back({sign * x(0), sign * x(1), sign * x(2), sign * x(3), x(13), x(14), x(15)});
  blocks->push_back(std::vector<double>(x.data() + 4, x.data() + 13));
}

struct Term {
  std::string name;
  std::unique_ptr<ceres::CostFunction> cost;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  Blocks estimate;
  // A's column of each tangent coordinate of the blocks, in block order.
  std::vector<int> columns;
};

// The costs get x0 and x1 unsigned while the blocks carry the sign, so -1 sets the block
// quaternions opposite to the stored ones.
std::vector<Term> Terms(double sign) {
  const Eigen::Matrix<double, 16, 1> x0 = ImuState(Eigen::Vector4d(0.2, -0.1, 0.3, 0.9), 0.1);
  const Eigen::Matrix<double, 16, 1> x1 = ImuState(Eigen::Vector4d(-0.3, 0.2, 0.1, 0.8), -0.4);
  std::vector<Term> terms;
  {
    Term t;
    t.name = "GeneralizedVIErrorTerm";
    t.A = Eigen::MatrixXd::Random(30, 30);
    t.b = Eigen::VectorXd::Random(30);
    Eigen::Matrix<double, 32, 1> estimate;
    estimate << x0, x1;
    t.cost = std::make_unique<GeneralizedVIErrorTerm>(estimate, t.A, t.b);
    AppendKeyframe(x0, sign, &t.estimate);
    AppendKeyframe(x1, sign, &t.estimate);
    // Here dx already follows the block order, so the map is the identity.
    for (int i = 0; i < 30; ++i) t.columns.push_back(i);
    terms.push_back(std::move(t));
  }
  {
    Term t;
    t.name = "MarginalLandmarkKeyframePairError";
    t.A = Eigen::MatrixXd::Random(33, 33);
    t.b = Eigen::VectorXd::Random(33);
    Eigen::Matrix<double, 35, 1> estimate;
    estimate << x0, x1, 1.5, -0.5, 4.0;
    t.cost = std::make_unique<MarginalLandmarkKeyframePairError>(t.A, t.b, estimate);
    AppendKeyframe(x0, sign, &t.estimate);
    AppendKeyframe(x1, sign, &t.estimate);
    t.estimate.push_back({1.5, -0.5, 4.0});
    // [dtheta, sb, dp] per keyframe in A against [dtheta, dp | sb] in the blocks.
    for (int base : {0, 15}) {
      // For base 15 the two loops yield 15, 16, 17, 27, 28, 29 and then 18 to 26.
      for (int i : {0, 1, 2, 12, 13, 14}) t.columns.push_back(base + i);
      for (int i = 3; i < 12; ++i) t.columns.push_back(base + i);
    }
    for (int i = 30; i < 33; ++i) t.columns.push_back(i);
    terms.push_back(std::move(t));
  }
  return terms;
}

// Null stands for a Euclidean block; the resize adds a null fifth entry for the pair term's
// landmark. The list does not own the pose manifold, which must outlive it.
std::vector<const ceres::Manifold*> Manifolds(const ceres::Manifold* pose, size_t count) {
  std::vector<const ceres::Manifold*> m = {pose, nullptr, pose, nullptr};
  m.resize(count, nullptr);
  return m;
}

// Column i of the result is A's column columns[i]; for the pair term, result column 3 is A's
// column 12.
Eigen::MatrixXd Reordered(const Eigen::MatrixXd& A, const std::vector<int>& columns) {
  Eigen::MatrixXd out(A.rows(), columns.size());
  for (size_t i = 0; i < columns.size(); ++i) out.col(i) = A.col(columns[i]);
  return out;
}

// Moves every block by its slice of the tangent vector delta.
Blocks Plus(const Blocks& x, const std::vector<const ceres::Manifold*>& manifolds,
            const Eigen::VectorXd& delta) {
  Blocks out = x;
  int offset = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    // The offset advances by tangent size, not block size: a pose uses 6 entries of delta for its
    // 7 values.
    const int tangent = manifolds[k] ? manifolds[k]->TangentSize() : static_cast<int>(x[k].size());
    if (manifolds[k]) {
      manifolds[k]->Plus(x[k].data(), delta.data() + offset, out[k].data());
    } else {
      for (int i = 0; i < tangent; ++i) out[k][i] += delta(offset + i);
    }
    offset += tangent;
  }
  return out;
}

TEST(LinearizedConstraintTerms, AtTheLinearisationPointResidualIsBAndJacobianIsA) {
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  for (double sign : {1.0, -1.0}) {
    for (const Term& t : Terms(sign)) {
      SCOPED_TRACE(t.name + (sign < 0 ? " negated" : ""));
      const auto manifolds = Manifolds(pose.get(), t.estimate.size());
      Eigen::VectorXd r;
      std::vector<RowMajorMatrix> J;
      ASSERT_TRUE(EvaluateTerm(*t.cost, t.estimate, &r, &J));
      EXPECT_TRUE(r.isApprox(t.b, 1e-14));
      Eigen::MatrixXd tangent(r.size(), 0);
      for (size_t k = 0; k < J.size(); ++k) {
        // A Euclidean block keeps the identity, so its Jacobian passes through unchanged; a pose
        // is reduced from 7 columns to 6.
        RowMajorMatrix plus = RowMajorMatrix::Identity(J[k].cols(), J[k].cols());
        if (manifolds[k]) {
          plus.resize(7, 6);
          manifolds[k]->PlusJacobian(t.estimate[k].data(), plus.data());
        }
        const Eigen::MatrixXd block = J[k] * plus;
        // The conservative resize keeps the columns gathered so far, which a plain resize would
        // not.
        tangent.conservativeResize(Eigen::NoChange, tangent.cols() + block.cols());
        tangent.rightCols(block.cols()) = block;
      }
      EXPECT_TRUE(tangent.isApprox(Reordered(t.A, t.columns), 1e-12));
    }
  }
}

TEST(LinearizedConstraintTerms, DeviationIsFirstOrderExact) {
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  for (const Term& t : Terms(1.0)) {
    SCOPED_TRACE(t.name);
    const auto manifolds = Manifolds(pose.get(), t.estimate.size());
    const Eigen::MatrixXd A = Reordered(t.A, t.columns);
    const Eigen::VectorXd direction = Eigen::VectorXd::Random(A.cols());
    double previous = 0.0;
    for (double scale : {0.04, 0.02, 0.01}) {
      const Eigen::VectorXd delta = scale * direction;
      Eigen::VectorXd r;
      ASSERT_TRUE(EvaluateTerm(*t.cost, Plus(t.estimate, manifolds, delta), &r));
      const double remainder = (r - t.b - A * delta).norm();
      // Halving the step divides a quadratic remainder by 4 and a cubic one by 8, while a wrong
      // first-order part would give only about 2. The limit is 3.8, and the first pass has nothing
      // to compare with.
      if (previous > 0.0) EXPECT_GT(previous / remainder, 4.0 * 0.95) << scale;
      previous = remainder;
    }
  }
  // Moving only the landmark is exactly linear.
  const std::vector<Term> terms = Terms(1.0);
  // Terms pushes the pair term second, and its landmark is block 4.
  const Term& pair = terms[1];
  Blocks moved = pair.estimate;
  const Eigen::Vector3d d(0.3, -0.7, 1.1);
  for (int i = 0; i < 3; ++i) moved[4][i] += d(i);
  Eigen::VectorXd r;
  ASSERT_TRUE(EvaluateTerm(*pair.cost, moved, &r));
  EXPECT_TRUE((r - pair.b).isApprox(pair.A.rightCols<3>() * d, 1e-13));
}

}  // namespace
}  // namespace bundle_error_terms
