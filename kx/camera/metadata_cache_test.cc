/*
 * Checks the cache's three outcomes, which are a hit, a timeout and a result that was passed over,
 * as well as eviction, duplicates and a missing timestamp. Results are built from simulated
 * frames. Most tests run on one thread with a timeout of 0 or a few milliseconds; the waiting test
 * adds a writer thread.
 */
#include "kx/camera/metadata_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "android_stand_in/camera_device.h"
#include "kx/camera/camera_status.h"

namespace kx {
namespace camera {
namespace {

// The native metadata is freed before returning, so a test has only the shared wrapper to manage.
std::shared_ptr<CameraMetadata> Result(int64_t timestamp_ns, int64_t exposure_ns = 1) {
  android_stand_in::SimFrame frame;
  frame.timestamp_ns = timestamp_ns;
  frame.exposure_time_ns = exposure_ns;
  ACameraMetadata* native = android_stand_in::MakeCaptureResult(frame);
  auto metadata = std::make_shared<CameraMetadata>(native);
  ACameraMetadata_free(native);
  return metadata;
}

int64_t Exposure(const CameraMetadata& metadata) {
  return metadata.GetConstEntry(ACAMERA_SENSOR_EXPOSURE_TIME).ValueOrDie().data.i64[0];
}

TEST(MetadataCacheTest, StoredTimestampReturnsAtOnce) {
  MetadataCache cache(10);
  auto stored = Result(100);
  cache.OnCaptureResult(stored);
  // A timeout of 0 shows that nothing waits.
  auto found = cache.Get(100, 0);
  ASSERT_TRUE(found.ok());
  // Compares pointers: the cache hands back the same object, not an equal one.
  EXPECT_EQ(found.ValueOrDie(), stored);
}

TEST(MetadataCacheTest, NoResultTimesOut) {
  MetadataCache cache(10);
  cache.OnCaptureResult(Result(100));
  auto found = cache.Get(200, 20);
  EXPECT_EQ(found.status().CanonicalCode(), util::error::DEADLINE_EXCEEDED);
  EXPECT_EQ(found.status().error_message(), "Timed out waiting for metadata.");
}

TEST(MetadataCacheTest, WaitEndsWithTheNextResult) {
  struct Case {
    int64_t first_arriving;
    bool found;
  };
  // Asked for 200: a writer that starts at 200 gives a hit, one that starts at 300 has skipped it.
  for (const Case& c : {Case{200, true}, Case{300, false}}) {
    SCOPED_TRACE(c.first_arriving);
    // Room for every result the writer may send before the waiter wakes.
    MetadataCache cache(1000);
    std::atomic<bool> done{false};
    // Results keep coming in frame order, so the wait ends whenever it began.
    std::thread writer([&] {
      // At most 999 results fit into the capacity of 1000, so 200 cannot be evicted before the
      // waiter looks.
      for (int64_t k = 0; k < 999 && !done; ++k)
        cache.OnCaptureResult(Result(c.first_arriving + 100 * k));
    });
    auto found = cache.Get(200, 5000);
    // Stops the writer early; it must be joined before the cache it uses goes out of scope.
    done = true;
    writer.join();
    if (c.found) {
      EXPECT_TRUE(found.ok());
    } else {
      // A newer frame's result came first: the asked one is lost.
      EXPECT_EQ(found.status().error_space(), CameraStatusErrorSpace());
      EXPECT_EQ(found.status().error_code(), ACAMERA_ERROR_METADATA_NOT_FOUND);
      EXPECT_EQ(found.status().error_message(), "");
    }
  }
}

TEST(MetadataCacheTest, ElevenInsertsEvictTheOldest) {
  MetadataCache cache(10);
  for (int64_t t = 1; t <= 11; ++t) cache.OnCaptureResult(Result(t * 100));
  // The eleventh insert, 1100, pushed out 100. With a timeout of 0 the miss shows as a timeout,
  // since nothing newer arrives.
  EXPECT_EQ(cache.Get(100, 0).status().CanonicalCode(), util::error::DEADLINE_EXCEEDED);
  for (int64_t t = 2; t <= 11; ++t) EXPECT_TRUE(cache.Get(t * 100, 0).ok()) << t;
  // Older than everything kept: in and out again at once.
  cache.OnCaptureResult(Result(50));
  EXPECT_FALSE(cache.Get(50, 0).ok());
}

TEST(MetadataCacheTest, DuplicateTimestampKeepsTheFirst) {
  MetadataCache cache(10);
  cache.OnCaptureResult(Result(100, 7));
  cache.OnCaptureResult(Result(100, 8));
  // Exposures 7 and 8 tell the two results apart; 7 shows that the second was dropped.
  EXPECT_EQ(Exposure(*cache.Get(100, 0).ValueOrDie()), 7);
}

TEST(MetadataCacheDeathTest, ResultWithoutSensorTimestampIsFatal) {
  android_stand_in::SimFrame frame;
  frame.omit_tags = {ACAMERA_SENSOR_TIMESTAMP};
  ACameraMetadata* native = android_stand_in::MakeCaptureResult(frame);
  auto metadata = std::make_shared<CameraMetadata>(native);
  ACameraMetadata_free(native);
  MetadataCache cache(10);
  // The text comes from ValueOrDie on the missing entry, so the process dies before the CHECKs on
  // tag and type.
  EXPECT_DEATH(cache.OnCaptureResult(metadata),
               "Attempting to fetch value instead of handling error");
}

}  // namespace
}  // namespace camera
}  // namespace kx
