#ifndef BASE_ENGINE_DATA_MATRIX_RING_BUFFER_H_
#define BASE_ENGINE_DATA_MATRIX_RING_BUFFER_H_

// A fixed ring of state blocks living in fixed slots of a shared error covariance.
//
//   MatrixRingBuffer<KeyframeState, 5> keyframes(&covariance, 28);
//   keyframes.AddNewBlock(keyframe, cross_covariance);   // 103 x 6
//   auto P = keyframes.GetNewestBlockCovariance();       // 6 x 6 view
//
// Slot s covers covariance rows and columns [start + s * size, start + (s + 1) * size), size being
// BlockType::kErrorSize. Adding a block overwrites the next slot in ring order, skipping blocks
// whose `waiting` bit is set. Slots never move and blocks are never removed. The covariance is not
// owned: whoever copies the buffer along with its covariance re-points it (set_covariance).

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "base/engine_data/vio_state_types.h"
#include "base/generic/unique_id.h"
#include "base/logging/logging.h"

namespace engine_data {

template <typename BlockType, int kBlockCount>
class MatrixRingBuffer {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  static constexpr int kBlockSize = BlockType::kErrorSize;
  using BlockMatrix = Eigen::Block<ErrorCovariance, kBlockSize, kBlockSize>;
  using ConstBlockMatrix = Eigen::Block<const ErrorCovariance, kBlockSize, kBlockSize>;
  using ColumnBlock = Eigen::Block<ErrorCovariance, kErrorStateSize, kBlockSize>;
  using ConstColumnBlock = Eigen::Block<const ErrorCovariance, kErrorStateSize, kBlockSize>;

  MatrixRingBuffer(ErrorCovariance* covariance, int start_index)
      : covariance_(covariance), start_index_(start_index) {}

  void set_covariance(ErrorCovariance* covariance) { covariance_ = covariance; }

  uint32_t size() const { return number_of_elements_; }
  int next_index() const { return next_index_; }
  int newest_index() const { return newest_index_; }
  int start_index() const { return start_index_; }

  BlockType& operator[](int slot) { return blocks_[Wrap(slot)]; }
  const BlockType& operator[](int slot) const { return blocks_[Wrap(slot)]; }
  BlockType& newest() { return blocks_[newest_index_]; }
  const BlockType& newest() const { return blocks_[newest_index_]; }

  // First covariance row and column of a slot (any integer, taken modulo kBlockCount).
  int CovarianceIndex(int slot) const { return start_index_ + kBlockSize * Wrap(slot); }

  // Stores `block` in the next free slot and writes `covariance` there: a kBlockSize square
  // matrix goes onto the slot's diagonal block only; a 103 x kBlockSize cross-covariance C goes
  // into the slot's column block, then C^T into its row block. Returns false, changing nothing,
  // when every slot of a full buffer is waiting.
  template <typename Derived>
  bool AddNewBlock(const BlockType& block, const Eigen::MatrixBase<Derived>& covariance) {
    static_assert(Derived::ColsAtCompileTime == Eigen::Dynamic ||
                      Derived::ColsAtCompileTime == kBlockSize,
                  "one column per error entry of the block");
    CHECK_EQ(covariance.cols(), kBlockSize);
    CHECK(covariance.rows() == kBlockSize || covariance.rows() == kErrorStateSize)
        << "rows: " << covariance.rows();
    if (!Advance()) return false;
    blocks_[newest_index_] = block;
    const int index = CovarianceIndex(newest_index_);
    // Run-time sized blocks: the argument's shape picks the branch.
    if (covariance.rows() == kBlockSize) {
      covariance_->block(index, index, kBlockSize, kBlockSize) = covariance;
    } else {
      covariance_->block(0, index, kErrorStateSize, kBlockSize) = covariance;
      covariance_->block(index, 0, kBlockSize, kErrorStateSize) = covariance.transpose();
    }
    return true;
  }

