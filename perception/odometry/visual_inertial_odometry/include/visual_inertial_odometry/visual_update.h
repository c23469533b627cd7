#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_UPDATE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_UPDATE_H_

// The camera measurement of the sliding-window filter: feature observations become whitened,
// landmark-free rows over the time offset, map alignment, extrinsics and keyframe poses.
//
//   VisualUpdate update = MakeTemporalVisualUpdate(config, cameras, /*estimate_time_offset=*/true);
//   update.set_max_dim_of_measurement_information(35);
//   update.SetObservations(&bundles);               // swaps the bundles in
//   if (!update.Update(&state, &delta)) update.ClearObservationUseFlags();
//   update.RecordUsedLandmarks();
//
// Temporal instances handle sliding-window features (their position is eliminated by projecting
// their rows onto the left null space of the position Jacobian: n observations give 2n - 3 rows)
// and EKF-SLAM landmarks (2n rows, which also involve the landmark's own three columns; they sit
// at the top of H). Map instances handle landmarks of a loaded map (2n rows over the map
// alignment as well). Each bundle is gated by a 95 % chi-square test on the first iteration; the
// stacked rows are then compressed to at most (SLAM rows + MaxDimOfMeasurementInformation()).
//
// Error-state columns written: 9 (time offset, when estimated), 10-15 (map alignment, map path),
// 16-27 (extrinsics, when calibrated), 28-57 (keyframes), 58-102 (EKF-SLAM landmarks).
//
// Bundle status codes: 1 sliding-window feature used, 2 EKF-SLAM landmark used, 3 EKF-SLAM
// landmark rejected, 4 sliding-window feature rejected, 5 map landmark used, 6 map landmark
// rejected, 7 not processed.

#include <Eigen/Core>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_data/vio_state.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/filter_update_base.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

namespace visual_inertial_odometry {

using ObservationVector = std::vector<std::shared_ptr<ObservationBundle>>;
using CameraModels = std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>>;

struct NeighbourMotionCache;  // feature_projection.h

// The stored linearisation point of a landmark used in an update.
struct LinearizationPoint {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  InverseDepthLandmark landmark;
  int age = 0;  // frames without a sighting
  bool is_slam_landmark = false;
};
using LinearizationPointMap =
    std::map<int, LinearizationPoint, std::less<int>,
             Eigen::aligned_allocator<std::pair<const int, LinearizationPoint>>>;

// The rows of one EKF-SLAM landmark at the top of H and the state columns they touch besides the
// common blocks: the landmark's three, and the keyframe blocks (base, observing and, with time
// terms, the neighbours in time of the observations).
struct LandmarkUpdateInfo {
  int rows = 0;
  int landmark_column = -1;
  int base_keyframe_column = -1;
  int observing_keyframe_column = -1;
  std::vector<int> neighbour_keyframe_columns;
};

class VisualUpdate : public FilterUpdateBase {
 public:
  static constexpr int kStatusSlidingWindowUsed = 1;
  static constexpr int kStatusSlamUsed = 2;
  static constexpr int kStatusSlamRejected = 3;
  static constexpr int kStatusSlidingWindowRejected = 4;
  static constexpr int kStatusMapUsed = 5;
  static constexpr int kStatusMapRejected = 6;
  // Columns [9, 58) are the ones the compression works on.
  static constexpr int kLastCompressedColumn = 58;

  VisualUpdate(bool process_temporal_features, bool include_map_alignment, bool include_time_offset,
               const FilterConfig& config, const std::string& name, const CameraModels& cameras,
               double sigma);
  VisualUpdate(const VisualUpdate&) = default;
  ~VisualUpdate() override;

  // Swaps *observation_vector with the stored bundles and marks the update pending.
  ObservationVector* SetObservations(ObservationVector* observation_vector);
  void ClearObservationUseFlags();
  const ObservationVector& Observations() const { return observations_; }
  // Counts the bundles and keeps the linearisation points of the used ones (forgets the others).
  FeatureUsageCounters RecordUsedLandmarks();

  // P H^T and the lower triangle of H P H^T + I, visiting only the blocks H can hold.
  void ComputeInnovation(int leading_of_index_H, const ConstRowsRef& H,
                         const engine_data::ErrorCovariance& P, Eigen::MatrixXd* M_transpose,
                         Eigen::MatrixXd* S) const override;
  bool ComputeJacobianAndResidual(const engine_data::VioState& state, int iteration,
                                  RowMajorMatrix* H, Eigen::VectorXd* res,
                                  int* last_valid_H_row) override;
  // Dies while it has not been set.
  int MaxDimOfMeasurementInformation() const override;
  std::string Name() const override { return name_; }
  // Replaces the rows below the EKF-SLAM rows by their QR factor over columns 9-57 and keeps at
  // most MaxDimOfMeasurementInformation() of them. False when no informative row is left.
  virtual bool CompressMeasurement(const engine_data::VioState& state, int* last_valid_H_row,
                                   RowMajorMatrix* H, Eigen::VectorXd* res);

