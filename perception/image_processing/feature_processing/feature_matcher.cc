/*
 * Pairs binary-descriptor keypoints of two frames, either by comparing neighbours in a coarse
 * image grid or by searching near positions predicted from a rotation. In the second case state
 * carries over: UpdateParallax turns accepted matches into a prediction and a search-grid choice
 * per current keypoint, and the next Match reads them as belonging to its previous set, so
 * keypoint order must not change in between. Within that Match, CheckHistory settles which grids
 * are active, FillGrids bins the current pixels, and GetCandidates reads one bin per previous
 * keypoint. Score records are members reused by each call.
 */
#include "perception/image_processing/feature_processing/feature_matcher.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"

namespace feature_tracker {
namespace {

constexpr int kDescriptorBlocks = engine_data::kLIFTDescriptorBytes / 16;
constexpr int kDefaultGrid = 2;
constexpr int kCoarsestGrid = 4;
// Ordered from finest to coarsest, which ChooseGrid relies on when it returns the first grid that
// fits. At 640 x 480 the cells grow from 10 x 10 pixels in grid 0 to about 71 x 69 in grid 4.
constexpr int kGridSplits[FeatureMatcherBinManager::kNumGrids][2] = {
    {64, 48}, {32, 24}, {21, 16}, {14, 10}, {9, 7}};

int Score(const engine_data::FeatureMeasurements& a, int i,
          const engine_data::FeatureMeasurements& b, int j) {
  return 512 - engine_data::HammingDistance(a.descriptors.GetDescriptor(i),
                                            b.descriptors.GetDescriptor(j), kDescriptorBlocks);
}

void LogRunningRate() {
  LOG(INFO) << "Running tracker at " << FLAGS_offline_feature_detection_frequency << " Hz.";
}

int Clamp(int value, int size) { return std::min(std::max(value, 0), size - 1); }

// Calls f(index) for the cells of the 3 x 3 neighbourhood of (x, y) inside an nx x ny grid.
template <typename F>
void ForEachNeighbour(int x, int y, int nx, int ny, F f) {
  // Clipping lets a centre one step outside the grid still reach border cells, while one further
  // out visits none.
  for (int v = std::max(0, y - 1); v <= std::min(y + 1, ny - 1); ++v) {
    for (int u = std::max(0, x - 1); u <= std::min(x + 1, nx - 1); ++u) f(u + nx * v);
  }
}

}  // namespace

bool FeatureMatcherBase::DistortPoint(const Eigen::Vector2d& point,
                                      Eigen::Vector2d* distorted_point) {
  CHECK_NOTNULL(distorted_point);
  LOG(WARNING) << "DistortPoint() to be usable should be implemented in a derived class.";
  return false;
}

bool FeatureMatcherBase::UndistortPoint(const Eigen::Vector2d& point,
                                        Eigen::Vector2d* undistorted_point) {
  CHECK_NOTNULL(undistorted_point);
  LOG(WARNING) << "UndistortPoint() to be usable should be implemented in a derived class.";
  return false;
}

std::shared_ptr<FeatureMatcherBase> CreateFeatureMatcher(
    const camera_models::CameraModel<double>& camera_model, int max_num_features,
    bool use_gyro_matcher, bool use_rolling_shutter_measurements) {
  if (use_gyro_matcher) {
    LOG(INFO) << "Using gyro prediction for matching.";
    return std::make_shared<GyroFeatureMatcher>(camera_model, max_num_features,
                                                use_rolling_shutter_measurements);
  }
  LOG(INFO) << "Using brute force matcher. If possible, consider using gyro matcher.";
  // The image width serves as search radius, so 640 x 480 gives 1.5 * 640 / 640 + 0.5 = 2 bins per
  // side. A 3 x 3 neighbourhood then covers the whole grid, and position rules out no pair inside
  // the image. The rolling-shutter flag has no effect here.
  return std::make_shared<BruteForceFeatureMatcher>(
      camera_model.image_width(), camera_model.image_height(), max_num_features,
      camera_model.image_width());
}

namespace internal {

// A tie with the best keeps the earlier index but raises second_score to the same value, so the
// uniqueness margin drops to 0. Offering 300, 340, 340 ends with the second candidate as best and
// both scores at 340.
void UpdateBest(int score, int index, BestRecord* record) {
  if (score > record->best_score) {
    record->second_score = record->best_score;
    record->best_score = static_cast<uint16_t>(score);
    record->best_index = static_cast<uint16_t>(index);
  } else if (score > record->second_score) {
    record->second_score = static_cast<uint16_t>(score);
  }
}

// An empty set returns false quietly, while one over capacity logs an error, because the score
// records were sized at construction. The CHECKs abort when per-keypoint arrays differ in length,
// since the matchers index them all by the same keypoint number.
bool CanMatch(const engine_data::FeatureMeasurements& previous,
              const engine_data::FeatureMeasurements& current, int max_num_features) {
  if (previous.descriptors.Size() == 0 || current.descriptors.Size() == 0) return false;
  const int n_previous = static_cast<int>(previous.measurements.cols());
  const int n_current = static_cast<int>(current.measurements.cols());
  if (max_num_features < n_previous || max_num_features < n_current) {
    LOG(ERROR) << "Please set max_num_features in the constructor to be >= to the maximum "
                  "features one can extract on given image.";
    return false;
  }
  CHECK_EQ(previous.descriptors.Size(), n_previous);
  CHECK_EQ(current.descriptors.Size(), n_current);
  CHECK_EQ(static_cast<int>(previous.laplacian_minima.size()), n_previous);
  CHECK_EQ(static_cast<int>(current.laplacian_minima.size()), n_current);
  return true;
}

}  // namespace internal

// Capacity is capped at 65535 because keypoint indices are stored as uint16_t.
BruteForceFeatureMatcher::BruteForceFeatureMatcher(int width, int height, int max_num_features,
                                                   double search_radius)
    : max_num_features_(std::min(std::max(max_num_features, 0), 65535)) {
  // A radius of 1 or less, or NaN, becomes 1, which keeps the division below defined. Bins are
  // about two thirds of the radius along the longer side: 640 pixels with radius 100 gives 10.1,
  // truncated to 10 bins of 64 pixels.
  const double radius = search_radius > 1.0 ? search_radius : 1.0;
  num_bins_ = std::max(1, static_cast<int>(1.5 * std::max(width, height) / radius + 0.5));
  CHECK(width > 0);
  CHECK(height > 0);
  dx_inv_ = static_cast<float>(num_bins_) / width;
  dy_inv_ = static_cast<float>(num_bins_) / height;
  CHECK(dx_inv_ > 0);
  CHECK(dy_inv_ > 0);
  bins_.resize(num_bins_ * num_bins_);
  for (auto& bin : bins_) bin.reserve(8);
  previous_best_.resize(max_num_features_);
  current_best_.resize(max_num_features_);
  LOG(INFO) << "Number of bins each image dimension is divided into: " << num_bins_;
  LogRunningRate();
}

void BruteForceFeatureMatcher::Match(const engine_data::FeatureMeasurements& previous,
                                     const engine_data::FeatureMeasurements& current,
                                     const engine_data::UndistortedFeatureMeasurements&,
                                     const Eigen::Matrix3d&, Matches* matches) {
  CHECK_NOTNULL(matches);
  matches->clear();
  if (!internal::CanMatch(previous, current, max_num_features_)) return;
  const int n_previous = static_cast<int>(previous.measurements.cols());
  const int n_current = static_cast<int>(current.measurements.cols());
  CHECK_EQ(static_cast<int>(previous.orientations.size()), n_previous);
  CHECK_EQ(static_cast<int>(current.orientations.size()), n_current);

  // Entering each previous keypoint in the bins around its own lets the matching loop read a
  // single bin per current keypoint.
  for (auto& bin : bins_) bin.clear();
  for (int i = 0; i < n_previous; ++i) {
    const int bx = static_cast<int>(dx_inv_ * static_cast<float>(previous.measurements(0, i)));
    const int by = static_cast<int>(dy_inv_ * static_cast<float>(previous.measurements(1, i)));
    ForEachNeighbour(bx, by, num_bins_, num_bins_,
                     [&](int b) { bins_[b].push_back(static_cast<uint16_t>(i)); });
  }
  // Without this reset, scores from an earlier frame could outrank the new candidates.
  std::fill(previous_best_.begin(), previous_best_.begin() + n_previous, internal::BestRecord());
  std::fill(current_best_.begin(), current_best_.begin() + n_current, internal::BestRecord());

  constexpr float kTwoPi = 6.2831855f;
  for (int j = 0; j < n_current; ++j) {
    const int bx = static_cast<int>(static_cast<float>(current.measurements(0, j)) * dx_inv_);
    const int by = static_cast<int>(static_cast<float>(current.measurements(1, j)) * dy_inv_);
    const int bin_index = bx + by * num_bins_;
    CHECK(bx >= 0 && by >= 0 && bin_index < num_bins_ * num_bins_)
        << "If the images are of different sizes, bx, by may not be in bounds.Ensure that width, "
           "height of the max image is set in constructor.";
    for (const uint16_t i : bins_[bin_index]) {
      if (previous.laplacian_minima[i] != current.laplacian_minima[j]) continue;
      float d = std::abs(current.orientations[j] - previous.orientations[i]);
      // Takes the shorter way round the circle: 0.1 and 6.2 differ by 6.1, which becomes about
      // 0.18. The limit, 1.0471976 radians, is 60 degrees.
      d = std::min(d, kTwoPi - d);
      if (d > max_orientation_difference_) continue;
      const int score = Score(previous, i, current, j);
      // Weak candidates are dropped before either record sees them, so they cannot act as
      // runner-up in the uniqueness test.
      if (score < min_score_) continue;
      internal::UpdateBest(score, i, &current_best_[j]);
      internal::UpdateBest(score, j, &previous_best_[i]);
    }
  }
  for (int j = 0; j < n_current; ++j) {
    const internal::BestRecord& b = current_best_[j];
    // The lead must exceed 10: 400 against 389 passes, 400 against 390 does not. A keypoint
    // without candidates has 0 - 0 and stops here, while a lone candidate is measured against 0
    // and passes, its score being at least 160.
    if (b.best_score - b.second_score <= uniqueness_margin_) continue;
    // The previous keypoint must have chosen j in return, so no previous index appears twice in
    // the result.
    if (mutual_check_ &&
        !(b.best_score != 0 && previous_best_[b.best_index].best_score != 0 &&
          previous_best_[b.best_index].best_index == j)) {
      continue;
    }
    matches->emplace_back(b.best_index, j);
  }
}

GridGeometry::GridGeometry(int num_splits_x, int num_splits_y, int width, int height)
    : num_splits_x_(num_splits_x), num_splits_y_(num_splits_y) {
  CHECK(num_splits_x_ > 0);
  CHECK(num_splits_y_ > 0);
  inv_cell_width_ = static_cast<float>(num_splits_x_) / width;
  inv_cell_height_ = static_cast<float>(num_splits_y_) / height;
}

// With 64 x 48 splits over 640 x 480, pixel (25, 13) falls in column 2, row 1, hence cell 2 + 64 *
// 1 = 66. Clamping sends a position outside the image to a border cell, so a prediction just off
// the edge still gets candidates.
int GridGeometry::CellOf(double x, double y) const {
  const int cx = Clamp(static_cast<int>(inv_cell_width_ * static_cast<float>(x)), num_splits_x_);
  const int cy = Clamp(static_cast<int>(inv_cell_height_ * static_cast<float>(y)), num_splits_y_);
  return cx + num_splits_x_ * cy;
}

SearchGrid::SearchGrid(int num_splits_x, int num_splits_y, int width, int height)
    : geometry_(num_splits_x, num_splits_y, width, height),
      offsets_(static_cast<size_t>(geometry_.num_cells()) + 1, 0) {}

// A counting sort: count entries per bin, turn the counts into starts, then place the indices.
// These are stored as uint16_t, so the column count must fit that range; for the gyro matcher the
// capacity test in CanMatch ensures it.
void SearchGrid::Fill(const Eigen::Matrix2Xd& pixels) {
  const int n = static_cast<int>(pixels.cols());
  const int nx = geometry_.num_splits_x(), ny = geometry_.num_splits_y();
  cells_.resize(static_cast<size_t>(n));
  std::fill(offsets_.begin(), offsets_.end(), 0);
  // Counts land one slot up so that the running sum leaves each bin's start in offsets_[b].
  for (int j = 0; j < n; ++j) {
    const int b = geometry_.CellOf(pixels(0, j), pixels(1, j));
    cells_[static_cast<size_t>(j)] = b;
    ForEachNeighbour(b % nx, b / nx, nx, ny, [&](int neighbour) { ++offsets_[neighbour + 1]; });
  }
  for (size_t b = 1; b < offsets_.size(); ++b) offsets_[b] += offsets_[b - 1];
  entries_.resize(static_cast<size_t>(offsets_.back()));
  // offsets_[b] runs ahead as bin b fills and ends at bin b + 1's start.
  for (int j = 0; j < n; ++j) {
    const int b = cells_[static_cast<size_t>(j)];
    ForEachNeighbour(b % nx, b / nx, nx, ny, [&](int neighbour) {
      entries_[static_cast<size_t>(offsets_[neighbour]++)] = static_cast<uint16_t>(j);
    });
  }
  // Moves the starts back into place, from the top down so that no value is overwritten before it
  // is copied. With counts 2, 0, 1 the starts are 0, 2, 2, 3; filling turns them into 2, 2, 3, 3,
  // and this restores them.
  for (size_t b = offsets_.size() - 1; b > 0; --b) offsets_[b] = offsets_[b - 1];
  offsets_[0] = 0;
}

ParallaxGrid::ParallaxGrid(int num_splits_x, int num_splits_y, int width, int height)
    : geometry_(num_splits_x, num_splits_y, width, height), cells_(geometry_.num_cells()) {}

void ParallaxGrid::Reset() { std::fill(cells_.begin(), cells_.end(), Cell()); }

void ParallaxGrid::Add(int value, double x, double y) {
  Cell& cell = cells_[geometry_.CellOf(x, y)];
  cell.count += 1;
  cell.total += value;
}

// Reads the neighbours' count and total but writes just the neighbourhood fields, so working in
// place does not disturb later cells. The division truncates: grid numbers 0, 1 and 3 average to 4
// / 3 = 1.
void ParallaxGrid::ComputeNeighbourhoodAverages() {
  const int nx = geometry_.num_splits_x(), ny = geometry_.num_splits_y();
  for (int cy = 0; cy < ny; ++cy) {
    for (int cx = 0; cx < nx; ++cx) {
      int64_t count = 0, total = 0;
      ForEachNeighbour(cx, cy, nx, ny, [&](int neighbour) {
        count += cells_[neighbour].count;
        total += cells_[neighbour].total;
      });
      Cell& cell = cells_[cx + nx * cy];
      cell.neighbourhood_count = count;
      if (count > 0) cell.neighbourhood_average = static_cast<int32_t>(total / count);
    }
  }
}

// The count, not the average, marks a region without data, because 0 is a real grid number. Add
// alone does not change the answer; ComputeNeighbourhoodAverages must run first.
int ParallaxGrid::Lookup(int default_value, double x, double y) const {
  const Cell& cell = cells_[geometry_.CellOf(x, y)];
  return cell.neighbourhood_count != 0 ? cell.neighbourhood_average : default_value;
}

FeatureMatcherBinManager::FeatureMatcherBinManager(
    const camera_models::CameraModel<double>& camera_model, int max_num_features)
    : predictions_(std::min(std::max(max_num_features, 0), 65535)),
      parallax_grid_(32, 24, camera_model.image_width(), camera_model.image_height()),
      distortion_table_(geometry_toolbox::MakeDistortionLUT(camera_model.params())) {
  const int width = camera_model.image_width(), height = camera_model.image_height();
  for (int k = 0; k < kNumGrids; ++k) {
    grids_.emplace_back(kGridSplits[k][0], kGridSplits[k][1], width, height);
    // A 3 x 3 block reaches 1.5 cells from its centre, so the logged value is its half-diagonal:
    // about 21.2 pixels for grid 0 at 640 x 480.
    const double rx = 1.5 * width / kGridSplits[k][0], ry = 1.5 * height / kGridSplits[k][1];
    LOG(INFO) << "Neighborhood radius for feature matcher bin-grid-" << k << " is "
              << std::sqrt(rx * rx + ry * ry) << " pixels.";
  }
}

bool FeatureMatcherBinManager::CheckHistory(const Eigen::Matrix2Xd& previous_undistorted,
                                            const std::vector<uint8_t>& previous_valid,
                                            double t_previous, double t_current) {
  // Before the first update both stored times are -1, so h is 0 and the test fails. After an
  // interval of 0.1 the next must lie strictly between 0.08 and 0.12, and the previous frame must
  // be the one the predictions were made for.
  const float h = static_cast<float>(history_current_time_ - history_previous_time_);
  const float delta = static_cast<float>(t_current - t_previous);
  if (0.8f * h < delta && delta < 1.2f * h &&
      std::abs(t_previous - history_current_time_) < 1e-5) {
    return true;
  }
  LOG(WARNING) << "GyroMatcher parallax history is not valid. Resetting to using one default "
                  "grid.";
  for (SearchGrid& grid : grids_) grid.active = false;
  const int n = std::min(static_cast<int>(previous_undistorted.cols()),
                         static_cast<int>(predictions_.size()));
  // Without history a keypoint is predicted at its own undistorted position, leaving the rotation
  // in GetCandidates to supply the motion. Keypoints flagged invalid, or lacking a flag, stay
  // invalid and get no candidates.
  for (int j = 0; j < n; ++j) {
    predictions_[j] = Prediction();
    if (j < static_cast<int>(previous_valid.size()) && previous_valid[j]) {
      predictions_[j] = {previous_undistorted(0, j), previous_undistorted(1, j), true,
                         static_cast<uint8_t>(kDefaultGrid)};
      grids_[kDefaultGrid].active = true;
    }
  }
  for (size_t j = n; j < predictions_.size(); ++j) predictions_[j].valid = false;
  return false;
}

// An inactive grid keeps the contents of an earlier frame, whose indices may exceed the current
// set. Code that marks a prediction valid must therefore also activate the grid it names.
void FeatureMatcherBinManager::FillGrids(const Eigen::Matrix2Xd& current_pixels) {
  for (SearchGrid& grid : grids_) {
    if (grid.active) grid.Fill(current_pixels);
  }
}

// Rotates the predicted ray into the current frame, maps it to a pixel and reads that pixel's bin,
// which already holds the keypoints of the surrounding 3 x 3 block. Failure at any step gives an
// empty range. The returned pointers refer to the grid's own storage and last until it is filled
// again.
SearchGrid::Bin FeatureMatcherBinManager::GetCandidates(int index,
                                                        const Eigen::Matrix3d& R) const {
  constexpr SearchGrid::Bin kNone{nullptr, nullptr};
  if (index < 0 || index >= static_cast<int>(predictions_.size())) return kNone;
  const Prediction& prediction = predictions_[index];
  if (!prediction.valid) return kNone;
  const Eigen::Vector3d ray = R * Eigen::Vector3d(prediction.x, prediction.y, 1.0);
  // The negated comparison rejects NaN as well as rays that do not point forward.
  if (!(ray.z() > 0.0)) return kNone;
  Eigen::Vector2d pixel;
  if (!distortion_table_->Distort(ray.head<2>() / ray.z(), &pixel)) return kNone;
  const SearchGrid& grid = grids_[prediction.grid];
  return grid.bin(grid.BinOf(pixel.x(), pixel.y()));
}

// Picks the finest grid whose cell is at least as large as the residual on both axes, because a
// point up to one cell away is still inside the 3 x 3 block. At 640 x 480, (12, 5) spans 1.2 cells
// in grid 0 but 0.6 in grid 1, so the answer is 1. Residuals too large for grid 3 get grid 4,
// whatever their size.
int FeatureMatcherBinManager::ChooseGrid(const Eigen::Vector2f& residual) const {
  for (int k = 0; k < kCoarsestGrid; ++k) {
    if (std::max(std::abs(residual.x()) * grids_[k].inv_bin_width(),
                 std::abs(residual.y()) * grids_[k].inv_bin_height()) <= 1.0f) {
      return k;
    }
  }
  return kCoarsestGrid;
}

void FeatureMatcherBinManager::UpdateParallax(
    const Eigen::Matrix2Xd& previous_undistorted, const std::vector<uint8_t>& previous_valid,
    const Eigen::Matrix2Xd& current_undistorted, const std::vector<uint8_t>& current_valid,
    const Eigen::Matrix2Xd& current_pixels, double t_previous, double t_current,
    const Eigen::Matrix3d& R, const Matches& matches) {
  // The next CheckHistory compares its frames with these times, so a frame pair that skips this
  // call makes it fall back to the default grid.
  history_previous_time_ = t_previous;
  history_current_time_ = t_current;
  parallax_grid_.Reset();
  for (Prediction& prediction : predictions_) prediction = Prediction();
  for (SearchGrid& grid : grids_) grid.active = false;

  // (trace - 1) / 2 is the cosine of the rotation angle, so the threshold is about 0.23 radians.
  // Up to that angle the motion left after rotation is extrapolated once more and the window
  // shrinks to 0.3 of the residual; beyond it the keypoint is predicted where it is now, with the
  // full residual.
  const bool small_rotation = (R.trace() - 1.0) / 2.0 >= rotation_cosine_threshold_;
  const double residual_scale = small_rotation ? 0.3 : 1.0;
  const double extrapolation = small_rotation ? 1.0 : 0.0;
  const int capacity = static_cast<int>(predictions_.size());
  const int n_current = std::min({static_cast<int>(current_undistorted.cols()),
                                  static_cast<int>(current_valid.size()),
                                  static_cast<int>(current_pixels.cols())});
  const int n_previous = std::min(static_cast<int>(previous_undistorted.cols()),
                                  static_cast<int>(previous_valid.size()));

  for (const auto& match : matches) {
    const int p = match.first, c = match.second;
    // A match skipped here or further down leaves its current keypoint without a prediction, and
    // the last loop then handles it as unmatched.
    if (p < 0 || p >= n_previous || c < 0 || c >= n_current || c >= capacity) continue;
    if (!previous_valid[p] || !current_valid[c]) continue;
    const Eigen::Vector3d ray = R * previous_undistorted.col(p).homogeneous();
    if (!(ray.z() > 0.0)) continue;
    const Eigen::Vector2d projected = ray.head<2>() / ray.z();
    Eigen::Vector2d q;
    if (!distortion_table_->Distort(projected, &q)) continue;
    // The pixel shift that rotation alone does not explain. At 640 x 480 a residual of (30, 0)
    // shrinks to 9 pixels under small rotation and selects grid 0, while the parallax grid records
    // the unscaled choice, grid 2.
    const Eigen::Vector2f residual = (current_pixels.col(c) - q).cast<float>();
    const int grid = ChooseGrid(static_cast<float>(residual_scale) * residual);
    const Eigen::Vector2d predicted =
        current_undistorted.col(c) + extrapolation * (current_undistorted.col(c) - projected);
    predictions_[c] = {predicted.x(), predicted.y(), true, static_cast<uint8_t>(grid)};
    grids_[grid].active = true;
    parallax_grid_.Add(ChooseGrid(residual), current_pixels(0, c), current_pixels(1, c));
  }
  parallax_grid_.ComputeNeighbourhoodAverages();

  for (int c = 0; c < std::min(n_current, capacity); ++c) {
    // Unmatched keypoints are predicted at their present position without extrapolation, with a
    // window averaged from matches in the surrounding region, or the coarsest grid if there are
    // none. Those without a valid undistorted point remain without candidates.
    if (predictions_[c].valid || !current_valid[c]) continue;
    const int grid = parallax_grid_.Lookup(kCoarsestGrid, current_pixels(0, c),
                                           current_pixels(1, c));
    predictions_[c] = {current_undistorted(0, c), current_undistorted(1, c), true,
                       static_cast<uint8_t>(grid)};
    grids_[grid].active = true;
  }
}

GyroFeatureMatcher::GyroFeatureMatcher(const camera_models::CameraModel<double>& camera_model,
                                       int max_num_features,
                                       bool use_rolling_shutter_measurements)
    : max_num_features_(std::min(std::max(max_num_features, 0), 65535)),
      previous_best_(max_num_features_),
      current_best_(max_num_features_),
      bin_manager_(camera_model, max_num_features_),
      use_rolling_shutter_measurements_(use_rolling_shutter_measurements) {
  LogRunningRate();
}

// The same flag selects pixels here and undistorted points below, so both must come from these
// helpers to describe the same measurements.
const Eigen::Matrix2Xd& GyroFeatureMatcher::Pixels(
    const engine_data::FeatureMeasurements& set) const {
  return use_rolling_shutter_measurements_ ? set.previous_measurements : set.measurements;
}

const Eigen::Matrix2Xd& GyroFeatureMatcher::Undistorted(
    const engine_data::UndistortedFeatureMeasurements& set) const {
  return use_rolling_shutter_measurements_ ? set.previous_undistorted_measurements
                                           : set.undistorted_measurements;
}

void GyroFeatureMatcher::Match(const engine_data::FeatureMeasurements& previous,
                               const engine_data::FeatureMeasurements& current,
                               const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
                               const Eigen::Matrix3d& R, Matches* matches) {
  CHECK_NOTNULL(matches);
  matches->clear();
  if (!internal::CanMatch(previous, current, max_num_features_)) return;
  const int n_previous = static_cast<int>(previous.measurements.cols());
  const int n_current = static_cast<int>(current.measurements.cols());
  // Grid indices come from this matrix but are used on descriptors and records counted by
  // measurements, so the column counts must agree.
  CHECK_EQ(Pixels(current).cols(), n_current);
  std::fill(previous_best_.begin(), previous_best_.begin() + n_previous, internal::BestRecord());
  std::fill(current_best_.begin(), current_best_.begin() + n_current, internal::BestRecord());

  // The result can be ignored because a failed check has already replaced the predictions. This
  // must precede FillGrids, which fills just the grids left active here.
  bin_manager_.CheckHistory(Undistorted(previous_undistorted),
                            previous_undistorted.valid_undistorted_measurements,
                            previous.timestamp, current.timestamp);
  bin_manager_.FillGrids(Pixels(current));

  for (int i = 0; i < n_previous; ++i) {
    for (const uint16_t d : bin_manager_.GetCandidates(i, R)) {
      if (previous.laplacian_minima[i] != current.laplacian_minima[d]) continue;
      const int score = Score(previous, i, current, d);
      // The strict comparison keeps the earlier candidate on a tie and does not record a score of
      // 0. There is no minimum score or uniqueness margin here; the window, the Laplacian sign and
      // the mutual test do the filtering.
      if (score > previous_best_[i].best_score) {
        previous_best_[i].best_score = static_cast<uint16_t>(score);
        previous_best_[i].best_index = d;
      }
      if (score > current_best_[d].best_score) {
        current_best_[d].best_score = static_cast<uint16_t>(score);
        current_best_[d].best_index = static_cast<uint16_t>(i);
      }
    }
  }
  for (int d = 0; d < n_current; ++d) {
    const internal::BestRecord& b = current_best_[d];
    // Index 0 is also the default, so the score is what tells a real choice from an empty record.
    // Pairs come out in increasing current index.
    if (b.best_score == 0) continue;
    const internal::BestRecord& p = previous_best_[b.best_index];
    if (p.best_index == d && p.best_score != 0) matches->emplace_back(b.best_index, d);
  }
}

// Pass the frame pair just matched, with current keypoints in the order the next Match will use
// for its previous set.
void GyroFeatureMatcher::UpdateParallax(
    const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
    const engine_data::UndistortedFeatureMeasurements& current_undistorted,
    const engine_data::FeatureMeasurements& previous,
    const engine_data::FeatureMeasurements& current, const Eigen::Matrix3d& R,
    const Matches& matches) {
  bin_manager_.UpdateParallax(Undistorted(previous_undistorted),
                              previous_undistorted.valid_undistorted_measurements,
                              Undistorted(current_undistorted),
                              current_undistorted.valid_undistorted_measurements, Pixels(current),
                              previous.timestamp, current.timestamp, R, matches);
}

}  // namespace feature_tracker
