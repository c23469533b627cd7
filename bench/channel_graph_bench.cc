// Fan-out through the named channel graph beside a TBB flow graph doing the same: one publisher,
// 1, 2 or 8 subscribers, each served one message at a time on a pool of 4 workers (TBB's arena
// has a slot for the publisher besides its 4 workers, as the publisher only passes through it).
//
//   BM_*Latency:    one message at a time; latency_us is the mean time from the publish call to
//                   the subscriber callbacks (publish-to-callback) and median_latency_us the median
//                   over messages of their subscribers' mean; the iteration time is the time until
//                   the last subscriber has run.
//   BM_*Throughput: batches of 1000 messages; items_per_second counts published messages.

#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kBatch = 1000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Stamped {
  using type = int64_t;  // publish time, steady clock nanoseconds
  static constexpr const char kName[] = "STAMPED";
};

// What every subscriber does: count the delivery and add up its latency. On a cache line of its
// own, so the workers' counting does not slow the publisher reading the fields beside it.
struct alignas(64) Sink {
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> latency_ns{0};
  void operator()(const int64_t& published_ns) {
    latency_ns.fetch_add(NowNs() - published_ns, std::memory_order_relaxed);
    delivered.fetch_add(1, std::memory_order_release);
  }
  // False when no delivery came for 10 s: a message was lost, or the graph is stuck.
  bool WaitFor(int64_t count) const {
    int64_t seen = delivered.load(std::memory_order_acquire);
    auto last_progress = std::chrono::steady_clock::now();
    while (seen < count) {
      std::this_thread::yield();
      const int64_t now_delivered = delivered.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now();
      if (now_delivered != seen) {
        seen = now_delivered;
        last_progress = now;
      } else if (now - last_progress > std::chrono::seconds(10)) {
        return false;
      }
    }
    return true;
  }
};

// Ends the run instead of waiting for good: a stuck graph could not be torn down either.
void WaitForDeliveries(const Sink& sink, int64_t count) {
  if (sink.WaitFor(count)) return;
  std::fprintf(stderr, "Deliveries stopped at %lld of %lld\n",
               static_cast<long long>(sink.delivered.load()), static_cast<long long>(count));
  std::abort();
}

void Report(benchmark::State& state, const Sink& sink) {
  const int64_t delivered = sink.delivered.load();
  if (delivered > 0) {
    state.counters["latency_us"] = 1e-3 * static_cast<double>(sink.latency_ns.load()) / delivered;
  }
}

class ChannelGraphFanOut {
 public:
  explicit ChannelGraphFanOut(int subscribers)
      : graph_(std::make_shared<quarlo_channel_graph::SchedulerPriority>(0, kWorkers)) {
    for (int i = 0; i < subscribers; ++i) {
      graph_.Subscribe("sink", Stamped(),
                       std::function<void(const int64_t&)>([this](const int64_t& m) { sink_(m); }),
                       named_channel_graph::SubscribeOptions{0, 0});
    }
    publish_ = graph_.GetPublisher("source", Stamped());
  }
  ~ChannelGraphFanOut() { graph_.GetScheduler()->Quit(); }

  void Publish() { publish_(NowNs()); }
  Sink& sink() { return sink_; }

 private:
  Sink sink_;
  named_channel_graph::NamedChannelGraph graph_;
  std::function<void(const int64_t&)> publish_;
};

class TbbFanOut {
 public:
  explicit TbbFanOut(int subscribers) : arena_(kWorkers + 1, /*reserved_for_masters=*/1) {
    arena_.execute([&] {
      graph_ = std::make_unique<tbb::flow::graph>();
      broadcast_ = std::make_unique<tbb::flow::broadcast_node<int64_t>>(*graph_);
      for (int i = 0; i < subscribers; ++i) {
        // serial: like a schedule queue, one message of a subscriber at a time, in order.
        sinks_.push_back(std::make_unique<tbb::flow::function_node<int64_t>>(
            *graph_, tbb::flow::serial, [this](const int64_t& m) {
              sink_(m);
              return tbb::flow::continue_msg();
            }));
        tbb::flow::make_edge(*broadcast_, *sinks_.back());
      }
    });
  }
  ~TbbFanOut() {
    arena_.execute([&] { graph_->wait_for_all(); });
  }

  void Publish() {
    arena_.execute([&] { broadcast_->try_put(NowNs()); });
  }
  Sink& sink() { return sink_; }

 private:
  Sink sink_;
  tbb::task_arena arena_;
  std::unique_ptr<tbb::flow::graph> graph_;
  std::unique_ptr<tbb::flow::broadcast_node<int64_t>> broadcast_;
  std::vector<std::unique_ptr<tbb::flow::function_node<int64_t>>> sinks_;
};

template <typename FanOut>
void BM_Latency(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  FanOut fan_out(subscribers);
  int64_t expected = 0;
  int64_t latency_so_far_ns = 0;
  std::vector<int64_t> message_latency_ns;
  message_latency_ns.reserve(1 << 20);
  for (auto _ : state) {
    fan_out.Publish();
    expected += subscribers;
    WaitForDeliveries(fan_out.sink(), expected);
    const int64_t latency_ns = fan_out.sink().latency_ns.load(std::memory_order_relaxed);
    message_latency_ns.push_back((latency_ns - latency_so_far_ns) / subscribers);
    latency_so_far_ns = latency_ns;
  }
  Report(state, fan_out.sink());
  if (!message_latency_ns.empty()) {
    auto middle = message_latency_ns.begin() + message_latency_ns.size() / 2;
    std::nth_element(message_latency_ns.begin(), middle, message_latency_ns.end());
    state.counters["median_latency_us"] = 1e-3 * static_cast<double>(*middle);
  }
}

template <typename FanOut>
void BM_Throughput(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  FanOut fan_out(subscribers);
  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) fan_out.Publish();
    expected += static_cast<int64_t>(kBatch) * subscribers;
    WaitForDeliveries(fan_out.sink(), expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  Report(state, fan_out.sink());
}

BENCHMARK_TEMPLATE(BM_Latency, ChannelGraphFanOut)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Latency, TbbFanOut)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, ChannelGraphFanOut)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, TbbFanOut)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
