#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/logging/logging.h"
#include "nanoflann.hpp"

namespace localization {
namespace {

template <typename T>
struct ColumnCloud {
  const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>* points;
  size_t kdtree_get_point_count() const { return static_cast<size_t>(points->cols()); }
  T kdtree_get_pt(size_t index, size_t dim) const { return (*points)(dim, index); }
  template <typename Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

}  // namespace

// Outside the anonymous namespace: the header's Tree takes it in a pure virtual, which an
// internal type would make an internal function never defined (a warning on every build).
namespace kd_tree_search_internal {

// The k nearest within a radius, kept sorted; a point exactly at the radius is taken.
template <typename T>
class BoundedKnnResult {
 public:
  BoundedKnnResult(int k, T squared_radius, int* indices, T* distances)
      : k_(k), squared_radius_(squared_radius), indices_(indices), distances_(distances) {
    for (int i = 0; i < k_; ++i) {
      indices_[i] = 0;
      distances_[i] = std::numeric_limits<T>::infinity();
    }
  }

  bool full() const { return count_ == k_; }

  // The tree visits only points strictly below this bound.
  T worstDist() const {
    if (full()) return distances_[k_ - 1];
    return std::nextafter(squared_radius_, std::numeric_limits<T>::infinity());
  }

  bool addPoint(T distance, uint32_t index) {
    if (distance > squared_radius_) return true;
    if (full() && !(distance < distances_[k_ - 1])) return true;
    int i = full() ? k_ - 1 : count_++;
    for (; i > 0 && distances_[i - 1] > distance; --i) {
      distances_[i] = distances_[i - 1];
      indices_[i] = indices_[i - 1];
    }
    distances_[i] = distance;
    indices_[i] = static_cast<int>(index);
    return true;
  }

 private:
  const int k_;
  const T squared_radius_;
  int* indices_;
  T* distances_;
  int count_ = 0;
};

}  // namespace kd_tree_search_internal

using kd_tree_search_internal::BoundedKnnResult;

template <typename T>
struct KdTreeSearch<T>::Tree {
  virtual ~Tree() = default;
  virtual void FindNeighbors(BoundedKnnResult<T>* result, const T* query,
                             const nanoflann::SearchParams& params) const = 0;
};

namespace {

// The descriptor dimensions get trees with the dimension fixed at compile time, which lets the
// distance loops unroll; any other dimension is taken at run time (kDim -1).
template <typename T, int kDim>
struct TreeOf : KdTreeSearch<T>::Tree {
  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<T, ColumnCloud<T>>,
                                                    ColumnCloud<T>, kDim, uint32_t>;
  explicit TreeOf(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>* points)
      : cloud{points}, index(static_cast<int>(points->rows()), cloud) {}
  void FindNeighbors(BoundedKnnResult<T>* result, const T* query,
                     const nanoflann::SearchParams& params) const override {
    index.findNeighbors(*result, query, params);
  }
  ColumnCloud<T> cloud;
  Index index;
};

template <typename T>
std::unique_ptr<typename KdTreeSearch<T>::Tree> MakeTree(
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>* points) {
  switch (points->rows()) {
    case 16:
      return std::make_unique<TreeOf<T, 16>>(points);
    case 10:
      return std::make_unique<TreeOf<T, 10>>(points);
    case 8:
      return std::make_unique<TreeOf<T, 8>>(points);
    case 5:
      return std::make_unique<TreeOf<T, 5>>(points);
    default:
      return std::make_unique<TreeOf<T, -1>>(points);
  }
}

}  // namespace

template <typename T>
KdTreeSearch<T>::KdTreeSearch(const Matrix& points) : points_(points) {
  CHECK_GE(points_.rows(), 1);
  if (points_.cols() > 0) tree_ = MakeTree<T>(&points_);
}

template <typename T>
KdTreeSearch<T>::KdTreeSearch(Matrix&& points) : points_(std::move(points)) {
  CHECK_GE(points_.rows(), 1);
  if (points_.cols() > 0) tree_ = MakeTree<T>(&points_);
}

template <typename T>
KdTreeSearch<T>::KdTreeSearch(const KdTreeSearch& other) : KdTreeSearch(other.points_) {}

template <typename T>
KdTreeSearch<T>& KdTreeSearch<T>::operator=(const KdTreeSearch& other) {
  if (this != &other) {
    tree_.reset();
    points_ = other.points_;
    if (points_.cols() > 0) tree_ = MakeTree<T>(&points_);
  }
  return *this;
}

template <typename T>
KdTreeSearch<T>::~KdTreeSearch() = default;

template <typename T>
void KdTreeSearch<T>::Knn(const Matrix& queries, int k, T epsilon, T max_radius,
                          Eigen::MatrixXi* indices, Matrix* squared_distances) const {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(squared_distances);
  CHECK_GE(k, 1);
  CHECK_GE(epsilon, 0);
  CHECK_GT(max_radius, 0);
  CHECK_EQ(queries.rows(), points_.rows());
  indices->resize(k, queries.cols());
  squared_distances->resize(k, queries.cols());
  // The tree's epsilon scales squared distances.
  const float tree_epsilon = static_cast<float>((1.0 + epsilon) * (1.0 + epsilon) - 1.0);
  const nanoflann::SearchParams params(32, tree_epsilon, true);
  const T squared_radius = max_radius * max_radius;
  Eigen::Matrix<T, Eigen::Dynamic, 1> query(queries.rows());
  for (Eigen::Index q = 0; q < queries.cols(); ++q) {
    BoundedKnnResult<T> result(k, squared_radius, indices->col(q).data(),
                               squared_distances->col(q).data());
    if (!tree_) continue;
    query = queries.col(q);
    tree_->FindNeighbors(&result, query.data(), params);
  }
}

template class KdTreeSearch<float>;
template class KdTreeSearch<double>;

}  // namespace localization
