#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_

// The posting lists of the inverted multi-indexes and their scan. Items (stored descriptors) sit
// in blocks of a DescriptorStorage; each multi-word has a list of its items' locations there
// (ids, or slots of owned blocks grouped by word), in id order.
//
// A query visits the lists of its closest multi-words in order. A candidate is skipped when the
// orientation test is on (min_orientation_cosine_similarity > -1) and the binned cosine between
// the query's and the item's orientation is not strictly above the threshold; it is offered to
// the result heap only when count * dist <= sum over the query's closest-word distances (no
// farther than their mean). The heap keeps k entries; at equal distance a later candidate
// displaces an earlier one. Results come out by ascending (distance, id); other rows keep what
// the caller put there (the indexes fill -1 and +infinity).
//
// Instantiated for N = 10 and N = 16, over float columns with float orientations
// (ProjectedDescriptorPLP) and over residual codes with orientation bytes
// (pq_descriptor_residual_plp.h).

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/localization_backend/include/localization_backend/descriptor_storage.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

namespace localization {

// 256 / (2 pi) in single precision.
constexpr float kOrientationBinsPerRadian = 40.743664f;

// One byte per orientation (radians, normally in [-pi, pi)): the low 8 bits of the integer part
// (truncated toward zero) of (theta + pi) * 256 / (2 pi), in single precision; -pi gives 0, the
// float just below pi gives 255. A non-finite or huge orientation gives 0.
std::vector<uint8_t> QuantizeOrientations(const std::vector<float>& orientations);

// The cosine between the centres of two orientation-byte bins.
float OrientationByteCosine(uint8_t a, uint8_t b);
// The 256 cosines between bin a's centre and each bin's, as OrientationByteCosine gives them.
const float* OrientationByteCosines(uint8_t a);

namespace inverted_index {

using PostingList = std::vector<int32_t>;
using ResultHeap = std::vector<std::pair<float, int32_t>>;

// Offers (distance, id) to a max-heap bounded by `num_neighbors`.
void InsertNearestNeighbor(float distance, int32_t id, int num_neighbors,
                           ResultHeap* nearest_neighbors);

template <bool kQuantized>
struct StorageTypes;
template <>
struct StorageTypes<false> {
  using DescriptorMatrix = Eigen::MatrixXf;
  using OrientationVector = Eigen::VectorXf;
};
template <>
struct StorageTypes<true> {
  using DescriptorMatrix = ByteMatrix;
  using OrientationVector = OrientationBytes;
};

template <typename DescriptorType, int N, typename OrientationType, bool kQuantized>
class PostingListProcessor {
 public:
  static constexpr int kDescriptorDim = N;
  using DescriptorMatrix = typename StorageTypes<kQuantized>::DescriptorMatrix;
  using OrientationVector = typename StorageTypes<kQuantized>::OrientationVector;
  using Storage = DescriptorStorage<DescriptorMatrix, OrientationVector>;
  using ClosestWords = std::vector<std::vector<CloseMultiWord>>;

  explicit PostingListProcessor(const loop_closure::LoopDetectorOptionsMatchingEngine& options);
  virtual ~PostingListProcessor() = default;

  void Configure(int num_multi_words) {
    inverted_files_.assign(num_multi_words, PostingList());
    ListsCleared();
  }

  // Owned: the three containers are moved in and left empty.
  int AddItems(WordIndices* word_indices, DescriptorMatrix* descriptors,
               OrientationVector* orientations);
  // Word indices moved in; descriptors and orientations read from the caller's objects.
  int AddWrappedItems(WordIndices* word_indices, const DescriptorMatrix& descriptors,
                      const OrientationVector& orientations);
  // All three read from the caller's objects.
  int AddBorrowedItems(const WordIndices& word_indices, const DescriptorMatrix& descriptors,
                       const OrientationVector& orientations);

