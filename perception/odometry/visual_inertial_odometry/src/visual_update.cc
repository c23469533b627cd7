#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

#include <Eigen/Cholesky>
#include <Eigen/Jacobi>
#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/chi_square_table.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kCalibrationStartIndex;
using engine_data::kErrorStateSize;
using engine_data::kKeyframesStartIndex;
using engine_data::kNumberOfKeyframes;
using engine_data::kTarnelTVioIndex;
using engine_data::kTimeOffsetIndex;
using engine_data::VioState;

constexpr int kKeyframeColumns = 6 * kNumberOfKeyframes;

}  // namespace

// The second modulo keeps the slot non-negative, because % in C++ takes the sign of the dividend:
// index -1 maps to the last slot, not to -1. A slot maps to itself, so callers may pass either an
// index or a slot.
int KeyframeSlot(int keyframe_index) {
  return ((keyframe_index % kNumberOfKeyframes) + kNumberOfKeyframes) % kNumberOfKeyframes;
}

int KeyframeColumn(int keyframe_index) {
  return kKeyframesStartIndex + 6 * KeyframeSlot(keyframe_index);
}

int TemporalMeasurementDimension(int number_of_cameras) { return number_of_cameras == 2 ? 36 : 35; }

namespace {

// Rows j and j + 1 of H <- the plane rotation (c, s) of them. Eigen's own rotation kernel goes
// element by element on rows of a strided block; whole-row expressions are vectorised.
void RotateRowPair(double c, double s, int j, Eigen::Ref<FilterUpdateBase::RowMajorMatrix> H) {
  // The fixed upper bound lets x_new live on the stack instead of the heap. A row of 150 columns
  // is done in pieces of 64, 64 and 22.
  constexpr int kChunk = 64;
  const int cols = static_cast<int>(H.cols());
  for (int first = 0; first < cols; first += kChunk) {
    const int width = std::min(kChunk, cols - first);
    auto x = H.row(j).segment(first, width);
    auto y = H.row(j + 1).segment(first, width);
    const Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, kChunk> x_new =
        c * x + s * y;
    // This still needs the old x, which is why the new x waits in x_new until y is written.
    y = c * y - s * x;
    x = x_new;
  }
}

// Rows j and j + 1 of H <- the plane rotation (c, s) of them, over the 6-column blocks set in
// `blocks` only: a block that is zero in both rows stays zero.
void RotateRowPairBlocks(double c, double s, int j, uint32_t blocks,
                         Eigen::Ref<FilterUpdateBase::RowMajorMatrix> H) {
  using Block = Eigen::Map<Eigen::Matrix<double, 1, 6>>;
  double* row_x = H.row(j).data();
  double* row_y = H.row(j + 1).data();
  // Each pass handles the lowest set bit and then clears it: blocks = 0b101 rotates columns 0-5,
  // then columns 12-17, and stops.
  for (; blocks != 0; blocks &= blocks - 1) {
    const int b = 6 * __builtin_ctz(blocks);
    Block x(row_x + b), y(row_y + b);
    const Eigen::Matrix<double, 1, 6> x_new = c * x + s * y;
    y = c * y - s * x;
    x = x_new;
  }
}

constexpr int kMaxMaskedBlocks = 32;

// Bit b set when row i has a non-zero entry in columns [6b, 6b + 6).
uint32_t NonZeroBlocks(const Eigen::Ref<FilterUpdateBase::RowMajorMatrix>& H, int i) {
  uint32_t blocks = 0;
  const double* row = H.row(i).data();
  for (int b = 0; b < H.cols() / 6; ++b) {
    for (int k = 6 * b; k < 6 * b + 6; ++k) {
      // The test is exact, so a tiny rounding residue still marks its block and no non-zero value
      // is skipped. Columns beyond the last full group of six would go unseen, hence the caller's
      // check that the width is a multiple of six.
      if (row[k] != 0.0) {
        blocks |= 1u << b;
        break;
      }
    }
  }
  return blocks;
}

// The rotations of ProjectToNullspaceOfHf, also applied to `column` (a column of the rows kept
// apart from H_x; may be empty).
void EliminateFeature(Eigen::MatrixXd* H_f, Eigen::Ref<FilterUpdateBase::RowMajorMatrix> H_x,
                      Eigen::Ref<Eigen::VectorXd, 0, Eigen::InnerStride<>> column,
                      Eigen::Ref<Eigen::VectorXd> r) {
  const int rows = static_cast<int>(H_f->rows());
  // The rows of an observation are zero outside its few column blocks; the rotations fill them
  // in from the bottom up, so they only go over the blocks either row holds so far.
  const bool masked = H_x.cols() % 6 == 0 && H_x.cols() / 6 <= kMaxMaskedBlocks && rows <= 64;
  // One mask per row, which is why the masked path is limited to 64 rows.
  uint32_t blocks[64];
  if (masked) {
    for (int i = 0; i < rows; ++i) blocks[i] = NonZeroBlocks(H_x, i);
  }
  // Rotating the rows in place costs far less than gathering the rotations for one product.
  // The rotation of two entries as Eigen's applyOnTheLeft does it, without its dispatch.
  auto rotate = [](double cs, double sn, double* x, double* y) {
    const double x_new = cs * *x + sn * *y;
    *y = -sn * *x + cs * *y;
    *x = x_new;
  };
  const bool with_column = column.size() > 0;
  Eigen::JacobiRotation<double> rotation;
  // Column by column, each rotation zeroes H_f(j + 1, c) against the row above, working from the
  // bottom up to row c. With 4 rows this takes 3 + 2 + 1 = 6 rotations. The first three rows of
  // H_f end up upper triangular and the rows below them zero, so from row 3 on the measurement no
  // longer depends on the feature position.
  for (int c = 0; c < 3; ++c) {
    for (int j = rows - 2; j >= c; --j) {
      rotation.makeGivens((*H_f)(j, c), (*H_f)(j + 1, c));
      const double cs = rotation.adjoint().c(), sn = rotation.adjoint().s();
      for (int k = 0; k < 3; ++k) rotate(cs, sn, &(*H_f)(j, k), &(*H_f)(j + 1, k));
      if (masked) {
        // Mixing two rows can fill in either one wherever the other was non-zero, so both take the
        // union. Leaving a bit out here would make later rotations skip live entries.
        blocks[j] = blocks[j + 1] = blocks[j] | blocks[j + 1];
        RotateRowPairBlocks(cs, sn, j, blocks[j], H_x);
      } else {
        RotateRowPair(cs, sn, j, H_x);
      }
      if (with_column) rotate(cs, sn, &column(j), &column(j + 1));
      // The residual must get the same rotations as H. As they are orthogonal, unit measurement
      // noise stays unit noise, and the gate can still add a plain identity to S.
      rotate(cs, sn, &r(j), &r(j + 1));
    }
  }
}

}  // namespace

