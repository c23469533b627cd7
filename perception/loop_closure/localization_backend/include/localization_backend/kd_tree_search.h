#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_SEARCH_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_SEARCH_H_

// Approximate k-nearest-neighbour search over the columns of a matrix (one point per column, any
// number of rows), for float and double points.
//
//   localization::KdTreeSearch<float> tree(words);           // keeps its own copy of `words`
//   Eigen::MatrixXi indices(k, queries.cols());
//   Eigen::MatrixXf distances(k, queries.cols());
//   tree.Knn(queries, k, /*epsilon=*/2.0f, /*max_radius=*/INFINITY, &indices, &distances);
//
// Results, per query column, nearest first: point indices and squared Euclidean distances. With
// epsilon e every returned distance is within (1 + e) of the true one of its rank. Only points at
// a distance (not squared) of at most `max_radius` are returned; a point exactly at it is kept.
// A query may find itself. Slots that no point fills hold distance +infinity and index 0.
//
// A leaf's distances are summed several points at a time: 4, or for float 8 where the processor
// runs AVX2 (16 lanes measured slower: a leaf holds at most 10 points). Every width gives the
// same results to the bit.

#include <memory>

#include "Eigen/Core"

namespace localization {

// Points summed at a time in a leaf.
enum class LeafWidth { kFour = 4, kEight = 8 };

template <typename T>
class KdTreeSearch {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

  // The widest leaf width this processor runs for T (double: always four).
  static LeafWidth WidestLeafWidth();

  explicit KdTreeSearch(const Matrix& points) : KdTreeSearch(points, WidestLeafWidth()) {}
  // Takes the points over instead of copying them.
  explicit KdTreeSearch(Matrix&& points);
  // A given leaf width, no wider than WidestLeafWidth().
  KdTreeSearch(const Matrix& points, LeafWidth width);
  KdTreeSearch(const KdTreeSearch& other);
  KdTreeSearch& operator=(const KdTreeSearch& other);
  ~KdTreeSearch();

  int dimension() const { return static_cast<int>(points_.rows()); }
  int size() const { return static_cast<int>(points_.cols()); }
  const Matrix& points() const { return points_; }

  // `queries` must have dimension() rows (a block of a larger matrix's rows is read in place);
  // `indices` and `squared_distances` are resized to k x queries.cols(). k >= 1, epsilon >= 0,
  // max_radius > 0.
  void Knn(const Eigen::Ref<const Matrix>& queries, int k, T epsilon, T max_radius,
           Eigen::MatrixXi* indices, Matrix* squared_distances) const;

 public:
  struct Tree;  // the nanoflann tree over points_

 private:
  LeafWidth width_;
  Matrix points_;
  std::unique_ptr<Tree> tree_;  // null while there are no points
};

template <>
LeafWidth KdTreeSearch<float>::WidestLeafWidth();
template <>
LeafWidth KdTreeSearch<double>::WidestLeafWidth();

extern template class KdTreeSearch<float>;
extern template class KdTreeSearch<double>;

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_SEARCH_H_
