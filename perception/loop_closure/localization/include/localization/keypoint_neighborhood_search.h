#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_KEYPOINT_NEIGHBORHOOD_SEARCH_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_KEYPOINT_NEIGHBORHOOD_SEARCH_H_

// The keypoints of one image (normalised coordinates) indexed once, then asked which lie near
// each of many query points.
//
//   std::unique_ptr<localization::KeypointNeighborhoodSearchInterface> search =
//       localization::CreateKeypointNeighborhoodSearch(localization::KeypointNeighborhoodSearchTypeFromName(
//           FLAGS_map_tracking_keypoint_nn_search_function));
//   search->BuildDatabase(keypoints, vertical_range, horizontal_range);
//   std::vector<std::vector<int32_t>> nearby;
//   search->FindNearbyKeypoints(points, radius, &nearby);   // one list per column of points
//
// The KD-tree variant returns keypoints within the Euclidean radius, nearest first. The LUT
// (bands of y, then an x test) and the two grids (whole cells around the point) return
// candidates without an exact distance test: callers must tolerate extra ones.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "base/commandlineflags/commandlineflags.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/keyframe_spatial_index.h"

DECLARE_string(map_tracking_keypoint_nn_search_function);

namespace localization {

enum KeypointNeighborhoodSearchType : int {
  kNNSearchLUT = 0,
  kNNSearchKdTree = 1,
  kNNSearchHashmap = 2,
  kNNSearchGridLUT = 3,
};

class KeypointNeighborhoodSearchInterface {
 public:
  virtual ~KeypointNeighborhoodSearchInterface() = default;
  // keypoints: 2 x N; ranges are (minimum, maximum). Called once per object.
  virtual void BuildDatabase(const Eigen::Matrix2Xd& keypoints,
                             const std::pair<double, double>& first_range,
                             const std::pair<double, double>& second_range) = 0;
  virtual void FindNearbyKeypoints(
      const Eigen::Matrix2Xd& points, double radius,
      std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const = 0;
  virtual int64_t GetNumDatabaseEntries() const = 0;
};

class KeypointNeighborhoodSearchLUT : public KeypointNeighborhoodSearchInterface {
 public:
  explicit KeypointNeighborhoodSearchLUT(int num_rows) : num_rows_(num_rows) {}
  void BuildDatabase(const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& first_range,
                     const std::pair<double, double>& second_range) override;
  void FindNearbyKeypoints(
      const Eigen::Matrix2Xd& points, double radius,
      std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const override;
  int64_t GetNumDatabaseEntries() const override {
    return static_cast<int64_t>(sorted_keypoint_indices_.size());
  }

 private:
  int32_t num_rows_;
  std::vector<int32_t> sorted_keypoint_indices_;
  std::vector<int32_t> keypoint_index_row_boundary_LUT_;
  double row_origin_ = 0.0;
  double row_height_ = 0.0;
  Eigen::RowVectorXd keypoint_x_;
};

class KeypointNeighborhoodSearchKdTree : public KeypointNeighborhoodSearchInterface {
 public:
  void BuildDatabase(const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& first_range,
                     const std::pair<double, double>& second_range) override;
  // Needs at least one keypoint in the database.
  void FindNearbyKeypoints(
      const Eigen::Matrix2Xd& points, double radius,
      std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const override;
  int64_t GetNumDatabaseEntries() const override { return num_entries_; }

 private:
  SpatialIndex<int32_t> index_;  // the plane z = 0
  int64_t num_entries_ = 0;
};

class KeypointNeighborhoodSearch2DGridBase : public KeypointNeighborhoodSearchInterface {
 public:
  struct Cell {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Cell& other) const { return x == other.x && y == other.y; }
  };
  struct CellHash {
    size_t operator()(const Cell& cell) const {
      return static_cast<size_t>(static_cast<uint32_t>(cell.x ^ cell.y));
    }
  };

  explicit KeypointNeighborhoodSearch2DGridBase(int num_cells) : num_cells_(num_cells) {}
  int64_t GetNumDatabaseEntries() const override { return num_entries_; }
  // Truncated toward zero, then one less for a negative offset from the origin.
  Cell GetCell(const Eigen::Vector2d& point) const;

 protected:
  // Whole cells each side of the query cell covering `radius`.
  int CellRadius(double radius) const;

  int32_t num_cells_;
  Eigen::Vector2d origin_ = Eigen::Vector2d::Zero();
  double cell_size_ = 1.0;
  int64_t num_entries_ = 0;
};

class KeypointNeighborhoodSearchHashmap : public KeypointNeighborhoodSearch2DGridBase {
 public:
  using KeypointNeighborhoodSearch2DGridBase::KeypointNeighborhoodSearch2DGridBase;
  void BuildDatabase(const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& first_range,
                     const std::pair<double, double>& second_range) override;
  void FindNearbyKeypoints(
      const Eigen::Matrix2Xd& points, double radius,
      std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const override;

 private:
  std::unordered_map<Cell, std::vector<int32_t>, CellHash> keypoint_index_hashmap_;
};

class KeypointNeighborhoodSearchGridLUT : public KeypointNeighborhoodSearch2DGridBase {
 public:
  using KeypointNeighborhoodSearch2DGridBase::KeypointNeighborhoodSearch2DGridBase;
  // Needs at least one keypoint; the grid spans the keypoints' bounding box.
  void BuildDatabase(const Eigen::Matrix2Xd& keypoints, const std::pair<double, double>& first_range,
                     const std::pair<double, double>& second_range) override;
  void FindNearbyKeypoints(
      const Eigen::Matrix2Xd& points, double radius,
      std::vector<std::vector<int32_t>>* nearby_keypoint_indices_vector) const override;
  int32_t grid_width() const { return grid_width_; }
  int32_t grid_height() const { return grid_height_; }

 private:
  int32_t grid_width_ = 0;
  int32_t grid_height_ = 0;
  std::vector<std::vector<std::vector<int32_t>>> keypoint_index_grid_;  // [y][x]
};

// Fatal for names other than "NNSearchLUT", "NNSearchKdTree", "NNSearchHashmap", "NNSearchGridLUT".
KeypointNeighborhoodSearchType KeypointNeighborhoodSearchTypeFromName(const std::string& name);
// 200 bands or cells; fatal for a type outside 0..3.
std::unique_ptr<KeypointNeighborhoodSearchInterface> CreateKeypointNeighborhoodSearch(int type);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_KEYPOINT_NEIGHBORHOOD_SEARCH_H_
