#include "perception/loop_closure/localization_backend/include/localization_backend/pq_descriptor_residual_plp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

namespace localization {
namespace inverted_index {

namespace {
constexpr float kNoBound = std::numeric_limits<float>::infinity();
}  // namespace

namespace internal {

// Scores the 16 items of a group: item s's distance sums over the components in order, each
// term read from the table row of the component at the item's code, as CodeDistance adds them.
// Returns the items that pass the mean cut and are not beyond `bound`.
template <int N>
unsigned ScoreGroupPortable(const float* rows_1, const float* rows_2, const uint8_t* group,
                            const MeanCut& mean_cut, float bound, float* dists) {
  unsigned mask = 0;
  for (int s = 0; s < 16; ++s) {
    // The item's code fields, each read once (little endian as SetGroupCode writes them).
    uint32_t fields[GroupCodeWords<N>()];
    for (int w = 0; w < GroupCodeWords<N>(); ++w) {
      const uint8_t* f = group + 64 * w + 4 * s;
      fields[w] = static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
                  static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
    }
    const auto code = [&](int j) { return fields[j / 8] >> (4 * (j % 8)) & 0xfu; };
    float dist = 0.0f;
    for (int j = 0; j < N / 2; ++j) dist += rows_1[16 * j + code(j)];
    for (int j = N / 2; j < N; ++j) dist += rows_2[16 * (j - N / 2) + code(j)];
    dists[s] = dist;
    const bool candidate = mean_cut.Accepts(dist) && !(bound < dist);
    mask |= static_cast<unsigned>(candidate) << s;
  }
  return mask;
}

#if defined(__x86_64__)
// GCC 12 warns about the intrinsics' own undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Component J's row: the first N / 2 components' rows in the first half's table, the others'
// in the second's.
template <int N, int J>
inline const float* Row(const float* rows_1, const float* rows_2) {
  return J < N / 2 ? rows_1 + 16 * J : rows_2 + 16 * (J - N / 2);
}

// Adds the terms of components 0 to N - 1, in that order, to each of G groups' sums (the shift
// counts constant); group g reads the table rows_1[g], rows_2[g]. One group's chain after the
// other keeps each sum in a register; out-of-order execution overlaps the chains.
template <int N, int G, int... J>
__attribute__((target("avx512f"))) inline void AddTerms(const float* const* rows_1,
                                                      const float* const* rows_2,
                                                      const uint8_t* const* groups,
                                                      __m512* sums,
                                                      std::integer_sequence<int, J...>) {
  for (int g = 0; g < G; ++g) {
    __m512i codes[GroupCodeWords<N>()];
    for (int w = 0; w < GroupCodeWords<N>(); ++w) {
      codes[w] = _mm512_loadu_si512(groups[g] + 64 * w);
    }
    __m512 sum = sums[g];
    const auto add = [&](auto component) __attribute__((target("avx512f"))) {
      constexpr int kJ = decltype(component)::value;
      const __m512 row = _mm512_loadu_ps(Row<N, kJ>(rows_1[g], rows_2[g]));
      sum = _mm512_add_ps(sum,
                          _mm512_permutexvar_ps(_mm512_srli_epi32(codes[kJ / 8], 4 * (kJ % 8)), row));
    };
    (add(std::integral_constant<int, J>()), ...);
    sums[g] = sum;
  }
}

template <int N, int G>
__attribute__((target("avx512f"))) inline void ScoreGroupsAvx512(
    const float* const* rows_1, const float* const* rows_2, const uint8_t* const* groups,
    const MeanCut& mean_cut, float bound, float* const* dists, unsigned* masks) {
  __m512 sums[G];
  for (int g = 0; g < G; ++g) sums[g] = _mm512_setzero_ps();
  AddTerms<N, G>(rows_1, rows_2, groups, sums, std::make_integer_sequence<int, N>());
  const __m512 count = _mm512_set1_ps(mean_cut.count);
  const __m512 cut = _mm512_set1_ps(mean_cut.sum);
  const __m512 bounds = _mm512_set1_ps(bound);
  for (int g = 0; g < G; ++g) {
    _mm512_storeu_ps(dists[g], sums[g]);
    masks[g] = _mm512_cmp_ps_mask(_mm512_mul_ps(count, sums[g]), cut, _CMP_LE_OQ) &
               ~_mm512_cmp_ps_mask(bounds, sums[g], _CMP_LT_OQ) & 0xffffu;
  }
}

// Sixteen lanes a group: the table row of a component (16 centres) sits in one register and
// the items' codes pick from it. Each lane adds the same terms in the same order, and the cut
// and bound are the scalar comparisons (one rounding of count * dist). Each sum is a chain of
// N dependent adds: four groups, each against its own table, keep four chains in flight, so
// that groups of short lists and buckets no longer wait on their own sums.
template <int N>
__attribute__((target("avx512f"))) void ScoreGroupQuadAvx512(
    const float* const* rows_1, const float* const* rows_2, const uint8_t* const* groups,
    const MeanCut& mean_cut, float bound, float* const* dists, unsigned* masks) {
  ScoreGroupsAvx512<N, 4>(rows_1, rows_2, groups, mean_cut, bound, dists, masks);
}
// AVX2: a row of 16 centres is two registers of eight; both are permuted by the code's low
// three bits and its fourth bit (shifted to the sign) picks between them. Slots 0-7 and 8-15 of
// a group are two registers; each lane adds the same terms in the same order as the portable
// scorer, so the sums are the same to the bit.
template <int N, int G, int... J>
__attribute__((target("avx2"))) inline void AddTermsAvx2(const float* const* rows_1,
                                                       const float* const* rows_2,
                                                       const uint8_t* const* groups,
                                                       __m256 (*sums)[2],
                                                       std::integer_sequence<int, J...>) {
  for (int g = 0; g < G; ++g) {
    __m256i codes[GroupCodeWords<N>()][2];
    for (int w = 0; w < GroupCodeWords<N>(); ++w) {
      for (int h = 0; h < 2; ++h) {
        codes[w][h] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups[g] + 64 * w + 32 * h));
      }
    }
    __m256 sum[2] = {sums[g][0], sums[g][1]};
    const auto add = [&](auto component) __attribute__((target("avx2"))) {
      constexpr int kJ = decltype(component)::value;
      constexpr int kShift = 4 * (kJ % 8);
      const float* row = Row<N, kJ>(rows_1[g], rows_2[g]);
      const __m256 low = _mm256_loadu_ps(row), high = _mm256_loadu_ps(row + 8);
      for (int h = 0; h < 2; ++h) {
        const __m256i field = codes[kJ / 8][h];
        const __m256i index = _mm256_srli_epi32(field, kShift);
        const __m256 pick = _mm256_blendv_ps(
            _mm256_permutevar8x32_ps(low, index), _mm256_permutevar8x32_ps(high, index),
            _mm256_castsi256_ps(_mm256_slli_epi32(field, 28 - kShift)));
        sum[h] = _mm256_add_ps(sum[h], pick);
      }
    };
    (add(std::integral_constant<int, J>()), ...);
    sums[g][0] = sum[0];
    sums[g][1] = sum[1];
  }
}

template <int N>
__attribute__((target("avx2"))) void ScoreGroupQuadAvx2(
    const float* const* rows_1, const float* const* rows_2, const uint8_t* const* groups,
    const MeanCut& mean_cut, float bound, float* const* dists, unsigned* masks) {
  __m256 sums[4][2];
  for (auto& group : sums) group[0] = group[1] = _mm256_setzero_ps();
  AddTermsAvx2<N, 4>(rows_1, rows_2, groups, sums, std::make_integer_sequence<int, N>());
  const __m256 count = _mm256_set1_ps(mean_cut.count);
  const __m256 cut = _mm256_set1_ps(mean_cut.sum);
  const __m256 bounds = _mm256_set1_ps(bound);
  for (int g = 0; g < 4; ++g) {
    unsigned mask = 0;
    for (int h = 0; h < 2; ++h) {
      _mm256_storeu_ps(dists[g] + 8 * h, sums[g][h]);
      const __m256 accepted = _mm256_andnot_ps(
          _mm256_cmp_ps(bounds, sums[g][h], _CMP_LT_OQ),
          _mm256_cmp_ps(_mm256_mul_ps(count, sums[g][h]), cut, _CMP_LE_OQ));
      mask |= static_cast<unsigned>(_mm256_movemask_ps(accepted)) << (8 * h);
    }
    masks[g] = mask;
  }
}
#pragma GCC diagnostic pop

const GroupScorer kBestGroupScorer = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return GroupScorer::kAvx512;
  if (__builtin_cpu_supports("avx2")) return GroupScorer::kAvx2;
  return GroupScorer::kPortable;
}();
#endif

