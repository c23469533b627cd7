#include "perception/loop_closure/localization_backend/include/localization_backend/pq_descriptor_residual_plp.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

namespace localization {
namespace inverted_index {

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
  this->Scan(queries.cols(), num_neighbors, closest_words_vector, posting_lists, indices,
             distances, make_scorer);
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

template class PQDescriptorResidualPLPMultiIndex<unsigned char, 10, 10, 16, unsigned char>;
template class PQDescriptorResidualPLPMultiIndex<unsigned char, 16, 16, 16, unsigned char>;

}  // namespace inverted_index
}  // namespace localization
