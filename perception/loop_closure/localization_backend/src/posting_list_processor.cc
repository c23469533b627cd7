/*
 * Keeps descriptors in posting lists, one per quantizer word, and answers nearest-neighbour
 * queries by scanning the lists of the words closest to each query. The add methods check the word
 * indices, put the batch into block storage, then append each item's location to its word's list.
 * Both query methods hand a set of lists to ProcessPostingLists, which derived classes implement;
 * the one here scores float descriptors four at a time. The lists must be configured before items
 * are added or searched. Helpers for orientation bytes and for the heap of best results are here
 * too.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

namespace localization {
namespace {

struct ByteCosineTable {
  ByteCosineTable() {
    float cosines[256];
    float sines[256];
    for (int x = 0; x < 256; ++x) {
      // The angle at the middle of bin x, with bins 2 pi / 256 wide starting at -pi. Byte 128
      // gives about 0.0123, half a bin above zero.
      const float theta = static_cast<float>(x) * 0.024543693f - 3.1293209f;
      cosines[x] = std::cos(theta);
      sines[x] = std::sin(theta);
    }
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // cos(a - b) from the sines and cosines already computed, so 65536 entries need only 512
        // trigonometric calls. Rounding can carry the sum just past 1, hence the clamp.
        const float value = cosines[a] * cosines[b] + sines[a] * sines[b];
        entries[a][b] = std::min(1.0f, std::max(-1.0f, value));
      }
    }
  }
  float entries[256][256];
};

}  // namespace

// Maps -pi to byte 0 and each further 1/256 of the circle to the next byte. The mask wraps angles
// outside the circle: pi scales to 256 and becomes 0, and a scaled value of -4 becomes 252.
std::vector<uint8_t> QuantizeOrientations(const std::vector<float>& orientations) {
  std::vector<uint8_t> bytes(orientations.size());
  const float pi = static_cast<float>(M_PI);
  for (size_t i = 0; i < orientations.size(); ++i) {
    const float scaled = (orientations[i] + pi) * kOrientationBinsPerRadian;
    // Converting a value outside int64's range is undefined; such an angle is no orientation.
    const bool representable = std::isfinite(scaled) && std::fabs(scaled) < 9.0e18f;
    bytes[i] = representable ? static_cast<uint8_t>(static_cast<int64_t>(scaled) & 0xff) : 0;
  }
  return bytes;
}

// Returns a row of 256 cosines, indexed by the other byte. The table is never deleted, so the
// pointer stays valid until the process ends.
const float* OrientationByteCosines(uint8_t a) {
  static const ByteCosineTable* table = new ByteCosineTable();  // thread-safe one-time init
  return table->entries[a];
}

float OrientationByteCosine(uint8_t a, uint8_t b) { return OrientationByteCosines(a)[b]; }

namespace inverted_index {

// The heap's front is its worst entry, the greatest (distance, id) pair. Once full, an offer as
// far as the front still replaces it: with room for two, (4, id 9) evicts (4, id 2) from {(1, id
// 7), (4, id 2)}. Results on ties therefore depend on the order of the offers.
void InsertNearestNeighbor(float distance, int32_t id, int num_neighbors,
                           ResultHeap* nearest_neighbors) {
  CHECK_NOTNULL(nearest_neighbors);
  const std::pair<float, int32_t> offer(distance, id);
  if (static_cast<int>(nearest_neighbors->size()) < num_neighbors) {
    nearest_neighbors->push_back(offer);
    std::push_heap(nearest_neighbors->begin(), nearest_neighbors->end());
    return;
  }
  // The heap is empty here only when num_neighbors is zero or less; nothing is kept then.
  if (nearest_neighbors->empty() || nearest_neighbors->front().first < distance) return;
  std::pop_heap(nearest_neighbors->begin(), nearest_neighbors->end());
  nearest_neighbors->back() = offer;
  std::push_heap(nearest_neighbors->begin(), nearest_neighbors->end());
}

// Scorers compare count * distance with sum, which tests against the mean word distance without a
// division. For word distances 1, 2 and 6, an item at 3 passes (9 <= 9) and one at 4 does not.
MeanCut::MeanCut(const std::vector<CloseMultiWord>& closest_words) {
  for (const CloseMultiWord& word : closest_words) sum += word.distance;
  count = static_cast<float>(closest_words.size());
}

// Sorts by distance, then id, which leaves the vector no longer a heap. Rows beyond the heap's
// size are not written, so the caller must size and fill the matrices beforehand.
void WriteResults(ResultHeap* heap, Eigen::Index column, Eigen::MatrixXi* indices,
                  Eigen::MatrixXf* distances) {
  std::sort(heap->begin(), heap->end());
  for (size_t row = 0; row < heap->size(); ++row) {
    (*indices)(static_cast<Eigen::Index>(row), column) = (*heap)[row].second;
    (*distances)(static_cast<Eigen::Index>(row), column) = (*heap)[row].first;
  }
}

template <typename D, int N, typename O, bool Q>
PostingListProcessor<D, N, O, Q>::PostingListProcessor(
    const loop_closure::LoopDetectorOptionsMatchingEngine& options)
    : options_(options), storage_(options.inverted_file_block_storage_size()) {
  CHECK(options_.num_closest_words_for_nn_search() > 0);
}

template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::PrepareAdd(const WordIndices& word_indices) {
  const int count = static_cast<int>(word_indices.size());
  // Each add call stores its batch as one block, so a block must hold the whole batch.
  if (count > storage_.block_size()) storage_.SetBlockSize(count);
  for (int i = 0; i < count; ++i) {
    // A word outside the quantizer's cells would index past the posting lists.
    CHECK(word_indices[i] >= 0 && word_indices[i] < static_cast<int>(inverted_files_.size()));
  }
}

// Runs after the block is stored, since word and location are read back by id. The lists hold
// locations, not ids. ItemListed lets a derived class mirror the item in its own structures.
template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::IndexBlock(int first, int count, bool owned) {
  for (int id = first; id < first + count; ++id) {
    const int32_t word = storage_.WordIndex(id);
    const int location = storage_.Location(id);
    inverted_files_[word].push_back(location);
    ItemListed(word, location, owned);
  }
}

template <typename D, int N, typename O, bool Q>
int PostingListProcessor<D, N, O, Q>::AddItems(WordIndices* word_indices,
                                               DescriptorMatrix* descriptors,
                                               OrientationVector* orientations) {
  PrepareAdd(*word_indices);
  const int count = static_cast<int>(word_indices->size());
  // Owned blocks are grouped by word: a list's items then lie together.
  const int first = storage_.AddBlock(word_indices, descriptors, orientations, true);
  IndexBlock(first, count, /*owned=*/true);
  return first;
}