template <int N>
void ScoreGroupQuadWith(GroupScorer scorer, const float* const* rows_1,
                        const float* const* rows_2, const uint8_t* const* groups,
                        const MeanCut& mean_cut, float bound, float* const* dists,
                        unsigned* masks) {
#if defined(__x86_64__)
  if (scorer == GroupScorer::kAvx512) {
    ScoreGroupQuadAvx512<N>(rows_1, rows_2, groups, mean_cut, bound, dists, masks);
    return;
  }
  if (scorer == GroupScorer::kAvx2) {
    ScoreGroupQuadAvx2<N>(rows_1, rows_2, groups, mean_cut, bound, dists, masks);
    return;
  }
#endif
  for (int g = 0; g < 4; ++g) {
    masks[g] = ScoreGroupPortable<N>(rows_1[g], rows_2[g], groups[g], mean_cut, bound, dists[g]);
  }
}

template <int N>
void ScoreGroupQuad(const float* const* rows_1, const float* const* rows_2,
                    const uint8_t* const* groups, const MeanCut& mean_cut, float bound,
                    float* const* dists, unsigned* masks) {
  ScoreGroupQuadWith<N>(BestGroupScorer(), rows_1, rows_2, groups, mean_cut, bound, dists,
                        masks);
}

GroupScorer BestGroupScorer() {
#if defined(__x86_64__)
  return kBestGroupScorer;
#else
  return GroupScorer::kPortable;
#endif
}

