#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_MATCHER_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_MATCHER_H_

// Temporal matching of one camera's keypoints against its previous frame.
//
//   auto matcher = feature_tracker::CreateFeatureMatcher(camera, 800, /*gyro=*/true, false);
//   std::vector<std::pair<int32_t, int32_t>> matches;   // (previous index, current index)
//   matcher->Match(previous, current, previous_undistorted, C_t2_R_C_t1, &matches);
//   ... outlier rejection ...
//   matcher->UpdateParallax(previous_undistorted, current_undistorted, previous, current,
//                           C_t2_R_C_t1, inlier_matches);
//
// Both matchers pair keypoints of the same Laplacian sign by the Hamming distance of their 64-byte
// descriptors (score = 512 - distance) and keep mutual best candidates. The brute-force matcher
// searches a coarse grid with a uniqueness margin and an orientation test; the gyro matcher
// searches a window around each previous keypoint rotated into the current frame, the window
// sized by how well the last frame's predictions held in that region. Every table is allocated
// at construction; sets larger than the capacity give no matches.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/image_processing/camera_models/camera_model.h"

namespace feature_tracker {

using Matches = std::vector<std::pair<int32_t, int32_t>>;

class FeatureMatcherBase {
 public:
  virtual ~FeatureMatcherBase() = default;
  // R maps previous-frame rays into the current camera frame.
  virtual void Match(const engine_data::FeatureMeasurements& previous,
                     const engine_data::FeatureMeasurements& current,
                     const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
                     const Eigen::Matrix3d& R, Matches* matches) = 0;
  // Neither matcher maps points; these log a warning and return false.
  virtual bool DistortPoint(const Eigen::Vector2d& point, Eigen::Vector2d* distorted_point);
  virtual bool UndistortPoint(const Eigen::Vector2d& point, Eigen::Vector2d* undistorted_point);
  // Called with the frame's matches after outlier rejection.
  virtual void UpdateParallax(const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
                              const engine_data::UndistortedFeatureMeasurements& current_undistorted,
                              const engine_data::FeatureMeasurements& previous,
                              const engine_data::FeatureMeasurements& current,
                              const Eigen::Matrix3d& R, const Matches& matches) = 0;
};

std::shared_ptr<FeatureMatcherBase> CreateFeatureMatcher(
    const camera_models::CameraModel<double>& camera_model, int max_num_features,
    bool use_gyro_matcher, bool use_rolling_shutter_measurements);

namespace internal {

struct BestRecord {
  uint16_t best_score = 0;
  uint16_t best_index = 0;
  uint16_t second_score = 0;
};

// Offers a candidate's score (512 - Hamming distance) and index to a keypoint's record.
void UpdateBest(int score, int index, BestRecord* record);

// True when the matcher can go on: both sets have descriptors and fit the capacity.
bool CanMatch(const engine_data::FeatureMeasurements& previous,
              const engine_data::FeatureMeasurements& current, int max_num_features);

}  // namespace internal

class BruteForceFeatureMatcher : public FeatureMatcherBase {
 public:
  BruteForceFeatureMatcher(int width, int height, int max_num_features, double search_radius);
  void Match(const engine_data::FeatureMeasurements& previous,
             const engine_data::FeatureMeasurements& current,
             const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
             const Eigen::Matrix3d& R, Matches* matches) override;
  void UpdateParallax(const engine_data::UndistortedFeatureMeasurements&,
                      const engine_data::UndistortedFeatureMeasurements&,
                      const engine_data::FeatureMeasurements&,
                      const engine_data::FeatureMeasurements&, const Eigen::Matrix3d&,
                      const Matches&) override {}
  int num_bins() const { return num_bins_; }

 private:
  int max_num_features_;
  int num_bins_;
  float dx_inv_, dy_inv_;
  std::vector<std::vector<uint16_t>> bins_;
  int uniqueness_margin_ = 10;
  int min_score_ = 160;
  float max_orientation_difference_ = 1.0471976f;
  bool mutual_check_ = true;
  std::vector<internal::BestRecord> previous_best_, current_best_;
};

// num_splits_x x num_splits_y cells over a width x height image.
class GridGeometry {
 public:
  GridGeometry(int num_splits_x, int num_splits_y, int width, int height);
  // Cell of a pixel, truncated and clamped to the grid; cell (cx, cy) is cx + num_splits_x * cy.
  int CellOf(double x, double y) const;
  int num_splits_x() const { return num_splits_x_; }
  int num_splits_y() const { return num_splits_y_; }
  float inv_cell_width() const { return inv_cell_width_; }
  float inv_cell_height() const { return inv_cell_height_; }
  int num_cells() const { return num_splits_x_ * num_splits_y_; }

 private:
  int num_splits_x_, num_splits_y_;
  float inv_cell_width_, inv_cell_height_;
};

class SearchGrid {
 public:
  // The indices of one bin, in increasing order.
  struct Bin {
    const uint16_t* first;
    const uint16_t* last;
    const uint16_t* begin() const { return first; }
    const uint16_t* end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
  };

