#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_COST_TERM_HELPER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_COST_TERM_HELPER_H_

// What the visual cost terms share: the rolling-shutter record, the distortion of a normalised
// point by intrinsics or by a table, the size checks of dynamically sized terms, and the
// per-evaluation Jacobian bookkeeping (VisualJacobianSettings) with the Euclidean projection
// (VisualJacobianComputation).
//
// Jacobian blocks are row-major (2 residual rows x the block's ambient size) and written only
// for blocks whose pointer the solver passes. A quaternion block's Jacobian is 4 J P(q)^T with J
// taken with respect to the rotation error (see jpl_quaternion_parameterization.h).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace geometry_toolbox {
class DistortionLUTBase;
}  // namespace geometry_toolbox

namespace rolling_shutter_pose_integrator {
class MappingRollingShutterPoseIntegrator;
}  // namespace rolling_shutter_pose_integrator

namespace bundle_error_terms {

// Per observing image: its rolling-shutter readout and the IMU-integrated poses about the
// keyframe's time. With `enabled` false the other fields are zero and the pointer empty.
struct RollingShutterInfo {
  bool enabled = false;
  double readout_time = 0.0;  // seconds to read the whole image
  double timestamp = 0.0;     // seconds, the time of the middle row
  int scan_line_count = 0;
  std::shared_ptr<const rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>
      pose_integrator;
};

// The pose (I_q_G, G_p_I) corrected to the time the keypoint's row v was read:
// t_row = timestamp + readout_time (v / scan_line_count - 0.5), and the integrated motion from
// the keyframe's time to t_row applied on the left. With `enabled` false the pose is copied.
void GetRollingShutterCorrectedPose(const RollingShutterInfo& info, double v,
                                    const double* I_q_G, const double* G_p_I,
                                    double* corrected_I_q_G, double* corrected_G_p_I);

// The same, in place; nothing happens with `enabled` false.
void CorrectPoseForRollingShutter(const RollingShutterInfo& info, double v, Eigen::Vector4d* I_q_G,
                                  Eigen::Vector3d* G_p_I);

// Fatal unless residual_size >= 0, there is a block, and every block size is >= 0.
void CheckCostFunctionSizes(int residual_size, const std::vector<int32_t>& residual_blocks);

using RowMajorIntrinsicsJacobian =
    Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>>;

// Intrinsic vector sizes of the two camera models the visual terms support.
constexpr int64_t kFisheyeIntrinsicsBlockSize = 5;
constexpr int64_t kPoly3IntrinsicsBlockSize = 7;

// Pixel of a normalised point: the model chosen by the intrinsics' size (5 field of view, 7
// polynomial) without a table, the table's distortion with one (then no intrinsics Jacobian may
// be asked for). J_point (2x2) and J_intrinsics (2xN) are written when not null.
Eigen::Vector2d DistortPoint(const geometry_toolbox::DistortionLUTBase* distortion_lut,
                             const Eigen::Vector2d& normalized_point,
                             const Eigen::Map<const Eigen::VectorXd>& intrinsics,
                             Eigen::Matrix2d* J_point, RowMajorIntrinsicsJacobian* J_intrinsics);
Eigen::Vector2d DistortPoint(const geometry_toolbox::DistortionLUTBase* distortion_lut,
                             const Eigen::Vector2d& normalized_point,
                             const Eigen::Map<const Eigen::VectorXd>& intrinsics,
                             Eigen::Matrix2d* J_point,
                             Eigen::Matrix<double, 2, Eigen::Dynamic>* J_intrinsics);

// The parameter blocks a visual term can take.
enum class VisualBlock {
  kImuPose,                    // I_q_G, G_p_I: 7
  kIntrinsics,                 // the camera model's intrinsics
  kExtrinsicOrientation,       // I_q_C: 4
  kExtrinsicPosition,          // I_p_C: 3
  kLandmark,                   // G_p_L (3), or the anchored landmark of the local terms
  kBaseImuPose,                // the anchor keyframe's pose: 7
  kBaseExtrinsicOrientation,   // the anchor camera's I_q_C: 4
  kBaseExtrinsicPosition,      // the anchor camera's I_p_C: 3
  kLandmarkMapOrientation,     // G_ref_q_G_landmark: 4
  kLandmarkMapPosition,        // G_ref_p_G_landmark: 3
  kCameraMapOrientation,       // G_ref_q_G_camera: 4
  kCameraMapPosition,          // G_ref_p_G_camera: 3
};

// A term's parameter blocks in order, declared once: its block sizes and the index of every block
// both come from it, so adding a block is one edit.
class VisualBlockLayout {
 public:
  static constexpr int kMaxBlocks = 12;

  constexpr VisualBlockLayout(std::initializer_list<VisualBlock> blocks) {
    for (const VisualBlock block : blocks) blocks_[count_++] = block;
  }

  // The block's position in the parameter list, -1 when the term does not have it.
  constexpr int IndexOf(VisualBlock block) const {
    for (int i = 0; i < count_; ++i) {
      if (blocks_[i] == block) return i;
    }
    return -1;
  }
  constexpr int size() const { return count_; }