  void ProcessQueries(const Eigen::MatrixXf& queries, const Eigen::VectorXf& query_orientations,
                      int num_neighbors, const ClosestWords& closest_words_vector,
                      Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const;
  // Ids outside the stored range are fatal; a repeated id is scored as often as it is listed.
  void ProcessQueriesInSubset(const Eigen::MatrixXf& queries,
                              const Eigen::VectorXf& query_orientations, int num_neighbors,
                              const std::vector<int>& subset,
                              const ClosestWords& closest_words_vector, Eigen::MatrixXi* indices,
                              Eigen::MatrixXf* distances) const;
  virtual void ProcessPostingLists(const Eigen::MatrixXf& queries,
                                   const Eigen::VectorXf& query_orientations, int num_neighbors,
                                   const ClosestWords& closest_words_vector,
                                   const std::vector<PostingList>& posting_lists,
                                   Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const = 0;

  void Clear();
  virtual size_t SizeInBytes() const;
  const Storage& storage() const { return storage_; }

 protected:
  // The block size grows to a first batch larger than it; words are checked.
  void PrepareAdd(const WordIndices& word_indices);
  // Lists the `count` items of the block starting at `first`, at their locations.
  void IndexBlock(int first, int count, bool owned);
  // Told of every item listed (in list order; `owned` when its block is not the caller's) and
  // of every Clear, for copies kept beside the lists.
  virtual void ItemListed(int32_t word, int location, bool owned) {}
  virtual void ListsCleared() {}
  // Fatal unless `id` is a stored item.
  void CheckStored(int id) const;
  bool OrientationTestOn() const { return options_.min_orientation_cosine_similarity() > -1.0; }

  // Where a stored item lies: its block, its position there and its column.
  struct Slot {
    int block;
    int position;
    const DescriptorType* column;
  };
  // Items are scored in batches of up to kBatch.
  static constexpr int kBatch = 4;

  // The scan of both processors: for each query, the lists of its closest words in order.
  // `make_scorer(q, word)` is called once per non-empty list and returns a callable
  // (const Slot* batch, int count, float* dists) -> unsigned that scores `count` items (1 to
  // kBatch) and returns a mask of the items to keep (bit j for batch[j]).
  template <typename MakeScorer>
  void Scan(Eigen::Index num_queries, int num_neighbors, const ClosestWords& closest_words_vector,
            const std::vector<PostingList>& posting_lists, Eigen::MatrixXi* indices,
            Eigen::MatrixXf* distances, MakeScorer make_scorer) const;

  const loop_closure::LoopDetectorOptionsMatchingEngine options_;
  Storage storage_;
  std::vector<PostingList> inverted_files_;
};

// Helpers of the scans: the mean cut of one query, and the sorted heap written into its column.
struct MeanCut {
  explicit MeanCut(const std::vector<CloseMultiWord>& closest_words);
  bool Accepts(float distance) const { return count * distance <= sum; }
  float sum = 0.0f;
  float count = 0.0f;
};
void WriteResults(ResultHeap* heap, Eigen::Index column, Eigen::MatrixXi* indices,
                  Eigen::MatrixXf* distances);

template <typename D, int N, typename O, bool Q>
template <typename MakeScorer>
void PostingListProcessor<D, N, O, Q>::Scan(Eigen::Index num_queries, int num_neighbors,
                                            const ClosestWords& closest_words_vector,
                                            const std::vector<PostingList>& posting_lists,
                                            Eigen::MatrixXi* indices, Eigen::MatrixXf* distances,
                                            MakeScorer make_scorer) const {
  const int block_size = storage_.block_size();
  // Lists hold locations. Items of a list may lie scattered over the blocks: each column is
  // fetched a few items ahead of its scoring. A column may straddle two cache lines.
  constexpr size_t kAhead = 16;  // a power of two, at least kBatch
  Slot ahead[kAhead];
  // A list's next item is mostly in the block of the one before: divide only on leaving it.
  int block = -1;
  int block_begin = 0;
  const DescriptorMatrix* matrix = nullptr;
  const auto locate = [&](int32_t location) {
    if (location < block_begin || location - block_begin >= block_size || block < 0) {
      block = location / block_size;
      block_begin = block * block_size;
      matrix = &storage_.Descriptors(block);
    }
    const int position = location - block_begin;
    const D* column = matrix->data() + position * matrix->rows();
    __builtin_prefetch(column);
    __builtin_prefetch(column + matrix->rows() - 1);
    return Slot{block, position, column};
  };
  ResultHeap heap;
  for (Eigen::Index q = 0; q < num_queries; ++q) {
    const std::vector<CloseMultiWord>& closest_words = closest_words_vector[q];
    const MeanCut mean_cut(closest_words);
    heap.clear();
    heap.reserve(num_neighbors);
    for (const CloseMultiWord& word : closest_words) {
      const PostingList& list = posting_lists[word.word_index];
      if (list.empty()) continue;
      const auto score = make_scorer(q, word);
      const size_t size = list.size();
      for (size_t i = 0; i < size && i < kAhead; ++i) ahead[i] = locate(list[i]);
      for (size_t i = 0; i < size; i += kBatch) {
        const int count = static_cast<int>(std::min<size_t>(kBatch, size - i));
        Slot batch[kBatch];
        for (int j = 0; j < count; ++j) {
          const size_t item = i + j;
          batch[j] = ahead[item % kAhead];
          if (item + kAhead < size) ahead[item % kAhead] = locate(list[item + kAhead]);
        }
        float dists[kBatch];
        const unsigned kept = score(batch, count, dists);
        for (int j = 0; j < count; ++j) {
          if (!(kept >> j & 1u) || !mean_cut.Accepts(dists[j])) continue;
          // What InsertNearestNeighbor would turn away, without the call.
          if (static_cast<int>(heap.size()) == num_neighbors && !heap.empty() &&
              heap.front().first < dists[j]) {
            continue;
          }
          InsertNearestNeighbor(dists[j], storage_.IdAt(list[i + j]), num_neighbors, &heap);
        }
      }
    }
    WriteResults(&heap, q, indices, distances);
  }
}

// Exact squared distances to stored float columns.
template <int N>
class ProjectedDescriptorPLP : public PostingListProcessor<float, N, float, false> {
 public:
  using Base = PostingListProcessor<float, N, float, false>;
  using Base::Base;

  void ProcessPostingLists(const Eigen::MatrixXf& queries,
                           const Eigen::VectorXf& query_orientations, int num_neighbors,
                           const typename Base::ClosestWords& closest_words_vector,
                           const std::vector<PostingList>& posting_lists, Eigen::MatrixXi* indices,
                           Eigen::MatrixXf* distances) const override;
  // No orientation test and no mean cut.
  float ComputeDistance(const Eigen::VectorXf& query_feature, int db_item_index) const;
};

extern template class PostingListProcessor<float, 10, float, false>;
extern template class PostingListProcessor<float, 16, float, false>;
extern template class PostingListProcessor<unsigned char, 10, unsigned char, true>;
extern template class PostingListProcessor<unsigned char, 16, unsigned char, true>;
extern template class ProjectedDescriptorPLP<10>;
extern template class ProjectedDescriptorPLP<16>;

}  // namespace inverted_index
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_POSTING_LIST_PROCESSOR_H_