float SquaredDifferences(float residual, const float* centres, float* squares) {
#if defined(__SSE2__)
  // The least as std::min_element finds it: NaN when the first square is, else the least of
  // the others that are numbers (minps keeps its second operand when either is NaN).
  __m128 least = _mm_set1_ps((residual - centres[0]) * (residual - centres[0]));
  const __m128 r = _mm_set1_ps(residual);
  const auto step = [&](int c) {
    const __m128 difference = _mm_sub_ps(r, _mm_loadu_ps(centres + c));
    const __m128 square = _mm_mul_ps(difference, difference);
    _mm_storeu_ps(squares + c, square);
    least = _mm_min_ps(square, least);
  };
  step(0);
  step(4);
  step(8);
  step(12);
  __m128 result = least;
  for (int lane = 1; lane < 4; ++lane) {
    least = _mm_shuffle_ps(least, least, _MM_SHUFFLE(0, 3, 2, 1));
    result = _mm_min_ss(least, result);
  }
  return _mm_cvtss_f32(result);
#else
  for (int c = 0; c < 16; ++c) {
    const float difference = residual - centres[c];
    squares[c] = difference * difference;
  }
  return *std::min_element(squares, squares + 16);
#endif
}

}  // namespace internal

#define PQ_TEMPLATE template <typename D, int N, int C, int K, typename O>
#define PQ_CLASS PQDescriptorResidualPLPMultiIndex<D, N, C, K, O>

PQ_TEMPLATE
PQ_CLASS::PQDescriptorResidualPLPMultiIndex(
    const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
    const Eigen::MatrixXf& quantizer_centers_1, const Eigen::MatrixXf& quantizer_centers_2,
    const loop_closure::LoopDetectorOptionsMatchingEngine& options)
    : Base(options), words_1_(words_1), words_2_(words_2) {
  CHECK(words_1.rows() == kHalfDescriptorDim);
  CHECK(words_1.cols() > 0);
  CHECK(words_2.rows() == kHalfDescriptorDim);
  CHECK(words_2.cols() > 0);
  CHECK(quantizer_centers_1.rows() == kNumDimPerComp);
  CHECK(quantizer_centers_2.rows() == kNumDimPerComp);
  CHECK(quantizer_centers_1.cols() == num_cols_per_pq * words_1.cols());
  CHECK(quantizer_centers_2.cols() == num_cols_per_pq * words_2.cols());
  CHECK(this->options_.num_closest_words_for_nn_search() > 0);
  blocks_1_.resize(words_1.cols());
  for (Eigen::Index w = 0; w < words_1.cols(); ++w) {
    blocks_1_[w] = quantizer_centers_1.row(0).segment<num_cols_per_pq>(num_cols_per_pq * w);
  }
  blocks_2_.resize(words_2.cols());
  for (Eigen::Index w = 0; w < words_2.cols(); ++w) {
    blocks_2_[w] = quantizer_centers_2.row(0).segment<num_cols_per_pq>(num_cols_per_pq * w);
  }
  if (!this->OrientationTestOn()) return;
  static_assert(256 % kOrientationBuckets == 0, "buckets of whole bins");
  constexpr int kBinsPerBucket = 256 / kOrientationBuckets;
  const double threshold = this->options_.min_orientation_cosine_similarity();
  // A float above the threshold (a double) is above the largest float not above it.
  float float_threshold = static_cast<float>(threshold);
  if (static_cast<double>(float_threshold) > threshold) {
    float_threshold = std::nextafter(float_threshold, -std::numeric_limits<float>::infinity());
  }
  orientation_windows_.resize(256);
  for (int query_byte = 0; query_byte < 256; ++query_byte) {
    const float* cosines = OrientationByteCosines(static_cast<uint8_t>(query_byte));
    OrientationWindow& window = orientation_windows_[query_byte];
    for (int b = 0; b < 256; ++b) {
      if (!(cosines[b] > float_threshold)) continue;
      window.passes[b / 64] |= uint64_t{1} << (b % 64);
      window.buckets |= 1u << (b / kBinsPerBucket);
    }
  }
}

PQ_TEMPLATE
typename PQ_CLASS::OrientationWindow PQ_CLASS::AllPass() {
  OrientationWindow window;
  for (uint64_t& bits : window.passes) bits = ~uint64_t{0};
  window.buckets = (1u << kOrientationBuckets) - 1;
  return window;
}