// Works in place on all three arguments, which must have the same number of rows. Afterwards rows
// 0-2 hold the part tied to the feature and rows 3 onward the feature-free measurement; splitting
// them is left to the caller.
void ProjectToNullspaceOfHf(Eigen::MatrixXd* H_f, Eigen::Ref<FilterUpdateBase::RowMajorMatrix> H_x,
                            Eigen::Ref<Eigen::VectorXd> r) {
  Eigen::VectorXd no_column;
  EliminateFeature(H_f, H_x, no_column, r);
}

// Accepts r when r^T S^-1 r is within the threshold for its length. form_S is a callback because
// the cheap bound below often makes S unnecessary: with a threshold of 6, r = (1, 2) has squared
// norm 5 and passes without forming it. A false result with *ill_conditioned unset is an ordinary
// rejection; with it set, S could not be factorised.
bool PassesChiSquareGate(const Eigen::Ref<const Eigen::VectorXd>& r,
                         const std::function<Eigen::MatrixXd()>& form_S, bool* ill_conditioned) {
  *ill_conditioned = false;
  const double chi = ChiSquareThreshold95(static_cast<int>(r.size()));
  // S >= I, so r^T S^-1 r <= |r|^2.
  if (r.squaredNorm() <= chi) return true;
  Eigen::LLT<Eigen::MatrixXd> llt(form_S());
  // A NaN pivot can slip through Eigen's positivity test and still report Success, so the factor
  // itself is checked too.
  if (llt.info() != Eigen::Success || !llt.matrixLLT().allFinite()) {
    LOG(WARNING) << "LLT decomposition fails, innovation matrix is ill-conditioned.";
    *ill_conditioned = true;
    return false;
  }
  return r.dot(llt.solve(r)) <= chi;
}

