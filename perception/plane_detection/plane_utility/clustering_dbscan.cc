#include "perception/plane_detection/plane_utility/clustering_dbscan.h"

#include "base/logging/logging.h"

namespace plane_utility {

ClusteringDbscan::ClusteringDbscan(uint64_t minimum_points, double eps)
    : minimum_points_(minimum_points), squared_eps_(eps * eps) {}

void ClusteringDbscan::Cluster(const Polygon& points) {
  const int n = static_cast<int>(points.size());
  // Filled a column at a time: mirroring the triangle would write across columns, which costs
  // far more than the second half of the (exactly symmetric) distances once the matrix outgrows
  // the caches.
  std::vector<double> xs(n), ys(n);
  for (int i = 0; i < n; ++i) {
    xs[i] = points[i].x();
    ys[i] = points[i].y();
  }
  Eigen::MatrixXf distance_matrix(n, n);
  for (int k = 0; k < n; ++k) {
    float* column = distance_matrix.col(k).data();
    const double xk = xs[k], yk = ys[k];
    for (int i = 0; i < n; ++i) {
      const double dx = xs[i] - xk, dy = ys[i] - yk;
      column[i] = static_cast<float>(dx * dx + dy * dy);
    }
  }
  cluster_ids_.assign(n, -1);
  largest_cluster_id_ = -1;
  int best_size = 0;
  int32_t next_id = 0;
  std::vector<int> neighbors;
  for (int k = 0; k < n; ++k) {
    if (cluster_ids_[k] != -1) continue;
    neighbors.clear();
    int num_neighbors = 0;
    RegionQuery(distance_matrix, k, &neighbors, &num_neighbors);
    if (static_cast<uint64_t>(num_neighbors) <= minimum_points_) continue;
    int cluster_count = num_neighbors + 1;
    cluster_ids_[k] = next_id;
    for (int q : neighbors) cluster_ids_[q] = next_id;
    ExpandCluster(distance_matrix, next_id, &neighbors, &cluster_count);
    if (cluster_count > best_size) {
      largest_cluster_id_ = next_id;
      best_size = cluster_count;
    }
    ++next_id;
  }
}

void ClusteringDbscan::GetClusterIds(std::vector<int32_t>* cluster_ids) const {
  CHECK_NOTNULL(cluster_ids);
  *cluster_ids = cluster_ids_;
}

void ClusteringDbscan::RegionQuery(const Eigen::MatrixXf& distance_matrix, int k,
                                   std::vector<int>* neighbors, int* num_neighbors) const {
  CHECK_NOTNULL(neighbors);
  CHECK_NOTNULL(num_neighbors);
  CHECK(cluster_ids_.size() == static_cast<size_t>(distance_matrix.rows()));
  *num_neighbors = 0;
  const int n = static_cast<int>(distance_matrix.rows());
  for (int i = 0; i < n; ++i) {
    // The matrix is symmetric; column k is contiguous.
    if (static_cast<double>(distance_matrix(i, k)) < squared_eps_) {
      ++*num_neighbors;
      if (cluster_ids_[i] == -1) neighbors->push_back(i);
    }
  }
}

void ClusteringDbscan::ExpandCluster(const Eigen::MatrixXf& distance_matrix, int32_t cluster_id,
                                     std::vector<int>* neighbors, int* cluster_count) {
  CHECK_NOTNULL(neighbors);
  CHECK_NOTNULL(cluster_count);
  std::vector<int> more;
  for (size_t i = 0; i < neighbors->size(); ++i) {
    more.clear();
    int count = 0;
    RegionQuery(distance_matrix, (*neighbors)[i], &more, &count);
    if (static_cast<uint64_t>(count) <= minimum_points_) continue;
    for (int p : more) {
      neighbors->push_back(p);
      cluster_ids_[p] = cluster_id;
      ++*cluster_count;
    }
  }
}

}  // namespace plane_utility
