/*
 * Groups 2-D points by density and remembers which group scored highest. Cluster copies the
 * coordinates, bins the points into a hashed grid and walks them in index order; each unlabelled
 * core point seeds a cluster that ExpandCluster floods outward. Both steps find neighbours through
 * RegionQuery, which reads the labels written so far, so labels must be stored before the next
 * query runs.
 */
#include "perception/plane_detection/plane_utility/clustering_dbscan.h"

#include <algorithm>
#include <cmath>

#include "base/logging/logging.h"

namespace plane_utility {
namespace {

// Cells are this much wider than eps, so that every pair whose float-rounded squared distance
// passes the test lies in neighbouring cells.
constexpr double kCellMargin = 1.01;
// Cell indices are kept within a range where they stay exact; points farther out share cells,
// which costs time, never a neighbour.
constexpr double kMaxCell = 1e15;

// Different cells may share a key. That only puts extra candidates in a bucket, and the distance
// test in RegionQuery drops those out of range. Unsigned arithmetic lets negative indices wrap
// without overflow.
uint64_t CellKey(int64_t cx, int64_t cy) {
  return static_cast<uint64_t>(cx) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(cy);
}

}  // namespace

ClusteringDbscan::ClusteringDbscan(uint64_t minimum_points, double eps)
    : minimum_points_(minimum_points), squared_eps_(eps * eps) {}

bool ClusteringDbscan::CellOf(int i, int64_t* cx, int64_t* cy) const {
  const double x = xs_[i] / cell_size_, y = ys_[i] / cell_size_;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  *cx = static_cast<int64_t>(std::floor(std::max(-kMaxCell, std::min(kMaxCell, x))));
  *cy = static_cast<int64_t>(std::floor(std::max(-kMaxCell, std::min(kMaxCell, y))));
  return true;
}

void ClusteringDbscan::Cluster(const Polygon& points) {
  const int n = static_cast<int>(points.size());
  xs_.resize(n);
  ys_.resize(n);
  for (int i = 0; i < n; ++i) {
    xs_[i] = points[i].x();
    ys_[i] = points[i].y();
  }
  const double eps = std::sqrt(squared_eps_);
  // A zero eps would divide by zero in CellOf, so the cell size falls back to 1.0; no squared
  // distance is below 0, so every point then stays noise.
  cell_size_ = std::isfinite(eps) && eps > 0.0 ? kCellMargin * eps : 1.0;
  cells_.clear();
  for (int i = 0; i < n; ++i) {
    int64_t cx, cy;
    if (CellOf(i, &cx, &cy)) cells_[CellKey(cx, cy)].push_back(i);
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
    RegionQuery(k, &neighbors, &num_neighbors);
    // The count includes points already in other clusters, so being a core point does not depend
    // on scan order. With minimum_points 3, four neighbours pass and three do not. A rejected
    // point keeps -1, and a later cluster may still claim it.
    if (static_cast<uint64_t>(num_neighbors) <= minimum_points_) continue;
    // A ranking score, not a member count: four close points on their own give 4 + 1 = 5.
    int cluster_count = num_neighbors + 1;
    cluster_ids_[k] = next_id;
    for (int q : neighbors) cluster_ids_[q] = next_id;
    ExpandCluster(next_id, &neighbors, &cluster_count);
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

void ClusteringDbscan::RegionQuery(int k, std::vector<int>* neighbors, int* num_neighbors) const {
  CHECK_NOTNULL(neighbors);
  CHECK_NOTNULL(num_neighbors);
  CHECK(cluster_ids_.size() == xs_.size());
  *num_neighbors = 0;
  int64_t cx, cy;
  if (!CellOf(k, &cx, &cy)) return;
  const size_t first_new = neighbors->size();
  const double xk = xs_[k], yk = ys_[k];
  // Each of the nine cells once, even where two keys coincide.
  uint64_t keys[9];
  int num_keys = 0;
  for (int64_t dx_cell = -1; dx_cell <= 1; ++dx_cell) {
    for (int64_t dy_cell = -1; dy_cell <= 1; ++dy_cell) {
      keys[num_keys++] = CellKey(cx + dx_cell, cy + dy_cell);
    }
  }
  std::sort(keys, keys + num_keys);
  num_keys = static_cast<int>(std::unique(keys, keys + num_keys) - keys);
  for (int c = 0; c < num_keys; ++c) {
    const auto cell = cells_.find(keys[c]);
    if (cell == cells_.end()) continue;
    for (int i : cell->second) {
      const double dx = xs_[i] - xk, dy = ys_[i] - yk;
      if (static_cast<double>(static_cast<float>(dx * dx + dy * dy)) < squared_eps_) {
        ++*num_neighbors;
        if (cluster_ids_[i] == -1) neighbors->push_back(i);
      }
    }
  }
  // In index order, as a scan over all points gives them.
  std::sort(neighbors->begin() + first_new, neighbors->end());
}

void ClusteringDbscan::ExpandCluster(int32_t cluster_id, std::vector<int>* neighbors,
                                     int* cluster_count) {
  CHECK_NOTNULL(neighbors);
  CHECK_NOTNULL(cluster_count);
  std::vector<int> more;
  // The list is also the work queue. Indexing survives the reallocation that push_back can cause,
  // and as a point is labelled when queued, none enters twice and the loop ends.
  for (size_t i = 0; i < neighbors->size(); ++i) {
    more.clear();
    int count = 0;
    RegionQuery((*neighbors)[i], &more, &count);
    // A border point keeps its label but brings in no others.
    if (static_cast<uint64_t>(count) <= minimum_points_) continue;
    for (int p : more) {
      neighbors->push_back(p);
      cluster_ids_[p] = cluster_id;
      ++*cluster_count;
    }
  }
}

}  // namespace plane_utility