// As the items are reported as not owned, the product-quantised class drops its packed scan lists
// and searches through the general scan from then on.
template <typename D, int N, typename O, bool Q>
int PostingListProcessor<D, N, O, Q>::AddWrappedItems(WordIndices* word_indices,
                                                      const DescriptorMatrix& descriptors,
                                                      const OrientationVector& orientations) {
  PrepareAdd(*word_indices);
  const int count = static_cast<int>(word_indices->size());
  const int first = storage_.AddWrappedBlock(word_indices, descriptors, orientations);
  IndexBlock(first, count, /*owned=*/false);
  return first;
}

template <typename D, int N, typename O, bool Q>
int PostingListProcessor<D, N, O, Q>::AddBorrowedItems(const WordIndices& word_indices,
                                                       const DescriptorMatrix& descriptors,
                                                       const OrientationVector& orientations) {
  PrepareAdd(word_indices);
  const int first = storage_.AddBorrowedBlock(word_indices, descriptors, orientations);
  IndexBlock(first, static_cast<int>(word_indices.size()), /*owned=*/false);
  return first;
}

template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::ProcessQueries(const Eigen::MatrixXf& queries,
                                                      const Eigen::VectorXf& query_orientations,
                                                      int num_neighbors,
                                                      const ClosestWords& closest_words_vector,
                                                      Eigen::MatrixXi* indices,
                                                      Eigen::MatrixXf* distances) const {
  CHECK(!inverted_files_.empty()) << "Need to call Configure on PLP.";
  // Must pass the member itself, not a copy: the product-quantised class compares its address to
  // decide whether its packed lists may be used.
  ProcessPostingLists(queries, query_orientations, num_neighbors, closest_words_vector,
                      inverted_files_, indices, distances);
}

