#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "nanoflann.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // above_radius: the next value after squared_radius, the same for every query.
  BoundedKnnResult(int k, T squared_radius, T above_radius, int* indices, T* distances)
      : k_(k),
        squared_radius_(squared_radius),
        above_radius_(above_radius),
        indices_(indices),
        distances_(distances) {
    for (int i = 0; i < k_; ++i) {
      indices_[i] = 0;
      distances_[i] = std::numeric_limits<T>::infinity();
    }
  }

  bool full() const { return count_ == k_; }

  // The tree visits only points strictly below this bound.
  T worstDist() const { return full() ? distances_[k_ - 1] : above_radius_; }

  int k() const { return k_; }
  T squared_radius() const { return squared_radius_; }
  T above_radius() const { return above_radius_; }
  int* indices() const { return indices_; }
  T* distances() const { return distances_; }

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
  const T above_radius_;
  int* indices_;
  T* distances_;
  int count_ = 0;
};

#if defined(__x86_64__)
// The k <= 8 nearest kept as BoundedKnnResult keeps them, slot for slot, but in two registers
// for the length of one search: in memory, each insertion's masked stores could not be forwarded
// to the next one's loads. AVX2 code only.
class WideKnnResult {
 public:
  __attribute__((target("avx2"))) WideKnnResult(int k, float squared_radius, float above_radius)
      : k_(k),
        squared_radius_(squared_radius),
        worst_(above_radius),
        last_(_mm256_set1_epi32(k - 1)),
        distances_(_mm256_set1_ps(std::numeric_limits<float>::infinity())),
        indices_(_mm256_setzero_si256()) {}

  bool full() const { return count_ == k_; }
  float worstDist() const { return worst_; }

  // Inserts after the kept points no farther than it; the last slot's point drops out. The
  // lanes past k take what is shifted into them and are never read.
  __attribute__((target("avx2"))) bool addPoint(float distance, uint32_t index) {
    if (distance > squared_radius_) return true;
    if (full() && !(distance < worst_)) return true;
    if (!full()) ++count_;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i from_below = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    // The slots farther than the point: the last ones, as the slots are sorted (the empty ones
    // hold +infinity). Slot i takes slot i - 1's point when that one is farther; the first
    // farther slot takes the new point.
    const __m256 farther = _mm256_cmp_ps(distances_, _mm256_set1_ps(distance), _CMP_GT_OQ);
    const __m256 below_farther = _mm256_and_ps(
        _mm256_permutevar8x32_ps(farther, from_below),
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(lanes, _mm256_setzero_si256())));
    distances_ = _mm256_blendv_ps(_mm256_blendv_ps(distances_, _mm256_set1_ps(distance), farther),
                                  _mm256_permutevar8x32_ps(distances_, from_below), below_farther);
    indices_ = _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_blendv_ps(_mm256_castsi256_ps(indices_),
                         _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(index))), farther),
        _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(indices_, from_below)), below_farther));
    if (full()) worst_ = _mm256_cvtss_f32(_mm256_permutevar8x32_ps(distances_, last_));
    return true;
  }

  // Writes the first k slots.
  __attribute__((target("avx2"))) void Store(int* indices, float* distances) const {
    const __m256i used =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(k_), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(distances, used, distances_);
    _mm256_maskstore_epi32(indices, used, indices_);
  }

 private:
  const int k_;
  const float squared_radius_;
  float worst_;  // as BoundedKnnResult::worstDist
  int count_ = 0;
  const __m256i last_;
  __m256 distances_;
  __m256i indices_;
};
#endif

}  // namespace kd_tree_search_internal

using kd_tree_search_internal::BoundedKnnResult;

template <typename T>
struct KdTreeSearch<T>::Tree {
  virtual ~Tree() = default;
  virtual void FindNeighbors(BoundedKnnResult<T>* result, const T* query, float epsilon) const = 0;
};

