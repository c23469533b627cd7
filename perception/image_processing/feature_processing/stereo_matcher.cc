/*
 * Finds keypoint pairs between two cameras by searching along epipolar segments. BinGrid sorts the
 * second camera's valid points into cells of its normalised plane and lists the cells a segment
 * crosses. MatchStereoFeatures projects each first-camera ray at minimum depth and at infinity,
 * filters the keypoints in the crossed cells from cheap tests to descriptor distance, and records
 * the best candidates for both sides. A final pass keeps mutual bests with a clear margin. The
 * grid must be filled from the second camera's current points before matching.
 */
#include "perception/image_processing/feature_processing/stereo_matcher.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include <Eigen/Geometry>

#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"
#include "perception/image_processing/feature_processing/feature_matcher.h"

namespace stereo_matcher {
namespace {

constexpr int kDescriptorBytes = 64;
constexpr int kHalfDescriptorBlocks = 2;  // 16-byte blocks in 32 bytes

using Candidate = feature_tracker::internal::BestRecord;

// [lower, upper) of slot `i` between sorted limits, open at both ends.
inline double Lower(const std::vector<double>& limits, int i) {
  return i == 0 ? -DBL_MAX : limits[i - 1];
}
inline double Upper(const std::vector<double>& limits, int i) {
  return i == static_cast<int>(limits.size()) ? DBL_MAX : limits[i];
}

}  // namespace

BinGrid::BinGrid(const camera_models::CameraModel<double>& camera_model, int bin_width,
                 int bin_height) {
  CHECK_GT(bin_width, 0);
  CHECK_GT(bin_height, 0);
  Eigen::Vector3d ray;
  // The loop runs one step past the width so that the last limit reaches the image edge: width 640
  // with bins of 25 gives limits at 0, 25, ..., 650. A pixel without a ray adds no limit, which
  // merges two neighbouring bins. The lookups need the limits in ascending order.
  for (int px = 0; px < camera_model.image_width() + bin_width; px += bin_width) {
    if (camera_model.PixelToRay(Eigen::Vector2d(px, 0), &ray)) {
      bin_limit_right_.push_back(ray.x() / ray.z());
    }
  }
  for (int py = 0; py < camera_model.image_height() + bin_height; py += bin_height) {
    if (camera_model.PixelToRay(Eigen::Vector2d(0, py), &ray)) {
      bin_limit_bottom_.push_back(ray.y() / ray.z());
    }
  }
  // One more slot than limits on each axis: the outer slots take points beyond the first and last
  // limit.
  bins_to_feature_indices_.resize((bin_limit_bottom_.size() + 1) * (bin_limit_right_.size() + 1));
}

// upper_bound counts the limits that are <= the coordinate, so a point on a limit belongs to the
// bin after it. With limits {-0.5, 0, 0.5}, x = -1 gives column 0, x = 0 gives 2 and x = 0.5 gives
// 3.
Eigen::Vector2i BinGrid::Cell(const Eigen::Vector2d& point) const {
  const int column = static_cast<int>(
      std::upper_bound(bin_limit_right_.begin(), bin_limit_right_.end(), point.x()) -
      bin_limit_right_.begin());
  const int row = static_cast<int>(
      std::upper_bound(bin_limit_bottom_.begin(), bin_limit_bottom_.end(), point.y()) -
      bin_limit_bottom_.begin());
  return Eigen::Vector2i(column, row);
}

int32_t BinGrid::IndexOf(int column, int row) const {
  const Eigen::Vector2i location(column, row);
  CHECK(location.x() >= 0);
  CHECK(location.y() >= 0);
  CHECK(location.x() < static_cast<int>(bin_limit_right_.size() + 1));
  CHECK(location.y() < static_cast<int>(bin_limit_bottom_.size() + 1));
  return location.x() + location.y() * static_cast<int>(bin_limit_right_.size() + 1);
}

int32_t BinGrid::BinIndex(const Eigen::Vector2d& point) const {
  const Eigen::Vector2i cell = Cell(point);
  return IndexOf(cell.x(), cell.y());
}

const std::vector<int32_t>& BinGrid::Bin(int32_t index) const {
  CHECK(index >= 0);
  CHECK(index < static_cast<int>(bins_to_feature_indices_.size()));
  return bins_to_feature_indices_[index];
}

void BinGrid::Fill(const engine_data::UndistortedFeatureMeasurements& measurements) {
  for (auto& bin : bins_to_feature_indices_) bin.clear();
  const int n = static_cast<int>(measurements.valid_undistorted_measurements.size());
  CHECK(measurements.undistorted_measurements.cols() == n);
  int count_verify = 0;
  for (int i = 0; i < n; ++i) {
    if (!measurements.valid_undistorted_measurements[i]) continue;
    bins_to_feature_indices_[BinIndex(measurements.undistorted_measurements.col(i))].push_back(i);
    ++count_verify;
  }
  // The sum equals the count only if each flag is exactly 0 or 1; other nonzero values would stop
  // here.
  CHECK(count_verify == std::accumulate(measurements.valid_undistorted_measurements.begin(),
                                        measurements.valid_undistorted_measurements.end(), 0));
}

// Walks from cell to cell, each time leaving through the border the segment crosses first. With
// limits {0, 1, 2} on both axes, (0.5, 0.2) to (1.5, 1.6) meets x = 1 at y = 0.9, inside the row,
// so the column steps first and the row next: three bins. From (0.5, 0.5) to (1.5, 1.5) it hits
// the corner (1, 1) and steps diagonally: two bins.
std::vector<int32_t> BinGrid::BinsAlongSegment(const Eigen::Vector2d& a,
                                               const Eigen::Vector2d& b) const {
  const Eigen::Vector2i start = Cell(a);
  const Eigen::Vector2i end = Cell(b);
  int i = start.x(), k = start.y();
  int remaining_i = std::abs(end.x() - i), remaining_k = std::abs(end.y() - k);
  const int step_i = end.x() > i ? 1 : -1;
  const int step_k = end.y() > k ? 1 : -1;
  std::vector<int32_t> bins;
  bins.reserve(remaining_i + remaining_k + 1);
  bins.push_back(IndexOf(i, k));
  const Eigen::Vector2d d = b - a;
  while (remaining_i > 0 || remaining_k > 0) {
    bool stepped = false;
    if (remaining_i > 0) {
      // Columns still remaining mean that a and b differ in x, so d.x() is not zero, and the limit
      // ahead is a real one, not the open end.
      const double x = step_i > 0 ? Upper(bin_limit_right_, i) : Lower(bin_limit_right_, i);
      const double y = a.y() + (x - a.x()) * d.y() / d.x();
      if (y >= Lower(bin_limit_bottom_, k) && y < Upper(bin_limit_bottom_, k)) {
        i += step_i;
        --remaining_i;
        stepped = true;
      }
    }
    if (!stepped && remaining_k > 0) {
      const double y = step_k > 0 ? Upper(bin_limit_bottom_, k) : Lower(bin_limit_bottom_, k);
      const double x = a.x() + (y - a.y()) * d.x() / d.y();
      if (x >= Lower(bin_limit_right_, i) && x < Upper(bin_limit_right_, i)) {
        k += step_k;
        --remaining_k;
        stepped = true;
      }
    }
    if (!stepped) {
      // Through a bin corner (or a limit lost to rounding): go on diagonally, or along the one
      // axis that is left, so that the walk always ends.
      if (remaining_i > 0) {
        i += step_i;
        --remaining_i;
      }
      if (remaining_k > 0) {
        k += step_k;
        --remaining_k;
      }
    }
    bins.push_back(IndexOf(i, k));
  }
  return bins;
}

void MatchStereoFeatures(const engine_data::FeatureMeasurements& measurements1,
                         const engine_data::FeatureMeasurements& measurements2,
                         const engine_data::UndistortedFeatureMeasurements& undistorted1,
                         const engine_data::UndistortedFeatureMeasurements& undistorted2,
                         const BinGrid& bins,
                         const geometry_toolbox::TypedTransformation<double>& C1_T_C0,
                         const StereoMatcherOptions& options, StereoMatches* matches) {
  CHECK(matches != nullptr) << "'matches' Must be non NULL";
  CHECK(measurements1.measurements.cols() == undistorted1.undistorted_measurements.cols());
  CHECK(measurements2.measurements.cols() == undistorted2.undistorted_measurements.cols());
  matches->clear();
  const int n1 = static_cast<int>(measurements1.measurements.cols());
  const int n2 = static_cast<int>(measurements2.measurements.cols());
  matches->reserve(std::min(n1, n2));
  if (n1 == 0 || n2 == 0) return;
  CHECK(n1 <= 65536 && n2 <= 65536) << "Too many keypoints for stereo matching.";
  for (const auto* m : {&measurements1, &measurements2}) {
    const int n = static_cast<int>(m->measurements.cols());
    CHECK(m->descriptors.Size() == n);
    CHECK(m->descriptors.DescriptorSize() >= kDescriptorBytes);
    CHECK(static_cast<int>(m->orientations.size()) == n);
    CHECK(static_cast<int>(m->scales.size()) == n);
    CHECK(static_cast<int>(m->laplacian_minima.size()) == n);
  }
  CHECK(static_cast<int>(undistorted1.valid_undistorted_measurements.size()) == n1);
  std::vector<Candidate> candidates1(n1), candidates2(n2);

  const Eigen::Matrix3d R = C1_T_C0.R();
  const Eigen::Vector3d t = C1_T_C0.translation();
  const Eigen::Vector2d t_xy = t.head<2>();
  const Eigen::Vector3d x_axis = R * Eigen::Vector3d::UnitX();
  // In-plane turn between the cameras, added to first-camera orientations so that they compare
  // with second-camera ones.
  const double alpha = std::atan2(x_axis.y(), x_axis.x());

  std::vector<Eigen::Vector2d> directions2(n2);
  for (int p = 0; p < n2; ++p) {
    // Epipolar direction at p, pointing the way a match moves as its depth shrinks. Multiplying by
    // t.z instead of dividing by it keeps this defined for a purely sideways baseline, where t.z
    // is 0.
    const Eigen::Vector2d y = t_xy - t.z() * undistorted2.undistorted_measurements.col(p);
    directions2[p] = y.normalized();
  }

  for (int i = 0; i < n1; ++i) {
    if (!undistorted1.valid_undistorted_measurements[i]) continue;
    const Eigen::Vector3d r = R * undistorted1.undistorted_measurements.col(i).homogeneous();
    if (r.z() < 0.0) continue;
    const Eigen::Vector3d near = r * static_cast<double>(options.min_depth) + t;
    // The near end lies behind the second camera, so its projection would not bound the segment;
    // the keypoint gets no match.
    if (near.z() < 0.0) continue;
    const Eigen::Vector2d infinity_point = r.head<2>() / r.z();
    const Eigen::Vector2d near_point = near.head<2>() / near.z();
    // Direction from the infinity point towards the near point, the counterpart of directions2 at
    // this end of the line.
    const Eigen::Vector2d w = (t_xy * r.z() - t.z() * r.head<2>()).normalized();
    const uint8_t* descriptor1 = measurements1.descriptors.GetDescriptor(i);

    // The walk never returns to a bin and a keypoint sits in one bin, so each pair is scored at
    // most once; a repeat could pass as its own runner-up.
    for (int32_t bin : bins.BinsAlongSegment(near_point, infinity_point)) {
      for (int32_t p : bins.Bin(bin)) {
        if (p >= n2) continue;
        if (measurements1.laplacian_minima[i] != measurements2.laplacian_minima[p]) continue;
        const double difference =
            std::abs(alpha + measurements1.orientations[i] - measurements2.orientations[p]);
        // Takes the shorter way round the circle: orientations 3.1 and -3.1 with alpha 0 differ by
        // 6.2, but 2 pi - 6.2 is about 0.08, which passes.
        if (std::min(difference, std::abs(2.0 * M_PI - difference)) >
            options.max_orientation_difference) {
          continue;
        }
        if (std::abs(measurements1.scales[i] - measurements2.scales[p]) >
            options.max_scale_difference) {
          continue;
        }
        const Eigen::Vector2d offset =
            undistorted2.undistorted_measurements.col(p) - infinity_point;
        const double distance = offset.norm();
        // Close to the infinity point the offset is too short to give a reliable direction, so
        // such points skip the angle test. This also avoids dividing by a zero distance.
        if (distance > options.min_epipolar_distance) {
          const Eigen::Vector2d unit = offset / distance;
          if (unit.dot(w) < options.min_epipolar_cosine ||
              unit.dot(directions2[p]) < options.min_epipolar_cosine) {
            continue;
          }
        }
        const uint8_t* descriptor2 = measurements2.descriptors.GetDescriptor(p);
        const int h1 = engine_data::HammingDistance(descriptor1, descriptor2, kHalfDescriptorBlocks);
        // Rejecting on the first 32 bytes saves the second comparison. It is also a limit of its
        // own: with the defaults, h1 = 80 and h2 = 10 fail although the total is below 140.
        if (h1 > options.max_half_descriptor_distance) continue;
        const int h2 = engine_data::HammingDistance(descriptor1 + 32, descriptor2 + 32,
                                                    kHalfDescriptorBlocks);
        if (h1 + h2 > options.max_descriptor_distance) continue;
        // Turns distance over 512 bits into a score where higher is better. With the default limit
        // of 140 it is at least 372, so 0 stays free to mean no candidate.
        const int score = 512 - h1 - h2;
        feature_tracker::internal::UpdateBest(score, p, &candidates1[i]);
        feature_tracker::internal::UpdateBest(score, i, &candidates2[p]);
      }
    }
  }

  // Runs after all pairs are scored, because a later first-camera keypoint can still take over
  // candidates2. The zero test comes before best_index is used as an index. The margin is strict
  // and looks at the first camera's side only: with the default of 15, scores 422 and 406 pass,
  // while 422 and 407 do not. Matches come out in ascending d, with each keypoint used at most
  // once.
  for (int d = 0; d < n1; ++d) {
    const Candidate& c1 = candidates1[d];
    if (c1.best_score == 0) continue;
    const Candidate& c2 = candidates2[c1.best_index];
    if (c2.best_score == 0 || c2.best_index != d) continue;
    if (c1.best_score - c1.second_score > options.min_score_margin) {
      matches->emplace_back(d, c1.best_index);
    }
  }
}

}  // namespace stereo_matcher