  BlockMatrix GetBlockCovariance(int slot) {
    const int index = CovarianceIndex(slot);
    return covariance_->template block<kBlockSize, kBlockSize>(index, index);
  }
  ConstBlockMatrix GetBlockCovariance(int slot) const {
    const int index = CovarianceIndex(slot);
    return static_cast<const ErrorCovariance&>(*covariance_)
        .template block<kBlockSize, kBlockSize>(index, index);
  }
  ColumnBlock GetBlockCrossCovariance(int slot) {
    return covariance_->template block<kErrorStateSize, kBlockSize>(0, CovarianceIndex(slot));
  }
  ConstColumnBlock GetBlockCrossCovariance(int slot) const {
    return static_cast<const ErrorCovariance&>(*covariance_)
        .template block<kErrorStateSize, kBlockSize>(0, CovarianceIndex(slot));
  }
  BlockMatrix GetNewestBlockCovariance() { return GetBlockCovariance(newest_index_); }
  ConstBlockMatrix GetNewestBlockCovariance() const { return GetBlockCovariance(newest_index_); }
  ColumnBlock GetNewestBlockCrossCovariance() { return GetBlockCrossCovariance(newest_index_); }
  ConstColumnBlock GetNewestBlockCrossCovariance() const {
    return GetBlockCrossCovariance(newest_index_);
  }

  template <typename Derived>
  void SetNewestBlockCovariance(const Eigen::MatrixBase<Derived>& P) {
    GetNewestBlockCovariance() = P;
  }

  // Landmarks: searches every slot, filled or not, for a feature id.
  bool GetBlockWithId(int feature_id, BlockType* block) const {
    CHECK_NOTNULL(block);
    const int slot = GetBlockIndexWithId(feature_id);
    if (slot < 0) return false;
    *block = blocks_[slot];
    return true;
  }
  bool HasBlockWithId(int feature_id) const { return GetBlockIndexWithId(feature_id) >= 0; }
  int GetBlockIndexWithId(int feature_id) const {
    for (int i = 0; i < kBlockCount; ++i) {
      if (blocks_[i].feature_id == feature_id) return i;
    }
    return -1;
  }

  // Keyframes: the first slot holding a frame id, or -1.
  int GetIndexOfKeyframe(const generic::UniqueId& frame_id) const {
    for (int i = 0; i < kBlockCount; ++i) {
      if (blocks_[i].frame_id == frame_id) return i;
    }
    return -1;
  }

  bool AllBlocksWaiting() const {
    for (const BlockType& block : blocks_) {
      if (!block.waiting.test(0)) return false;
    }
    return true;
  }

 private:
  static int Wrap(int slot) { return ((slot % kBlockCount) + kBlockCount) % kBlockCount; }

  // Makes the next slot the newest and finds the following free one.
  bool Advance() {
    const int a = next_index_;
    int b = -1;
    for (int i = 1; i <= kBlockCount; ++i) {
      const int candidate = (a + i) % kBlockCount;
      if (!blocks_[candidate].waiting.test(0)) {
        b = candidate;
        break;
      }
    }
    if (b < 0) {
      LOG(WARNING) << "Cannot add new measurement. All blocks are waiting.";
      if (number_of_elements_ == kBlockCount) return false;
      CHECK_EQ(number_of_elements_, kBlockCount);
    }
    newest_index_ = a;
    next_index_ = b;
    // The chosen slot became waiting after it was chosen: take the free one instead.
    if (blocks_[a].waiting.test(0)) return Advance();
    if (number_of_elements_ < kBlockCount) ++number_of_elements_;
    return true;
  }

  ErrorCovariance* covariance_;
  std::array<BlockType, kBlockCount> blocks_;
  uint32_t number_of_elements_ = 0;
  int32_t next_index_ = 0;
  int32_t newest_index_ = 0;
  int32_t start_index_;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_MATRIX_RING_BUFFER_H_