VisualUpdate::VisualUpdate(bool process_temporal_features, bool include_map_alignment,
                           bool include_time_offset, const FilterConfig& config,
                           const std::string& name, const CameraModels& cameras, double sigma)
    : FilterUpdateBase(kTimeOffsetIndex, kErrorStateSize - kTimeOffsetIndex,
                       config.enable_iekf_for_visual_type_update.value(), sigma),
      config_(config),
      process_temporal_features_(process_temporal_features),
      include_map_alignment_(include_map_alignment),
      include_time_offset_(include_time_offset),
      name_(name),
      extrinsic_calibration_(config.enable_extrinsic_calibration.value()),
      use_oc_constraints_(config.use_oc_constraints.value()),
      use_landmark_covariance_(config.use_landmark_covariance_SBR.value()),
      cameras_(cameras) {
  const int c = static_cast<int>(cameras_.size());
  const int bundles = config.max_number_of_bundles_for_update.value() + 1;
  // A sliding-window feature is written with all its rows and then loses three to the elimination,
  // so the last one needs three rows of headroom. With two cameras and 20 rows per feature, each
  // leaves 17; the last of N starts at 17(N - 1) and needs 20 rows, which is 17N + 3 in total.
  const int rows = process_temporal_features_ ? (10 * c - 3) * bundles + 3 : 10 * c * bundles + 3;
  H_ = RowMajorMatrix::Zero(rows, kErrorStateSize);
  res_ = Eigen::VectorXd::Zero(rows);
  accumulated_measurement_per_clone_.assign(kNumberOfKeyframes, 0);
}

VisualUpdate::~VisualUpdate() = default;

ObservationVector* VisualUpdate::SetObservations(ObservationVector* observation_vector) {
  CHECK(observation_vector != nullptr) << "'observation_vector' Must be non NULL";
  // The caller's vector receives the previous observations in exchange. The returned pointer
  // refers to the member, so its contents change with the next call. An empty vector still counts
  // as having observations.
  observations_.swap(*observation_vector);
  has_observations_ = true;
  return &observations_;
}

void VisualUpdate::ClearObservationUseFlags() {
  for (auto& bundle : observations_) bundle->use = false;
}

// Counts the bundles and refreshes the stored linearization points. With one camera just the `all`
// totals grow. With two, a used bundle with camera_index {0, 0, 1} adds one to the stereo features
// and, given three clone entries, three to the stereo observations.
FeatureUsageCounters VisualUpdate::RecordUsedLandmarks() {
  FeatureUsageCounters counters(cameras_.size() == 2);
  auto count = [&counters](FeatureUsageCounters::Group* group, const ObservationBundle& bundle,
                           int amount) {
    group->all += amount;
    if (!counters.two_cameras) return;
    const auto& cams = bundle.camera_index;
    const bool has0 = std::find(cams.begin(), cams.end(), 0) != cams.end();
    const bool has1 = std::find(cams.begin(), cams.end(), 1) != cams.end();
    if (!has0) {
      group->second_camera += amount;
    } else if (!has1) {
      group->first_camera += amount;
    } else {
      group->stereo += amount;
    }
  };
  for (const auto& bundle : observations_) {
    count(&counters.processed_features, *bundle, 1);
    if (bundle->use) {
      count(&counters.used_features, *bundle, 1);
      count(&counters.used_observations, *bundle, static_cast<int>(bundle->clone_index.size()));
    }
    // Map landmarks are counted above but keep no entry among the linearization points.
    if (bundle->type == ObservationBundle::kMapLandmark) continue;
    if (bundle->use) {
      // operator[] creates the entry for a new id; for a known id the landmark is overwritten and
      // its age restarts at zero.
      LinearizationPoint& point = inverse_depth_linearization_points[bundle->id];
      point.landmark = bundle->landmark;
      point.age = 0;
      point.is_slam_landmark = bundle->type == ObservationBundle::kSlamLandmark;
    } else {
      // A feature left out of this update loses its stored point, so a later use of the same id
      // starts from a fresh entry.
      inverse_depth_linearization_points.erase(bundle->id);
    }
  }
  return counters;
}

int VisualUpdate::MaxDimOfMeasurementInformation() const {
  CHECK(max_dim_of_measurement_information_ > 0)
      << "max_dim_of_measurement_information_ has not been set.";
  return max_dim_of_measurement_information_;
}

