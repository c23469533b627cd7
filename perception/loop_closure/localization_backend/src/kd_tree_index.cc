/*
 * Stores feature descriptors with one orientation each and answers nearest neighbour queries over
 * them through a k-d tree. Added blocks first wait in a pending list; RefreshIndex merges them
 * into one matrix and rebuilds the tree, and the query methods of the inner index refuse to run
 * while blocks are pending. The outer interface class guards the inner index with a reader-writer
 * mutex and does that merge on demand before a query. A descriptor is identified by its column
 * number, which stays the same across merges until the index is cleared.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/logging/logging.h"

namespace localization {
namespace kd_tree_index {
namespace {

// Marks an unused result slot, together with index -1.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Fixed parameters of the reverse assignment of the subset search.
constexpr float kSubsetEpsilon = 0.1f;
constexpr float kSubsetMaxRadius = 3.0f;

// A shared pointer that does not own its object.
template <typename T>
std::shared_ptr<const T> Borrowed(const T& object) {
  // The empty deleter lets borrowed matrices sit in the same FeatureBlock type as owned copies.
  // The referenced object must outlive every use of the pointer.
  return std::shared_ptr<const T>(&object, [](const T*) {});
}

}  // namespace

// Queues a block and returns the index of its first descriptor. The count is taken before the push
// and includes earlier pending blocks: with 100 merged and 20 pending descriptors the new block
// starts at 120. RefreshIndex appends blocks in queue order, so that number remains valid after
// the merge.
int KDTreeIndex::AddBlock(FeatureBlock block) {
  CHECK(block.descriptors->rows() == options_.projected_descriptor_dimensions());
  CHECK(block.descriptors->cols() > 0);
  CHECK(block.descriptors->cols() == block.orientations->size());
  const int first = GetNumDescriptorsInIndex();
  pending_feature_blocks_.push_back(std::move(block));
  return first;
}

// Copies both inputs into shared storage, so the caller may change or free them after the call.
int KDTreeIndex::AddDescriptors(const Eigen::MatrixXf& descriptors,
                                const Eigen::VectorXf& gravity_rectified_orientations) {
  CHECK(descriptors.rows() == options_.projected_descriptor_dimensions());
  return AddBlock({std::make_shared<const Eigen::MatrixXf>(descriptors),
                   std::make_shared<const Eigen::VectorXf>(gravity_rectified_orientations)});
}

// Queues the caller's matrices without copying. Both must stay alive and unchanged until
// RefreshIndex has copied them or Clear has dropped the block.
int KDTreeIndex::WrapDescriptorsAndGravityRectifiedOrientations(
    const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& gravity_rectified_orientations) {
  return AddBlock({Borrowed(descriptors), Borrowed(gravity_rectified_orientations)});
}

// Returns the merged descriptors only, one per column. The reference points into the current tree
// if there is one, so it must not be kept across RefreshIndex or Clear.
const Eigen::MatrixXf& KDTreeIndex::index_data() const {
  return nn_search_ != nullptr ? nn_search_->points() : empty_index_data_;
}

int KDTreeIndex::GetNumDescriptorsInIndex() const {
  int count = static_cast<int>(index_data().cols());
  for (const FeatureBlock& pending_block : pending_feature_blocks_) {
    CHECK(pending_block.IsValid());
    count += static_cast<int>(pending_block.descriptors->cols());
  }
  return count;
}

// Builds a new matrix from the old columns followed by the pending blocks, then replaces the tree.
// The cost therefore grows with the whole index and not just with the new data, which favours
// adding many blocks before one refresh.
void KDTreeIndex::RefreshIndex() {
  if (pending_feature_blocks_.empty()) return;
  Eigen::Index total = 0;
  for (const FeatureBlock& feature_block : pending_feature_blocks_) {
    CHECK(feature_block.IsValid());
    total += feature_block.descriptors->cols();
  }
  const int rows = options_.projected_descriptor_dimensions();
  // Refers to storage owned by the current tree, so the copy below has to finish before nn_search_
  // is replaced.
  const Eigen::MatrixXf& old_data = index_data();
  const Eigen::Index old_cols = old_data.cols();
  Eigen::MatrixXf data(rows, old_cols + total);
  if (old_cols > 0) data.leftCols(old_cols) = old_data;
  Eigen::Index column = old_cols;
  for (const FeatureBlock& feature_block : pending_feature_blocks_) {
    const Eigen::Index cols = feature_block.descriptors->cols();
    data.middleCols(column, cols) = *feature_block.descriptors;
    column += cols;
    const Eigen::VectorXf& orientations = *feature_block.orientations;
    index_orientations_.insert(index_orientations_.end(), orientations.data(),
                               orientations.data() + orientations.size());
  }
  // Queries look up orientations by descriptor column, so both containers must have the same
  // length.
  if (!index_orientations_.empty()) {
    CHECK(data.cols() == static_cast<int>(index_orientations_.size()));
  }
  if (data.cols() > 0) {
    nn_search_ = std::make_shared<KdTreeSearch<float>>(std::move(data));
  } else {
    nn_search_.reset();
  }
  pending_feature_blocks_.clear();  // releases the wrapped references
}

// Drops merged and pending data alike, after which numbering restarts at 0. The empty matrix keeps
// the configured row count with zero columns.
void KDTreeIndex::Clear() {
  empty_index_data_.resize(options_.projected_descriptor_dimensions(), 0);
  index_orientations_.clear();
  nn_search_.reset();
  pending_feature_blocks_.clear();
}

// The query methods are const and cannot merge by themselves, so they stop here instead of
// silently ignoring queued descriptors.
void KDTreeIndex::CheckNoPendingBlocks() const {
  CHECK(pending_feature_blocks_.empty()) << "Ran query with pending feature blocks, need to call "
                                         << "RefreshIndex() first.";
}

// Column i of the outputs holds the results for query i. Orientation filtering happens after the
// tree search, so a query can end up with fewer than num_neighbors matches even if more distant
// descriptors would have passed.
void KDTreeIndex::GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                                       const Eigen::VectorXf& query_gravity_rectified_orientations,
                                       int num_neighbors, Eigen::MatrixXi* indices,
                                       Eigen::MatrixXf* distances) const {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK(query_features.cols() == query_gravity_rectified_orientations.size());
  CHECK(query_features.cols() != 0);
  CheckResultsPreallocated(query_features, num_neighbors, indices, distances);
  CheckNoPendingBlocks();
  if (nn_search_ == nullptr) {
    indices->setConstant(-1);
    distances->setConstant(kInfinity);
    return;
  }
  nn_search_->Knn(query_features, num_neighbors,
                  static_cast<float>(options_.knn_search_epsilon()),
                  static_cast<float>(options_.knn_max_radius()), indices, distances);
  const double threshold = options_.min_orientation_cosine_similarity();
  // No cosine is below -1, so such a threshold turns the filter off and the tree's results stand
  // as they are.
  if (threshold <= -1.0) return;
  const int num_descriptors = GetNumDescriptorsInIndex();
  for (Eigen::Index i = 0; i < query_features.cols(); ++i) {
    const float query_orientation = query_gravity_rectified_orientations(i);
    int j = 0;
    // Compacts the accepted matches in place, keeping their order. Since j never exceeds k, no
    // unread entry is overwritten. If three neighbours are found and the second fails the test,
    // the rows become first, third, and then -1 with infinity.
    for (int k = 0; k < num_neighbors; ++k) {
      const float distance = (*distances)(k, i);
      if (!std::isfinite(distance)) continue;
      const int descriptor_index = (*indices)(k, i);
      CHECK(descriptor_index < num_descriptors);
      // Written as a negated comparison so that a NaN cosine is rejected as well.
      if (!(OrientationCosine(query_orientation, index_orientations_[descriptor_index]) >
            threshold)) {
        continue;
      }
      (*indices)(j, i) = descriptor_index;
      (*distances)(j, i) = distance;
      ++j;
    }
    for (; j < num_neighbors; ++j) {
      (*indices)(j, i) = -1;
      (*distances)(j, i) = kInfinity;
    }
  }
}

// Searches in reverse: the tree is built over the queries, and each listed database descriptor is
// offered to its closest query. A query keeps the closest descriptor offered to it, so only row 0
// is ever filled and the other rows stay at -1 and infinity. A query that is nobody's closest gets
// no match.
void KDTreeIndex::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_rectified_orientations,
    int num_neighbors, const std::vector<int>& database_descriptor_indices,
    Eigen::MatrixXi* indices_ptr, Eigen::MatrixXf* distances_ptr) const {
  CHECK_NOTNULL(indices_ptr);
  CHECK_NOTNULL(distances_ptr);
  CHECK(query_features.cols() != 0);
  CHECK(query_features.cols() == query_rectified_orientations.size());
  CheckResultsPreallocated(query_features, num_neighbors, indices_ptr, distances_ptr);
  Eigen::MatrixXi& indices = *indices_ptr;
  Eigen::MatrixXf& distances = *distances_ptr;
  indices.setConstant(-1);
  distances.setConstant(kInfinity);
  const KdTreeSearch<float> query_tree(query_features);
  CheckNoPendingBlocks();
  const Eigen::MatrixXf& data = index_data();
  const double threshold = options_.min_orientation_cosine_similarity();
  Eigen::MatrixXi nearest;
  Eigen::MatrixXf nearest_distance;
  for (const int database_index : database_descriptor_indices) {
    // Unlisted or removed columns would read outside the stored data.
    CHECK(database_index >= 0 && database_index < data.cols());
    query_tree.Knn(data.col(database_index), num_neighbors, kSubsetEpsilon, kSubsetMaxRadius,
                   &nearest, &nearest_distance);
    const float distance = nearest_distance(0, 0);
    // An infinite distance means no query was found within the search radius.
    if (!std::isfinite(distance)) continue;
    const int q = nearest(0, 0);
    // A descriptor failing the orientation test is dropped; its second closest query is not tried.
    if (threshold > -1.0 && !(OrientationCosine(query_rectified_orientations(q),
                                                index_orientations_[database_index]) > threshold)) {
      continue;
    }
    // On equal distances the descriptor listed first wins, and duplicate entries in the list
    // change nothing.
    if (distance < distances(0, q)) {
      distances(0, q) = distance;
      indices(0, q) = database_index;
    }
  }
}

// Returns the squared Euclidean distance, with no root taken: differences of 3 and 4 give 25. The
// query needs as many rows as the stored descriptors, since its length drives the loop.
float KDTreeIndex::GetDistance(const Eigen::VectorXf& query, int database_descriptor_index) const {
  CheckNoPendingBlocks();
  const Eigen::MatrixXf& data = index_data();
  CHECK(database_descriptor_index >= 0);
  CHECK(database_descriptor_index < data.cols());
  float sum = 0.0f;
  for (Eigen::Index r = 0; r < query.rows(); ++r) {
    const float difference = query(r) - data(r, database_descriptor_index);
    sum += difference * difference;
  }
  return sum;
}

size_t KDTreeIndex::SizeInBytes() const {
  const Eigen::MatrixXf& data = index_data();
  size_t size = index_orientations_.capacity() * sizeof(float) +
                static_cast<size_t>(data.rows() * data.cols()) * sizeof(float) +
                sizeof(index_orientations_) + sizeof(pending_feature_blocks_);
  // Pending blocks count with the size of their shared pointers, not of the matrices behind them.
  for (const FeatureBlock& block : pending_feature_blocks_) {
    if (block.descriptors != nullptr) size += sizeof(block.descriptors);
    if (block.orientations != nullptr) size += sizeof(block.orientations);
  }
  return size;
}

}  // namespace kd_tree_index

// Holds the reader lock, or the writer lock when pending blocks had to be merged first.
class KDTreeIndexInterface::QueryLock {
 public:
  QueryLock(generic::ReaderWriterMutex* mutex, kd_tree_index::KDTreeIndex* index)
      : mutex_(mutex) {
    mutex_->ReaderLock();
    if (!index->HasPendingBlocks()) return;
    // The reader lock is released before the writer lock is requested, so another thread may merge
    // in between. RefreshIndex then finds an empty list and returns at once.
    mutex_->ReaderUnlock();
    mutex_->WriterLock();
    // The writer lock is held for the whole query, and the destructor uses this flag to release
    // the matching kind.
    writer_ = true;
    index->RefreshIndex();
  }
  ~QueryLock() {
    if (writer_) {
      mutex_->WriterUnlock();
    } else {
      mutex_->ReaderUnlock();
    }
  }
  QueryLock(const QueryLock&) = delete;
  QueryLock& operator=(const QueryLock&) = delete;

 private:
  generic::ReaderWriterMutex* mutex_;
  bool writer_ = false;
};

KDTreeIndexInterface::KDTreeIndexInterface(
    const loop_closure::LoopDetectorInitOptions& options,
    const loop_closure::ProjectionMatrixData& projection_matrix)
    : IndexInterface(options, projection_matrix) {
  generic::WriterLock lock(&mutex_);
  index_ = std::make_shared<kd_tree_index::KDTreeIndex>(options.matching_engine_options);
  // Gives the empty matrix its row count before the first use.
  index_->Clear();
}

void KDTreeIndexInterface::Clear() {
  generic::WriterLock lock(&mutex_);
  CHECK_NOTNULL(index_.get());
  index_->Clear();
}

int KDTreeIndexInterface::AddDescriptors(Eigen::MatrixXf& descriptors,
                                         Eigen::VectorXf& gravity_rectified_orientations) {
  CHECK(descriptors.rows() == options_.matching_engine_options.projected_descriptor_dimensions());
  generic::WriterLock lock(&mutex_);
  CHECK_NOTNULL(index_.get());
  return index_->AddDescriptors(descriptors, gravity_rectified_orientations);
}

// The borrowed matrices must survive until a later query triggers the merge, or until Clear.
int KDTreeIndexInterface::WrapDescriptors(const Eigen::MatrixXf& descriptors,
                                          const Eigen::VectorXf& gravity_rectified_orientations) {
  CHECK(descriptors.rows() == options_.matching_engine_options.projected_descriptor_dimensions());
  generic::WriterLock lock(&mutex_);
  CHECK_NOTNULL(index_.get());
  return index_->WrapDescriptorsAndGravityRectifiedOrientations(descriptors,
                                                                gravity_rectified_orientations);
}

// May modify the index despite being a lookup, because QueryLock merges pending blocks first.
float KDTreeIndexInterface::GetDistance(const Eigen::VectorXf& query,
                                        int database_descriptor_index) {
  CHECK_NOTNULL(index_.get());
  QueryLock lock(&mutex_, index_.get());
  return index_->GetDistance(query, database_descriptor_index);
}

void KDTreeIndexInterface::GetNNearestNeighbors(
    const Eigen::MatrixXf& query_features,
    const Eigen::VectorXf& query_gravity_rectified_orientations, int num_neighbors,
    Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CheckResultsPreallocated(query_features, num_neighbors, indices, distances);
  CHECK_NOTNULL(index_.get());
  QueryLock lock(&mutex_, index_.get());
  index_->GetNNearestNeighbors(query_features, query_gravity_rectified_orientations,
                               num_neighbors, indices, distances);
}

void KDTreeIndexInterface::GetNNearestNeighborsInSubset(
    const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_rectified_orientations,
    int num_neighbors, const std::vector<int>& database_descriptor_indices,
    Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  CHECK_NOTNULL(index_.get());
  QueryLock lock(&mutex_, index_.get());
  index_->GetNNearestNeighborsInSubset(query_features, query_rectified_orientations,
                                       num_neighbors, database_descriptor_indices, indices,
                                       distances);
}

// Takes a plain reader lock, so asking for the size never triggers a merge.
size_t KDTreeIndexInterface::SizeInBytes() const {
  size_t size = IndexInterface::SizeInBytes();
  generic::ReaderLock lock(&mutex_);
  if (index_ != nullptr) size += index_->SizeInBytes();
  return size;
}

}  // namespace localization