PQ_TEMPLATE
void PQ_CLASS::Residuals(const float* query, int word_index, float* residual) const {
  const int num_words_2 = static_cast<int>(words_2_.cols());
  const int w1 = word_index / num_words_2;
  const int w2 = word_index % num_words_2;
  for (int j = 0; j < kHalfDescriptorDim; ++j) {
    residual[j] = query[j] - words_1_(j, w1);
    residual[kHalfDescriptorDim + j] = query[kHalfDescriptorDim + j] - words_2_(j, w2);
  }
}

PQ_TEMPLATE
float PQ_CLASS::CodeDistance(const float* residual, int word_index, const uint8_t* codes) const {
  const int num_words_2 = static_cast<int>(words_2_.cols());
  const CenterBlock& block_1 = blocks_1_[word_index / num_words_2];
  const CenterBlock& block_2 = blocks_2_[word_index % num_words_2];
  float dist = 0.0f;
  for (int j = 0; j < kHalfDescriptorDim; ++j) {
    const float difference = residual[j] - block_1[K * j + codes[j]];
    dist += difference * difference;
  }
  for (int j = 0; j < kHalfDescriptorDim; ++j) {
    const float difference =
        residual[kHalfDescriptorDim + j] - block_2[K * j + codes[kHalfDescriptorDim + j]];
    dist += difference * difference;
  }
  return dist;
}

PQ_TEMPLATE
void PQ_CLASS::PreprocessDescriptors(const Eigen::MatrixXf& descriptors,
                                     const std::vector<CloseMultiWord>& closest_words,
                                     ByteMatrix* preprocessed_descriptors) const {
  CHECK_NOTNULL(preprocessed_descriptors);
  CHECK(descriptors.rows() == N);
  CHECK(descriptors.cols() == static_cast<int>(closest_words.size()));
  preprocessed_descriptors->resize(N, descriptors.cols());
  float residual[N];
  for (Eigen::Index i = 0; i < descriptors.cols(); ++i) {
    const int word_index = closest_words[i].word_index;
    Residuals(descriptors.col(i).data(), word_index, residual);
    const int num_words_2 = static_cast<int>(words_2_.cols());
    for (int half = 0; half < 2; ++half) {
      const CenterBlock& block =
          half == 0 ? blocks_1_[word_index / num_words_2] : blocks_2_[word_index % num_words_2];
      for (int j = 0; j < kHalfDescriptorDim; ++j) {
        const float r = residual[half * kHalfDescriptorDim + j];
        float best = std::numeric_limits<float>::max();
        int code = 0;
        for (int c = 0; c < K; ++c) {
          const float difference = block[K * j + c] - r;
          const float squared = difference * difference;
          if (squared < best) {
            best = squared;
            code = c;
          }
        }
        (*preprocessed_descriptors)(half * kHalfDescriptorDim + j, i) = static_cast<uint8_t>(code);
      }
    }
  }
}