// Fills H and res for one iteration and sets *last_valid_H_row to the number of stacked rows; rows
// past it may hold leftovers of rejected bundles and must not be read. Returns false without
// observations, when no bundle survives, or when a later step fails.
bool VisualUpdate::ComputeJacobianAndResidual(const VioState& state, int iteration,
                                              RowMajorMatrix* H, Eigen::VectorXd* res,
                                              int* last_valid_H_row) {
  CHECK(H != nullptr) << "'H' Must be non NULL";
  CHECK(res != nullptr) << "'res' Must be non NULL";
  CHECK(last_valid_H_row != nullptr) << "'last_valid_H_row' Must be non NULL";
  *last_valid_H_row = 0;
  if (!has_observations_) {
    LOG(ERROR) << name_ << " invalid measurements for visual update.";
    return false;
  }
  std::vector<int> measurement_per_clone(kNumberOfKeyframes, 0);
  accumulated_measurement_per_clone_.assign(kNumberOfKeyframes, 0);
  CHECK(H->rows() > 0);
  CHECK(H->rows() == res->rows());
  // Stays zero for map updates, which tells ComputeInnovation that no rows belong to SLAM
  // landmarks.
  number_of_compressed_measurement_ = 0;
  // Iterations 0 and 1 both count as first. The chi-square gate runs just then; later iterations
  // work on the bundles still marked `use`, though one can still drop out when its Jacobian cannot
  // be built.
  const bool first_iteration = iteration < 2;
  if (first_iteration) retriangulation_rejections_ = 0;

  if (process_temporal_features_) {
    if (!first_iteration)
      retriangulation_rejections_ += RetriangulateBundles(state, &observations_);
    const double max_distance = config_.max_distance_of_miniSLAM_landmark.value();
    SetSlamLinearizationPoints(state, &observations_, max_distance, 1.0 / max_distance);
    int slam_rows = 0;
    int rejections = 0;
    const bool ok = TemporalJacobianPass(state, first_iteration, H, res, last_valid_H_row,
                                         &slam_rows, &rejections, &measurement_per_clone);
    if (iteration == 1) first_iteration_rejections_ = rejections;
    number_of_compressed_measurement_ = slam_rows;
    // Turns the rows per clone offset into running totals, so counts of {4, 0, 6} become {4, 4,
    // 10}. SLAM rows are not part of these counts.
    int sum = 0;
    for (int k = 0; k < kNumberOfKeyframes; ++k) {
      sum += measurement_per_clone[k];
      accumulated_measurement_per_clone_[k] = sum;
    }
    CHECK(accumulated_measurement_per_clone_.back() <= res->rows());
    // Checked after the bookkeeping, so the rejection and row counts are up to date even when this
    // pass yields nothing.
    if (!ok) return false;
  } else if (!EuclideanPass(state, first_iteration, H, res, last_valid_H_row)) {
    return false;
  }
  return CompressMeasurement(state, last_valid_H_row, H, res);
}

// Stacks the accepted bundles from row 0 in observation order. `row` advances on success alone, so
// the next bundle overwrites whatever a rejected one wrote. Each SLAM bundle also leaves a record
// of its row count and of the column blocks its rows may fill.
bool VisualUpdate::TemporalJacobianPass(const VioState& state, bool first_iteration,
                                        RowMajorMatrix* H, Eigen::VectorXd* res,
                                        int* last_valid_H_row, int* slam_rows, int* rejections,
                                        std::vector<int>* measurement_per_clone) {
  landmark_update_info_.clear();
  *slam_rows = 0;
  *rejections = 0;
  int row = 0;
  std::vector<int> neighbour_slots;
  NeighbourMotionCache motions;
  for (auto& bundle_ptr : observations_) {
    ObservationBundle& bundle = *bundle_ptr;
    bundle.slam_candidate = false;
    if (!bundle.use) continue;
    const bool slam = bundle.type == ObservationBundle::kSlamLandmark;
    int rows = 0;
    neighbour_slots.clear();
    if (!ComputeJacobianFromIdpBundle(&bundle, state, first_iteration, row, H, res, &rows,
                                      measurement_per_clone, &neighbour_slots, &motions)) {
      bundle.status = slam ? kStatusSlamRejected : kStatusSlidingWindowRejected;
      bundle.use = false;
      ++*rejections;
      continue;
    }
    if (slam) {
      *slam_rows += rows;
      LandmarkUpdateInfo info;
      info.rows = rows;
      info.landmark_column = SlamLandmarkColumn(state, bundle.id);
      CHECK(info.landmark_column > 0) << "landmark_index > 0";
      info.base_keyframe_column = KeyframeColumn(bundle.base_clone_index);
      info.observing_keyframe_column = KeyframeColumn(bundle.clone_index.front());
      for (int slot : neighbour_slots) {
        const int column = KeyframeColumn(slot);
        // ComputeInnovation adds the product of each listed block once per listing, so a repeated
        // column would be counted twice in S.
        if (column == info.base_keyframe_column || column == info.observing_keyframe_column ||
            std::find(info.neighbour_keyframe_columns.begin(),
                      info.neighbour_keyframe_columns.end(),
                      column) != info.neighbour_keyframe_columns.end()) {
          continue;
        }
        info.neighbour_keyframe_columns.push_back(column);
      }
      landmark_update_info_.push_back(std::move(info));
      bundle.status = kStatusSlamUsed;
    } else {
      bundle.status = kStatusSlidingWindowUsed;
      if (bundle.IsObservedInAllKeyframes()) bundle.slam_candidate = true;
    }
    row += rows;
  }
  *last_valid_H_row = row;
  return row > 0;
}

