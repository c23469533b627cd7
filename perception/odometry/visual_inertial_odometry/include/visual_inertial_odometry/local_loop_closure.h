#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LOCAL_LOOP_CLOSURE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LOCAL_LOOP_CLOSURE_H_

// The short-term memory of the odometry: descriptors and world points of EKF-SLAM landmarks that
// stopped being tracked, so that a new track of the same point can be recognised a few frames
// later by projection and binary descriptor.
//
//   LocalLoopClosure memory;
//   int deleted = -1;
//   memory.Insert(feature_id, G_T_C, alpha_beta_rho, laplacian, descriptor, &deleted);
//   std::vector<std::pair<int, int>> matches;  // (current feature index, entry index)
//   memory.Query(features, undistorted, G_T_C_now, &matches);
//
// Entries age by one per Query call (once per camera per frame); the age kFreeAge marks a free
// entry. When full, Insert overwrites the oldest entry (free ones first, then the lowest index).

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/binary_feature_store.h"
#include "base/engine_data/feature_measurements.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace visual_inertial_odometry {

class LocalLoopClosure {
 public:
  static constexpr int kCapacity = 14;
  static constexpr int kDescriptorSize = 64;
  static constexpr uint32_t kFreeAge = 0xFFFFFFFFu;
  static constexpr int kMaxDistance = 300;       // bits, over the whole descriptor
  static constexpr int kMaxFirstHalfDistance = 150;  // bits, over the first 32 bytes
  static constexpr double kMaxSquaredDistance = 0.000244140625;  // 2^-12, normalised coordinates
  static constexpr double kMaxSquaredRadius = 16.0;  // x^2 + y^2 of the prediction

  LocalLoopClosure();

  // Stores a lost landmark, inverse-depth point (alpha, beta, rho) in the camera whose pose in
  // the world is G_T_C. *feature_id_deleted: the id the chosen entry held before (-1 if none).
  // Returns the entry index.
  int Insert(int feature_id, const geometry_toolbox::TypedTransformation<double>& G_T_C,
             const Eigen::Vector3d& alpha_beta_rho, uint8_t laplacian_sign,
             const uint8_t* descriptor, int* feature_id_deleted);

  // Ages the stored entries and matches each against the camera's current features: pairs
  // (current feature index, entry index), at most one per entry.
  void Query(const engine_data::FeatureMeasurements& features,
             const engine_data::UndistortedFeatureMeasurements& undistort_features,
             const geometry_toolbox::TypedTransformation<double>& G_T_C,
             std::vector<std::pair<int, int>>* query_results);

  // Frees every entry; descriptors and points stay until overwritten.
  void Clear();

  int size() const { return count_; }
  int feature_id(int entry) const { return feature_ids_[entry]; }
  uint32_t age(int entry) const { return ages_[entry]; }
  void set_age(int entry, uint32_t age) { ages_[entry] = age; }
  // rho (p_world, 1) of an entry.
  Eigen::Vector4d point(int entry) const { return points_.col(entry); }

  // Visualisation lists (filled by the landmark management when asked for).
  void ResizeVisualization(int n);
  std::vector<int>& visualization_indices() { return visualization_indices_; }
  Eigen::Matrix3Xf& visualization_positions() { return visualization_positions_; }

 private:
  engine_data::BinaryFeatureStore descriptors_;
  std::vector<int> feature_ids_;
  std::vector<uint8_t> laplacian_signs_;
  Eigen::Matrix<double, 4, kCapacity> points_;
  std::vector<uint32_t> ages_;
  int count_ = 0;
  std::vector<int> visualization_indices_;
  Eigen::Matrix3Xf visualization_positions_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_LOCAL_LOOP_CLOSURE_H_
