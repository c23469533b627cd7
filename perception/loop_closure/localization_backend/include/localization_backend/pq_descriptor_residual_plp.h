#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_PQ_DESCRIPTOR_RESIDUAL_PLP_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_PQ_DESCRIPTOR_RESIDUAL_PLP_H_

// Posting lists over product-quantised residuals: an item is its multi-word, N code bytes and an
// orientation byte. Code byte j < N/2 names one of 16 centres of component j of the residual of
// the first half against the item's first-half word (N/2 + j likewise for the second half). The
// centres of word w sit in the one-row centre matrix at column 16 * (N/2) * w + 16 * j + c.
//
// Distances are those between the query's residual and the decoded residual, so the word's own
// centre cancels: sum over j of (r[j] - centre(w, j, b[j]))^2.

#include <memory>
#include <new>

#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

namespace localization {
namespace inverted_index {

namespace internal {
// The codes of a scan-list group of 16 items: per item and per eight components a 32-bit field
// (little endian, field w of slot s at byte 64 * w + 4 * s) holding component 8 w + i's code
// in bits 4 i to 4 i + 3. One 64-byte load then brings eight components of all 16 items, and
// a table permute reads a lane's low four bits.
template <int N>
constexpr int GroupCodeWords() {
  return (N + 7) / 8;
}
template <int N>
constexpr int GroupCodeBytes() {
  return 64 * GroupCodeWords<N>();
}
// Codes are below 16. The group's bytes start at zero.
inline void SetGroupCode(uint8_t* group, int slot, int component, uint8_t code) {
  uint8_t& byte = group[64 * (component / 8) + 4 * slot + (component % 8) / 2];
  byte = static_cast<uint8_t>(byte | (code & 0xf) << (4 * (component % 2)));
}
inline uint8_t GroupCode(const uint8_t* group, int slot, int component) {
  const uint8_t byte = group[64 * (component / 8) + 4 * slot + (component % 8) / 2];
  return static_cast<uint8_t>(byte >> (4 * (component % 2)) & 0xf);
}
}  // namespace internal

template <typename DescriptorType, int N, int NumComponents, int NumCenters,
          typename OrientationType>
class PQDescriptorResidualPLPMultiIndex
    : public PostingListProcessor<DescriptorType, N, OrientationType, true> {
 public:
  using Base = PostingListProcessor<DescriptorType, N, OrientationType, true>;
  static constexpr int kDescriptorDim = N;
  static constexpr int kHalfDescriptorDim = N / 2;
  static constexpr int kNumDimPerComp = 1;
  static constexpr int kNumCenters = NumCenters;
  static constexpr int num_cols_per_pq = kHalfDescriptorDim * NumCenters;

  PQDescriptorResidualPLPMultiIndex(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
                                    const Eigen::MatrixXf& quantizer_centers_1,
                                    const Eigen::MatrixXf& quantizer_centers_2,
                                    const loop_closure::LoopDetectorOptionsMatchingEngine& options);

  // One code column per descriptor column, against its closest word. Ties go to the lower
  // centre; a non-finite residual gives code 0.
  void PreprocessDescriptors(const Eigen::MatrixXf& descriptors,
                             const std::vector<CloseMultiWord>& closest_words,
                             ByteMatrix* preprocessed_descriptors) const;

  void ProcessPostingLists(const Eigen::MatrixXf& queries,
                           const Eigen::VectorXf& query_orientations, int num_neighbors,
                           const typename Base::ClosestWords& closest_words_vector,
                           const std::vector<PostingList>& posting_lists, Eigen::MatrixXi* indices,
                           Eigen::MatrixXf* distances) const override;
  // No orientation test and no mean cut.
  float ComputeDistance(const Eigen::VectorXf& query_feature, int db_item_index) const;
  size_t SizeInBytes() const override;

 private:
  using CenterBlock = Eigen::Matrix<float, num_cols_per_pq, 1>;
  // Per multi-word, runs of items in groups of kGroup: a run of G groups is one allocation of
  // G code groups (internal::SetGroupCode, GroupCodeBytes each, 64-byte aligned), then the
  // G * kGroup orientation bytes, then the G * kGroup ids, slot 16 g + s for item s of group g.
  // A scan of the full lists then reads contiguous codes instead of gathering columns from
  // the blocks, and scores a group's items side by side; orientations and ids are read for the
  // few items that pass the cut and the bound. The small headers of all words share few cache
  // lines. Kept while every block is owned: borrowed codes (compressed maps) are served from
  // the caller's memory, without a copy.
  static constexpr int kGroup = 16;
  static constexpr int kCodeBytes = internal::GroupCodeBytes<N>();
  static constexpr int kGroupStride = kCodeBytes + 5 * kGroup;  // bytes per group of a run
  struct AlignedDelete {
    void operator()(uint8_t* bytes) const { ::operator delete(bytes, std::align_val_t(64)); }
  };
  using RunBytes = std::unique_ptr<uint8_t, AlignedDelete>;
  // Zeroed bytes for a run of `groups` groups.
  static RunBytes NewRun(int groups);
  struct Run {
    uint8_t* codes;
    uint8_t* orientations;
    uint8_t* ids;
  };
  static Run RunOf(uint8_t* bytes, int groups) {
    return {bytes, bytes + static_cast<size_t>(groups) * kCodeBytes,
            bytes + static_cast<size_t>(groups) * (kCodeBytes + kGroup)};
  }
  // A long list is kept split by orientation byte, 16 bins to a bucket, the buckets one after
  // the other in one run, each in id order: with the orientation test on, a query scores only
  // the buckets its window of passing bins touches (four of the sixteen at the default
  // threshold), reading them as a few contiguous stretches. A short list stays in id order,
  // as the buckets' partly filled groups would cost more than they save.
  static constexpr int kOrientationBuckets = 16;
  static constexpr int kBucketedListSize = 64;
  struct Buckets {
    int32_t first[kOrientationBuckets + 1];  // bucket b's groups: first[b] ... first[b + 1] - 1
    int32_t count[kOrientationBuckets];      // its items
  };
  struct ScanList {
    RunBytes bytes;                    // the unused slots zero
    std::unique_ptr<Buckets> buckets;  // null while the list is short
    int32_t size = 0;                  // items
    int32_t capacity = 0;              // groups of the run
  };
  // Writes the item at `slot` of a run.
  static void WriteItem(const Run& run, int slot, const uint8_t* codes, uint8_t orientation,
                        int32_t id);
  // Lays the list out in buckets again, with room for one more item in bucket `growing`.
  static void Rebucket(ScanList* list, int growing);

  // For one query orientation byte, the item bytes that pass the orientation test and the
  // buckets they fall in: made once for the 256 bytes, not per query.
  struct OrientationWindow {
    uint64_t passes[4] = {0, 0, 0, 0};  // bit b % 64 of word b / 64
    uint32_t buckets = 0;
    bool Passes(uint8_t byte) const { return passes[byte / 64] >> (byte % 64) & 1; }
  };
  static OrientationWindow AllPass();

  // One half's part of a visited word's table: component j's squared differences to its 16
  // centres, their minima and the minima's sum in component order.
  struct HalfTable {
    HalfTable() {}  // filled when made: no zeroing first
    alignas(64) float rows[kHalfDescriptorDim * NumCenters];
    float mins[kHalfDescriptorDim];
    float min_sum;
  };

  void ItemListed(int32_t word, int location, bool owned) override;
  void ListsCleared() override {
    scan_lists_.clear();
    listed_.clear();
    scan_lists_complete_ = true;
  }
  // The scan over the full lists, from scan_lists_; gives what Base::Scan gives, ties
  // included, though it visits a long list's items bucket by bucket.
  void ScanLists(const Eigen::MatrixXf& queries, const Eigen::VectorXf& query_orientations,
                 int num_neighbors, const typename Base::ClosestWords& closest_words_vector,
                 Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) const;

  // The query's residuals against word `word_index` (split by K2).
  void Residuals(const float* query, int word_index, float* residual) const;
  float CodeDistance(const float* residual, int word_index, const uint8_t* codes) const;

  Eigen::MatrixXf words_1_;
  Eigen::MatrixXf words_2_;
  std::vector<CenterBlock> blocks_1_;
  std::vector<CenterBlock> blocks_2_;
  std::vector<ScanList> scan_lists_;
  // Bit w set when scan list w holds items. Most words a query visits hold none in a small map:
  // the bits (one cache line per 512 words) spare the scan the lists' headers, which lie far
  // apart.
  std::vector<uint64_t> listed_;
  bool scan_lists_complete_ = true;
  std::vector<OrientationWindow> orientation_windows_;  // by query byte; empty with the test off
};

namespace internal {
// Scores one scan-list group of 16 items (codes laid out as above) against a visited word's
// table, given as its two halves' rows (16 floats per component: component j < N / 2 at
// rows_1 + 16 j, the others at rows_2 + 16 (j - N / 2)): writes the distances and returns the
// items that pass the mean cut and are not beyond `bound`.
template <int N>
unsigned ScoreGroupPortable(const float* rows_1, const float* rows_2, const uint8_t* group,
                            const MeanCut& mean_cut, float bound, float* dists);
// The group scorers: portable, AVX2, AVX-512; the same distances and masks from each.
enum class GroupScorer { kPortable, kAvx2, kAvx512 };
// The widest the processor runs (chosen once).
GroupScorer BestGroupScorer();
// Four groups, group g against its own table (rows_1[g], rows_2[g]), with BestGroupScorer().
template <int N>
void ScoreGroupQuad(const float* const* rows_1, const float* const* rows_2,
                    const uint8_t* const* groups, const MeanCut& mean_cut, float bound,
                    float* const* dists, unsigned* masks);
// The same with a given scorer, which the processor must run.
template <int N>
void ScoreGroupQuadWith(GroupScorer scorer, const float* const* rows_1,
                        const float* const* rows_2, const uint8_t* const* groups,
                        const MeanCut& mean_cut, float bound, float* const* dists,
                        unsigned* masks);
// A table row: the squares of residual - centres[c] for the 16 centres, and their least as
// *std::min_element would give it.
float SquaredDifferences(float residual, const float* centres, float* squares);
}  // namespace internal

extern template class PQDescriptorResidualPLPMultiIndex<unsigned char, 10, 10, 16, unsigned char>;
extern template class PQDescriptorResidualPLPMultiIndex<unsigned char, 16, 16, 16, unsigned char>;

}  // namespace inverted_index
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_PQ_DESCRIPTOR_RESIDUAL_PLP_H_
