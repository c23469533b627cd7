/*
 * Checks the image cache through its claim checks and scoped locks, using images that count their
 * own destruction so that an eviction can be observed from outside. The tests share one fixture
 * whose helper hands each new image to a cache without keeping a reference, so an image's lifetime
 * depends on the cache and on whoever holds it locked. Single-threaded tests cover full caches,
 * duplicates, release order, bookkeeping and a cache that dies first. The last two run threads
 * behind a barrier, so that releases and adds can overlap.
 */
#include "base/image_cache/image_cache.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "absl/synchronization/barrier.h"
#include "android_stand_in/log_capture.h"
#include "base/image_cache/image_cache_flags.h"
#include "gtest/gtest.h"

namespace image_cache {
namespace {

// An image that counts its destructions.
struct TestImage {
  TestImage(uint64_t key, std::atomic<int>* destroyed_in) : destroyed(destroyed_in) {
    id.SetWords(key, 0);
  }
  // Atomic because the last reference to an image may go on a worker thread.
  ~TestImage() { destroyed->fetch_add(1); }
  generic::UniqueId id;
  // Not owned, and must outlive the image. The fixture's counter does, since a test's local caches
  // and locks are destroyed before the fixture.
  std::atomic<int>* destroyed;
};

struct TestMetaData {
  explicit TestMetaData(const TestImage& image) : key(image.id.word(0)) {}
  uint64_t key;
};

using Cache = ImageCache<TestImage, TestMetaData>;
using Check = ClaimCheck<TestImage, TestMetaData>;
using Locked = ScopedConstPtr<TestImage, TestMetaData>;

class ImageCacheTest : public ::testing::Test {
 protected:
  // Adds a new image; the cache keeps the only reference.
  Check Add(Cache* cache, uint64_t key, bool expect_added = true) {
    // Starts as the opposite of the expected result, so the comparison fails if AddToCache leaves
    // the flag unwritten.
    bool added = !expect_added;
    // The temporary pointer dies at the end of this statement. A rejected image is therefore
    // destroyed and counted before Add returns, while an added one is left with the cache's
    // reference alone, which eviction needs in order to succeed.
    Check check = cache->AddToCache(std::make_shared<const TestImage>(key, &destroyed_), &added);
    EXPECT_EQ(added, expect_added) << key;
    EXPECT_NE(check.metadata(), nullptr);
    EXPECT_EQ(check.metadata()->key, key);
    return check;
  }
  // Equal line numbers give equal names, so a later Here(1) looks up the records made under an
  // earlier one.
  static RegistrationInfo Here(int line) { return RegistrationInfo("consumer.cc", "void F()", line); }

  std::atomic<int> destroyed_{0};
};

TEST_F(ImageCacheTest, RegistrationNameNamesTheLocation) {
  EXPECT_EQ(Here(12).name, "void F() at consumer.cc:12");
  EXPECT_TRUE(FLAGS_accumulate_detailed_image_cache_statistics);
}

TEST_F(ImageCacheTest, DropOldestEvictsTheFirstImage) {
  auto cache = Cache::Create(2, DropPolicy::kDropOldest, false);
  Check first = Add(cache.get(), 1);
  Check second = Add(cache.get(), 2);
  // The cache is full with 1 and 2, so image 1 is evicted even though its claim check still
  // exists: a claim check holds only a weak reference.
  Check third = Add(cache.get(), 3);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(cache->size(), 2u);
  {
    Locked locked(first, Here(1));
    EXPECT_FALSE(locked.IsValid());
    EXPECT_DEATH(*locked, "Check failed: image_ ScopedConstPtr accessed without having valid image");
  }
  EXPECT_EQ(cache->FailedPromotions(Here(1).name), 1);
  Locked locked(third, Here(2));
  ASSERT_TRUE(locked.IsValid());
  EXPECT_EQ(locked->id.word(0), 3u);
  EXPECT_EQ(cache->FailedPromotions(Here(2).name), 0);
}

TEST_F(ImageCacheTest, LockedImagesAreMarkedAndPurgedAfterUnlock) {
  auto cache = Cache::Create(2, DropPolicy::kDropOldest, false);
  Check first = Add(cache.get(), 1);
  Check second = Add(cache.get(), 2);
  {
    Locked a(first, Here(1));
    Locked b(second, Here(2));
    // Both entries are locked, so the search for a victim tries each one, marks it pending and
    // evicts neither. The cache stays full and image 3 is turned away.
    Check rejected = Add(cache.get(), 3, /*expect_added=*/false);
    Locked c(rejected, Here(3));
    EXPECT_FALSE(c.IsValid());
    EXPECT_EQ(cache->FailedPromotions(Here(3).name), 0);  // metadata only: no bookkeeping
    EXPECT_EQ(destroyed_, 1);                              // the rejected image
    const auto entries = cache->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].eviction_pending);
    EXPECT_TRUE(entries[1].eviction_pending);
    EXPECT_TRUE(a.IsValid());
    EXPECT_TRUE(b.IsValid());
  }
  // Unlocked but still claimed: the marks stay until the next add purges them.
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(destroyed_, 1);
  // The purge of marked entries runs before the capacity check, so both old images go although one
  // free slot would do: one rejected plus two purged makes three destroyed.
  Check fourth = Add(cache.get(), 4);
  EXPECT_EQ(destroyed_, 3);
  const auto entries = cache->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].image_id.word(0), 4u);
  EXPECT_FALSE(entries[0].eviction_pending);
  EXPECT_EQ(entries[0].holder, "none");
}