  SearchGrid(int num_splits_x, int num_splits_y, int width, int height);
  // Bin of a pixel, truncated and clamped to the grid.
  int BinOf(double x, double y) const { return geometry_.CellOf(x, y); }
  // Each index j of `pixels` goes to the 3 x 3 bins around its pixel's bin.
  void Fill(const Eigen::Matrix2Xd& pixels);
  Bin bin(int b) const {
    return {entries_.data() + offsets_[b], entries_.data() + offsets_[b + 1]};
  }
  float inv_bin_width() const { return geometry_.inv_cell_width(); }
  float inv_bin_height() const { return geometry_.inv_cell_height(); }
  bool active = false;

 private:
  GridGeometry geometry_;
  // Bin b holds entries_[offsets_[b], offsets_[b + 1]): one array filled in two passes instead
  // of a vector per bin grown by nine pushes per feature.
  std::vector<int> offsets_;
  std::vector<uint16_t> entries_;
  std::vector<int> cells_;  // the bin of each index, from the counting pass
};

class ParallaxGrid {
 public:
  ParallaxGrid(int num_splits_x, int num_splits_y, int width, int height);
  void Reset();
  void Add(int value, double x, double y);
  void ComputeNeighbourhoodAverages();
  int Lookup(int default_value, double x, double y) const;

 private:
  struct Cell {
    int64_t count = 0;
    int32_t total = 0;
    int64_t neighbourhood_count = 0;
    int32_t neighbourhood_average = 0;
  };
  GridGeometry geometry_;
  std::vector<Cell> cells_;
};

class FeatureMatcherBinManager {
 public:
  static constexpr int kNumGrids = 5;
  struct Prediction {
    double x = 0.0, y = 0.0;  // undistorted normalised
    bool valid = false;
    uint8_t grid = 0;
  };

  FeatureMatcherBinManager(const camera_models::CameraModel<double>& camera_model,
                           int max_num_features);
  // Resets to the default grid unless the predictions were made for this previous frame and the
  // frame interval is within 20 % of the last one. Returns whether the history was valid.
  bool CheckHistory(const Eigen::Matrix2Xd& previous_undistorted,
                    const std::vector<uint8_t>& previous_valid, double t_previous,
                    double t_current);
  void FillGrids(const Eigen::Matrix2Xd& current_pixels);
  SearchGrid::Bin GetCandidates(int index, const Eigen::Matrix3d& R) const;
  void UpdateParallax(const Eigen::Matrix2Xd& previous_undistorted,
                      const std::vector<uint8_t>& previous_valid,
                      const Eigen::Matrix2Xd& current_undistorted,
                      const std::vector<uint8_t>& current_valid,
                      const Eigen::Matrix2Xd& current_pixels, double t_previous,
                      double t_current, const Eigen::Matrix3d& R, const Matches& matches);
  int ChooseGrid(const Eigen::Vector2f& residual) const;

  const std::vector<Prediction>& predictions() const { return predictions_; }
  const std::vector<SearchGrid>& grids() const { return grids_; }

 private:
  std::vector<SearchGrid> grids_;
  std::vector<Prediction> predictions_;
  float rotation_cosine_threshold_ = 0.97366637f;
  ParallaxGrid parallax_grid_;
  double history_previous_time_ = -1.0;
  double history_current_time_ = -1.0;
  std::shared_ptr<geometry_toolbox::DistortionLUTBase> distortion_table_;
};

class GyroFeatureMatcher : public FeatureMatcherBase {
 public:
  GyroFeatureMatcher(const camera_models::CameraModel<double>& camera_model,
                     int max_num_features, bool use_rolling_shutter_measurements);
  void Match(const engine_data::FeatureMeasurements& previous,
             const engine_data::FeatureMeasurements& current,
             const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
             const Eigen::Matrix3d& R, Matches* matches) override;
  void UpdateParallax(const engine_data::UndistortedFeatureMeasurements& previous_undistorted,
                      const engine_data::UndistortedFeatureMeasurements& current_undistorted,
                      const engine_data::FeatureMeasurements& previous,
                      const engine_data::FeatureMeasurements& current, const Eigen::Matrix3d& R,
                      const Matches& matches) override;
  const FeatureMatcherBinManager& bin_manager() const { return bin_manager_; }

 private:
  const Eigen::Matrix2Xd& Pixels(const engine_data::FeatureMeasurements& set) const;
  const Eigen::Matrix2Xd& Undistorted(const engine_data::UndistortedFeatureMeasurements& set) const;

  int max_num_features_;
  std::vector<internal::BestRecord> previous_best_, current_best_;
  FeatureMatcherBinManager bin_manager_;
  bool use_rolling_shutter_measurements_;
};

}  // namespace feature_tracker

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_FEATURE_MATCHER_H_
