/*
 * Finds, for each query point of an image, the indices of the keypoints near it, so that matching
 * need not compare every point with every keypoint. A name is turned into a type, the type into an
 * empty search object, which must be given its keypoints through BuildDatabase before
 * FindNearbyKeypoints can use the sizes and tables stored there. Output list m belongs to query
 * column m and holds column numbers of the keypoint matrix. The row and grid variants return
 * candidates from whole rows or cells, so a caller needing an exact radius has to test the
 * distance itself.
 */
#include "perception/loop_closure/localization/include/localization/keypoint_neighborhood_search.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/logging/logging.h"

// The value has to match one of the names compared in KeypointNeighborhoodSearchTypeFromName
// exactly, including case; another spelling ends the process there.
DEFINE_string(map_tracking_keypoint_nn_search_function, "NNSearchLUT",
              "Nearby keypoint evaluation function to be used during map tracking. Options are "
              "NNSearchLUT, NNSearchKdTree, NNSearchHashmap or NNSearchGridLUT");

namespace localization {
namespace {

// Divides the extent of first_range: an extent of 2.0 gives rows or cells of 0.01. A larger count
// gives tighter candidate sets, but a fixed radius then spans more rows or cells.
constexpr int kNumRowsOrCells = 200;

// One empty candidate list per query point.
void ResetLists(Eigen::Index num_points,
                std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) {
  CHECK_NOTNULL(nearby_keypoint_indices_vector);
  // Clearing first matters when the caller reuses the vector: resize alone would keep the old
  // candidates in the lists that survive.
  nearby_keypoint_indices_vector->clear();
  nearby_keypoint_indices_vector->resize(num_points);
}

}  // namespace

// Sorts keypoint indices by y, so that each horizontal row is one contiguous run, and records
// where each run starts. Row r occupies positions LUT[r] up to but excluding LUT[r + 1]. With two
// rows over 0 to 1 and y values 0.1, 0.4, 0.45 and 0.9, the table is 0, 3, 4. first_range is the y
// range; it needs a positive extent, as queries divide by the row height, and should start no
// higher than the smallest keypoint y.
void KeypointNeighborhoodSearchLUT::BuildDatabase(const Eigen::Matrix2Xd& keypoints,
                                                  const std::pair<double, double>& first_range,
                                                  const std::pair<double, double>& /*second_range*/) {
  const int n = static_cast<int>(keypoints.cols());
  sorted_keypoint_indices_.resize(n);
  std::iota(sorted_keypoint_indices_.begin(), sorted_keypoint_indices_.end(), 0);
  std::sort(sorted_keypoint_indices_.begin(), sorted_keypoint_indices_.end(),
            [&keypoints](int a, int b) { return keypoints(1, a) < keypoints(1, b); });
  row_height_ = (first_range.second - first_range.first) / num_rows_;
  row_origin_ = first_range.first;
  keypoint_index_row_boundary_LUT_.assign(num_rows_ + 1, n);
  int position = 0;
  // Both the row starts and the sorted y values ascend, so position never moves back and one sweep
  // fills the table.
  for (int row = 0; row < num_rows_; ++row) {
    const double row_start = row_origin_ + row * row_height_;
    while (position < n && keypoints(1, sorted_keypoint_indices_[position]) < row_start) {
      ++position;
    }
    keypoint_index_row_boundary_LUT_[row] = position;
  }
  // The closing entry lets the last row be read like the others, and puts keypoints beyond the end
  // of the range into that last row.
  keypoint_index_row_boundary_LUT_[num_rows_] = n;
  keypoint_x_ = keypoints.row(0);
}

// Takes the run of rows touched by y - radius to y + radius, then filters it by x. The x limit is
// exact while y is only rounded outwards to whole rows, so the result is a box rather than a
// circle.
void KeypointNeighborhoodSearchLUT::FindNearbyKeypoints(
    const Eigen::Matrix2Xd& points, double radius,
    std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const {
  ResetLists(points.cols(), nearby_keypoint_indices_vector);
  const int n = static_cast<int>(keypoint_index_row_boundary_LUT_.size());
  for (Eigen::Index m = 0; m < points.cols(); ++m) {
    const double x = points(0, m);
    const double y = points(1, m);
    // With origin -1, row height 0.01, y = 0 and radius 0.025, the top is 97.5, cut to 97, and the
    // exclusive bottom is 103.5, cut to 103: rows 97 to 102 are read. The clamps keep at least one
    // row selected, so a point outside the range still reads the nearest border row.
    int ray_top = static_cast<int>((y - radius - row_origin_) / row_height_);
    ray_top = std::min(std::max(ray_top, 0), n - 2);
    int ray_bottom_plus_one = static_cast<int>((y + radius - row_origin_) / row_height_ + 1.0);
    ray_bottom_plus_one = std::min(std::max(ray_bottom_plus_one, 1), n - 1);
    CHECK(ray_top >= 0);
    CHECK(ray_top <= ray_bottom_plus_one);
    CHECK(ray_bottom_plus_one > 0);
    CHECK(ray_bottom_plus_one < static_cast<int>(keypoint_index_row_boundary_LUT_.size()));
    std::vector<int32_t>& out = (*nearby_keypoint_indices_vector)[m];
    const int begin = keypoint_index_row_boundary_LUT_[ray_top];
    const int end = keypoint_index_row_boundary_LUT_[ray_bottom_plus_one];
    for (int position = begin; position < end; ++position) {
      // Positions follow the y order, whereas keypoint_x_ keeps the original column order, so the
      // x lookup has to go through k.
      const int32_t k = sorted_keypoint_indices_[position];
      if (keypoint_x_[k] >= x - radius && keypoint_x_[k] <= x + radius) out.push_back(k);
    }
  }
}

void KeypointNeighborhoodSearchKdTree::BuildDatabase(
    const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& /*first_range*/,
    const std::pair<double, double>& /*second_range*/) {
  num_entries_ = keypoints.cols();
  if (keypoints.cols() == 0) return;
  for (Eigen::Index k = 0; k < keypoints.cols(); ++k) {
    // The index works on 3-D positions; a z of 0 here and in the queries makes its distances equal
    // to those in the image plane.
    index_.AddItem(static_cast<int32_t>(k), Eigen::Vector3d(keypoints(0, k), keypoints(1, k), 0.0));
  }
  index_.RefreshIndex();
}

void KeypointNeighborhoodSearchKdTree::FindNearbyKeypoints(
    const Eigen::Matrix2Xd& points, double radius,
    std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const {
  CHECK_NOTNULL(nearby_keypoint_indices_vector);
  Eigen::Matrix3Xd positions = Eigen::Matrix3Xd::Zero(3, points.cols());
  positions.topRows<2>() = points;
  index_.GetItemsNearby(positions, static_cast<int>(num_entries_), /*allow_self_match=*/true,
                        nearby_keypoint_indices_vector, radius, radius / 5.0);
}

KeypointNeighborhoodSearch2DGridBase::Cell KeypointNeighborhoodSearch2DGridBase::GetCell(
    const Eigen::Vector2d& point) const {
  const Eigen::Vector2d d = point - origin_;
  Cell cell;
  // The cast truncates towards zero, so offsets of -0.3 and 0.3 cells would both land in cell 0.
  // Subtracting one for negative offsets sends the first to cell -1.
  cell.x = static_cast<int32_t>(d.x() / cell_size_) - (d.x() < 0.0 ? 1 : 0);
  cell.y = static_cast<int32_t>(d.y() / cell_size_) - (d.y() < 0.0 ? 1 : 0);
  return cell;
}

// Rounds the radius to the nearest whole number of cells: 1.4 cells gives 1, 1.6 gives 2, and less
// than half a cell gives 0, which searches the point's own cell alone. The block searched
// therefore only approximates the radius.
int KeypointNeighborhoodSearch2DGridBase::CellRadius(double radius) const {
  return static_cast<int>(std::floor(radius / cell_size_ + 0.5));
}

void KeypointNeighborhoodSearchHashmap::BuildDatabase(const Eigen::Matrix2Xd& keypoints,
                                                      const std::pair<double, double>& first_range,
                                                      const std::pair<double, double>& second_range) {
  // Cells are square: the y extent sets their size for both axes, and second_range supplies only
  // the x origin. Keypoints outside the ranges are still stored, since a cell with negative or
  // large coordinates is just another key.
  cell_size_ = (first_range.second - first_range.first) / num_cells_;
  origin_ = Eigen::Vector2d(second_range.first, first_range.first);
  keypoint_index_hashmap_.max_load_factor(1.0f);
  for (Eigen::Index k = 0; k < keypoints.cols(); ++k) {
    keypoint_index_hashmap_[GetCell(keypoints.col(k))].push_back(static_cast<int32_t>(k));
  }
  num_entries_ = keypoints.cols();
}

void KeypointNeighborhoodSearchHashmap::FindNearbyKeypoints(
    const Eigen::Matrix2Xd& points, double radius,
    std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const {
  ResetLists(points.cols(), nearby_keypoint_indices_vector);
  const int c_r = CellRadius(radius);
  for (Eigen::Index m = 0; m < points.cols(); ++m) {
    const Cell c = GetCell(points.col(m));
    std::vector<int32_t>& out = (*nearby_keypoint_indices_vector)[m];
    // Visits (2 * c_r + 1) squared cells, for example 25 for c_r = 2, and adds their keypoints
    // without a distance test. Looking up with find avoids creating entries for empty cells.
    for (int dx = -c_r; dx <= c_r; ++dx) {
      for (int dy = -c_r; dy <= c_r; ++dy) {
        const auto it = keypoint_index_hashmap_.find(Cell{c.x + dx, c.y + dy});
        if (it != keypoint_index_hashmap_.end()) {
          out.insert(out.end(), it->second.begin(), it->second.end());
        }
      }
    }
  }
}

void KeypointNeighborhoodSearchGridLUT::BuildDatabase(
    const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& first_range,
    const std::pair<double, double>& /*second_range*/) {
  // The grid is sized from the smallest and largest keypoint coordinates, which do not exist for
  // an empty set, so callers must handle that case before building.
  CHECK(keypoints.cols() > 0);
  cell_size_ = (first_range.second - first_range.first) / num_cells_;
  origin_ = keypoints.rowwise().minCoeff();
  const Eigen::Vector2d max = keypoints.rowwise().maxCoeff();
  // The extra one makes room for the largest keypoint: an extent of 5.3 cells puts it in column 5,
  // which needs 6 columns. Since the origin is the minimum, no keypoint gets a negative cell.
  grid_width_ = static_cast<int32_t>((max.x() - origin_.x()) / cell_size_) + 1;
  grid_height_ = static_cast<int32_t>((max.y() - origin_.y()) / cell_size_) + 1;
  keypoint_index_grid_.assign(grid_height_, std::vector<std::vector<int32_t>>(grid_width_));
  for (Eigen::Index k = 0; k < keypoints.cols(); ++k) {
    const Cell grid_pos = GetCell(keypoints.col(k));
    CHECK(grid_pos.y >= 0);
    CHECK(grid_pos.y < grid_height_);
    CHECK(grid_pos.x >= 0);
    CHECK(grid_pos.x < grid_width_);
    keypoint_index_grid_[grid_pos.y][grid_pos.x].push_back(static_cast<int32_t>(k));
  }
  num_entries_ = keypoints.cols();
}

void KeypointNeighborhoodSearchGridLUT::FindNearbyKeypoints(
    const Eigen::Matrix2Xd& points, double radius,
    std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const {
  ResetLists(points.cols(), nearby_keypoint_indices_vector);
  const int c_r = CellRadius(radius);
  // Points sharing a cell share one walk over the surrounding block.
  std::unordered_map<Cell, std::vector<int>, CellHash> points_by_cell;
  for (Eigen::Index m = 0; m < points.cols(); ++m) {
    points_by_cell[GetCell(points.col(m))].push_back(static_cast<int>(m));
  }
  for (const auto& group : points_by_cell) {
    const Cell& c = group.first;
    // Query points may lie outside the keypoints' bounding box, so the block is cut to the grid. A
    // point too far away ends up with an empty loop and keeps its empty list.
    const int row_end = std::min(c.y + c_r + 1, grid_height_);
    const int col_end = std::min(c.x + c_r + 1, grid_width_);
    for (int i = std::max(0, c.y - c_r); i < row_end; ++i) {
      for (int j = std::max(0, c.x - c_r); j < col_end; ++j) {
        const std::vector<int32_t>& cell = keypoint_index_grid_[i][j];
        if (cell.empty()) continue;
        for (int m : group.second) {
          std::vector<int32_t>& out = (*nearby_keypoint_indices_vector)[m];
          out.insert(out.end(), cell.begin(), cell.end());
        }
      }
    }
  }
}

KeypointNeighborhoodSearchType KeypointNeighborhoodSearchTypeFromName(const std::string& name) {
  if (name == "NNSearchLUT") return kNNSearchLUT;
  if (name == "NNSearchKdTree") return kNNSearchKdTree;
  if (name == "NNSearchHashmap") return kNNSearchHashmap;
  if (name == "NNSearchGridLUT") return kNNSearchGridLUT;
  // A fatal log ends the process, so the return below it only gives the function a value on every
  // path.
  LOG(FATAL) << "Map tracking matching function " << name << " is not valid.";
  return kNNSearchLUT;
}

// The object returned holds no keypoints yet. The type is a plain int, so a value outside the four
// listed can arrive and is fatal.
std::unique_ptr<KeypointNeighborhoodSearchInterface> CreateKeypointNeighborhoodSearch(int type) {
  switch (type) {
    case kNNSearchLUT:
      return std::make_unique<KeypointNeighborhoodSearchLUT>(kNumRowsOrCells);
    case kNNSearchKdTree:
      return std::make_unique<KeypointNeighborhoodSearchKdTree>();
    case kNNSearchHashmap:
      return std::make_unique<KeypointNeighborhoodSearchHashmap>(kNumRowsOrCells);
    case kNNSearchGridLUT:
      return std::make_unique<KeypointNeighborhoodSearchGridLUT>(kNumRowsOrCells);
    default:
      LOG(FATAL) << "Map tracking matching function type " << type << " is not valid.";
  }
  return nullptr;
}

}  // namespace localization
