/*
 * Finds horizontal floor planes among landmarks, with height meaning -z throughout.
 * DetectFloorHeights takes candidate heights from a histogram over z, then has each one checked by
 * clustering the landmarks near it and testing the shape of the largest cluster. RefineHeight is a
 * separate step that improves a given height with a weighted mean.
 */
#include "perception/plane_detection/floor_detection/floor_detection.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/Eigenvalues>

#include "base/logging/logging.h"

namespace floor_detection {
namespace {

constexpr double kTopZ = 5.0;
constexpr double kBottomZ = -3.0;
constexpr double kBinSize = 0.05;
constexpr double kBand = 0.05;
constexpr double kMinDifference = 0.05;
constexpr double kMaxStripRatio = 10.0;
constexpr double kMinFlatRatio = 50.0;
constexpr double kMinNormalZ = 0.99;
constexpr double kRefinementScale = 0.1;
constexpr size_t kFewLandmarks = 50;

}  // namespace

FloorDetection::FloorDetection(uint64_t max_num_candidates)
    : max_num_candidates_(max_num_candidates), clustering_(3, 0.45) {}

// Appends to both outputs without clearing them; the entries added by one call match by position.
// An empty inlier list marks a rejected candidate, whose possibly changed height is dropped with
// it.
bool FloorDetection::DetectFloorHeights(const geometry_toolbox::TypedTransformation<double>& C_T_W,
                                        const PlaneLandmarks& landmarks,
                                        std::vector<double>* W_floor_height_estimates,
                                        std::vector<std::vector<int>>* inlier_indices) {
  CHECK_NOTNULL(W_floor_height_estimates);
  CHECK_NOTNULL(inlier_indices);
  std::vector<double> candidates;
  if (!FindCandidateHeights(landmarks, &candidates)) return false;
  bool found = false;
  for (double height : candidates) {
    std::vector<int> inliers;
    EstimateFloorHeight(C_T_W, landmarks, &height, &inliers);
    if (inliers.empty()) continue;
    inlier_indices->push_back(std::move(inliers));
    W_floor_height_estimates->push_back(height);
    found = true;
  }
  return found;
}

bool FloorDetection::FindCandidateHeights(const PlaneLandmarks& landmarks,
                                          std::vector<double>* candidate_floor_heights) const {
  CHECK_NOTNULL(candidate_floor_heights);
  std::vector<uint64_t> counts(kNumBins, 0);
  std::vector<double> sums(kNumBins, 0.0);
  const size_t n = landmarks.size();
  // Below 50 landmarks the threshold is 7; from there it is a tenth of the landmarks, held between
  // 15 and 25. So 100 landmarks give 15, 200 give 20 and 400 give 25, and a candidate needs more
  // than that.
  const uint64_t inlier_count_threshold =
      n < kFewLandmarks ? 7u : std::min<uint64_t>(std::max<uint64_t>(n / 10, 15u), 25u);
  CHECK(inlier_count_threshold > 0u);
  for (const auto& landmark : landmarks) {
    const double z = landmark.position.z();
    // Written as a negated range so that a NaN z is skipped too; converting it to an index would
    // be undefined.
    if (!(z >= kBottomZ && z <= kTopZ)) continue;
    // Bins count downwards from the top: z = -1.62 gives 6.62 / 0.05 = 132.4, hence bin 133.
    const size_t bin = static_cast<size_t>(std::ceil((kTopZ - z) / kBinSize));
    if (bin >= kNumBins) continue;
    counts[bin] += 1;
    sums[bin] += -z;
  }

  // Heaviest first; among equal counts the lower bin first.
  std::vector<size_t> order(kNumBins);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&counts](size_t a, size_t b) { return counts[a] > counts[b]; });

  std::vector<bool> used(kNumBins, false);
  // A bin already merged into a neighbour still uses up a visit, so the number of candidates can
  // be below the maximum.
  const size_t visits = std::min<uint64_t>(max_num_candidates_, kNumBins);
  for (size_t v = 0; v < visits; ++v) {
    const size_t bin = order[v];
    if (used[bin]) continue;
    used[bin] = true;
    uint64_t count = counts[bin];
    double sum = sums[bin];
    // A floor near a bin edge is split over two bins, so free neighbours are added. With 100
    // landmarks and counts of 4, 12 and 3, the sum 19 passes the threshold of 15 where 12 alone
    // would not. Marking them used stops a landmark from counting twice.
    if (bin > 0 && !used[bin - 1]) {
      used[bin - 1] = true;
      count += counts[bin - 1];
      sum += sums[bin - 1];
    }
    if (bin + 1 < kNumBins && !used[bin + 1]) {
      used[bin + 1] = true;
      count += counts[bin + 1];
      sum += sums[bin + 1];
    }
    if (count > inlier_count_threshold) {
      candidate_floor_heights->push_back(sum / static_cast<double>(count));
    }
  }
  return !candidate_floor_heights->empty();
}

