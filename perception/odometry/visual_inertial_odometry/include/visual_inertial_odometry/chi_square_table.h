#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_CHI_SQUARE_TABLE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_CHI_SQUARE_TABLE_H_

// The gate of the visual updates: a whitened residual block r of k rows passes when
// r^T S^-1 r <= ChiSquareThreshold95(k).

namespace visual_inertial_odometry {

constexpr int kChiSquareTableSize = 500;

// The 95 % chi-square quantile rounded to six decimals; dies outside 1 ... 500.
double ChiSquareThreshold95(int degrees_of_freedom);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_CHI_SQUARE_TABLE_H_
