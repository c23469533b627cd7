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
// within eps of it; a squared distance is compared as the float it rounds to. Neighbours are
// found through a grid of cells a little wider than eps, so memory and time grow with the number
// of points, not its square; the clusters are those of comparing every pair.

#include <cstdint>
#include <unordered_map>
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
  // Points within eps of k that are not yet in a cluster (k included), in increasing index
  // order, and the number of all points within eps of k.
  void RegionQuery(int k, std::vector<int>* neighbors, int* num_neighbors) const;
  void ExpandCluster(int32_t cluster_id, std::vector<int>* neighbors, int* cluster_count);
  // The grid cell of a point; false for a point that is not finite (it has no neighbours).
  bool CellOf(int i, int64_t* cx, int64_t* cy) const;

  uint64_t minimum_points_;
  double squared_eps_;
  std::vector<int32_t> cluster_ids_;
  std::vector<double> xs_, ys_;
  double cell_size_ = 1.0;
  std::unordered_map<uint64_t, std::vector<int>> cells_;
  int32_t largest_cluster_id_ = -1;
};

}  // namespace plane_utility

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_CLUSTERING_DBSCAN_H_