namespace {

// kLanes values of T in one vector, each operation done lane by lane.
template <typename T, int kLanes>
struct LaneVector;
template <>
struct LaneVector<float, 4> {
  typedef float Type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<float, 8> {
  typedef float Type __attribute__((vector_size(32)));
};
template <>
struct LaneVector<double, 4> {
  typedef double Type __attribute__((vector_size(32)));
};

// Bit i set when lane i of `values` is below `bound`.
inline unsigned LanesBelow(const LaneVector<float, 4>::Type& values, float bound) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(values, _mm_set1_ps(bound))));
#else
  unsigned mask = 0;
  for (int i = 0; i < 4; ++i) mask |= static_cast<unsigned>(values[i] < bound) << i;
  return mask;
#endif
}
inline unsigned LanesBelow(const LaneVector<double, 4>::Type& values, double bound) {
  unsigned mask = 0;
  for (int i = 0; i < 4; ++i) mask |= static_cast<unsigned>(values[i] < bound) << i;
  return mask;
}
#if defined(__x86_64__)
// Not forced inline: the generic search calls it, and only once the search is inlined into its
// AVX2 entry can this be inlined there in turn.
__attribute__((target("avx2"))) inline unsigned LanesBelowAvx2(
    const LaneVector<float, 8>::Type& values, float bound) {
  return static_cast<unsigned>(
      _mm256_movemask_ps(_mm256_cmp_ps(values, _mm256_set1_ps(bound), _CMP_LT_OQ)));
}
#endif

// Keeps a product from being fused into the sum it is added to, should the wide width's build
// allow FMA: the sums would then round once where the four-lane ones round twice.
template <typename Lanes>
__attribute__((always_inline)) inline void Rounded(Lanes* value) {
#if defined(__x86_64__)
  asm("" : "+v"(*value));
#endif
}

// nanoflann builds the tree; its search runs here on a copy laid out for the cache: nodes in one
// array in depth-first order (the first child follows its parent), each leaf's points copied
// next to each other, kLanes to a block with one dimension's kLanes values side by side, so that
// kLanes distances are summed at once, each lane adding its terms in the order nanoflann adds
// them. The visits, the bounds and every float are nanoflann's, so the results are too, ties
// included. The dimension is fixed at compile time for the descriptor sizes (kDim -1: taken at
// run time). The search is inlined into one function per width; the wide one is built for
// AVX2.
template <typename T, int kDim, int kLanes>
class FlatTree : public KdTreeSearch<T>::Tree {
 public:
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

  explicit FlatTree(const Matrix& points) : dim_(static_cast<int>(points.rows())) {
    using Index = nanoflann::KDTreeSingleIndexAdaptor<
        nanoflann::L2_Simple_Adaptor<T, ColumnCloud<T>>, ColumnCloud<T>, kDim, uint32_t>;
    const ColumnCloud<T> cloud{&points};
    const Index index(dim_, cloud);
    bbox_.resize(dim_);
    for (int d = 0; d < dim_; ++d) bbox_[d] = {index.root_bbox[d].low, index.root_bbox[d].high};
    Flatten<Index>(points, index, index.root_node, 0);
  }

  void FindNeighbors(BoundedKnnResult<T>* result, const T* query, float epsilon) const override;

  template <typename Result>
  __attribute__((always_inline)) void FindNeighborsInlined(Result* result, const T* query,
                                                          float epsilon) const {
    T dists[kDim > 0 ? kDim : 1];
    std::vector<T> dists_dynamic;
    T* distances = dists;
    if (kDim <= 0) {
      dists_dynamic.assign(dim_, T(0));
      distances = dists_dynamic.data();
    } else {
      std::fill(dists, dists + dim(), T(0));
    }
    T distsq = T(0);
    for (int d = 0; d < dim(); ++d) {
      if (query[d] < bbox_[d].low) {
        distances[d] = (query[d] - bbox_[d].low) * (query[d] - bbox_[d].low);
        distsq += distances[d];
      }
      if (query[d] > bbox_[d].high) {
        distances[d] = (query[d] - bbox_[d].high) * (query[d] - bbox_[d].high);
        distsq += distances[d];
      }
    }
    Search(result, query, distsq, distances, 1 + epsilon);
  }

