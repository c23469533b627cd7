#include "image_conversion/direct_buffer.h"

#include <climits>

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

}  // namespace
}  // namespace image_conversion
