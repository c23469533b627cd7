#ifndef PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_CLUSTERING_DBSCAN_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_CLUSTERING_DBSCAN_H_

// Density clustering (DBSCAN) of 2-D points, reporting the largest cluster.
//
//   plane_utility::ClusteringDbscan dbscan(/*minimum_points=*/3, /*eps=*/0.45);
//   dbscan.Cluster(points);
//   std::vector<int32_t> ids;                      // -1: noise
//   dbscan.GetClusterIds(&ids);
//   int32_t largest = dbscan.GetLargestClusterId();
//
// A point is a core point when more than `minimum_points` points, itself included, lie strictly
// within eps of it. Squared distances are kept as floats in an n x n matrix: memory grows with
// the square of the number of points.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "perception/plane_detection/plane_utility/boundary_2d.h"

namespace plane_utility {

class ClusteringDbscan {
 public:
  ClusteringDbscan(uint64_t minimum_points, double eps);

  // Sets the neighbourhood radius of the next Cluster call.
  void SetEps(double eps) { squared_eps_ = eps * eps; }

  void Cluster(const Polygon& points);

  void GetClusterIds(std::vector<int32_t>* cluster_ids) const;
  // -1 when there is no cluster.
  int32_t GetLargestClusterId() const { return largest_cluster_id_; }

 private:
  // Points within eps of k that are not yet in a cluster (k included), and the number of all
  // points within eps of k.
  void RegionQuery(const Eigen::MatrixXf& distance_matrix, int k, std::vector<int>* neighbors,
                   int* num_neighbors) const;
  void ExpandCluster(const Eigen::MatrixXf& distance_matrix, int32_t cluster_id,
                     std::vector<int>* neighbors, int* cluster_count);

  uint64_t minimum_points_;
  double squared_eps_;
  std::vector<int32_t> cluster_ids_;
  int32_t largest_cluster_id_ = -1;
};

}  // namespace plane_utility

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_CLUSTERING_DBSCAN_H_