  void set_max_dim_of_measurement_information(int value) {
    max_dim_of_measurement_information_ = value;
  }
  bool process_temporal_features() const { return process_temporal_features_; }
  bool include_map_alignment() const { return include_map_alignment_; }
  bool include_time_offset() const { return include_time_offset_; }
  bool extrinsic_calibration() const { return extrinsic_calibration_; }
  void set_extrinsic_calibration(bool value) { extrinsic_calibration_ = value; }
  bool use_oc_constraints() const { return use_oc_constraints_; }
  bool use_landmark_covariance() const { return use_landmark_covariance_; }
  double inverse_sigma() const { return inverse_sigma_; }
  const CameraModels& cameras() const { return cameras_; }
  int number_of_compressed_measurement() const { return number_of_compressed_measurement_; }
  const std::vector<int>& accumulated_measurement_per_clone() const {
    return accumulated_measurement_per_clone_;
  }
  const std::vector<LandmarkUpdateInfo>& landmark_update_info() const {
    return landmark_update_info_;
  }
  int first_iteration_rejections() const { return first_iteration_rejections_; }
  int retriangulation_rejections() const { return retriangulation_rejections_; }
  int max_rows() const { return static_cast<int>(H_.rows()); }

  LinearizationPointMap inverse_depth_linearization_points;

 protected:
  // The rows of one temporal bundle inserted at row G; *rows receives the usable row count.
  bool ComputeJacobianFromIdpBundle(ObservationBundle* bundle, const engine_data::VioState& state,
                                    bool first_iteration, int G, RowMajorMatrix* H,
                                    Eigen::VectorXd* res, int* rows,
                                    std::vector<int>* measurement_per_clone,
                                    std::vector<int>* neighbour_slots,
                                    NeighbourMotionCache* motions);
  bool TemporalJacobianPass(const engine_data::VioState& state, bool first_iteration,
                            RowMajorMatrix* H, Eigen::VectorXd* res, int* last_valid_H_row,
                            int* slam_rows, int* rejections,
                            std::vector<int>* measurement_per_clone);
  bool EuclideanPass(const engine_data::VioState& state, bool first_iteration, RowMajorMatrix* H,
                     Eigen::VectorXd* res, int* last_valid_H_row);
  bool ComputeEuclideanLandmark(ObservationBundle* bundle, const engine_data::VioState& state,
                                bool first_iteration, RowMajorMatrix* H_local,
                                Eigen::VectorXd* res_local);

  FilterConfig config_;
  bool process_temporal_features_;
  bool include_map_alignment_;
  bool include_time_offset_;
  std::string name_;
  int max_dim_of_measurement_information_ = 0;
  int number_of_compressed_measurement_ = 0;
  ObservationVector observations_;
  int retriangulation_rejections_ = 0;
  int first_iteration_rejections_ = 0;
  bool extrinsic_calibration_;
  bool use_oc_constraints_;
  bool use_landmark_covariance_;
  CameraModels cameras_;
  std::vector<LandmarkUpdateInfo> landmark_update_info_;

 private:
  // ComputeInnovation's work space, kept between calls: its sizes change from frame to frame,
  // and fresh matrices of them cost an allocation and its page faults every time.
  struct InnovationScratch {
    std::vector<std::pair<int, int>> common;
    std::vector<std::pair<int, int>> record_blocks;
    std::vector<std::pair<int, int>> measured;
    std::vector<int> active;
    Eigen::VectorXd P_active;  // storage of an a x 103 matrix
    Eigen::VectorXd M_active;  // storage of an a x m matrix
  };
  mutable InnovationScratch scratch_;
};

// Returns true without compressing: the light filter compresses over its own blocks.
class LightVisualUpdate : public VisualUpdate {
 public:
  using VisualUpdate::VisualUpdate;
  bool CompressMeasurement(const engine_data::VioState& state, int* last_valid_H_row,
                           RowMajorMatrix* H, Eigen::VectorXd* res) override;
};

// The filter's two instances. Temporal: sigma keypoint_sigma_VIO, dimension not set. Map: sigma
// sbr_pixel_sigma with landmark covariances, 7 x sbr_pixel_sigma without.
VisualUpdate MakeTemporalVisualUpdate(const FilterConfig& config, const CameraModels& cameras,
                                      bool estimate_time_offset);
VisualUpdate MakeMapVisualUpdate(const FilterConfig& config, const CameraModels& cameras,
                                 bool estimate_time_offset);

// 35 with one camera, 36 with two; 24 for map updates.
int TemporalMeasurementDimension(int number_of_cameras);
constexpr int kMapMeasurementDimension = 24;

// Eliminates a landmark from its rows: Givens rotations of the rows of H_f (2n x 3), H_x and r
// leave H_f upper triangular in its first three rows and zero below, so that rows 3 ... 2n - 1
// of H_x and r no longer depend on the landmark (left null space of H_f).
void ProjectToNullspaceOfHf(Eigen::MatrixXd* H_f, Eigen::Ref<FilterUpdateBase::RowMajorMatrix> H_x,
                            Eigen::Ref<Eigen::VectorXd> r);

// The gate of one bundle's whitened rows r: passes at once when |r|^2 <= chi (S >= I bounds the
// Mahalanobis distance by it); else forms S and tests r^T S^-1 r <= chi. A factorisation failure
// is logged at WARNING, sets *ill_conditioned and fails.
bool PassesChiSquareGate(const Eigen::Ref<const Eigen::VectorXd>& r,
                         const std::function<Eigen::MatrixXd()>& form_S, bool* ill_conditioned);

// Clone slot of a keyframe index (non-negative remainder modulo 5) and its first state column.
int KeyframeSlot(int keyframe_index);
int KeyframeColumn(int keyframe_index);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_UPDATE_H_
