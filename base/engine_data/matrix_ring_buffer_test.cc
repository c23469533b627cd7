/*
 * Tests a ring of state blocks against the covariance it writes into but does not own. Each test
 * builds a buffer over the fixture's matrix, adds blocks, then checks both the slot bookkeeping
 * and the matrix entries. Waiting bits are set by hand through the slots to steer where the next
 * block goes. Expected matrices start as a snapshot taken before the add, so a stray write
 * anywhere makes the comparison fail.
 */
#include "base/engine_data/matrix_ring_buffer.h"

#include <cstring>
#include <memory>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

using Keyframes = MatrixRingBuffer<KeyframeState, 5>;

// Owns the covariance on the heap, since 103 x 103 doubles take about 85 kB. It is a member, so it
// outlives the buffers local to each test, which keep a raw pointer to it. The random content
// makes entries that should stay untouched recognisable.
class MatrixRingBufferTest : public ::testing::Test {
 protected:
  MatrixRingBufferTest() : covariance_(std::make_unique<ErrorCovariance>()) {
    covariance_->setRandom();
  }

  KeyframeState Keyframe(double timestamp) {
    KeyframeState keyframe;
    keyframe.timestamp = timestamp;
    return keyframe;
  }
  // Adds keyframes stamped 0, 1, ... with a zero cross-covariance.
  void Fill(Keyframes* buffer, int count) {
    for (int i = 0; i < count; ++i) {
      // A failed assertion here leaves just this helper; the calling test goes on.
      ASSERT_TRUE(buffer->AddNewBlock(Keyframe(i), Eigen::Matrix<double, 103, 6>::Zero()));
    }
  }

  std::unique_ptr<ErrorCovariance> covariance_;
};

TEST_F(MatrixRingBufferTest, FillsSlotsInOrderThenOverwritesTheOldest) {
  Keyframes buffer(covariance_.get(), kKeyframesStartIndex);
  EXPECT_EQ(buffer.size(), 0u);
  Fill(&buffer, 1);
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer.newest_index(), 0);
  EXPECT_EQ(buffer.next_index(), 1);

  // The stamps restart at 0, so slots 0 and 1 both hold 0; these checks concern slot numbers only.
  Fill(&buffer, 4);
  EXPECT_EQ(buffer.size(), 5u);
  EXPECT_EQ(buffer.newest_index(), 4);
  EXPECT_EQ(buffer.next_index(), 0);

  // The sixth block wraps round to slot 0, and the size stays at 5.
  ASSERT_TRUE(buffer.AddNewBlock(Keyframe(42), Eigen::Matrix<double, 103, 6>::Zero()));
  EXPECT_EQ(buffer[0].timestamp, 42);
  EXPECT_EQ(buffer.newest_index(), 0);
  EXPECT_EQ(buffer.next_index(), 1);
  EXPECT_EQ(buffer.size(), 5u);
}

TEST_F(MatrixRingBufferTest, SkipsAWaitingNextSlot) {
  Keyframes buffer(covariance_.get(), kKeyframesStartIndex);
  Fill(&buffer, 5);
  // Slot 0 was already chosen as next by the fifth add. Advance must notice that it became waiting
  // since and step once more, ending with newest 1 and next 2.
  buffer[0].waiting.set(0);
  ASSERT_TRUE(buffer.AddNewBlock(Keyframe(42), Eigen::Matrix<double, 103, 6>::Zero()));
  EXPECT_EQ(buffer.newest_index(), 1);
  EXPECT_EQ(buffer.next_index(), 2);
  EXPECT_EQ(buffer[0].timestamp, 0);
  EXPECT_EQ(buffer[1].timestamp, 42);
}

TEST_F(MatrixRingBufferTest, FullAndAllWaitingRefusesAndChangesNothing) {
  Keyframes buffer(covariance_.get(), kKeyframesStartIndex);
  Fill(&buffer, 5);
  for (int i = 0; i < 5; ++i) buffer[i].waiting.set(0);
  EXPECT_TRUE(buffer.AllBlocksWaiting());
  // The copied buffer below points at the same covariance, so the matrix needs its own snapshot.
  const ErrorCovariance before_covariance = *covariance_;
  const Keyframes before = buffer;

  android_stand_in::ScopedLogCapture capture;
  // A matrix of ones would stand out against the random content if anything were written.
  EXPECT_FALSE(buffer.AddNewBlock(Keyframe(42), Eigen::Matrix<double, 103, 6>::Ones()));
  EXPECT_TRUE(capture.Contains(5, "Cannot add new measurement. All blocks are waiting."));

  EXPECT_EQ(std::memcmp(covariance_->data(), before_covariance.data(), sizeof(ErrorCovariance)),
            0);
  EXPECT_EQ(buffer.size(), before.size());
  EXPECT_EQ(buffer.newest_index(), before.newest_index());
  EXPECT_EQ(buffer.next_index(), before.next_index());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(buffer[i].timestamp, before[i].timestamp);
    EXPECT_EQ(buffer[i].waiting, before[i].waiting);
  }
}

