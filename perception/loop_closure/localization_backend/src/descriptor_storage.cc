#include "perception/loop_closure/localization_backend/include/localization_backend/descriptor_storage.h"

#include <utility>

#include "base/logging/logging.h"

namespace localization {
namespace inverted_index {
namespace {

Eigen::Index Count(const WordIndices& v) { return static_cast<Eigen::Index>(v.size()); }
Eigen::Index Count(const OrientationBytes& v) { return static_cast<Eigen::Index>(v.size()); }
Eigen::Index Count(const Eigen::VectorXf& v) { return v.size(); }

}  // namespace

template <typename D, typename O>
DescriptorStorage<D, O>::DescriptorStorage(int block_size) : block_size_(block_size) {
  CHECK(block_size > 0);
}

template <typename D, typename O>
void DescriptorStorage<D, O>::SetBlockSize(int block_size) {
  CHECK(descriptors_.empty()) << "Size can only be set on empty storage";
  CHECK(block_size > 0);
  block_size_ = block_size;
}

template <typename D, typename O>
int DescriptorStorage<D, O>::AddBlock(WordIndices* word_indices, D* descriptors,
                                      O* orientations) {
  CHECK(Count(*word_indices) == Count(*orientations));
  CHECK(Count(*word_indices) == descriptors->cols());
  CHECK(Count(*orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  owned_word_indices_.push_back(std::move(*word_indices));
  owned_descriptors_.push_back(std::move(*descriptors));
  owned_orientations_.push_back(std::move(*orientations));
  // The caller's objects are left empty, whatever the types' moves leave behind.
  *word_indices = WordIndices();
  *descriptors = D();
  *orientations = O();
  word_indices_.push_back(&owned_word_indices_.back());
  descriptors_.push_back(&owned_descriptors_.back());
  orientations_.push_back(&owned_orientations_.back());
  return first;
}

template <typename D, typename O>
int DescriptorStorage<D, O>::AddWrappedBlock(WordIndices* word_indices, const D& descriptors,
                                             const O& orientations) {
  CHECK(Count(*word_indices) == Count(orientations));
  CHECK(descriptors.cols() == Count(orientations));
  CHECK(Count(orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  owned_word_indices_.push_back(std::move(*word_indices));
  *word_indices = WordIndices();
  word_indices_.push_back(&owned_word_indices_.back());
  descriptors_.push_back(&descriptors);
  orientations_.push_back(&orientations);
  return first;
}

template <typename D, typename O>
int DescriptorStorage<D, O>::AddBorrowedBlock(const WordIndices& word_indices,
                                              const D& descriptors, const O& orientations) {
  CHECK(Count(word_indices) == Count(orientations));
  CHECK(descriptors.cols() == Count(orientations));
  CHECK(Count(orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  word_indices_.push_back(&word_indices);
  descriptors_.push_back(&descriptors);
  orientations_.push_back(&orientations);
  return first;
}

template <typename D, typename O>
bool DescriptorStorage<D, O>::Contains(int id) const {
  return id >= 0 && Block(id) < NumBlocks() &&
         Position(id) < static_cast<int>(word_indices_[Block(id)]->size());
}

template <typename D, typename O>
void DescriptorStorage<D, O>::Clear() {
  owned_word_indices_.clear();
  owned_descriptors_.clear();
  owned_orientations_.clear();
  word_indices_.clear();
  descriptors_.clear();
  orientations_.clear();
}

template class DescriptorStorage<Eigen::MatrixXf, Eigen::VectorXf>;
template class DescriptorStorage<ByteMatrix, OrientationBytes>;

}  // namespace inverted_index
}  // namespace localization