// Writes one feature's rows starting at row G and returns in *rows how many of them count. The
// full 2n rows must fit even for a sliding-window feature that keeps 2n - 3 of them. Two
// observations give 4 rows and leave 1; a single one would leave none, hence the check on n. On
// false the rows at G are scratch.
bool VisualUpdate::ComputeJacobianFromIdpBundle(ObservationBundle* bundle, const VioState& state,
                                                bool first_iteration, int G, RowMajorMatrix* H,
                                                Eigen::VectorXd* res, int* rows,
                                                std::vector<int>* measurement_per_clone,
                                                std::vector<int>* neighbour_slots,
                                                NeighbourMotionCache* motions) {
  CHECK(bundle->image_measurement.size() == bundle->camera_index.size());
  CHECK(bundle->image_measurement.size() == bundle->clone_index.size());
  CHECK(bundle->base_clone_index >= 0);
  CHECK(bundle->base_camera_index >= 0);
  const int n = static_cast<int>(bundle->clone_index.size());
  const bool slam = bundle->type == ObservationBundle::kSlamLandmark;
  CHECK(slam || n >= 2) << "A sliding-window feature needs two observations.";
  CHECK(G + 2 * n <= H->rows());
  H->middleRows(G, 2 * n).setZero();
  res->segment(G, 2 * n).setZero();
  Eigen::MatrixXd H_f = Eigen::MatrixXd::Zero(2 * n, 3);
  if (!BuildPerPointJacobian(*this, *bundle, state, G, H, &H_f, res, neighbour_slots, motions)) {
    return false;
  }

  // The gate takes the columns from B up to kLastCompressedColumn, so the time offset enters S
  // when the state estimates it.
  const int B = state.estimate_time_offset ? kTimeOffsetIndex : kTarnelTVioIndex;
  const int width = kLastCompressedColumn - B;
  int u = 2 * n;
  int w = G;
  int L = -1;
  if (!slam) {
    // The rows are zero in the map-alignment columns and, with the extrinsics fixed, in the
    // camera columns: only the time offset and the columns from `first` on are rotated.
    const int first = extrinsic_calibration_ ? kCalibrationStartIndex : kKeyframesStartIndex;
    Eigen::VectorXd no_column;
    // The time offset is a lone column away from the six-column blocks. Rotating it separately
    // leaves the main block a width that can suit the masked path, but it must be rotated too or
    // its entries would no longer match their rows.
    if (B == kTimeOffsetIndex) {
      EliminateFeature(&H_f, H->block(G, first, 2 * n, kLastCompressedColumn - first),
                       H->col(kTimeOffsetIndex).segment(G, 2 * n), res->segment(G, 2 * n));
    } else {
      EliminateFeature(&H_f, H->block(G, first, 2 * n, kLastCompressedColumn - first), no_column,
                       res->segment(G, 2 * n));
    }
    u = 2 * n - 3;
    w = G + 3;
  } else {
    L = SlamLandmarkColumn(state, bundle->id);
  }

  if (first_iteration) {
    CHECK(u - 1 >= 0) << "Feature generates at least one measurement after nullspace projection.";
    const ErrorCovariance& P = *state.covariance;
    auto form_S = [&]() -> Eigen::MatrixXd {
      const auto H_x = H->block(w, B, u, width);
      Eigen::MatrixXd S = H_x * P.block(B, B, width, width) * H_x.transpose();
      if (slam) {
        CHECK(L >= 0) << "Index size of SLAM landmark should be greater than or equal to zero.";
        // A SLAM landmark is part of the state, so its own covariance and its correlation with the
        // other columns belong in S. H_f is used directly because it is copied into H only after
        // the gate has passed.
        const Eigen::MatrixXd HfPfx = H_f * P.block(L, B, 3, width);
        const Eigen::MatrixXd cross = HfPfx * H_x.transpose();
        S += cross + cross.transpose() + H_f * P.block<3, 3>(L, L) * H_f.transpose();
      }
      S.diagonal().array() += 1.0;
      return S;
    };
    bool ill_conditioned = false;
    if (!PassesChiSquareGate(res->segment(w, u), form_S, &ill_conditioned)) return false;
  }

  if (!slam) {
    if (bundle->IsObservedInAllKeyframes()) {
      // These three rows still tie the feature position to the state and are about to be
      // overwritten below, so they are saved first. This covers the same bundles that
      // TemporalJacobianPass marks as SLAM candidates.
      bundle->eliminated_rows = H->middleRows(G, 3);
      bundle->eliminated_feature_block = H_f.topRows<3>().triangularView<Eigen::Upper>();
      bundle->eliminated_residuals = res->segment<3>(G);
    }
    // Closes the gap left by the three eliminated rows. Row order does not matter, so moving the
    // last three rows up is enough: 4 observations give 8 rows with u = 5, rows 5-7 go to 0-2, and
    // rows 3 and 4 stay put. With 2 observations u is 1, and row 3 simply moves to row 0.
    if (u >= 3) {
      H->middleRows(G, 3) = H->middleRows(G + u, 3);
      res->segment(G, 3) = res->segment(G + u, 3);
    } else {
      H->middleRows(G, u) = H->middleRows(G + 3, u).eval();
      res->segment(G, u) = res->segment(G + 3, u).eval();
    }
    // Offset of the bundle's first listed clone from the newest, wrapped to a slot: with newest 12
    // and first clone 12 the rows count under 0.
    const int k = KeyframeSlot(state.keyframes.newest_index() - bundle->clone_index.front());
    (*measurement_per_clone)[k] += u;
  } else {
    H->block(G, L, 2 * n, 3) = H_f;
  }
  *rows = u;
  return true;
}

