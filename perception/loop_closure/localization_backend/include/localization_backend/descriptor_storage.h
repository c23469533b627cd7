#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_DESCRIPTOR_STORAGE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_DESCRIPTOR_STORAGE_H_

// The block store of the inverted multi-indexes. Each add is one block; item ids are
// block * block_size + position, so ids stay stable and a block never moves. A block is owned
// (its containers moved in), wrapped (word indices moved in, descriptors and orientations read
// from the caller's objects) or borrowed (all three read from the caller's objects).
//
// An owned block may be grouped by word: its columns and orientations are reordered so that the
// items of one word lie next to each other (in id order), which keeps a posting-list scan within
// few cache lines. Such items are read at their location (block * block_size + slot) rather than
// at their id; Location and IdAt convert, and are the identity for ungrouped blocks.
//
//   localization::inverted_index::DescriptorStorage<Eigen::MatrixXf, Eigen::VectorXf> storage(800);
//   const int first = storage.AddBlock(&word_indices, &descriptors, &orientations);

#include <cstdint>
#include <deque>
#include <vector>

#include "Eigen/Core"

namespace localization {
namespace inverted_index {

using WordIndices = std::vector<int32_t>;
using ByteMatrix = Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>;
using OrientationBytes = std::vector<uint8_t>;

template <typename DescriptorMatrix, typename OrientationVector>
class DescriptorStorage {
 public:
  explicit DescriptorStorage(int block_size);
  // The views point into this object.
  DescriptorStorage(const DescriptorStorage&) = delete;
  DescriptorStorage& operator=(const DescriptorStorage&) = delete;

  int block_size() const { return block_size_; }
  // Only while the storage is empty.
  void SetBlockSize(int block_size);
  int NumBlocks() const { return static_cast<int>(descriptors_.size()); }
  bool empty() const { return descriptors_.empty(); }

  // Each returns the id of the block's first item.
  int AddBlock(WordIndices* word_indices, DescriptorMatrix* descriptors,
               OrientationVector* orientations, bool group_by_word = false);
  int AddWrappedBlock(WordIndices* word_indices, const DescriptorMatrix& descriptors,
                      const OrientationVector& orientations);
  int AddBorrowedBlock(const WordIndices& word_indices, const DescriptorMatrix& descriptors,
                       const OrientationVector& orientations);

  // Lookups of a stored item; `id` must be one an add returned.
  int Block(int id) const { return id / block_size_; }
  int Position(int id) const { return id % block_size_; }
  bool Contains(int id) const;
  int32_t WordIndex(int id) const { return (*word_indices_[Block(id)])[Position(id)]; }
  int Location(int id) const {
    const std::vector<int32_t>& slots = slot_of_position_[Block(id)];
    return slots.empty() ? id : id - Position(id) + slots[Position(id)];
  }
  int IdAt(int location) const {
    const std::vector<int32_t>& positions = position_of_slot_[Block(location)];
    return positions.empty() ? location
                             : location - Position(location) + positions[Position(location)];
  }
  // Columns and orientations are at the slot: Position(Location(id)).
  const DescriptorMatrix& Descriptors(int block) const { return *descriptors_[block]; }
  const OrientationVector& Orientations(int block) const { return *orientations_[block]; }

  void Clear();
  // Bytes of the three views and of the slot maps of grouped blocks.
  size_t ViewBytes() const;

 private:
  int block_size_;
  std::deque<WordIndices> owned_word_indices_;
  std::deque<DescriptorMatrix> owned_descriptors_;
  std::deque<OrientationVector> owned_orientations_;
  std::vector<const WordIndices*> word_indices_;
  std::vector<const DescriptorMatrix*> descriptors_;
  std::vector<const OrientationVector*> orientations_;
  // Per block; both empty unless the block is grouped by word.
  std::vector<std::vector<int32_t>> slot_of_position_;
  std::vector<std::vector<int32_t>> position_of_slot_;
};

extern template class DescriptorStorage<Eigen::MatrixXf, Eigen::VectorXf>;
extern template class DescriptorStorage<ByteMatrix, OrientationBytes>;

}  // namespace inverted_index
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_DESCRIPTOR_STORAGE_H_
