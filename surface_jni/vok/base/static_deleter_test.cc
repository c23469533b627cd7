/*
 * Checks the order and the moment of deletion on a private registry, then the contents of the
 * process-wide one, then a race for its first use. The private registry is counted by hand, so its
 * end can be observed inside the test. The race ends in an exit code, because it runs in a
 * death-test child and only that code gets back to the parent.
 */
#include "surface_jni/vok/base/static_deleter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "surface_jni/vok/port/logging.h"

namespace vok {
namespace base {
namespace {

// Appends its name to the shared log when deleted, so the log shows the order of deletion. The log
// must outlive it.
struct Recorder {
  Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  ~Recorder() { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(StaticDeleterDeleter, DeletesNewestFirstWhenTheLastReferenceGoes) {
  std::vector<std::string> deleted;
  auto* registry = new StaticDeleterDeleter;
  registry->AddReference();
  registry->AddReference();
  registry->AddStaticDeleter("first", new Recorder(&deleted, "first"));
  registry->AddStaticDeleter("second", new Recorder(&deleted, "second"));
  registry->AddStaticDeleter("third", new Recorder(&deleted, "third"));
  EXPECT_EQ(registry->Names(), (std::vector<std::string>{"first", "second", "third"}));
  // Count 2 to 1: nothing may be deleted yet. The second release takes it to 0 and deletes the
  // registry together with its three objects.
  registry->ReleaseReference();
  EXPECT_TRUE(deleted.empty());
  registry->ReleaseReference();
  EXPECT_EQ(deleted, (std::vector<std::string>{"third", "second", "first"}));
}

TEST(StaticDeleterDeleter, ProcessRegistryOwnsThePortSingletons) {
  port::GetDefaultLogEntryWriter();
  StaticDeleterDeleter* registry = StaticDeleterDeleter::GetInstance();
  EXPECT_EQ(registry, StaticDeleterDeleter::GetInstance());
  EXPECT_EQ(registry->ReferenceCount(), 1);  // the exit holder's
  std::vector<std::string> names = registry->Names();
  // Sorted because the test does not fix which of the two singletons registers first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"port::LogEntryWriter*", "std::function<void()>*"}));
  EXPECT_TRUE(static_cast<bool>(port::GetBreakHandler()));
}

// First use from several threads at once, in a fresh process: one of each singleton survives and
// each is registered once.
TEST(StaticDeleterDeathTest, RacingFirstUsePublishesOneOfEach) {
  // This style runs the child by starting the test binary again, so singletons created by earlier
  // tests do not exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 6;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        port::LogEntryWriter* writers[kThreads];
        std::function<void()>* handlers[kThreads];
        StaticDeleterDeleter* registries[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Threads 0 and 3 enter through the registry and the other four through the writer, so
            // both ways of first use compete.
            if (t % 3 == 0) registries[t] = StaticDeleterDeleter::GetInstance();
            writers[t] = port::GetDefaultLogEntryWriter();
            handlers[t] = &port::GetBreakHandler();
            registries[t] = StaticDeleterDeleter::GetInstance();
          });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (auto& t : threads) t.join();
        bool same = true;
        for (int t = 1; t < kThreads; ++t) {
          // Thread 0's pointers are the reference; a single differing pointer makes the exit code
          // 1.
          same = same && writers[t] == writers[0] && handlers[t] == handlers[0] &&
                 registries[t] == registries[0];
        }
        std::exit(same && registries[0]->Names().size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
}  // namespace vok
