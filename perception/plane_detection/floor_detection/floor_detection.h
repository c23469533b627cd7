#ifndef PERCEPTION_PLANE_DETECTION_FLOOR_DETECTION_FLOOR_DETECTION_H_
#define PERCEPTION_PLANE_DETECTION_FLOOR_DETECTION_FLOOR_DETECTION_H_

// Heights of horizontal planes among world-frame landmarks (z up).
//
//   floor_detection::FloorDetection detector(/*max_num_candidates=*/5);
//   std::vector<double> heights;
//   std::vector<std::vector<int>> inliers;
//   if (detector.DetectFloorHeights(C_T_W, landmarks, &heights, &inliers)) ...
//
// A height is the negated world z: a floor 1.4 m below the origin has height 1.4. Candidates come
// from a histogram of 0.05 m bins over z in [-3, 5]; each is kept when the largest dense patch of
// landmarks within 0.05 of it is wide and flat.

#include <cstdint>
#include <vector>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_landmark.h"
#include "perception/plane_detection/plane_utility/clustering_dbscan.h"

namespace floor_detection {

using plane_detection_with_nodes::PlaneLandmarks;

class FloorDetection {
 public:
  static constexpr uint64_t kNumBins = 161;

  explicit FloorDetection(uint64_t max_num_candidates);

  // Validated heights with the indices of their inliers, index-aligned. False when none.
  bool DetectFloorHeights(const geometry_toolbox::TypedTransformation<double>& C_T_W,
                          const PlaneLandmarks& landmarks,
                          std::vector<double>* W_floor_height_estimates,
                          std::vector<std::vector<int>>* inlier_indices);

  // Mean heights of the heaviest bins with their neighbours. False when none.
  bool FindCandidateHeights(const PlaneLandmarks& landmarks,
                            std::vector<double>* candidate_floor_heights) const;

  // Validates one candidate: on success `inlier_indices` holds the largest cluster of the band
  // around it and the height becomes their mean; else `inlier_indices` is empty.
  void EstimateFloorHeight(const geometry_toolbox::TypedTransformation<double>& C_T_W,
                           const PlaneLandmarks& landmarks, double* W_floor_height_estimate,
                           std::vector<int>* inlier_indices);

  // One robust re-weighting step around h0 (scale 0.1). False for no usable landmark.
  bool RefineHeight(const PlaneLandmarks& landmarks, double* W_floor_height_estimate_refined,
                    double h0) const;

 private:
  uint64_t max_num_candidates_;
  plane_utility::ClusteringDbscan clustering_;
};

}  // namespace floor_detection

#endif  // PERCEPTION_PLANE_DETECTION_FLOOR_DETECTION_FLOOR_DETECTION_H_
