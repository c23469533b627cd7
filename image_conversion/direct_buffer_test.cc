#include "image_conversion/direct_buffer.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace image_conversion {
namespace {

TEST(FitsInside, ChecksTheFirstAndLastByteTouched) {
  struct Case {
    StridedRegion region;
    int64_t capacity;
    bool fits;
  };
  const Case cases[] = {
      {{0, 4, 1, 1, 0, 1}, 4, true},
      {{0, 4, 1, 1, 0, 1}, 3, false},
      {{1, 4, 1, 1, 0, 1}, 4, false},
      // 2 rows of 3 four-byte pixels: last byte 10 + 2 * 4 + 3 = 21.
      {{0, 3, 4, 2, 10, 4}, 22, true},
      {{0, 3, 4, 2, 10, 4}, 21, false},
      // Negative strides reach back from the offset.
      {{9, 3, -2, 2, -5, 1}, 10, true},
      {{8, 3, -2, 2, -5, 1}, 10, false},
      {{-1, 1, 1, 1, 1, 1}, 10, false},
      // Nothing touched: fits even in an empty buffer.
      {{5, 0, 1, 1, 1, 1}, 0, true},
      {{5, 1, 1, -3, 1, 1}, 0, true},
      {{5, 1, 1, 1, 1, 0}, 0, true},
      // Java ints at their limits do not wrap around.
      {{INT_MAX, 2, INT_MAX, 2, INT_MAX, 4}, INT_MAX, false},
      {{0, 2, INT_MIN, 1, 0, 1}, INT_MAX, false},
  };
  for (const Case& c : cases) {
    const StridedRegion& r = c.region;
    SCOPED_TRACE(testing::Message() << "offset " << r.offset << " x " << r.count_x << "/"
                                    << r.stride_x << " y " << r.count_y << "/" << r.stride_y
                                    << " item " << r.item_bytes << " capacity " << c.capacity);
    EXPECT_EQ(FitsInside(r, c.capacity), c.fits);
  }
}

TEST(ItemsDisjoint, TrueExactlyWhenNoByteIsShared) {
  struct Case {
    StridedRegion region;
    bool disjoint;
  };
  const Case cases[] = {
      // 2 rows of 3 four-byte pixels: a row spans 2 * 4 + 4 = 12 bytes.
      {{0, 3, 4, 2, 12, 4}, true},
      {{0, 3, 3, 2, 12, 4}, false},
      {{20, 3, -4, 2, -12, 4}, true},
      // Rows that interleave without sharing a byte: pixels 8 apart, rows 4 apart.
      {{0, 3, 8, 2, 4, 4}, true},
      {{0, 3, 8, 2, 5, 4}, false},
      {{0, 2, 2, 2, 1, 1}, true},
      {{0, 3, 2, 2, 2, 1}, false},  // row 1 starts on row 0's second byte
      // A 3x4 image turned a quarter: pixels 3 apart, rows -1 apart.
      {{2, 4, 3, 3, -1, 1}, true},
      // A single row or pixel may have any stride.
      {{0, 1, 0, 1, 0, 4}, true},
      {{0, 3, 1, 1, 0, 1}, true},
      {{0, 1, 0, 3, 1, 1}, true},
      {{0, 1, INT_MIN, 2, INT_MIN, 4}, true},
      // Strides 0 with Java's largest counts: refused at once, without walking them.
      {{0, INT_MAX, 0, INT_MAX, 0, 1}, false},
      {{0, 1, 0, INT_MAX, 0, 1}, false},
      // Nothing touched.
      {{0, 0, 0, INT_MAX, 0, 1}, true},
  };
  for (const Case& c : cases) {
    const StridedRegion& r = c.region;
    SCOPED_TRACE(testing::Message() << "x " << r.count_x << "/" << r.stride_x << " y "
                                    << r.count_y << "/" << r.stride_y << " item " << r.item_bytes);
    EXPECT_EQ(ItemsDisjoint(r), c.disjoint);
  }
}

// Every small layout against counting the bytes one by one.
TEST(ItemsDisjoint, AgreesWithCountingEachByte) {
  int disjoint = 0, shared = 0;
  for (int64_t item = 1; item <= 3; ++item) {
    for (int64_t count_x = 1; count_x <= 3; ++count_x) {
      for (int64_t count_y = 1; count_y <= 3; ++count_y) {
        for (int64_t stride_x = -7; stride_x <= 7; ++stride_x) {
          for (int64_t stride_y = -7; stride_y <= 7; ++stride_y) {
            const StridedRegion r{40, count_x, stride_x, count_y, stride_y, item};
            std::vector<int> uses(128, 0);
            bool expected = true;
            for (int64_t y = 0; y < count_y; ++y) {
              for (int64_t x = 0; x < count_x; ++x) {
                for (int64_t b = 0; b < item; ++b) {
                  if (++uses[r.offset + y * stride_y + x * stride_x + b] > 1) expected = false;
                }
              }
            }
            ASSERT_EQ(ItemsDisjoint(r), expected)
                << "x " << count_x << "/" << stride_x << " y " << count_y << "/" << stride_y
                << " item " << item;
            (expected ? disjoint : shared)++;
          }
        }
      }
    }
  }
  EXPECT_GT(disjoint, 0);
  EXPECT_GT(shared, 0);
}

// Source and destination in one memory, with different strides so that no copying order is
// right for all of them: the result is the copy through a temporary.
TEST(CopyRegion, SharedMemoryGivesTheCopyThroughATemporary) {
  struct Case {
    const char* name;
    StridedRegion from;
    StridedRegion to;
  };
  const Case cases[] = {
      {"spread in place", {0, 4, 1, 2, 4, 1}, {0, 4, 2, 2, 8, 1}},
      {"pack in place", {0, 4, 2, 2, 8, 1}, {0, 4, 1, 2, 4, 1}},
      {"reverse in place", {0, 8, 1, 1, 0, 1}, {7, 8, -1, 1, 0, 1}},
      {"rows down by half a row", {0, 2, 3, 3, 6, 3}, {3, 2, 3, 3, 6, 3}},
      {"rows up, items of 2", {4, 2, 2, 3, 4, 2}, {0, 2, 2, 3, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> memory(24);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> temporary = memory;
    std::vector<uint8_t> expected = memory;
    ASSERT_TRUE(CopyRegion(temporary.data(), c.from, expected.data(), c.to));
    ASSERT_NE(expected, memory);
    ASSERT_TRUE(CopyRegion(memory.data(), c.from, memory.data(), c.to));
    EXPECT_EQ(memory, expected);
  }
}

}  // namespace
}  // namespace image_conversion