// Builds each landmark in local matrices and copies them over after acceptance, so a rejected one
// leaves nothing in H. No rows are eliminated here: a landmark with n observations contributes 2n
// rows.
bool VisualUpdate::EuclideanPass(const VioState& state, bool first_iteration, RowMajorMatrix* H,
                                 Eigen::VectorXd* res, int* last_valid_H_row) {
  int r = 0;
  for (auto& bundle_ptr : observations_) {
    ObservationBundle& bundle = *bundle_ptr;
    bundle.slam_candidate = false;
    const int n = static_cast<int>(bundle.clone_index.size());
    if (!bundle.use) continue;
    RowMajorMatrix H_local = RowMajorMatrix::Zero(2 * n, kErrorStateSize);
    Eigen::VectorXd res_local = Eigen::VectorXd::Zero(2 * n);
    if (ComputeEuclideanLandmark(&bundle, state, first_iteration, &H_local, &res_local)) {
      CHECK(r + 2 * n <= H->rows());
      H->block(r, kTimeOffsetIndex, 2 * n, kErrorStateSize - kTimeOffsetIndex) =
          H_local.rightCols(kErrorStateSize - kTimeOffsetIndex);
      res->segment(r, 2 * n) = res_local;
      r += 2 * n;
      bundle.status = kStatusMapUsed;
    } else {
      bundle.status = kStatusMapRejected;
      bundle.use = false;
    }
  }
  *last_valid_H_row = r;
  if (r < 1) {
    LOG(INFO) << "VIO Euclidean update: Do not have any valid measurement.";
    return false;
  }
  // The projection acts on the whole stack after gating, so the per-landmark gate sees the
  // unprojected Jacobians.
  if (use_oc_constraints_) {
    constexpr int kOcColumns = kLastCompressedColumn - kTarnelTVioIndex;
    Eigen::MatrixXd block = H->block(0, kTarnelTVioIndex, r, kOcColumns);
    if (!ProjectToObservableSubspace(state, &block)) {
      LOG(WARNING) << "VIO update: OC projection fails.";
      return false;
    }
    H->block(0, kTarnelTVioIndex, r, kOcColumns) = block;
  }
  return true;
}

