/*
 * Keeps a fixed-size store of landmarks with binary descriptors and finds which of them reappear
 * in a new image. Insert fills slots in order and, once full, replaces the entry that has gone
 * unmatched longest. Query projects the stored points into the camera and pairs them with nearby
 * features of similar descriptor. The two share the ages: Query raises them and resets those it
 * matches, and Insert picks its victim by them.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/local_loop_closure.h"

#include <algorithm>
#include <cstring>

#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

constexpr int kHalfBlocks = 2;  // 32 bytes in 16-byte blocks

}  // namespace

LocalLoopClosure::LocalLoopClosure()
    : descriptors_(kDescriptorSize, kCapacity),
      feature_ids_(kCapacity, -1),
      laplacian_signs_(kCapacity, 0),
      points_(Eigen::Matrix<double, 4, kCapacity>::Zero()),
      ages_(kCapacity, kFreeAge) {
  descriptors_.Resize(kCapacity);
}

// Returns the slot used. The descriptor bytes are copied, and feature_id_deleted receives the id
// the slot held before, or -1 if it has been unused since construction or Clear.
int LocalLoopClosure::Insert(int feature_id,
                             const geometry_toolbox::TypedTransformation<double>& G_T_C,
                             const Eigen::Vector3d& alpha_beta_rho, uint8_t laplacian_sign,
                             const uint8_t* descriptor, int* feature_id_deleted) {
  CHECK(descriptor != nullptr) << "'descriptor' Must be non NULL";
  CHECK(feature_id_deleted != nullptr) << "'feature_id_deleted' Must be non NULL";
  int entry = 0;
  if (count_ < kCapacity) {
    entry = count_++;
  } else {
    // Oldest as unsigned: free entries (kFreeAge) first; ties to the lowest index.
    for (int i = 1; i < kCapacity; ++i) {
      // The strict comparison keeps the first of equals: ages 3, 7, 7 select slot 1.
      if (ages_[i] > ages_[entry]) entry = i;
    }
  }
  ages_[entry] = 0;
  *feature_id_deleted = feature_ids_[entry];
  std::memcpy(descriptors_.GetDescriptor(entry), descriptor, kDescriptorSize);
  feature_ids_[entry] = feature_id;
  laplacian_signs_[entry] = laplacian_sign;
  const double rho = alpha_beta_rho.z();
  const Eigen::Vector3d bearing(alpha_beta_rho.x(), alpha_beta_rho.y(), 1.0);
  // Stored as a homogeneous point scaled by rho, so no division is needed and rho = 0 stays
  // finite. With an identity pose, (0.5, 0, 0.25) becomes (0.5, 0, 1, 0.25), which is the point
  // (2, 0, 4).
  points_.col(entry) << G_T_C.R() * bearing + rho * G_T_C.translation(), rho;
  return entry;
}

// Each result pairs a feature index with a slot index. The search runs per stored point, so one
// feature can appear with several slots.
void LocalLoopClosure::Query(const engine_data::FeatureMeasurements& features,
                             const engine_data::UndistortedFeatureMeasurements& undistort_features,
                             const geometry_toolbox::TypedTransformation<double>& G_T_C,
                             std::vector<std::pair<int, int>>* query_results) {
  CHECK(query_results != nullptr) << "'query_results' Must be non NULL";
  CHECK(features.descriptors.Size() == static_cast<int>(features.laplacian_minima.size()))
      << "features.descriptors.Size() == features.laplacian_minima.size()";
  CHECK(static_cast<int>(features.descriptors.Size()) ==
        undistort_features.undistorted_measurements.cols())
      << "static_cast<int>(features.descriptors.Size()) == "
         "undistort_features.undistorted_measurements.cols()";
  CHECK(features.descriptors.Size() ==
        static_cast<int>(undistort_features.valid_undistorted_measurements.size()))
      << "features.descriptors.Size() == undistort_features.valid_undistorted_measurements.size()";
  query_results->clear();
  const int num_features = features.descriptors.Size();
  query_results->reserve(static_cast<size_t>(std::min(count_, num_features) / 10));
  if (count_ == 0) return;
  for (int u = 0; u < count_; ++u) {
    // An age counts the queries since insertion or the last match. An entry that counts up to
    // kFreeAge is treated as free from then on.
    if (ages_[u] != kFreeAge) ++ages_[u];
  }

  // World to camera, applied to the homogeneous points.
  const Eigen::Matrix3d C_R_G = G_T_C.R().transpose();
  Eigen::Matrix<double, 3, 4> C_from_G;
  C_from_G << C_R_G, -C_R_G * G_T_C.translation();
  for (int u = 0; u < count_; ++u) {
    if (ages_[u] == kFreeAge) continue;
    const Eigen::Vector4d& P = points_.col(u);
    const Eigen::Vector3d XYZ = C_from_G * P;
    // XYZ carries the factor rho, so the sign of the true depth is that of the product: z = -2
    // with w = -0.5 is a depth of 4 and is kept.
    if (XYZ.z() * P.w() < 0.0) continue;  // behind the camera
    const Eigen::Vector2d predicted = XYZ.head<2>() / XYZ.z();
    // Written as a negated <= so that NaN from a zero depth is rejected too.
    if (!(predicted.squaredNorm() <= kMaxSquaredRadius)) continue;
    int best = kMaxDistance;
    int match = -1;
    const uint8_t* stored = descriptors_.GetDescriptor(u);
    for (int v = 0; v < num_features; ++v) {
      if (undistort_features.valid_undistorted_measurements[v] == 0) continue;
      if (features.laplacian_minima[v] != laplacian_signs_[u]) continue;
      if ((undistort_features.undistorted_measurements.col(v) - predicted).squaredNorm() >
          kMaxSquaredDistance) {
        continue;
      }
      const uint8_t* current = features.descriptors.GetDescriptor(v);
      const int h1 = engine_data::HammingDistance(stored, current, kHalfBlocks);
      // The second half can only add distance, so a first half above best cannot win. With best at
      // 40, a first half of 41 is skipped, while 30 followed by 9 gives 39 and takes over.
      if (h1 > best || h1 > kMaxFirstHalfDistance) continue;
      const int h = h1 + engine_data::HammingDistance(stored + 32, current + 32, kHalfBlocks);
      if (h < best) {
        best = h;
        match = v;
      }
    }
    if (match >= 0) {
      query_results->emplace_back(match, u);
      ages_[u] = 0;
    }
  }
}

// Descriptors and points stay in memory, but with count_ at 0 Query ignores them and Insert
// overwrites from slot 0.
void LocalLoopClosure::Clear() {
  count_ = 0;
  std::fill(feature_ids_.begin(), feature_ids_.end(), -1);
  std::fill(ages_.begin(), ages_.end(), kFreeAge);
}

// Existing entries survive a resize; added indices start at -1, while added position columns are
// uninitialized. n must not be negative.
void LocalLoopClosure::ResizeVisualization(int n) {
  visualization_indices_.resize(static_cast<size_t>(n), -1);
  visualization_positions_.conservativeResize(3, n);
}

}  // namespace visual_inertial_odometry