PQ_TEMPLATE
void PQ_CLASS::ProcessPostingLists(const Eigen::MatrixXf& queries,
                                   const Eigen::VectorXf& query_orientations, int num_neighbors,
                                   const typename Base::ClosestWords& closest_words_vector,
                                   const std::vector<PostingList>& posting_lists,
                                   Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const {
  CHECK_NOTNULL(indices);
  CHECK_NOTNULL(distances);
  const bool test_orientation = this->OrientationTestOn();
  const double threshold = this->options_.min_orientation_cosine_similarity();
  const auto make_scorer = [&](Eigen::Index q, const CloseMultiWord& word) {
    // The query's residual once per visited word; each item then costs N table reads.
    std::array<float, N> residual;
    Residuals(queries.col(q).data(), word.word_index, residual.data());
    const uint8_t query_byte =
        test_orientation ? static_cast<uint8_t>(OrientationBin(query_orientations[q])) : 0;
    const int word_index = word.word_index;
    return [=](const typename Base::Slot* batch, int count, float* dists) {
      unsigned kept = 0;
      for (int j = 0; j < count; ++j) {
        if (test_orientation &&
            !(OrientationByteCosine(query_byte,
                                    this->storage_.Orientations(batch[j].block)[batch[j].position]) >
              threshold)) {
          continue;
        }
        dists[j] = CodeDistance(residual.data(), word_index, batch[j].column);
        kept |= 1u << j;
      }
      return kept;
    };
  };
  if (&posting_lists == &this->inverted_files_ && scan_lists_complete_ &&
      scan_lists_.size() == posting_lists.size()) {
    ScanLists(queries, query_orientations, num_neighbors, closest_words_vector, indices,
              distances);
    return;
  }
  this->Scan(queries.cols(), num_neighbors, closest_words_vector, posting_lists, indices,
             distances, make_scorer);
}

PQ_TEMPLATE
typename PQ_CLASS::RunBytes PQ_CLASS::NewRun(int groups) {
  const size_t size = static_cast<size_t>(groups) * kGroupStride;
  RunBytes bytes(static_cast<uint8_t*>(::operator new(size, std::align_val_t(64))));
  std::memset(bytes.get(), 0, size);
  return bytes;
}

PQ_TEMPLATE
void PQ_CLASS::WriteItem(const Run& run, int slot, const uint8_t* codes, uint8_t orientation,
                         int32_t id) {
  uint8_t* group = run.codes + static_cast<size_t>(slot / kGroup) * kCodeBytes;
  for (int j = 0; j < N; ++j) internal::SetGroupCode(group, slot % kGroup, j, codes[j]);
  run.orientations[slot] = orientation;
  std::memcpy(run.ids + 4 * static_cast<size_t>(slot), &id, sizeof(id));
}

PQ_TEMPLATE
void PQ_CLASS::Rebucket(ScanList* list, int growing) {
  constexpr int kBinsPerBucket = 256 / kOrientationBuckets;
  struct Item {
    uint8_t codes[N];
    uint8_t orientation;
    int32_t id;
  };
  // The items in storage order: a short list's in id order, a long one's bucket by bucket,
  // each in id order. Either way every bucket below receives its items in id order.
  std::vector<Item> items;
  items.reserve(static_cast<size_t>(list->size));
  const Run old = RunOf(list->bytes.get(), list->capacity);
  const auto take = [&](int begin, int count) {
    for (int slot = begin; slot < begin + count; ++slot) {
      const uint8_t* group = old.codes + static_cast<size_t>(slot / kGroup) * kCodeBytes;
      Item item;
      for (int j = 0; j < N; ++j) item.codes[j] = internal::GroupCode(group, slot % kGroup, j);
      item.orientation = old.orientations[slot];
      std::memcpy(&item.id, old.ids + 4 * static_cast<size_t>(slot), sizeof(item.id));
      items.push_back(item);
    }
  };
  if (list->buckets == nullptr) {
    take(0, list->size);
  } else {
    for (int b = 0; b < kOrientationBuckets; ++b) {
      take(kGroup * list->buckets->first[b], list->buckets->count[b]);
    }
  }
  auto buckets = std::make_unique<Buckets>();
  std::fill(buckets->count, buckets->count + kOrientationBuckets, 0);
  for (const Item& item : items) ++buckets->count[item.orientation / kBinsPerBucket];
  // Room for half as many items again in every bucket, so that the list grows by a constant
  // factor between layouts.
  buckets->first[0] = 0;
  for (int b = 0; b < kOrientationBuckets; ++b) {
    const int needed = buckets->count[b] + (b == growing ? 1 : 0);
    const int room = needed + needed / 2;
    buckets->first[b + 1] = buckets->first[b] + std::max(1, (room + kGroup - 1) / kGroup);
  }
  const int capacity = buckets->first[kOrientationBuckets];
  RunBytes bytes = NewRun(capacity);
  const Run run = RunOf(bytes.get(), capacity);
  std::fill(buckets->count, buckets->count + kOrientationBuckets, 0);
  for (const Item& item : items) {
    const int b = item.orientation / kBinsPerBucket;
    WriteItem(run, kGroup * buckets->first[b] + buckets->count[b]++, item.codes,
              item.orientation, item.id);
  }
  list->bytes = std::move(bytes);
  list->buckets = std::move(buckets);
  list->capacity = capacity;
}

PQ_TEMPLATE
void PQ_CLASS::ItemListed(int32_t word, int location, bool owned) {
  if (!owned) scan_lists_complete_ = false;
  if (!scan_lists_complete_) {
    std::vector<ScanList>().swap(scan_lists_);
    std::vector<uint64_t>().swap(listed_);
    return;
  }
  if (scan_lists_.size() != this->inverted_files_.size()) {
    scan_lists_.clear();
    scan_lists_.resize(this->inverted_files_.size());
    listed_.assign((scan_lists_.size() + 63) / 64, 0);
  }
  listed_[static_cast<size_t>(word) / 64] |= uint64_t{1} << (word % 64);
  ScanList& list = scan_lists_[word];
  const int block_size = this->storage_.block_size();
  const int block = location / block_size;
  const int position = location % block_size;
  const uint8_t* column = this->storage_.Descriptors(block).col(position).data();
  const uint8_t orientation = this->storage_.Orientations(block)[position];
  const int32_t id = this->storage_.IdAt(location);
  if (list.buckets == nullptr && list.size + 1 >= kBucketedListSize) Rebucket(&list, -1);
  if (list.buckets != nullptr) {
    const int b = orientation / (256 / kOrientationBuckets);
    if (list.buckets->count[b] ==
        kGroup * (list.buckets->first[b + 1] - list.buckets->first[b])) {
      Rebucket(&list, b);
    }
    Buckets& buckets = *list.buckets;
    WriteItem(RunOf(list.bytes.get(), list.capacity),
              kGroup * buckets.first[b] + buckets.count[b]++, column, orientation, id);
    ++list.size;
    return;
  }
  if (list.size == kGroup * list.capacity) {
    const int capacity = std::max(1, 2 * list.capacity);
    RunBytes grown = NewRun(capacity);
    if (list.capacity > 0) {
      const Run from = RunOf(list.bytes.get(), list.capacity);
      const Run to = RunOf(grown.get(), capacity);
      const size_t groups = static_cast<size_t>(list.capacity);
      std::memcpy(to.codes, from.codes, groups * kCodeBytes);
      std::memcpy(to.orientations, from.orientations, groups * kGroup);
      std::memcpy(to.ids, from.ids, groups * 4 * kGroup);
    }
    list.bytes = std::move(grown);
    list.capacity = capacity;
  }
  WriteItem(RunOf(list.bytes.get(), list.capacity), list.size++, column, orientation, id);
}

PQ_TEMPLATE
size_t PQ_CLASS::SizeInBytes() const {
  size_t size = Base::SizeInBytes() + sizeof(ScanList) * scan_lists_.capacity() +
                sizeof(uint64_t) * listed_.capacity();
  for (const ScanList& list : scan_lists_) {
    size += static_cast<size_t>(list.capacity) * kGroupStride;
    if (list.buckets != nullptr) size += sizeof(Buckets);
  }
  return size;
}

PQ_TEMPLATE
void PQ_CLASS::ScanLists(const Eigen::MatrixXf& queries, const Eigen::VectorXf& query_orientations,
                         int num_neighbors,
                         const typename Base::ClosestWords& closest_words_vector,
                         Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const {
  static_assert(K == kGroup, "a table row holds one group's worth of centres");
  const bool test_orientation = this->OrientationTestOn();
  const int num_words_2 = static_cast<int>(words_2_.cols());
  const size_t k = static_cast<size_t>(std::max(0, num_neighbors));
  // Per query, which item orientation bytes pass; per visited word, the squared difference of
  // the residual to every centre, so that an item costs N table reads summed in CodeDistance's
  // order (the same float results). A word's table is its two halves' tables, and a query's
  // closest words share few words of each half: each half's table is made once per query.
  const OrientationWindow all_pass = AllPass();
  const OrientationWindow* window = &all_pass;
  const int num_words_1 = static_cast<int>(words_1_.cols());
  std::vector<int> slots_1(static_cast<size_t>(num_words_1), -1);
  std::vector<int> slots_2(static_cast<size_t>(num_words_2), -1);
  std::vector<HalfTable> tables_1, tables_2;
  // The words whose slots are taken, to free just those after each query.
  std::vector<int> taken_1, taken_2;
  const auto half_table = [&](const float* query_half, const Eigen::MatrixXf& words,
                              const std::vector<CenterBlock>& blocks, int word,
                              std::vector<int>* slots, std::vector<HalfTable>* tables,
                              std::vector<int>* taken) -> const HalfTable& {
    int& slot = (*slots)[word];
    if (slot >= 0) return (*tables)[slot];
    slot = static_cast<int>(tables->size());
    taken->push_back(word);
    tables->emplace_back();
    HalfTable& half = tables->back();
    const CenterBlock& block = blocks[word];
    half.min_sum = 0.0f;
    for (int j = 0; j < kHalfDescriptorDim; ++j) {
      const float residual = query_half[j] - words(j, word);
      half.mins[j] = internal::SquaredDifferences(residual, block.data() + K * j, half.rows + K * j);
      half.min_sum += half.mins[j];
    }
    return half;
  };
  // The lists' headers, codes and ids lie far apart in a large map: each is fetched ahead of
  // its use (the headers one query ahead, the rest a few words ahead).
  const auto listed = [&](const CloseMultiWord& word) {
    const size_t w = static_cast<size_t>(word.word_index);
    return (listed_[w / 64] >> (w % 64) & 1u) != 0;
  };
  const auto prefetch_headers = [&](Eigen::Index q) {
    if (q >= queries.cols()) return;
    for (const CloseMultiWord& word : closest_words_vector[q]) {
      if (listed(word)) __builtin_prefetch(&scan_lists_[word.word_index]);
    }
  };
  // The first two code groups of a stretch of a run (most stretches have fewer items).
  const auto prefetch_codes = [](const uint8_t* codes, int count) {
    if (count == 0) return;
    const int bytes = count > kGroup ? 2 * kCodeBytes : kCodeBytes;
    for (int offset = 0; offset < bytes; offset += 64) __builtin_prefetch(codes + offset);
  };
  unsigned bucket_mask = 0;
  const auto prefetch_list = [&](const CloseMultiWord& word) {
    if (!listed(word)) return;
    const ScanList& list = scan_lists_[word.word_index];
    if (list.buckets == nullptr) {
      prefetch_codes(list.bytes.get(), list.size);
      return;
    }
    __builtin_prefetch(list.buckets.get());
    __builtin_prefetch(reinterpret_cast<const uint8_t*>(list.buckets.get()) + 64);
  };
  // A long list's bucket table was fetched a few words ahead, the buckets' codes now.
  const auto prefetch_buckets = [&](const CloseMultiWord& word) {
    if (!listed(word)) return;
    const ScanList& list = scan_lists_[word.word_index];
    if (list.buckets == nullptr) return;
    for (unsigned m = bucket_mask; m != 0; m &= m - 1) {
      const int b = __builtin_ctz(m);
      prefetch_codes(list.bytes.get() + static_cast<size_t>(list.buckets->first[b]) * kCodeBytes,
                     list.buckets->count[b]);
    }
  };
  constexpr size_t kWordsAhead = 3;
  // A long list is scored bucket by bucket, not in list order. The k least distances found so
  // far bound the scan; every item within that bound is kept, with its word's rank in the
  // query's list and its id (list order within a word). Items beyond the final k-th least
  // distance can change no result whenever they are offered, so offering the kept items within
  // it in list order gives exactly the sequential scan's results, ties included.
  struct Kept {
    float dist;
    int32_t rank;
    int32_t id;
  };
  std::vector<Kept> kept;
  std::vector<float> least;  // max-heap of the k least distances so far
  const auto bound_now = [&] { return k > 0 && least.size() == k ? least.front() : kNoBound; };
  // Groups wait in a queue, from one list or several, fetched as they join it; they are scored
  // four at a time, once a dozen wait, against the bound as it stands then. Their items are
  // then checked against the bound as it stands.
  struct Pending {
    const uint8_t* codes;
    const uint8_t* orientations;
    const uint8_t* ids;
    const float* rows_1;
    const float* rows_2;
    int count;  // items
    int32_t rank;
  };
  constexpr int kQuad = 4;
  constexpr int kQueue = 16;  // a power of two
  constexpr int kQueueAhead = 12;
  Pending queue[kQueue];
  int queue_head = 0, num_pending = 0;
  const auto score_pending = [&](const MeanCut& mean_cut) {
    const int num = std::min(kQuad, num_pending);
    const uint8_t* groups[kQuad];
    const float* rows_1[kQuad];
    const float* rows_2[kQuad];
    float dists[kQuad][kGroup];
    float* dist_rows[kQuad];
    unsigned masks[kQuad];
    for (int g = 0; g < kQuad; ++g) {
      // A short batch repeats its first group.
      const Pending& p = queue[(queue_head + (g < num ? g : 0)) % kQueue];
      groups[g] = p.codes;
      rows_1[g] = p.rows_1;
      rows_2[g] = p.rows_2;
      dist_rows[g] = dists[g];
    }
    internal::ScoreGroupQuad<N>(rows_1, rows_2, groups, mean_cut, bound_now(), dist_rows, masks);
    for (int g = 0; g < num; ++g) {
      const Pending& p = queue[(queue_head + g) % kQueue];
      unsigned candidates = masks[g] & (p.count == kGroup ? ~0u : (1u << p.count) - 1);
      for (; candidates != 0; candidates &= candidates - 1) {
        const int slot = __builtin_ctz(candidates);
        if (!window->Passes(p.orientations[slot])) continue;
        const float dist = dists[g][slot];
        if (bound_now() < dist) continue;
        int32_t id;
        std::memcpy(&id, p.ids + 4 * slot, sizeof(id));
        kept.push_back({dist, p.rank, id});
        if (least.size() < k) {
          least.push_back(dist);
          std::push_heap(least.begin(), least.end());
        } else if (dist < least.front()) {
          std::pop_heap(least.begin(), least.end());
          least.back() = dist;
          std::push_heap(least.begin(), least.end());
        }
      }
    }
    queue_head = (queue_head + num) % kQueue;
    num_pending -= num;
    // Keep the kept ones few when the bound has come down a long way.
    if (kept.size() > 4 * k + 256) {
      const float bound = bound_now();
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [bound](const Kept& item) { return bound < item.dist; }),
                 kept.end());
    }
  };
  ResultHeap heap;
  prefetch_headers(0);
  for (Eigen::Index q = 0; q < queries.cols(); ++q) {
    const std::vector<CloseMultiWord>& closest_words = closest_words_vector[q];
    prefetch_headers(q + 1);
    const MeanCut mean_cut(closest_words);
    if (test_orientation) {
      window = &orientation_windows_[static_cast<uint8_t>(OrientationBin(query_orientations[q]))];
    }
    bucket_mask = window->buckets;
    tables_1.clear();
    tables_2.clear();
    taken_1.clear();
    taken_2.clear();
    tables_1.reserve(closest_words.size());
    tables_2.reserve(closest_words.size());
    kept.clear();
    least.clear();
    least.reserve(k);
    heap.clear();
    heap.reserve(k);
    for (size_t i = 0; i < std::min(kWordsAhead, closest_words.size()); ++i) {
      prefetch_list(closest_words[i]);
    }
    if (!closest_words.empty()) prefetch_buckets(closest_words[0]);
    for (size_t w = 0; k > 0 && w < closest_words.size(); ++w) {
      const CloseMultiWord& word = closest_words[w];
      if (w + kWordsAhead < closest_words.size()) prefetch_list(closest_words[w + kWordsAhead]);
      if (w + 1 < closest_words.size()) prefetch_buckets(closest_words[w + 1]);
      if (!listed(word)) continue;
      const ScanList& list = scan_lists_[word.word_index];
      const float* query = queries.col(q).data();
      const int word_1 = word.word_index / num_words_2;
      const int word_2 = word.word_index - word_1 * num_words_2;
      const HalfTable& half_1 =
          half_table(query, words_1_, blocks_1_, word_1, &slots_1, &tables_1, &taken_1);
      const HalfTable& half_2 = half_table(query + kHalfDescriptorDim, words_2_, blocks_2_,
                                           word_2, &slots_2, &tables_2, &taken_2);
      // No item of the word is nearer than the sum of each component's nearest centre (float
      // sums of terms no smaller are no smaller): when that fails the cut or the bound, the
      // whole list does.
      float lower_bound = half_1.min_sum;
      for (int j = 0; j < kHalfDescriptorDim; ++j) lower_bound += half_2.mins[j];
      if (!mean_cut.Accepts(lower_bound) || bound_now() < lower_bound) continue;
      const int32_t rank = static_cast<int32_t>(w);
      const Run run = RunOf(list.bytes.get(), list.capacity);
      // Queues the `count` items from `begin`, the first slot of a group.
      const auto queue_items = [&](int begin, int count) {
        for (int first = begin; first < begin + count; first += kGroup) {
          const uint8_t* codes = run.codes + static_cast<size_t>(first / kGroup) * kCodeBytes;
          for (int offset = 0; offset < kCodeBytes; offset += 64) {
            __builtin_prefetch(codes + offset);
          }
          queue[(queue_head + num_pending++) % kQueue] = {
              codes, run.orientations + first, run.ids + 4 * static_cast<size_t>(first),
              half_1.rows, half_2.rows, std::min(kGroup, begin + count - first), rank};
          if (num_pending == kQueueAhead) score_pending(mean_cut);
        }
      };
      if (list.buckets == nullptr) {
        queue_items(0, list.size);
      } else {
        for (unsigned m = bucket_mask; m != 0; m &= m - 1) {
          const int b = __builtin_ctz(m);
          queue_items(kGroup * list.buckets->first[b], list.buckets->count[b]);
        }
      }
    }
    while (num_pending > 0) score_pending(mean_cut);
    for (const int word : taken_1) slots_1[word] = -1;
    for (const int word : taken_2) slots_2[word] = -1;
    const float bound = bound_now();
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [bound](const Kept& item) { return bound < item.dist; }),
               kept.end());
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
    });
    for (const Kept& item : kept) InsertNearestNeighbor(item.dist, item.id, num_neighbors, &heap);
    WriteResults(&heap, q, indices, distances);
  }
}

