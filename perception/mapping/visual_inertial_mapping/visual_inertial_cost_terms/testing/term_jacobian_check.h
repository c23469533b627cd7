#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_TERM_JACOBIAN_CHECK_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_TERM_JACOBIAN_CHECK_H_

// Tests only: a cost function's Jacobians in the tangent spaces of its blocks' manifolds, analytic
// (block Jacobian times PlusJacobian) and by central differences through Plus with a chosen step,
// for terms whose evaluation depends on state kept between calls (ceres::GradientChecker's
// Ridders steps are too large for them).

#include <memory>
#include <vector>

#include <ceres/cost_function.h>
#include <ceres/manifold.h>
#include <Eigen/Core>

namespace bundle_error_terms {
namespace test_data {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline bool EvaluateTerm(const ceres::CostFunction& cost,
                         const std::vector<std::vector<double>>& blocks, Eigen::VectorXd* r,
                         std::vector<RowMajorMatrix>* J = nullptr) {
  std::vector<const double*> parameters;
  for (const auto& b : blocks) parameters.push_back(b.data());
  r->resize(cost.num_residuals());
  std::vector<double*> jacobians;
  if (J != nullptr) {
    J->clear();
    for (const auto& b : blocks) J->emplace_back(cost.num_residuals(), b.size());
    for (auto& j : *J) jacobians.push_back(j.data());
  }
  return cost.Evaluate(parameters.data(), r->data(), J != nullptr ? jacobians.data() : nullptr);
}

// Tangent Jacobians of block k: analytic first (the evaluation at `blocks` comes first), then
// numeric.
inline void TangentJacobians(const ceres::CostFunction& cost,
                             const std::vector<std::vector<double>>& blocks,
                             const std::vector<const ceres::Manifold*>& manifolds, double step,
                             std::vector<Eigen::MatrixXd>* analytic,
                             std::vector<Eigen::MatrixXd>* numeric) {
  Eigen::VectorXd r;
  std::vector<RowMajorMatrix> J;
  EvaluateTerm(cost, blocks, &r, &J);
  analytic->clear();
  numeric->clear();
  for (size_t k = 0; k < blocks.size(); ++k) {
    const int ambient = static_cast<int>(blocks[k].size());
    const int tangent = manifolds[k] != nullptr ? manifolds[k]->TangentSize() : ambient;
    RowMajorMatrix plus = RowMajorMatrix::Identity(ambient, tangent);
    if (manifolds[k] != nullptr) manifolds[k]->PlusJacobian(blocks[k].data(), plus.data());
    analytic->push_back(J[k] * plus);
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    const int ambient = static_cast<int>(blocks[k].size());
    const int tangent = manifolds[k] != nullptr ? manifolds[k]->TangentSize() : ambient;
    Eigen::MatrixXd N(cost.num_residuals(), tangent);
    for (int i = 0; i < tangent; ++i) {
      Eigen::VectorXd r_plus, r_minus;
      for (double sign : {1.0, -1.0}) {
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(tangent);
        delta(i) = sign * step;
        std::vector<std::vector<double>> moved = blocks;
        if (manifolds[k] != nullptr) {
          manifolds[k]->Plus(blocks[k].data(), delta.data(), moved[k].data());
        } else {
          moved[k][i] += delta(i);
        }
        EvaluateTerm(cost, moved, sign > 0 ? &r_plus : &r_minus);
      }
      N.col(i) = (r_plus - r_minus) / (2.0 * step);
    }
    numeric->push_back(N);
  }
}

}  // namespace test_data
}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_TERM_JACOBIAN_CHECK_H_