  // Sizes for ceres in layout order; landmark_size is that of the kLandmark block.
  std::vector<int32_t> BlockSizes(int64_t intrinsics_size, int64_t landmark_size) const;

 private:
  VisualBlock blocks_[kMaxBlocks] = {};
  int count_ = 0;
};

// Which blocks a visual term has (their positions in its parameter list, -1 when absent) and
// which of them the current evaluation must differentiate. The base blocks serve the terms whose
// landmark is anchored in another keyframe.
class VisualJacobianSettings {
 public:
  VisualJacobianSettings(int64_t intrinsics_size, const RollingShutterInfo& rolling_shutter_info,
                         const Eigen::Vector2d& keypoint,
                         const geometry_toolbox::DistortionLUTBase* distortion_lut,
                         double inverse_sigma);
  virtual ~VisualJacobianSettings() = default;

  // Every block index from the term's layout.
  virtual void SetLayout(const VisualBlockLayout& layout);
  // A flag is set for every present block whose Jacobian pointer is not null.
  virtual void SetJacobianFlags(double** jacobians);
  virtual void GetImuPoseAndExtrinsics(const double* const* parameters, double* I_q_G,
                                       double* G_p_I, double* I_q_C, double* I_p_C) const;
  virtual void GetCameraIntrinsics(const double* const* parameters, double* intrinsics) const;
  virtual void GetPointLandmark(const double* const* parameters, double* landmark_state) const;
  virtual void GetBaseImuPose(const double* const* parameters, double* I_base_q_G,
                              double* G_p_I_base) const;
  virtual void GetBaseExtrinsics(const double* const* parameters, double* I_base_q_C_base,
                                 double* I_base_p_C_base) const;
  // J_q and J_q_extrinsic are 2x4 (lifted), J_p, J_p_extrinsic 2x3, all row-major.
  virtual void WriteImuPoseAndExtrinsicsJacobians(const Eigen::Matrix2d& J_distortion,
                                                  const double* J_q, const double* J_p,
                                                  const double* J_q_extrinsic,
                                                  const double* J_p_extrinsic,
                                                  double** jacobians) const;
  // J_intrinsics column-major 2xN.
  virtual void WriteIntrinsicsJacobian(const double* J_intrinsics, double** jacobians) const;
  virtual void WritePointLandmarkJacobian(const Eigen::Matrix2d& J_distortion,
                                          const double* J_landmark, double** jacobians) const;
  virtual void WriteBaseImuPoseJacobian(const Eigen::Matrix2d& J_distortion, const double* J_q,
                                        const double* J_p, double** jacobians) const;
  virtual void WriteBaseExtrinsicsJacobians(const Eigen::Matrix2d& J_distortion,
                                            const double* J_q, const double* J_p,
                                            double** jacobians) const;

  double inverse_sigma;
  bool compute_jacobian_imu_pose_ = false;
  bool compute_jacobian_extrinsic_orientation_ = false;
  bool compute_jacobian_extrinsic_position_ = false;
  bool compute_jacobian_point_landmark_ = false;
  bool compute_jacobian_intrinsics_ = false;
  bool compute_jacobian_base_imu_pose_ = false;
  bool compute_jacobian_base_extrinsic_orientation_ = false;
  bool compute_jacobian_base_extrinsic_position_ = false;
  int idx_imu_pose_ = -1;
  int idx_camera_intrinsics_ = -1;
  int idx_extrinsic_orientation_ = -1;
  int idx_extrinsic_position_ = -1;
  int idx_point_landmark_ = -1;
  int idx_base_imu_pose_ = -1;
  int idx_base_extrinsic_orientation_ = -1;
  int idx_base_extrinsic_position_ = -1;
  int64_t intrinsics_size;
  RollingShutterInfo rolling_shutter_info;
  Eigen::Vector2d keypoint;
  const geometry_toolbox::DistortionLUTBase* distortion_lut;
};

// The Euclidean landmark G_p_L through the (rolling-shutter corrected) pose and the extrinsics.
class VisualJacobianComputation : public VisualJacobianSettings {
 public:
  using VisualJacobianSettings::VisualJacobianSettings;
  // The predicted pixel; writes the flagged blocks scaled by inverse_sigma.
  virtual Eigen::Vector2d ComputeProjectionAndJacobians(const double* const* parameters,
                                                        double** jacobians) const;

 protected:
  // The pixel with its 2x2 Jacobian; the intrinsics block, when flagged, written scaled.
  Eigen::Vector2d DistortWithJacobians(const Eigen::Vector2d& normalized_point,
                                       const Eigen::Map<const Eigen::VectorXd>& intrinsics,
                                       double** jacobians, Eigen::Matrix2d* J_distortion) const;
};

// The evaluation every two-residual visual term shares: indices from the layout, flags from the
// Jacobian pointers, the projection, and the residual (pixel - keypoint) / sigma.
bool EvaluateVisualTerm(const VisualBlockLayout& layout, VisualJacobianComputation* computation,
                        double const* const* parameters, double* residuals, double** jacobians);

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_COST_TERM_HELPER_H_