PQ_TEMPLATE
float PQ_CLASS::ComputeDistance(const Eigen::VectorXf& query_feature, int db_item_index) const {
  CHECK(query_feature.rows() == kDescriptorDim);
  CHECK(query_feature.cols() == 1);
  this->CheckStored(db_item_index);
  const int word_index = this->storage_.WordIndex(db_item_index);
  float residual[N];
  Residuals(query_feature.data(), word_index, residual);
  const int location = this->storage_.Location(db_item_index);
  const ByteMatrix& codes = this->storage_.Descriptors(this->storage_.Block(location));
  return CodeDistance(residual, word_index, codes.col(this->storage_.Position(location)).data());
}

#undef PQ_TEMPLATE
#undef PQ_CLASS

namespace internal {
template unsigned ScoreGroupPortable<10>(const float*, const float*, const uint8_t*,
                                         const MeanCut&, float, float*);
template unsigned ScoreGroupPortable<16>(const float*, const float*, const uint8_t*,
                                         const MeanCut&, float, float*);
template void ScoreGroupQuad<10>(const float* const*, const float* const*, const uint8_t* const*,
                                 const MeanCut&, float, float* const*, unsigned*);
template void ScoreGroupQuad<16>(const float* const*, const float* const*, const uint8_t* const*,
                                 const MeanCut&, float, float* const*, unsigned*);
template void ScoreGroupQuadWith<10>(GroupScorer, const float* const*, const float* const*,
                                     const uint8_t* const*, const MeanCut&, float, float* const*,
                                     unsigned*);
template void ScoreGroupQuadWith<16>(GroupScorer, const float* const*, const float* const*,
                                     const uint8_t* const*, const MeanCut&, float, float* const*,
                                     unsigned*);
}  // namespace internal

template class PQDescriptorResidualPLPMultiIndex<unsigned char, 10, 10, 16, unsigned char>;
template class PQDescriptorResidualPLPMultiIndex<unsigned char, 16, 16, 16, unsigned char>;

}  // namespace inverted_index
}  // namespace localization