 private:
  using Lanes = typename LaneVector<T, kLanes>::Type;
  // Run only in a function built for AVX2.
  static constexpr bool kWide = std::is_same<T, float>::value && kLanes > 4;

  struct Interval {
    T low, high;
  };
  struct Node {
    int32_t feature;  // -1: a leaf
    uint32_t second;  // inner node: the second child; leaf: its first point
    uint32_t count;   // leaf: its points
    uint32_t block;   // leaf: its first block
    T low, high;      // inner node: the split
  };

  int dim() const { return kDim > 0 ? kDim : dim_; }

  template <typename Index>
  void Flatten(const Matrix& points, const Index& index, const typename Index::Node* node,
               int depth) {
    max_depth_ = std::max(max_depth_, depth);
    const size_t at = nodes_.size();
    nodes_.push_back({});
    if (node->child1 == nullptr && node->child2 == nullptr) {
      const size_t left = node->node_type.lr.left, right = node->node_type.lr.right;
      const size_t num_blocks = (right - left + kLanes - 1) / kLanes;
      Node& leaf = nodes_[at];
      leaf.feature = -1;
      leaf.second = static_cast<uint32_t>(ids_.size());
      leaf.count = static_cast<uint32_t>(right - left);
      leaf.block = static_cast<uint32_t>(blocks_.size() / dim());
      blocks_.resize(blocks_.size() + num_blocks * dim(), Lanes{});
      Lanes* blocks = blocks_.data() + static_cast<size_t>(leaf.block) * dim();
      for (size_t i = left; i < right; ++i) {
        const uint32_t id = index.vAcc[i];
        ids_.push_back(id);
        const size_t lane = i - left;
        Lanes* block = blocks + (lane / kLanes) * dim();
        for (int d = 0; d < dim(); ++d) block[d][lane % kLanes] = points(d, id);
      }
      return;
    }
    nodes_[at].feature = node->node_type.sub.divfeat;
    nodes_[at].low = node->node_type.sub.divlow;
    nodes_[at].high = node->node_type.sub.divhigh;
    Flatten(points, index, node->child1, depth + 1);
    nodes_[at].second = static_cast<uint32_t>(nodes_.size());
    Flatten(points, index, node->child2, depth + 1);
  }

  // The squared distances of a block's points, each summed in dimension order.
  __attribute__((always_inline)) void BlockDistances(const T* query, const Lanes* block,
                                                     Lanes* sum) const {
    if constexpr (kDim > 0) {
      Unrolled(query, block, sum, std::make_integer_sequence<int, kDim>());
    } else {
      *sum = Lanes{};
      for (int d = 0; d < dim_; ++d) AddSquare(query[d], block[d], sum);
    }
  }
  template <int... kD>
  __attribute__((always_inline)) static void Unrolled(const T* query, const Lanes* block,
                                                      Lanes* sum,
                                                      std::integer_sequence<int, kD...>) {
    *sum = Lanes{};
    (AddSquare(query[kD], block[kD], sum), ...);
  }
  __attribute__((always_inline)) static void AddSquare(T value, const Lanes& points, Lanes* sum) {
    const Lanes difference = value - points;
    Lanes square = difference * difference;
    if constexpr (kWide) Rounded(&square);
    *sum += square;
  }
  __attribute__((always_inline)) static unsigned Below(const Lanes& values, T bound) {
    if constexpr (kWide) {
      return LanesBelowAvx2(values, bound);
    } else {
      return LanesBelow(values, bound);
    }
  }

