/*
 * Checks reference counting by watching objects that log their name, or bump a counter, as they
 * die. The tests predict the count after copies, moves, assignments and releases and, where
 * objects hold other objects, the order in which the log fills. One test lets eight threads
 * acquire and release the same object at once, and death tests cover a count of 0 and access
 * through an empty reference.
 */
#include "kx/core/ref_counted.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "kx/core/c_api_objects.h"

namespace kx {
namespace core {
namespace {

// Records its destruction under its name.
template <typename Base>
struct Recorded : Base {
  template <typename... Args>
  Recorded(std::vector<std::string>* log, std::string name, Args... args)
      : Base(args...), log(log), name(std::move(name)) {}
  // This body runs before the members and bases are destroyed, so a holder's name is logged ahead
  // of the names of what it held. The log must outlive the object.
  ~Recorded() override { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(RefCounted, DiesOnItsLastReleaseOnly) {
  std::vector<std::string> log;
  auto* camera = new Recorded<KxCamera_>(&log, "camera");
  EXPECT_EQ(camera->reference_count(), 1);
  EXPECT_EQ(AcquireReference(camera), camera);
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(AcquireReference<KxCamera_>(nullptr), nullptr);
  ReleaseReference(camera);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(camera->reference_count(), 1);
  KxCamera_release(camera);  // the export is the same release
  EXPECT_EQ(log, std::vector<std::string>{"camera"});
  ReleaseReference<KxCamera_>(nullptr);
}

TEST(RefCounted, RefPtrKeepsCountsExact) {
  std::vector<std::string> log;
  // Adopt takes over the creation reference. The explicit constructor would add a second one that
  // nobody releases, and "a" would never reach the log.
  RefPtr<KxAnchor_> a = RefPtr<KxAnchor_>::Adopt(new Recorded<KxAnchor_>(&log, "a"));
  RefPtr<KxAnchor_> b = MakeRefCounted<KxAnchor_>();
  EXPECT_EQ(a->reference_count(), 1);
  {
    RefPtr<KxAnchor_> copy = a;  // copy acquires
    EXPECT_EQ(a->reference_count(), 2);
    copy = copy;  // self-assignment changes nothing
    EXPECT_EQ(a->reference_count(), 2);
    RefPtr<KxAnchor_> same(a.get());
    copy = same;  // same object: nothing
    EXPECT_EQ(a->reference_count(), 3);
    copy = b;  // releases a, acquires b
    // `a` and `same` remain, 3 - 1 = 2, while b is now held by `b` and `copy`.
    EXPECT_EQ(a->reference_count(), 2);
    EXPECT_EQ(b->reference_count(), 2);
    // A move hands the pointer over without touching the count, which leaves `copy` empty.
    RefPtr<KxAnchor_> moved = std::move(copy);
    EXPECT_EQ(b->reference_count(), 2);
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(a->reference_count(), 1);
  EXPECT_EQ(b->reference_count(), 1);
  RefPtr<KxAnchor_> other = a;
  a.reset();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(other->reference_count(), 1);
  other = b;  // the last reference of "a" goes with the assignment
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_EQ(b->reference_count(), 2);
}

TEST(RefCounted, DestructorsReleaseWhatTheObjectsHold) {
  std::vector<std::string> log;
  auto* plane = new Recorded<KxPlane_>(&log, "plane");
  for (const char* name : {"anchor 0", "anchor 1", "anchor 2"}) {
    auto anchor = RefPtr<KxAnchor_>::Adopt(new Recorded<KxAnchor_>(&log, name));
    // The list acquires its own reference and the local one ends with the iteration, so the plane
    // is left as the sole holder.
    plane->anchors.push_back(anchor);
  }
  auto* merged_into = new Recorded<KxPlane_>(&log, "merged into");
  plane->subsumed_by = RefPtr<KxPlane_>::Adopt(merged_into);
  auto* anchor = new Recorded<KxAnchor_>(&log, "attached anchor");
  anchor->trackable = RefPtr<KxTrackable_>(plane);  // the anchor's own reference of the plane
  EXPECT_EQ(plane->type, KX_TRACKABLE_PLANE);
  EXPECT_EQ(plane->tracking_state, KX_TRACKING_STATE_PAUSED);
  EXPECT_EQ(anchor->tracking_state, KX_TRACKING_STATE_PAUSED);

  ReleaseReference<KxTrackable_>(plane);  // the creator's reference; the anchor keeps the plane
  EXPECT_TRUE(log.empty());
  // The count goes from 1 to 0. Destroying the anchor drops its `trackable`, the last reference to
  // the plane, whose destruction in turn frees everything it holds.
  ReleaseReference(anchor);
  // The plane's own reference goes first, then the trackable's anchors from the last.
  const std::vector<std::string> expected = {"attached anchor", "plane",    "merged into",
                                             "anchor 2",        "anchor 1", "anchor 0"};
  EXPECT_EQ(log, expected);
}

TEST(RefCounted, ListsAndFramesReleaseFromTheBack) {
  std::vector<std::string> log;
  auto* list = new KxAnchorList_;
  auto* frame = new KxFrame_;
  for (const char* name : {"0", "1", "2"}) {
    list->anchors.push_back(RefPtr<KxAnchor_>::Adopt(new Recorded<KxAnchor_>(&log, name)));
  }
  frame->updated_anchors = list->anchors;
  frame->updated_trackables.push_back(
      RefPtr<KxTrackable_>::Adopt(new Recorded<KxPoint_>(&log, "point")));
  auto* copy = new KxFrame_(*frame);  // a copy holds references of its own
  EXPECT_EQ(list->anchors[0]->reference_count(), 3);
  delete frame;
  EXPECT_EQ(list->anchors[0]->reference_count(), 2);
  const size_t capacity = list->anchors.capacity();
  // Drops the list's references but keeps its storage. Each anchor goes from 2 to 1, so `copy` now
  // holds the last ones and nothing is logged yet.
  EmptyFromBack(&list->anchors);
  EXPECT_EQ(list->anchors.capacity(), capacity);
  EXPECT_TRUE(log.empty());
  delete copy;  // trackables first, then anchors, each from the back
  EXPECT_EQ(log, (std::vector<std::string>{"point", "2", "1", "0"}));
  delete list;
}

TEST(RefCounted, ParallelAcquireAndReleaseDeleteOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> deletions{0};
  struct Counted : KxPointCloud_ {
    explicit Counted(std::atomic<int>* deletions) : deletions(deletions) {}
    ~Counted() override { deletions->fetch_add(1); }
    std::atomic<int>* deletions;
  };
  for (int trial = 0; trial < 20; ++trial) {
    // The creation reference serves one thread and the loop adds seven, which makes eight.
    auto* cloud = new Counted(&deletions);
    // One reference per thread, taken before the start, dropped at each thread's end.
    for (int i = 1; i < kThreads; ++i) AcquireReference(cloud);
    // Holds the threads back until all of them exist, so that their rounds overlap.
    absl::Notification start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.WaitForNotification();
        // 20000 / 8 = 2500 rounds. The thread's own reference is held throughout, so the count
        // cannot reach 0 inside the loop.
        for (int i = 0; i < kRounds / kThreads; ++i) {
          RefPtr<KxPointCloud_> copy(cloud);
          EXPECT_EQ(copy->timestamp_ns, 0);
        }
        ReleaseReference(cloud);
      });
    }
    start.Notify();
    for (auto& t : threads) t.join();
    EXPECT_EQ(deletions.load(), trial + 1);
  }
}

// Lives in a static buffer that delete does not free, so its count can be seen at 0.
struct Immortal : KxCamera_ {
  // Returns the same buffer on every call, so a process can have one live Immortal at a time.
  static void* operator new(size_t) {
    alignas(KxCamera_) static unsigned char storage[sizeof(Immortal)];
    return storage;
  }
  static void operator delete(void*) {}
};

using RefCountedDeathTest = ::testing::Test;

TEST(RefCountedDeathTest, CountZeroIsFatal) {
  // The first release takes the count from 1 to 0. The acquire then reads 0 as the previous value,
  // hence "0 vs. 0".
  EXPECT_DEATH(
      {
        Immortal* camera = new Immortal;
        ReleaseReference(camera);
        AcquireReference(camera);
      },
      "Check failed: previous > 0 \\(0 vs. 0\\)");
  EXPECT_DEATH(
      {
        Immortal* camera = new Immortal;
        ReleaseReference(camera);
        ReleaseReference(camera);
      },
      "Check failed: previous > 0 \\(0 vs. 0\\)");
  RefPtr<KxCamera_> empty;
  EXPECT_DEATH(empty->tracking_state = KX_TRACKING_STATE_TRACKING, "Check failed: object_ ");
}

}  // namespace
}  // namespace core
}  // namespace kx
