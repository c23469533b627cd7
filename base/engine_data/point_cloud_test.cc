/*
 * Checks who holds a point buffer and who gets it back. One part covers page-aligned buffers the
 * cloud allocates itself, the other a buffer lent by `Lender`, which counts its returns. The lent
 * buffer must come back once, whether the cloud is reallocated, destroyed, or has first passed it
 * on by move or swap.
 */
#include "base/engine_data/point_cloud.h"

#include <cstdint>
#include <utility>

#include "gtest/gtest.h"

namespace engine_data {
namespace {

bool PageAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4096 == 0; }

TEST(PointCloud, OwnedBufferIsPageAligned) {
  PointCloud cloud(3, 1, 100, 200, 9);
  EXPECT_EQ(cloud.version, 1);
  EXPECT_EQ(cloud.timestamp_ns, 100);
  EXPECT_EQ(cloud.second_timestamp_ns, 200);
  EXPECT_EQ(cloud.frame_index, 9);
  EXPECT_EQ(cloud.num_points, 3u);
  ASSERT_NE(cloud.points, nullptr);
  EXPECT_TRUE(PageAligned(cloud.points));
  cloud.points[2][3] = 0.5f;  // the whole buffer is writable
  EXPECT_EQ(cloud.point_values.size(), 0);

  PointCloud empty;
  EXPECT_EQ(empty.points, nullptr);
  EXPECT_EQ(empty.num_points, 0u);
}

TEST(PointCloud, FreePointCloudZeroesTheHeader) {
  QuarloHalPointCloud header = {};
  header.version = 3;
  header.num_points = 4;
  FreePointCloud(&header);  // null buffer: only zeroes
  EXPECT_EQ(header.version, 0);
  EXPECT_EQ(header.num_points, 0u);
}

// A producer that lends its buffer and counts how often it gets it back.
struct Lender {
  float buffer[2][4] = {};
  int returns = 0;
  void Lend(PointCloud* cloud) {
    cloud->points = buffer;
    cloud->num_points = 2;
    // The lambda captures `this`, so a lender has to outlive the cloud holding its buffer; the
    // tests declare the lender first for that reason.
    cloud->set_return_function([this](QuarloHalPointCloud* c) {
      EXPECT_EQ(c->points, buffer);
      ++returns;
    });
  }
};

TEST(PointCloud, LentBufferReturnsOnceOnReallocate) {
  Lender lender;
  {
    PointCloud cloud(0, 1, 5, 5, 2);
    lender.Lend(&cloud);
    cloud.Reallocate(10);
    EXPECT_EQ(lender.returns, 1);
    EXPECT_EQ(cloud.num_points, 10u);
    EXPECT_NE(cloud.points, lender.buffer);
    EXPECT_TRUE(PageAligned(cloud.points));
    // The rest of the header survives the hand-back.
    EXPECT_EQ(cloud.version, 1);
    EXPECT_EQ(cloud.timestamp_ns, 5);
    EXPECT_EQ(cloud.frame_index, 2);
  }
  EXPECT_EQ(lender.returns, 1);  // the fresh buffer went back to the record's own free
}

TEST(PointCloud, LentBufferReturnsOnceOnDestruction) {
  Lender lender;
  { PointCloud cloud; lender.Lend(&cloud); }
  EXPECT_EQ(lender.returns, 1);
}

TEST(PointCloud, MoveAndSwapCarryTheReturnFunction) {
  Lender lender;
  PointCloud source(0, 1, 7, 7, 1);
  lender.Lend(&source);
  source.point_values = Eigen::VectorXd::Ones(2);
  // The target starts with a buffer of its own, so the move also has to replace an owned buffer
  // with the lent one.
  PointCloud target(4);
  target = std::move(source);
  EXPECT_EQ(target.points, lender.buffer);
  EXPECT_EQ(target.timestamp_ns, 7);
  EXPECT_EQ(target.point_values.size(), 2);
  EXPECT_EQ(source.points, nullptr);
  EXPECT_EQ(source.num_points, 0u);
  EXPECT_EQ(lender.returns, 0);

  target.Swap(&target);  // no effect
  EXPECT_EQ(target.points, lender.buffer);
  target.Swap(&source);
  EXPECT_EQ(source.points, lender.buffer);
  // After the swap `source` holds the buffer again, and its reallocation triggers the single
  // return.
  source.Reallocate(1);
  EXPECT_EQ(lender.returns, 1);
}

// The setter only stores the null function. The check fires when the cloud goes out of scope and
// its destructor needs a function to call.
TEST(PointCloud, EmptyReturnFunctionIsFatal) {
  EXPECT_DEATH(
      {
        PointCloud cloud;
        cloud.set_return_function(nullptr);
      },
      "Check failed: return_function_ ");
}

}  // namespace
}  // namespace engine_data
