/*
 * Gathers the matches that RANSAC accepted from up to two cameras into compact arrays in which a
 * landmark seen by both appears once. CollectRansacInliers picks the valid cameras and has
 * CheckCameraDataSizes verify them, allocates its outputs for the worst case, fills them in one
 * pass over the matches and finally trims them to the used size. Output lists are indexed by
 * position among the valid cameras, and landmark_indices ties each measurement to its landmark
 * column. Broken preconditions end the process through CHECK instead of returning an error.
 */
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

#include <algorithm>
#include <unordered_set>

#include "base/generic/timer.h"
#include "base/logging/logging.h"

namespace map_transport {

StructureBasedRelocalizationData::StructureBasedRelocalizationData()
    : update_time_ns(generic::MonotonicClockNanos()) {}

// The length of feature_ids is the reference that the other arrays are compared with, so that one
// match index can be used across them.
void CheckCameraDataSizes(const StructureBasedRelocalizationData::CameraData& cam_data) {
  CHECK(cam_data.feature_ids.size() == cam_data.landmark_ids.size())
      << "cam_data.feature_ids.size() == cam_data.landmark_ids.size()";
  CHECK(static_cast<int>(cam_data.feature_ids.size()) == cam_data.distorted_measurements.cols())
      << "static_cast<int>(cam_data.feature_ids.size()) == cam_data.distorted_measurements.cols()";
  CHECK(static_cast<int>(cam_data.feature_ids.size()) == cam_data.G_p_landmarks.cols())
      << "static_cast<int>(cam_data.feature_ids.size()) == cam_data.G_p_landmarks.cols()";
  // Covariances are 3 x 3 blocks side by side, so two matches need six columns, and 6 / 3 = 2.
  CHECK(static_cast<int>(cam_data.feature_ids.size()) ==
        cam_data.G_p_landmark_covariances.cols() / 3)
      << "static_cast<int>(cam_data.feature_ids.size()) == "
         "cam_data.G_p_landmark_covariances.cols() / 3";
  CHECK(cam_data.inlier.size() == cam_data.feature_ids.size())
      << "cam_data.inlier.size() == cam_data.feature_ids.size()";
}

void CollectRansacInliers(const StructureBasedRelocalizationData& data,
                          Eigen::Matrix3Xd* G_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* C_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* z_p_inliers,
                          std::vector<std::vector<int>>* landmark_indices,
                          Eigen::Matrix3Xd* G_p_cov_inliers) {
  CHECK(G_p_inliers != nullptr) << "'G_p_inliers' Must be non NULL";
  CHECK(C_p_inliers != nullptr) << "'C_p_inliers' Must be non NULL";
  CHECK(z_p_inliers != nullptr) << "'z_p_inliers' Must be non NULL";
  CHECK(landmark_indices != nullptr) << "'landmark_indices' Must be non NULL";
  const size_t num_max_cameras = data.camera_data.size();
  // The limit counts all cameras of the record, valid or not, so three cameras with a single valid
  // pose still end here.
  CHECK(num_max_cameras <= 2) << "num_max_cameras <= 2 "
                              << "Currently system only support up to two cameras.";
  // Maps an output position to a camera index. With only camera 1 valid it is {1}, and that
  // camera's results are stored at position 0.
  std::vector<size_t> valid;
  // Adds up the matches of the valid cameras, outliers included. Neither the unique landmarks nor
  // one camera's inliers can exceed it, so the fill loop never has to grow an output.
  size_t bound = 0;
  for (size_t i = 0; i < num_max_cameras; ++i) {
    if (!data.camera_data[i].has_valid_G_T_I_ransac) continue;
    // Sizes are checked before anything of the camera is read.
    CheckCameraDataSizes(data.camera_data[i]);
    valid.push_back(i);
    bound += data.camera_data[i].inlier.size();
  }
  // This asks for a valid camera, not for an inlier: a valid camera whose verdicts are all 0
  // passes and yields empty outputs.
  CHECK(!valid.empty()) << "Check failed: has_valid_G_T_I_ransac "
                        << "Do not have matches that are RANSAC inliers.";
  const Eigen::Index S = static_cast<Eigen::Index>(bound);
  G_p_inliers->resize(3, S);
  if (G_p_cov_inliers != nullptr) G_p_cov_inliers->resize(3, 3 * S);
  C_p_inliers->assign(valid.size(), Eigen::Matrix2Xd(2, S));
  z_p_inliers->assign(valid.size(), Eigen::Matrix2Xd(2, S));
  landmark_indices->assign(valid.size(), std::vector<int>(bound));
  // The position of a feature id in this list is also its landmark's column in G_p_inliers. The
  // list spans the cameras so that they share columns.
  std::vector<int32_t> unique_ids;
  unique_ids.reserve(bound);
  for (size_t v = 0; v < valid.size(); ++v) {
    const StructureBasedRelocalizationData::CameraData& cam = data.camera_data[valid[v]];
    const Eigen::Matrix2Xd& pixels = cam.has_rolling_shutter_compensation
                                         ? cam.uncompensated_distorted_measurements
                                         : cam.distorted_measurements;
    const Eigen::Matrix2Xd& normalised = cam.has_rolling_shutter_compensation
                                             ? cam.uncompensated_undistorted_measurements
                                             : cam.undistorted_measurements;
    // The four size checks leave the columns read here unchecked; a short record
    // would be read out of bounds.
    CHECK(pixels.cols() == cam.G_p_landmarks.cols() && normalised.cols() == cam.G_p_landmarks.cols())
        << "Measurement columns do not match the matches of camera " << valid[v] << ".";
    // Renewed per camera, unlike unique_ids: a repeat within one camera is dropped, while the same
    // feature in the other camera is kept as a second measurement of one landmark.
    std::unordered_set<int32_t> seen;
    Eigen::Index c = 0;
    for (Eigen::Index j = 0; j < cam.G_p_landmarks.cols(); ++j) {
      if (cam.inlier[static_cast<size_t>(j)] != 1) continue;
      const int32_t f = cam.feature_ids[static_cast<size_t>(j)];
      // Ids are recorded only after the verdict test, so an outlier does not use up its feature:
      // ids {7, 7} with verdicts {0, 1} keep the second match.
      if (!seen.insert(f).second) continue;
      auto it = std::find(unique_ids.begin(), unique_ids.end(), f);
      // For a new id, find returns end and k becomes the list size, which is the next free column.
      // Ids {5, 6} and then {4, 5}, all inliers, give indices {0, 1} and {2, 0}.
      const Eigen::Index k = static_cast<Eigen::Index>(it - unique_ids.begin());
      if (it == unique_ids.end()) {
        // Position and covariance come from the first inlier of the feature; later sightings only
        // refer to this column.
        G_p_inliers->col(k) = cam.G_p_landmarks.col(j);
        if (G_p_cov_inliers != nullptr) {
          G_p_cov_inliers->block<3, 3>(0, 3 * k) = cam.G_p_landmark_covariances.block<3, 3>(0, 3 * j);
        }
        unique_ids.push_back(f);
      }
      (*z_p_inliers)[v].col(c) = pixels.col(j);
      (*C_p_inliers)[v].col(c) = normalised.col(j);
      (*landmark_indices)[v][static_cast<size_t>(c)] = static_cast<int>(k);
      ++c;
    }
    (*z_p_inliers)[v].conservativeResize(2, c);
    (*C_p_inliers)[v].conservativeResize(2, c);
    (*landmark_indices)[v].resize(static_cast<size_t>(c));
  }
  const Eigen::Index M = static_cast<Eigen::Index>(unique_ids.size());
  // conservativeResize keeps the filled leading columns, which a plain resize need not do.
  G_p_inliers->conservativeResize(3, M);
  if (G_p_cov_inliers != nullptr) G_p_cov_inliers->conservativeResize(3, 3 * M);
}

void CollectRansacInliers(const StructureBasedRelocalizationData& data,
                          Eigen::Matrix3Xd* G_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* C_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* z_p_inliers,
                          std::vector<std::vector<int>>* landmark_indices) {
  // Covariances are the one optional output: null makes the main overload skip them, while the
  // other four pointers must be set.
  CollectRansacInliers(data, G_p_inliers, C_p_inliers, z_p_inliers, landmark_indices, nullptr);
}

}  // namespace map_transport