TEST_F(MatrixRingBufferTest, NotFullAndAllWaitingDies) {
  MatrixRingBuffer<CameraImuExtrinsicsState, 2> buffer(covariance_.get(), kCalibrationStartIndex);
  ASSERT_TRUE(buffer.AddNewBlock(CameraImuExtrinsicsState(), Eigen::Matrix<double, 6, 6>::Zero()));
  // One of two slots is filled. With both waiting, the buffer cannot advance although it is not
  // full, so the warning is followed by a fatal check.
  buffer[0].waiting.set(0);
  buffer[1].waiting.set(0);
  EXPECT_DEATH(buffer.AddNewBlock(CameraImuExtrinsicsState(), Eigen::Matrix<double, 6, 6>::Zero()),
               "Cannot add new measurement. All blocks are waiting\\..*"
               "Check failed: number_of_elements_ == kBlockCount");
}

TEST_F(MatrixRingBufferTest, SlotIndicesWrapBothWays) {
  Keyframes buffer(covariance_.get(), kKeyframesStartIndex);
  // Slot -1 wraps to 4, at 28 + 6 * 4 = 52, and slot 7 wraps to 2, at 28 + 6 * 2 = 40. Comparing
  // addresses proves that the views alias the covariance and are not copies.
  EXPECT_EQ(&buffer.GetBlockCovariance(-1)(0, 0), &(*covariance_)(52, 52));
  EXPECT_EQ(&buffer.GetBlockCovariance(7)(0, 0), &(*covariance_)(40, 40));
  EXPECT_EQ(&buffer.GetBlockCrossCovariance(-1)(0, 0), &(*covariance_)(0, 52));
}

TEST_F(MatrixRingBufferTest, FindsLandmarksByFeatureId) {
  MatrixRingBuffer<LandmarkState, 15> landmarks(covariance_.get(), kLandmarksStartIndex);
  landmarks[3].feature_id = 17;
  landmarks[3].rho = 0.5;
  // Two slots share the id, and the search returns the lower one. No block was added, so this also
  // shows that the search ignores the size.
  landmarks[7].feature_id = 17;
  EXPECT_EQ(landmarks.GetBlockIndexWithId(17), 3);
  EXPECT_EQ(landmarks.GetBlockIndexWithId(18), -1);
  EXPECT_TRUE(landmarks.HasBlockWithId(17));
  EXPECT_FALSE(landmarks.HasBlockWithId(18));
  LandmarkState found;
  EXPECT_TRUE(landmarks.GetBlockWithId(17, &found));
  EXPECT_EQ(found.rho, 0.5);
  EXPECT_FALSE(landmarks.GetBlockWithId(18, &found));
  EXPECT_DEATH(landmarks.GetBlockWithId(17, nullptr), "'block' Must be non NULL");

  Keyframes keyframes(covariance_.get(), kKeyframesStartIndex);
  keyframes[2].frame_id = generic::UniqueId(5, 6);
  EXPECT_EQ(keyframes.GetIndexOfKeyframe(generic::UniqueId(5, 6)), 2);
  EXPECT_EQ(keyframes.GetIndexOfKeyframe(generic::UniqueId(5, 7)), -1);
}

TEST_F(MatrixRingBufferTest, CrossCovarianceFillsRowAndColumnBlocks) {
  MatrixRingBuffer<LandmarkState, 15> landmarks(covariance_.get(), kLandmarksStartIndex);
  landmarks[0].waiting.set(0);  // the block lands in slot 1: rows and columns 61-63
  const ErrorCovariance before = *covariance_;
  const Eigen::Matrix<double, 103, 3> C = Eigen::Matrix<double, 103, 3>::Random();
  ASSERT_TRUE(landmarks.AddNewBlock(LandmarkState(), C));
  ASSERT_EQ(landmarks.newest_index(), 1);

  ErrorCovariance expected = before;
  expected.middleCols<3>(61) = C;
  // The rows are written after the columns, as in AddNewBlock, so the transpose wins in the 3 x 3
  // overlap. C is random and not symmetric there, so the reverse order would give a different
  // matrix.
  expected.middleRows<3>(61) = C.transpose();
  EXPECT_EQ(*covariance_, expected);
  EXPECT_EQ(landmarks.GetNewestBlockCovariance(), C.middleRows<3>(61).transpose());

  const Eigen::Matrix3d P = Eigen::Matrix3d::Random();
  landmarks.SetNewestBlockCovariance(P);
  // Only the diagonal block changes; the cross terms from C stay.
  expected.block<3, 3>(61, 61) = P;
  EXPECT_EQ(*covariance_, expected);
}

TEST_F(MatrixRingBufferTest, SquareCovarianceOnlyOnTheDiagonal) {
  MatrixRingBuffer<CameraImuExtrinsicsState, 2> calibration(covariance_.get(),
                                                            kCalibrationStartIndex);
  const ErrorCovariance before = *covariance_;
  const Eigen::Matrix<double, 6, 6> P = Eigen::Matrix<double, 6, 6>::Random();
  ASSERT_TRUE(calibration.AddNewBlock(CameraImuExtrinsicsState(), P));
  ASSERT_TRUE(calibration.AddNewBlock(CameraImuExtrinsicsState(), P));
  ErrorCovariance expected = before;
  // The two slots start at 16 and 16 + 6 = 22. The blocks coupling them keep their earlier random
  // values.
  expected.block<6, 6>(16, 16) = P;
  expected.block<6, 6>(22, 22) = P;
  EXPECT_EQ(*covariance_, expected);
}

}  // namespace
}  // namespace engine_data
