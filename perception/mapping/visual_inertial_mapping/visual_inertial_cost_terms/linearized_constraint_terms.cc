/*
 * Evaluates two linear constraints between a pair of keyframes, one of them also on a landmark,
 * for the Ceres solver. Evaluate first turns the parameter blocks into the deviation dx through
 * KeyframeDeviation, then forms the residual from the stored matrix and vector, and last lets
 * WriteKeyframeJacobians cut the matching columns out of the same matrix. KeyframeColumns ties the
 * two helpers together: both must get the same offsets for a keyframe, or residual and Jacobian
 * would describe different variables.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"

namespace bundle_error_terms {
namespace {

// Column offsets of one keyframe's parts in dx.
struct KeyframeColumns {
  // Brace initialisers follow this field order, whatever the order in dx: {0, 12, 3} puts the
  // position at column 12 and speed/bias at column 3.
  int theta, position, speed_bias;
};

// Deviation of one keyframe (pose, speed/bias blocks) from its 16-element estimate.
template <typename Estimate, typename Dx>
void KeyframeDeviation(const double* pose, const double* speed_bias, const Estimate& estimate,
                       const KeyframeColumns& c, Dx* dx) {
  // The current quaternion stands left of the inverted estimate, so the error is on the left, the
  // side on which the manifold's step acts.
  const Eigen::Vector4d q_err = geometry_toolbox::QuaternionMultiplication(
      Eigen::Map<const Eigen::Vector4d>(pose),
      geometry_toolbox::QuaternionInverse(Eigen::Vector4d(estimate.template head<4>())));
  // Twice the vector part approximates the angle: a turn of 0.02 rad about x gives 2 sin(0.01),
  // about 0.0199997.
  dx->template segment<3>(c.theta) = 2.0 * q_err.head<3>();
  dx->template segment<3>(c.position) =
      Eigen::Map<const Eigen::Vector3d>(pose + 4) - estimate.template tail<3>();
  // The estimate keeps the position last, so speed and biases are its elements 4 to 12, while the
  // pose block has the position right after the quaternion.
  dx->template segment<9>(c.speed_bias) =
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(speed_bias) - estimate.template segment<9>(4);
}

template <int R, typename A>
void WriteKeyframeJacobians(const A& matrix, const double* pose, const KeyframeColumns& c,
                            double* pose_jacobian, double* speed_bias_jacobian) {
  // Ceres passes null for a block held constant, so the two blocks are tested separately.
  if (pose_jacobian != nullptr) {
    Eigen::Matrix<double, 4, 3> P;
    JPLQuaternionPlusJacobian(pose, P.data());
    Eigen::Map<Eigen::Matrix<double, R, 7, Eigen::RowMajor>> block(pose_jacobian);
    block.template leftCols<4>() = 4.0 * matrix.template middleCols<3>(c.theta) * P.transpose();
    block.template rightCols<3>() = matrix.template middleCols<3>(c.position);
  }
  if (speed_bias_jacobian != nullptr) {
    Eigen::Map<Eigen::Matrix<double, R, 9, Eigen::RowMajor>>{speed_bias_jacobian} =
        matrix.template middleCols<9>(c.speed_bias);
  }
}

// Widths 3, 3 and 9 fill columns 0 to 14 and 15 to 29 without gap or overlap; the pair term's
// landmark follows at 30 to 32.
constexpr KeyframeColumns kGeneralizedBegin{0, 3, 6}, kGeneralizedEnd{15, 18, 21};
constexpr KeyframeColumns kPairBegin{0, 12, 3}, kPairEnd{15, 27, 18};

}  // namespace

GeneralizedVIErrorTerm::GeneralizedVIErrorTerm(const Eigen::Matrix<double, 32, 1>& state_estimate,
                                               const Eigen::Matrix<double, 30, 30>& A,
                                               const Eigen::Matrix<double, 30, 1>& b)
    : state_estimate_(state_estimate), A_(A), b_(b) {}

bool GeneralizedVIErrorTerm::Evaluate(double const* const* parameters, double* residuals,
                                      double** jacobians) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(residuals);
  Eigen::Matrix<double, 30, 1> dx;
  KeyframeDeviation(parameters[0], parameters[1], state_estimate_.head<16>(), kGeneralizedBegin,
                    &dx);
  KeyframeDeviation(parameters[2], parameters[3], state_estimate_.tail<16>(), kGeneralizedEnd,
                    &dx);
  // dx has no initial value, so the two calls above must fill all 30 entries between them before
  // this product.
  Eigen::Map<Eigen::Matrix<double, 30, 1>>{residuals} = A_ * dx + b_;
  if (jacobians != nullptr) {
    WriteKeyframeJacobians<30>(A_, parameters[0], kGeneralizedBegin, jacobians[0], jacobians[1]);
    WriteKeyframeJacobians<30>(A_, parameters[2], kGeneralizedEnd, jacobians[2], jacobians[3]);
  }
  return true;
}

MarginalLandmarkKeyframePairError::MarginalLandmarkKeyframePairError(
    const Eigen::Matrix<double, 33, 33>& A, const Eigen::Matrix<double, 33, 1>& b,
    const Eigen::Matrix<double, 35, 1>& state_estimate)
    : A_(A), b_(b), state_estimate_(state_estimate) {}

bool MarginalLandmarkKeyframePairError::Evaluate(double const* const* parameters,
                                                 double* residuals, double** jacobians) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(residuals);
  Eigen::Matrix<double, 33, 1> dx;
  KeyframeDeviation(parameters[0], parameters[1], state_estimate_.head<16>(), kPairBegin, &dx);
  KeyframeDeviation(parameters[2], parameters[3], state_estimate_.segment<16>(16), kPairEnd, &dx);
  dx.tail<3>() = Eigen::Map<const Eigen::Vector3d>(parameters[4]) - state_estimate_.tail<3>();
  Eigen::Map<Eigen::Matrix<double, 33, 1>>{residuals} = A_ * dx + b_;
  if (jacobians != nullptr) {
    WriteKeyframeJacobians<33>(A_, parameters[0], kPairBegin, jacobians[0], jacobians[1]);
    WriteKeyframeJacobians<33>(A_, parameters[2], kPairEnd, jacobians[2], jacobians[3]);
    // The landmark is Euclidean, so its columns of A_ need no lift.
    if (jacobians[4] != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 33, 3, Eigen::RowMajor>>{jacobians[4]} = A_.rightCols<3>();
    }
  }
  return true;
}

}  // namespace bundle_error_terms
