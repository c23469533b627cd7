/*
 * Keeps word indices, descriptors and orientations in blocks and numbers the items as block number
 * times block size plus position. Readers go through lists of pointers, so it makes no difference
 * whether a block's data is owned here or belongs to the caller. A block can be regrouped by word;
 * two permutations then translate between an item's position, which its id encodes, and the slot
 * where its column lies. The block size has to be settled before the first block, since ids are
 * built from it.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/descriptor_storage.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/logging/logging.h"

namespace localization {
namespace inverted_index {
namespace {

// These overloads give one signed count for containers and Eigen vectors, so it can be compared
// with cols() without mixing signedness.
Eigen::Index Count(const WordIndices& v) { return static_cast<Eigen::Index>(v.size()); }
Eigen::Index Count(const OrientationBytes& v) { return static_cast<Eigen::Index>(v.size()); }
Eigen::Index Count(const Eigen::VectorXf& v) { return v.size(); }

// Column i of the result is column order[i] of the input. The order must cover each column once,
// because the new matrix starts uninitialized.
template <typename Matrix>
Matrix ReorderColumns(const Matrix& matrix, const std::vector<int32_t>& order) {
  Matrix reordered(matrix.rows(), matrix.cols());
  for (size_t i = 0; i < order.size(); ++i) {
    reordered.col(static_cast<Eigen::Index>(i)) = matrix.col(order[i]);
  }
  return reordered;
}

template <typename Vector>
Vector Reorder(const Vector& vector, const std::vector<int32_t>& order) {
  Vector reordered(vector.size());
  for (size_t i = 0; i < order.size(); ++i) reordered[i] = vector[order[i]];
  return reordered;
}

}  // namespace

template <typename D, typename O>
DescriptorStorage<D, O>::DescriptorStorage(int block_size) : block_size_(block_size) {
  // With a size of 0, the first id of every block would be 0.
  CHECK(block_size > 0);
}

template <typename D, typename O>
void DescriptorStorage<D, O>::SetBlockSize(int block_size) {
  // A new size would give existing items other ids. This list is filled by all three ways of
  // adding a block, so it tells reliably whether the storage is empty.
  CHECK(descriptors_.empty()) << "Size can only be set on empty storage";
  CHECK(block_size > 0);
  block_size_ = block_size;
}

// Takes over the caller's data and returns the id of the block's first item. With block size 8 the
// second block starts at 8, even if the first holds just 2 items.
template <typename D, typename O>
int DescriptorStorage<D, O>::AddBlock(WordIndices* word_indices, D* descriptors,
                                      O* orientations, bool group_by_word) {
  CHECK(Count(*word_indices) == Count(*orientations));
  CHECK(Count(*word_indices) == descriptors->cols());
  // A block may be shorter than the block size but not longer, or its ids would run into those of
  // the next block.
  CHECK(Count(*orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  std::vector<int32_t> position_of_slot;
  std::vector<int32_t> slot_of_position;
  if (group_by_word) {
    const WordIndices& words = *word_indices;
    position_of_slot.resize(words.size());
    std::iota(position_of_slot.begin(), position_of_slot.end(), 0);
    // Words {2, 0, 1} give position_of_slot {1, 2, 0} and the inverse slot_of_position {2, 0, 1}.
    // The sort is stable so that items with the same word stay in id order. The word indices
    // themselves are not reordered and remain addressed by position.
    std::stable_sort(position_of_slot.begin(), position_of_slot.end(),
                     [&](int32_t a, int32_t b) { return words[a] < words[b]; });
    if (std::is_sorted(words.begin(), words.end())) {
      position_of_slot.clear();  // already grouped
    } else {
      slot_of_position.resize(words.size());
      for (size_t slot = 0; slot < position_of_slot.size(); ++slot) {
        slot_of_position[position_of_slot[slot]] = static_cast<int32_t>(slot);
      }
      *descriptors = ReorderColumns(*descriptors, position_of_slot);
      *orientations = Reorder(*orientations, position_of_slot);
    }
  }
  // Both permutation lists get an entry for every block, empty when positions and slots coincide,
  // so the block number indexes them directly.
  slot_of_position_.push_back(std::move(slot_of_position));
  position_of_slot_.push_back(std::move(position_of_slot));
  owned_word_indices_.push_back(std::move(*word_indices));
  owned_descriptors_.push_back(std::move(*descriptors));
  owned_orientations_.push_back(std::move(*orientations));
  // The caller's objects are left empty, whatever the types' moves leave behind.
  *word_indices = WordIndices();
  *descriptors = D();
  *orientations = O();
  // The pointers refer to elements inside the owned containers, which therefore must not relocate
  // their elements when they grow.
  word_indices_.push_back(&owned_word_indices_.back());
  descriptors_.push_back(&owned_descriptors_.back());
  orientations_.push_back(&owned_orientations_.back());
  return first;
}

// Takes over just the word indices. Descriptors and orientations are kept by address, so the
// caller must keep them alive and in place while the block is in use.
template <typename D, typename O>
int DescriptorStorage<D, O>::AddWrappedBlock(WordIndices* word_indices, const D& descriptors,
                                             const O& orientations) {
  CHECK(Count(*word_indices) == Count(orientations));
  CHECK(descriptors.cols() == Count(orientations));
  CHECK(Count(orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  slot_of_position_.emplace_back();
  position_of_slot_.emplace_back();
  owned_word_indices_.push_back(std::move(*word_indices));
  *word_indices = WordIndices();
  word_indices_.push_back(&owned_word_indices_.back());
  descriptors_.push_back(&descriptors);
  orientations_.push_back(&orientations);
  return first;
}

// Keeps all three objects by address and adds nothing to the owned lists. A block number is
// therefore no valid index into those lists; reads have to use the pointer lists.
template <typename D, typename O>
int DescriptorStorage<D, O>::AddBorrowedBlock(const WordIndices& word_indices,
                                              const D& descriptors, const O& orientations) {
  CHECK(Count(word_indices) == Count(orientations));
  CHECK(descriptors.cols() == Count(orientations));
  CHECK(Count(orientations) <= block_size_);
  const int first = NumBlocks() * block_size_;
  slot_of_position_.emplace_back();
  position_of_slot_.emplace_back();
  word_indices_.push_back(&word_indices);
  descriptors_.push_back(&descriptors);
  orientations_.push_back(&orientations);
  return first;
}

template <typename D, typename O>
bool DescriptorStorage<D, O>::Contains(int id) const {
  // The order of the tests matters: the block number must be known to be valid before it is used
  // as an index. With block size 8 and 2 items in the first block, id 1 is contained and ids 2 to
  // 7 are not.
  return id >= 0 && Block(id) < NumBlocks() &&
         Position(id) < static_cast<int>(word_indices_[Block(id)]->size());
}

// Numbering starts again at 0 afterwards, so ids handed out earlier must be dropped. SetBlockSize
// is allowed again.
template <typename D, typename O>
void DescriptorStorage<D, O>::Clear() {
  owned_word_indices_.clear();
  owned_descriptors_.clear();
  owned_orientations_.clear();
  word_indices_.clear();
  descriptors_.clear();
  orientations_.clear();
  slot_of_position_.clear();
  position_of_slot_.clear();
}

template <typename D, typename O>
size_t DescriptorStorage<D, O>::ViewBytes() const {
  // Counts three 8-byte pointers per block and 4 bytes per permutation entry; the descriptor data
  // is not included.
  size_t size = 8 * 3 * descriptors_.size();
  for (size_t b = 0; b < slot_of_position_.size(); ++b) {
    size += 4 * (slot_of_position_[b].capacity() + position_of_slot_[b].capacity());
  }
  return size;
}

// The member definitions live in this source file, so another pair of types needs its own line
// here to link.
template class DescriptorStorage<Eigen::MatrixXf, Eigen::VectorXf>;
template class DescriptorStorage<ByteMatrix, OrientationBytes>;

}  // namespace inverted_index
}  // namespace localization
