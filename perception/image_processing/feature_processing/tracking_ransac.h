#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TRACKING_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TRACKING_RANSAC_H_

// Outlier rejection of the temporal and stereo matches of one frame.
//
//   Eigen::Vector3d C_t1_p_C_t2;
//   feature_processing::RunTemporalRansac(&random, I_T_C, I_t2_q_I_t1, undistorted_t2,
//                                         aligned_undistorted_t1, aligned_valid, &C_t1_p_C_t2,
//                                         &iterations, threshold, ratio, &low_parallax,
//                                         &zero_parallax, &temporal_matches);
//
// Measurements are undistorted normalised coordinates (2 x N). The previous-frame matrix is
// aligned to the current frame: column j holds the previous position of current keypoint j, and
// validity j is set only when keypoint j is matched and valid in both frames. Estimation failures
// are results: the match lists are cut (possibly to nothing), never an error.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/generic/random_generator.h"

DECLARE_int32(ransac_max_iterations);
DECLARE_double(ransac_confidence);
DECLARE_double(rotation_error_threshold_deg);
DECLARE_uint64(zero_parallax_landmark_number_threshold);

namespace feature_processing {

using IndexMatches = std::vector<std::pair<int32_t, int32_t>>;

// Translation direction of one camera with the rotation from the gyro (I_T_C: camera to IMU;
// I_t2_q_I_t1: the IMU rotation between the frames). C_t1_p_C_t2 is written only for a
// non-degenerate success. Low parallax: the motion is explained by the rotation alone; zero
// parallax additionally needs more than the flagged number of such keypoints and a ratio of them
// among the valid ones above `zero_parallax_ratio`.
void RunTemporalRansac(generic::RandomGenerator* random_generator,
                       const geometry_toolbox::TypedTransformation<double>& I_T_C,
                       const Eigen::Vector4d& I_t2_q_I_t1,
                       const Eigen::Matrix2Xd& measurements_t2_undistorted,
                       const Eigen::Matrix2Xd& measurements_t1_undistorted,
                       const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                       Eigen::Vector3d* C_t1_p_C_t2, int32_t* statistics_ransac_iterations,
                       double threshold, double zero_parallax_ratio, bool* low_parallax,
                       bool* zero_parallax, IndexMatches* temporal_matches);

// Translation of camera 0 between the frames from the triangulated stereo matches (camera 0
// index, camera 1 index) of the current frame; R is camera 0's rotation C_t1_R_C_t2. On success
// the stereo matches are cut to the inliers; on failure they are cleared.
bool RunStereoRansac(generic::RandomGenerator* random_generator,
                     const engine_data::TransformationVector& I_T_C, const Eigen::Matrix3d& R,
                     const Eigen::Matrix2Xd& measurement1_t2_undistorted,
                     const Eigen::Matrix2Xd& measurement1_t1_undistorted,
                     const std::vector<uint8_t>& measurement1_t2_valid_undistorted,
                     const Eigen::Matrix2Xd& measurement2_t2_undistorted,
                     const Eigen::Matrix2Xd& measurement2_t1_undistorted,
                     const std::vector<uint8_t>& measurement2_t2_valid_undistorted,
                     double threshold, Eigen::Vector3d* C1_t1_p_C1_t2,
                     IndexMatches* stereo_matches);

// C_t1_q_C_t2 from the features alone (JPL, w >= 0); identity when the estimation fails.
Eigen::Vector4d RunFivePointRansac(generic::RandomGenerator* random_generator,
                                   const Eigen::Matrix2Xd& measurements_t2_undistorted,
                                   const Eigen::Matrix2Xd& measurements_t1_undistorted,
                                   const std::vector<uint8_t>& measurements_t2_valid_undistorted);

// RunTemporalRansac for a frame whose rotation the gyro did not measure: the matches are cut to
// those that agree on one essential matrix (to nothing when too few do); C_t1_p_C_t2 is written
// on success.
void RunTemporalRansacWithoutRotation(generic::RandomGenerator* random_generator,
                                      const Eigen::Matrix2Xd& measurements_t2_undistorted,
                                      const Eigen::Matrix2Xd& measurements_t1_undistorted,
                                      const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                                      double threshold, Eigen::Vector3d* C_t1_p_C_t2,
                                      IndexMatches* temporal_matches);

// The motion of one camera from the features alone, for frames whose rotation no gyro sample
// measured: a five-point RANSAC on the essential matrix. P = [C_t1_R_C_t2 | C_t1_p_C_t2] (unit
// direction); `inliers` are the ascending indices that pass the squared Sampson `threshold`.
// False, leaving the outputs, when fewer than `min_inliers` agree.
bool RunEssentialRansac(generic::RandomGenerator* random_generator,
                        const Eigen::Matrix2Xd& measurements_t2_undistorted,
                        const Eigen::Matrix2Xd& measurements_t1_undistorted,
                        const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                        double threshold, int min_inliers, Eigen::Matrix<double, 3, 4>* P,
                        std::vector<int>* inliers);

}  // namespace feature_processing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TRACKING_RANSAC_H_