  template <typename Result>
  __attribute__((always_inline)) void VisitLeaf(Result* result, const T* query,
                                                const Node& node) const {
    const T worst = result->worstDist();
    const Lanes* block = blocks_.data() + static_cast<size_t>(node.block) * dim();
    const uint32_t* ids = ids_.data() + node.second;
    for (uint32_t first = 0; first < node.count; first += kLanes, block += dim()) {
      Lanes sum;
      BlockDistances(query, block, &sum);
      // Most points are no nearer than the worst kept: their lanes are passed over at once.
      unsigned below = Below(sum, worst);
      if (node.count - first < kLanes) below &= (1u << (node.count - first)) - 1;
      for (; below != 0; below &= below - 1) {
        const int lane = __builtin_ctz(below);
        result->addPoint(sum[lane], ids[first + lane]);
      }
    }
  }

  // nanoflann's recursive descent, nearer child first, unrolled onto a stack of the inner nodes
  // whose farther child is still to be considered.
  // dists[feature] is the same when the farther child's turn comes as when the node is passed
  // on the way down (what the nearer subtree changes it puts back), so the farther child's bound
  // is summed on the way down, as nanoflann sums it.
  struct Frame {
    uint32_t other;  // the farther child
    int32_t feature;
    T cut_dist;
    T other_mindistsq;  // the farther child's
    T dst;              // dists[feature]
    bool started;       // the farther child's turn has come
  };

  template <typename Result>
  __attribute__((always_inline)) void Search(Result* result, const T* query,
                                             T mindistsq, T* dists, float epsilon_error) const {
    Frame inline_frames[kInlineFrames];
    std::vector<Frame> heap_frames;
    Frame* frames = inline_frames;
    if (max_depth_ > kInlineFrames) {
      heap_frames.resize(max_depth_);
      frames = heap_frames.data();
    }
    int top = 0;
    uint32_t at = 0;
    for (;;) {
      for (;;) {
        const Node& node = nodes_[at];
        if (node.feature < 0) break;
        const T value = query[node.feature];
        const T diff1 = value - node.low;
        const T diff2 = value - node.high;
        Frame& frame = frames[top++];
        frame.feature = node.feature;
        frame.started = false;
        frame.dst = dists[node.feature];
        if ((diff1 + diff2) < 0) {
          frame.other = node.second;
          frame.cut_dist = (value - node.high) * (value - node.high);
          ++at;
        } else {
          frame.other = at + 1;
          frame.cut_dist = (value - node.low) * (value - node.low);
          at = node.second;
        }
        frame.other_mindistsq = mindistsq + frame.cut_dist - frame.dst;
      }
      VisitLeaf(result, query, nodes_[at]);
      for (;;) {
        if (top == 0) return;
        Frame& frame = frames[top - 1];
        if (!frame.started && frame.other_mindistsq * epsilon_error <= result->worstDist()) {
          frame.started = true;
          dists[frame.feature] = frame.cut_dist;
          at = frame.other;
          mindistsq = frame.other_mindistsq;
          break;
        }
        // Passed over, dists[feature] never changed; otherwise put back.
        dists[frame.feature] = frame.dst;
        --top;
      }
    }
  }

  static constexpr int kInlineFrames = 48;
  int max_depth_ = 0;  // inner nodes on the longest path
  const int dim_;
  std::vector<Interval> bbox_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> ids_;  // the leaves' points, leaf by leaf
  std::vector<Lanes> blocks_;
};

#if defined(__x86_64__)
template <typename Tree>
__attribute__((target("avx2"))) void FindNeighborsAvx2(const Tree& tree,
                                                       BoundedKnnResult<float>* result,
                                                       const float* query, float epsilon) {
  if (result->k() <= 8) {
    kd_tree_search_internal::WideKnnResult wide(result->k(), result->squared_radius(),
                                                result->above_radius());
    tree.FindNeighborsInlined(&wide, query, epsilon);
    wide.Store(result->indices(), result->distances());
    return;
  }
  tree.FindNeighborsInlined(result, query, epsilon);
}
#endif

template <typename T, int kDim, int kLanes>
void FlatTree<T, kDim, kLanes>::FindNeighbors(BoundedKnnResult<T>* result, const T* query,
                                              float epsilon) const {
#if defined(__x86_64__)
  if constexpr (kLanes == 8) {
    FindNeighborsAvx2(*this, result, query, epsilon);
  } else {
    FindNeighborsInlined(result, query, epsilon);
  }
#else
  FindNeighborsInlined(result, query, epsilon);
#endif
}