TEST_F(ImageCacheTest, RejectNewKeepsTheCachedImages) {
  auto cache = Cache::Create(1, DropPolicy::kRejectNew, false);
  Check first = Add(cache.get(), 1);
  Check second = Add(cache.get(), 2, /*expect_added=*/false);
  EXPECT_EQ(cache->Entries().at(0).image_id.word(0), 1u);
  // This policy never attempts an eviction, so the resident entry is not marked either.
  EXPECT_FALSE(cache->Entries().at(0).eviction_pending);
}

TEST_F(ImageCacheTest, DuplicateIdIsNotAdded) {
  auto cache = Cache::Create(3, DropPolicy::kDropOldest, false);
  Check first = Add(cache.get(), 0x1234);
  android_stand_in::ScopedLogCapture capture;
  Check duplicate = Add(cache.get(), 0x1234, /*expect_added=*/false);
  const std::string id_text = "00000000-0000-0000-1234-000000000000";
  EXPECT_TRUE(capture.Contains(5, "Duplicate id found: " + id_text + " / " + id_text +
                                      ". Not added to cache.\n"));
  EXPECT_EQ(cache->size(), 1u);
  // The duplicate's claim check has no link to the cached image with the same id, so it can
  // neither lock that image nor release its entry.
  Locked locked(duplicate, Here(1));
  EXPECT_FALSE(locked.IsValid());

  auto strict = Cache::Create(3, DropPolicy::kDropOldest, true);
  Check kept = Add(strict.get(), 7);
  // The fatal check fires in the death test's child process; the parent's cache is unaffected.
  EXPECT_DEATH(Add(strict.get(), 7),
               "Check failed: false Duplicate id found: 00000000-0000-0000-0007-000000000000 / "
               "00000000-0000-0000-0007-000000000000");
}

TEST_F(ImageCacheTest, CopiesReleaseOnceAtTheLastCopy) {
  auto cache = Cache::Create(3, DropPolicy::kDropOldest, false);
  Check keep = Add(cache.get(), 1);
  {
    Check original = Add(cache.get(), 2);
    std::vector<Check> copies(5, original);
    // Moving hands over the release token, so the emptied copies[0] triggers nothing when it is
    // destroyed.
    Check moved = std::move(copies[0]);
    Check assigned;
    assigned = moved;
    EXPECT_EQ(cache->size(), 2u);
  }
  // The entry went at once, without waiting for an add.
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(cache->Entries().at(0).image_id.word(0), 1u);
}

TEST_F(ImageCacheTest, EntryGoesWithTheLastLockAndTheLastClaimCheck) {
  auto cache = Cache::Create(3, DropPolicy::kDropOldest, false);
  auto check = std::make_unique<Check>(Add(cache.get(), 1));
  auto locked = std::make_unique<Locked>(*check, Here(1));
  check.reset();  // last outside copy; the lock still holds one
  ASSERT_TRUE(locked->IsValid());
  EXPECT_EQ((*locked)->id.word(0), 1u);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(cache->size(), 1u);
  // The lock drops its image first and its claim check copy second. That copy is the last, so its
  // release finds the image unheld and erases the entry; in the reverse order the entry would only
  // be marked.
  locked.reset();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ImageCacheTest, PromotionAndDemotionBookkeeping) {
  auto cache = Cache::Create(3, DropPolicy::kDropOldest, false);
  Check check = Add(cache.get(), 1);
  {
    Locked locked(check, Here(1));
    EXPECT_EQ(cache->OutstandingPromotions(Here(1).name), 1u);
    EXPECT_EQ(cache->Entries().at(0).holder, Here(1).name);
    Locked again(check, Here(2));
    EXPECT_EQ(cache->Entries().at(0).holder, Here(2).name);
  }
  EXPECT_EQ(cache->OutstandingPromotions(Here(1).name), 0u);
  for (int line : {1, 2}) {
    const auto statistics = cache->GetDemotionStatistics(Here(line).name);
    EXPECT_EQ(statistics.count, 1);
    EXPECT_GE(statistics.total_seconds, 0.0);
    EXPECT_LT(statistics.total_seconds, 60.0);
  }
  // Unlocking leaves the holder name alone, so it still shows the most recent lock.
  EXPECT_EQ(cache->Entries().at(0).holder, Here(2).name);
}