void FloorDetection::EstimateFloorHeight(const geometry_toolbox::TypedTransformation<double>& C_T_W,
                                         const PlaneLandmarks& landmarks,
                                         double* W_floor_height_estimate,
                                         std::vector<int>* inlier_indices) {
  CHECK_NOTNULL(W_floor_height_estimate);
  CHECK_NOTNULL(inlier_indices);
  inlier_indices->clear();
  const double h = *W_floor_height_estimate;
  plane_utility::Polygon band_points;
  std::vector<int> band_indices;
  for (size_t i = 0; i < landmarks.size(); ++i) {
    const Eigen::Vector3d& p = landmarks[i].position;
    if (std::abs(-p.z() - h) < kBand) {
      band_points.emplace_back(p.x(), p.y());
      // Cluster ids refer to positions in band_points; this list leads back from there to the
      // landmark's index.
      band_indices.push_back(static_cast<int>(i));
    }
  }
  const bool few = landmarks.size() < kFewLandmarks;
  // Set on every call, because the clustering object is kept between calls and may hold the other
  // value. Sparse landmarks get the wider radius.
  clustering_.SetEps(few ? 1.0 : 0.45);
  clustering_.Cluster(band_points);
  const int32_t largest = clustering_.GetLargestClusterId();
  if (largest < 0) return;
  std::vector<int32_t> ids;
  clustering_.GetClusterIds(&ids);

  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] != largest) continue;
    inlier_indices->push_back(band_indices[k]);
    centroid += landmarks[band_indices[k]].position;
  }
  centroid /= static_cast<double>(inlier_indices->size());
  *W_floor_height_estimate = -centroid.z();

  const double depth = (C_T_W * centroid).z();
  // The required spread grows with the centroid's depth: 0.4 at depth 2. The lower limit of 0.05
  // also covers small or negative depths.
  const double spread_distance = std::max(depth / 5.0, 0.05);
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  int num_spread = 0;
  for (int index : *inlier_indices) {
    const Eigen::Vector3d d = landmarks[index].position - centroid;
    const double length = d.norm();
    // Skips points too close to the centroid to give a direction, which also avoids dividing by
    // zero. Unit vectors make each remaining point count equally, however far out it lies.
    if (length > kMinDifference) {
      const Eigen::Vector3d u = d / length;
      scatter += u * u.transpose();
    }
    if (std::hypot(d.x(), d.y()) > spread_distance) ++num_spread;
  }
  if (num_spread < (few ? 7 : 15)) {
    inlier_indices->clear();
    return;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter, Eigen::ComputeEigenvectors);
  const Eigen::Vector3d lambda = solver.eigenvalues();  // ascending
  // The direction with the least scatter is the plane's normal.
  const Eigen::Vector3d normal = solver.eigenvectors().col(0);
  // Eigenvalues of 0.2, 12 and 18 pass: 18 / 12 = 1.5 is no strip, and 12 / 0.2 = 60 is flat
  // enough. The normal may tilt about 8 degrees from vertical, and its sign is arbitrary, hence
  // the abs.
  const bool strip = std::abs(lambda(2) / lambda(1)) > kMaxStripRatio;
  const bool not_flat = std::abs(lambda(1) / lambda(0)) < kMinFlatRatio;
  const bool not_horizontal = std::abs(normal.z()) < kMinNormalZ;
  if (strip || not_flat || not_horizontal) inlier_indices->clear();
}

bool FloorDetection::RefineHeight(const PlaneLandmarks& landmarks,
                                  double* W_floor_height_estimate_refined, double h0) const {
  CHECK_NOTNULL(W_floor_height_estimate_refined);
  double weight_sum = 0.0;
  double height_sum = 0.0;
  for (const auto& landmark : landmarks) {
    const double height = -landmark.position.z();
    const double r = (height - h0) / kRefinementScale;
    // Equals 1 / (1 + r * r): a landmark at h0 weighs 1, one 0.1 away 0.5 and one 0.3 away 0.1, so
    // distant ones pull little.
    const double w = 1.0 - r * r / (r * r + 1.0);
    weight_sum += w;
    height_sum += w * height;
  }
  // Without landmarks the weight sum is 0 and the output stays untouched; the negated comparison
  // catches NaN as well.
  if (!(weight_sum > 0.0) || !std::isfinite(height_sum)) return false;
  *W_floor_height_estimate_refined = height_sum / weight_sum;
  return true;
}

}  // namespace floor_detection