template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::ProcessQueriesInSubset(
    const Eigen::MatrixXf& queries, const Eigen::VectorXf& query_orientations, int num_neighbors,
    const std::vector<int>& subset, const ClosestWords& closest_words_vector,
    Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const {
  CHECK(!inverted_files_.empty()) << "Need to call Configure on PLP.";
  // Temporary lists with the same word numbering but only the subset's items, in subset order. An
  // id given twice is listed, and so scored, twice.
  std::vector<PostingList> posting_lists(inverted_files_.size());
  for (const int id : subset) {
    CheckStored(id);
    posting_lists[storage_.WordIndex(id)].push_back(storage_.Location(id));
  }
  ProcessPostingLists(queries, query_orientations, num_neighbors, closest_words_vector,
                      posting_lists, indices, distances);
}

template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::CheckStored(int id) const {
  CHECK(storage_.Contains(id)) << "Item " << id << " is not stored.";
}

// Empties each list but keeps their number, so the processor stays configured and can take new
// items.
template <typename D, int N, typename O, bool Q>
void PostingListProcessor<D, N, O, Q>::Clear() {
  storage_.Clear();
  for (PostingList& list : inverted_files_) list.clear();
  ListsCleared();
}

template <typename D, int N, typename O, bool Q>
size_t PostingListProcessor<D, N, O, Q>::SizeInBytes() const {
  size_t size = 144 + 24;
  // Uses capacity, not size, to count reserved memory as well.
  for (const PostingList& list : inverted_files_) size += 24 + 4 * list.capacity();
  return size + storage_.ViewBytes();
}

namespace {

// Squared distances from `query` to four columns of N floats. Each sum runs over the rows in
// order, as ComputeDistance's does, so the four lanes give exactly its results.
template <int N>
void SquaredDistances(const float* query, const float* const columns[4], float* dists) {
#if defined(__SSE2__)
  __m128 sum = _mm_setzero_ps();
  int r = 0;
  // For N = 10 this covers rows 0 to 7 in two passes and the loop below adds rows 8 and 9; for N =
  // 16 nothing is left over.
  for (; r + 4 <= N; r += 4) {
    __m128 c0 = _mm_loadu_ps(columns[0] + r);
    __m128 c1 = _mm_loadu_ps(columns[1] + r);
    __m128 c2 = _mm_loadu_ps(columns[2] + r);
    __m128 c3 = _mm_loadu_ps(columns[3] + r);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // now row r + i of all four columns is in ci
    const __m128 rows[4] = {c0, c1, c2, c3};
    for (int i = 0; i < 4; ++i) {
      const __m128 difference = _mm_sub_ps(_mm_set1_ps(query[r + i]), rows[i]);
      sum = _mm_add_ps(sum, _mm_mul_ps(difference, difference));
    }
  }
  for (; r < N; ++r) {
    // _mm_set_ps takes the highest lane first, so the columns are named in reverse to keep column
    // 0 in lane 0.
    const __m128 row = _mm_set_ps(columns[3][r], columns[2][r], columns[1][r], columns[0][r]);
    const __m128 difference = _mm_sub_ps(_mm_set1_ps(query[r]), row);
    sum = _mm_add_ps(sum, _mm_mul_ps(difference, difference));
  }
  _mm_storeu_ps(dists, sum);
#else
  for (int j = 0; j < 4; ++j) {
    float sum = 0.0f;
    for (int r = 0; r < N; ++r) {
      const float difference = query[r] - columns[j][r];
      sum += difference * difference;
    }
    dists[j] = sum;
  }
#endif
}

}  // namespace

template <int N>
void ProjectedDescriptorPLP<N>::ProcessPostingLists(
    const Eigen::MatrixXf& queries, const Eigen::VectorXf& query_orientations, int num_neighbors,
    const typename Base::ClosestWords& closest_words_vector,
    const std::vector<PostingList>& posting_lists, Eigen::MatrixXi* indices,
    Eigen::MatrixXf* distances) const {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  const bool test_orientation = this->OrientationTestOn();
  const double threshold = this->options_.min_orientation_cosine_similarity();
  const auto make_scorer = [&](Eigen::Index q, const CloseMultiWord&) {
    const float* query = queries.col(q).data();
    const float query_orientation = test_orientation ? query_orientations[q] : 0.0f;
    // Captures by value because it outlives the call that makes it; the query pointer still refers
    // into `queries`. Bit j of the returned mask says that item j passed and dists[j] counts.
    return [=](const typename Base::Slot* batch, int count, float* dists) {
      unsigned kept = (1u << count) - 1;
      if (test_orientation) {
        for (int j = 0; j < count; ++j) {
          // The cosine must be strictly above the threshold; the negated form also rejects NaN.
          if (!(OrientationCosine(query_orientation,
                                  this->storage_.Orientations(batch[j].block)[batch[j].position]) >
                threshold)) {
            kept &= ~(1u << j);
          }
        }
        if (kept == 0) return kept;
      }
      const float* columns[Base::kBatch];
      // A short batch is padded with its first column, so that four readable columns are passed: a
      // count of 2 gives items 0, 1, 0, 0. The mask leaves the padding out.
      for (int j = 0; j < Base::kBatch; ++j) columns[j] = batch[j < count ? j : 0].column;
      SquaredDistances<N>(query, columns, dists);
      return kept;
    };
  };
  this->Scan(queries.cols(), num_neighbors, closest_words_vector, posting_lists, indices,
             distances, make_scorer);
}

// Gives the squared distance to one stored item, with no orientation test or root.
template <int N>
float ProjectedDescriptorPLP<N>::ComputeDistance(const Eigen::VectorXf& query_feature,
                                                 int db_item_index) const {
  CHECK(query_feature.rows() == N);
  this->CheckStored(db_item_index);
  const int location = this->storage_.Location(db_item_index);
  const Eigen::MatrixXf& block = this->storage_.Descriptors(this->storage_.Block(location));
  const int position = this->storage_.Position(location);
  float dist = 0.0f;
  for (int r = 0; r < N; ++r) {
    const float difference = query_feature(r) - block(r, position);
    dist += difference * difference;
  }
  return dist;
}

// The member templates are defined in this source file, so each combination used elsewhere has to
// be instantiated here to link.
template class PostingListProcessor<float, 10, float, false>;
template class PostingListProcessor<float, 16, float, false>;
template class PostingListProcessor<unsigned char, 10, unsigned char, true>;
template class PostingListProcessor<unsigned char, 16, unsigned char, true>;
template class ProjectedDescriptorPLP<10>;
template class ProjectedDescriptorPLP<16>;

}  // namespace inverted_index
}  // namespace localization