bool VisualUpdate::ComputeEuclideanLandmark(ObservationBundle* bundle, const VioState& state,
                                            bool first_iteration, RowMajorMatrix* H_local,
                                            Eigen::VectorXd* res_local) {
  const int n = static_cast<int>(bundle->clone_index.size());
  Eigen::MatrixXd H_feature = Eigen::MatrixXd::Zero(2 * n, 3);
  if (!BuildMapPointJacobian(*this, *bundle, state, H_local, &H_feature, res_local)) return false;
  CHECK(bundle->type == ObservationBundle::kMapLandmark)
      << "Check failed: IsMapLandmark(*observation_bundle) "
      << "This Euclidean filter update, only map based update should be used here.";
  // The landmark's uncertainty affects all its rows together, so the noise R is a full matrix.
  // Multiplying by the inverse of its Cholesky factor brings the noise back to identity: in one
  // dimension, a landmark term of 3 plus sigma^2 = 1 gives R = 4, and a residual of 4 becomes 2.
  // This comes before the early return below because later iterations need the same scaling.
  if (use_landmark_covariance_) {
    Eigen::MatrixXd R = H_feature * bundle->landmark_covariance * H_feature.transpose();
    R.diagonal().array() += sigma_ * sigma_;
    Eigen::LLT<Eigen::MatrixXd> llt(R);
    if (llt.info() != Eigen::Success) return false;
    llt.matrixL().solveInPlace(*H_local);
    llt.matrixL().solveInPlace(*res_local);
  }
  if (!first_iteration) return true;
  CHECK(res_local->rows() - 1 >= 0) << "There should be at least 1 row in residual vector.";
  const int B = state.time_interpolation ? kTimeOffsetIndex : kTarnelTVioIndex;
  const int width = kLastCompressedColumn - B;
  const ErrorCovariance& P = *state.covariance;
  auto form_S = [&]() -> Eigen::MatrixXd {
    const auto H_x = H_local->middleCols(B, width);
    Eigen::MatrixXd S = H_x * P.block(B, B, width, width) * H_x.transpose();
    S.diagonal().array() += 1.0;
    return S;
  };
  bool ill_conditioned = false;
  return PassesChiSquareGate(*res_local, form_S, &ill_conditioned);
}