TEST_F(ImageCacheTest, ClaimChecksAndLocksMayOutliveTheCache) {
  auto cache = Cache::Create(2, DropPolicy::kDropOldest, false);
  Check unlocked = Add(cache.get(), 1);
  Check locked_check = Add(cache.get(), 2);
  auto locked = std::make_unique<Locked>(locked_check, Here(1));
  // The callbacks refer to the cache weakly, so this destroys it despite the live claim checks.
  // Image 1 goes with it.
  cache.reset();
  EXPECT_EQ(destroyed_, 1);
  // The locked image lives on in its lock.
  EXPECT_EQ((*locked)->id.word(0), 2u);
  Check copy = unlocked;
  {
    Locked late(copy, Here(2));
    EXPECT_FALSE(late.IsValid());
  }
  locked.reset();
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(ImageCacheTest, BadArgumentsAreFatal) {
  auto cache = Cache::Create(2, DropPolicy::kDropOldest, false);
  bool added = false;
  EXPECT_DEATH(cache->AddToCache(nullptr, &added),
               "Check failed: image An empty ptr was passed into AddToCache");
  // The flag pointer is checked before the image is looked at or the mutex taken.
  EXPECT_DEATH(cache->AddToCache(std::make_shared<const TestImage>(1, &destroyed_), nullptr),
               "'success' Must be non NULL");
}

TEST_F(ImageCacheTest, BlockedAddProceedsWhenAClaimCheckGoes) {
  auto cache = Cache::Create(1, DropPolicy::kBlock, false);
  auto first = std::make_unique<Check>(Add(cache.get(), 1));
  absl::Barrier* started = new absl::Barrier(2);
  std::thread adder([&] {
    // Block returns true to exactly one of the threads, which then deletes the barrier.
    if (started->Block()) delete started;
    Check second = Add(cache.get(), 2);
    EXPECT_EQ(cache->Entries().at(0).image_id.word(0), 2u);
  });
  if (started->Block()) delete started;
  // If the adder is already waiting, its wait has given up the mutex, so the release can take it,
  // evict image 1 and wake the adder. If not, the adder finds the slot empty.
  first.reset();  // frees the only slot, before or while the adder waits
  adder.join();
  EXPECT_EQ(destroyed_, 2);
  EXPECT_EQ(cache->size(), 0u);
}

// Workers copy, lock, unlock and drop claim checks while the owner adds: every image is
// destroyed exactly once and no entry outlives its claim checks.
TEST_F(ImageCacheTest, ConcurrentClaimChecksReleaseEveryImageOnce) {
  constexpr int kWorkers = 4;
  constexpr int kImages = 200;
  auto cache = Cache::Create(6, DropPolicy::kDropOldest, false);
  std::vector<Check> checks;
  for (int i = 0; i < kImages; ++i) checks.push_back(Add(cache.get(), i + 1));
  // Ids 1 to 200 pass through six slots, so 194 are already destroyed and only 195 to 200 can
  // still be locked.
  ASSERT_EQ(destroyed_, kImages - 6);

  absl::Barrier* start = new absl::Barrier(kWorkers + 1);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    std::vector<Check> mine = checks;  // every worker holds a copy of every claim check
    workers.emplace_back([&, w, mine = std::move(mine)]() mutable {
      if (start->Block()) delete start;
      for (size_t i = 0; i < mine.size(); ++i) {
        {
          Locked locked(mine[i], RegistrationInfo("worker.cc", "void W()", w));
          if (locked.IsValid()) {
            EXPECT_EQ(locked->id.word(0), i + 1);
          }
        }
        mine[i] = Check();
        // Ids start at 100000 and i stays below 1000, so no two adds collide, within a worker or
        // across workers. The add must succeed: each of the other three workers holds at most one
        // image at a time, leaving at least three of six entries evictable.
        if (i % 10 == 0) Add(cache.get(), 100000 + 1000 * w + i);  // drops at once
      }
    });
  }
  // The owner's copies must go too, or their entries would outlast the workers.
  checks.clear();
  if (start->Block()) delete start;
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(cache->size(), 0u);
  // Each worker adds at i = 0, 10, ..., 190, which is 20 images, so 200 + 4 * 20 = 280 in total.
  EXPECT_EQ(destroyed_, kImages + kWorkers * 20);
}

}  // namespace
}  // namespace image_cache