template <typename T, int kLanes>
std::unique_ptr<typename KdTreeSearch<T>::Tree> MakeTreeOfWidth(
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>* points) {
  switch (points->rows()) {
    case 16:
      return std::make_unique<FlatTree<T, 16, kLanes>>(*points);
    case 10:
      return std::make_unique<FlatTree<T, 10, kLanes>>(*points);
    case 8:
      return std::make_unique<FlatTree<T, 8, kLanes>>(*points);
    case 5:
      return std::make_unique<FlatTree<T, 5, kLanes>>(*points);
    default:
      return std::make_unique<FlatTree<T, -1, kLanes>>(*points);
  }
}

std::unique_ptr<KdTreeSearch<float>::Tree> MakeTree(const Eigen::MatrixXf* points,
                                                    LeafWidth width) {
#if defined(__x86_64__)
  if (width == LeafWidth::kEight) return MakeTreeOfWidth<float, 8>(points);
#endif
  return MakeTreeOfWidth<float, 4>(points);
}
std::unique_ptr<KdTreeSearch<double>::Tree> MakeTree(const Eigen::MatrixXd* points, LeafWidth) {
  return MakeTreeOfWidth<double, 4>(points);
}

LeafWidth WidestFloatLeafWidth() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return LeafWidth::kEight;
#endif
  return LeafWidth::kFour;
}

}  // namespace

template <>
LeafWidth KdTreeSearch<float>::WidestLeafWidth() {
  static const LeafWidth widest = WidestFloatLeafWidth();
  return widest;
}
template <>
LeafWidth KdTreeSearch<double>::WidestLeafWidth() {
  return LeafWidth::kFour;
}

template <typename T>
KdTreeSearch<T>::KdTreeSearch(const Matrix& points, LeafWidth width)
    : width_(width), points_(points) {
  CHECK_GE(points_.rows(), 1);
  CHECK_LE(static_cast<int>(width_), static_cast<int>(WidestLeafWidth()));
  if (points_.cols() > 0) tree_ = MakeTree(&points_, width_);
}

template <typename T>
KdTreeSearch<T>::KdTreeSearch(Matrix&& points)
    : width_(WidestLeafWidth()), points_(std::move(points)) {
  CHECK_GE(points_.rows(), 1);
  if (points_.cols() > 0) tree_ = MakeTree(&points_, width_);
}

template <typename T>
KdTreeSearch<T>::KdTreeSearch(const KdTreeSearch& other)
    : KdTreeSearch(other.points_, other.width_) {}

template <typename T>
KdTreeSearch<T>& KdTreeSearch<T>::operator=(const KdTreeSearch& other) {
  if (this != &other) {
    tree_.reset();
    width_ = other.width_;
    points_ = other.points_;
    if (points_.cols() > 0) tree_ = MakeTree(&points_, width_);
  }
  return *this;
}

template <typename T>
KdTreeSearch<T>::~KdTreeSearch() = default;

template <typename T>
void KdTreeSearch<T>::Knn(const Eigen::Ref<const Matrix>& queries, int k, T epsilon,
                          T max_radius, Eigen::MatrixXi* indices,
                          Matrix* squared_distances) const {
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
  const T squared_radius = max_radius * max_radius;
  const T above_radius = std::nextafter(squared_radius, std::numeric_limits<T>::infinity());
  Eigen::Matrix<T, Eigen::Dynamic, 1> query(queries.rows());
  for (Eigen::Index q = 0; q < queries.cols(); ++q) {
    BoundedKnnResult<T> result(k, squared_radius, above_radius, indices->col(q).data(),
                               squared_distances->col(q).data());
    if (!tree_) continue;
    query = queries.col(q);
    tree_->FindNeighbors(&result, query.data(), tree_epsilon);
  }
}

template class KdTreeSearch<float>;
template class KdTreeSearch<double>;

}  // namespace localization