// Computes M^T = P H^T and the lower triangle of S; entries above the diagonal are not meaningful.
// The first d rows of H must be the SLAM rows in the order of landmark_update_info_, and the rest
// may use all keyframe columns. A non-zero entry of H outside the blocks listed here would be
// silently ignored. The method is const but writes to scratch_, so concurrent calls on one object
// would collide.
void VisualUpdate::ComputeInnovation(int /*leading_of_index_H*/, const ConstRowsRef& H,
                                     const ErrorCovariance& P, Eigen::MatrixXd* M_transpose,
                                     Eigen::MatrixXd* S) const {
  CHECK(M_transpose != nullptr) << "'M_transpose' Must be non NULL";
  CHECK(S != nullptr) << "'S' Must be non NULL";
  CHECK(H.rows() > 0);
  const int m = static_cast<int>(H.rows());
  const int d = number_of_compressed_measurement_;
  M_transpose->setZero(kErrorStateSize, m);
  S->resize(m, m);
  S->triangularView<Eigen::Lower>().setZero();

  // S(i, j) for i >= j is built from row j's blocks, S(i, j) = H_j P H_i^T: the rows of a record
  // hold keyframe entries only in the record's own blocks.
  // Blocks that every row may hold: (first column, width).
  std::vector<std::pair<int, int>>& common = scratch_.common;
  common.clear();
  const int camera_end = kCalibrationStartIndex + 6 * static_cast<int>(cameras_.size());
  const int camera_start = include_map_alignment_ ? kTarnelTVioIndex : kCalibrationStartIndex;
  common.emplace_back(camera_start, camera_end - camera_start);
  if (include_time_offset_) common.emplace_back(kTimeOffsetIndex, 1);
  std::vector<std::pair<int, int>>& record_blocks = scratch_.record_blocks;
  auto blocks_of = [&record_blocks](const LandmarkUpdateInfo& info) {
    record_blocks.clear();
    record_blocks.emplace_back(info.landmark_column, 3);
    record_blocks.emplace_back(info.observing_keyframe_column, 6);
    if (info.base_keyframe_column != info.observing_keyframe_column) {
      // A landmark seen from its own base keyframe has one keyframe block here, not two.
      record_blocks.emplace_back(info.base_keyframe_column, 6);
    }
    for (int column : info.neighbour_keyframe_columns) record_blocks.emplace_back(column, 6);
  };

  // State rows without covariance with any measured column give zero rows of M^T: M^T is
  // formed from the other rows of P only.
  std::vector<std::pair<int, int>>& measured = scratch_.measured;
  measured.assign(common.begin(), common.end());
  // Overlapping ranges do no harm in this list, which is used just to look for a non-zero entry.
  if (m > d) measured.emplace_back(kKeyframesStartIndex, kKeyframeColumns);
  for (const LandmarkUpdateInfo& info : landmark_update_info_) {
    blocks_of(info);
    measured.insert(measured.end(), record_blocks.begin(), record_blocks.end());
  }
  std::vector<int>& active = scratch_.active;
  active.clear();
  for (int i = 0; i < kErrorStateSize; ++i) {
    for (const auto& [first, width] : measured) {
      if (!P.block(i, first, 1, width).isZero(0.0)) {
        active.push_back(i);
        break;
      }
    }
  }
  const int a = static_cast<int>(active.size());
  using ScratchMatrix = Eigen::Map<Eigen::MatrixXd, Eigen::AlignedMax>;
  // Sized for the whole state at once, since a never exceeds kErrorStateSize; M_active below grows
  // with the number of rows instead.
  if (scratch_.P_active.size() < a * kErrorStateSize) {
    scratch_.P_active.resize(kErrorStateSize * kErrorStateSize);
  }
  if (scratch_.M_active.size() < a * m) scratch_.M_active.resize(a * m);
  ScratchMatrix P_active(scratch_.P_active.data(), a, kErrorStateSize);
  for (int i = 0; i < a; ++i) P_active.row(i) = P.row(active[i]);
  ScratchMatrix M_active(scratch_.M_active.data(), a, m);
  M_active.setZero();

  for (const auto& [first, width] : common) {
    const auto H_k = H.middleCols(first, width);
    M_active.noalias() += P_active.middleCols(first, width) * H_k.transpose();
  }
  if (m > d) {
    M_active.rightCols(m - d).noalias() +=
        P_active.middleCols(kKeyframesStartIndex, kKeyframeColumns) *
        H.block(d, kKeyframesStartIndex, m - d, kKeyframeColumns).transpose();
  }
  int idx = 0;
  for (const LandmarkUpdateInfo& info : landmark_update_info_) {
    blocks_of(info);
    for (const auto& [first, width] : record_blocks) {
      M_active.middleCols(idx, info.rows).noalias() +=
          P_active.middleCols(first, width) * H.block(idx, first, info.rows, width).transpose();
    }
    idx += info.rows;
  }
  // Scatters the compact rows back to their state positions. The others keep the zeros set at the
  // top.
  for (int i = 0; i < a; ++i) M_transpose->row(active[i]) = M_active.row(i);
  // Fails if the records and the SLAM row count come from different passes, in which case the
  // blocks above were paired with the wrong rows.
  CHECK(idx == number_of_compressed_measurement_);

  // M^T must be complete by now: S is formed as (M^T)^T H^T, which equals H P H^T because P is
  // symmetric.
  for (const auto& [first, width] : common) {
    S->triangularView<Eigen::Lower>() +=
        M_transpose->middleRows(first, width).transpose() * H.middleCols(first, width).transpose();
  }
  // Covers pairs in which both rows lie past the SLAM rows. Mixed pairs come from the record loop
  // below, whose columns run over all rows of S: with d = 2 and m = 5, S(4, 3) is filled here and
  // S(4, 1) there, while S(1, 4) is left incomplete.
  if (m > d) {
    S->bottomRightCorner(m - d, m - d).triangularView<Eigen::Lower>() +=
        M_transpose->block(kKeyframesStartIndex, d, kKeyframeColumns, m - d).transpose() *
        H.block(d, kKeyframesStartIndex, m - d, kKeyframeColumns).transpose();
  }
  idx = 0;
  for (const LandmarkUpdateInfo& info : landmark_update_info_) {
    blocks_of(info);
    for (const auto& [first, width] : record_blocks) {
      S->middleCols(idx, info.rows).noalias() += M_transpose->middleRows(first, width).transpose() *
                                                 H.block(idx, first, info.rows, width).transpose();
    }
    idx += info.rows;
  }
  // Unit measurement noise; the rows of H must already be scaled to it.
  S->diagonal().array() += 1.0;
}

VisualUpdate MakeTemporalVisualUpdate(const FilterConfig& config, const CameraModels& cameras,
                                      bool estimate_time_offset) {
  // The flag is read when the object is built, so changing it later does not affect an existing
  // update.
  return VisualUpdate(/*process_temporal_features=*/true, /*include_map_alignment=*/false,
                      estimate_time_offset, config, "Temporary visual feature update", cameras,
                      FLAGS_keypoint_sigma_VIO);
}

VisualUpdate MakeMapVisualUpdate(const FilterConfig& config, const CameraModels& cameras,
                                 bool estimate_time_offset) {
  // Without the landmark covariance, R gets no term for the map point's own error, and sigma is
  // seven times larger: a setting of 1.5 gives 10.5.
  const double sigma = config.use_landmark_covariance_SBR.value()
                           ? config.sbr_pixel_sigma.value()
                           : 7.0 * config.sbr_pixel_sigma.value();
  return VisualUpdate(/*process_temporal_features=*/false, /*include_map_alignment=*/true,
                      estimate_time_offset, config, "Mapped visual feature update", cameras, sigma);
}

}  // namespace visual_inertial_odometry
