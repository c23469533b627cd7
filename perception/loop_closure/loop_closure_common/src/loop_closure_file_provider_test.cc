/*
 * Exercises LoopClosureFileProvider against an in-memory reader, so no file is touched. Most tests
 * build a Calls counter, hand a FakeReader that points at it to a provider, query the provider by
 * descriptor type and id, and then compare both the returned records and the number of loads. The
 * fixed records form small chains from projection matrix to quantizer to product quantizer, which
 * the id lookups follow backwards. The counter has to be declared before the provider, because the
 * reader keeps only a raw pointer to it. Later tests cover overrides from the options, concurrent
 * first use and fatal checks.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace loop_closure {
namespace {

constexpr char kType[] = "lens_invariant_ocvfreak";

// Puts n in both words, so distinct small numbers give distinct ids. Id(7) is built from 0x78000
// and 7 and prints as 00000007-0000-0000-8000-000000000007, the form the death tests match.
generic::UniqueId Id(uint64_t n) { return generic::UniqueId(0x8000 | (n << 16), n); }

// Serves fixed records and counts every call; its latest id is that of the first record.
struct Calls {
  int load_all[3] = {0, 0, 0};  // projection matrices, quantizers, product quantizers
  // Uses the same index order as load_all, but counts single-file loads.
  int load_one[3] = {0, 0, 0};
};

// Does not own the Calls object, which must outlive this reader and its clones.
class FakeReader : public LoopClosureFileReaderBase {
 public:
  FakeReader(Calls* calls, std::vector<ProjectionMatrixData> matrices,
             std::vector<QuantizerData> quantizers, std::vector<ProductQuantizerData> products)
      : calls_(calls),
        matrices_(std::move(matrices)),
        quantizers_(std::move(quantizers)),
        products_(std::move(products)) {}

  // The clone shares the counter pointer, so loads made through it add to the same totals.
  std::unique_ptr<LoopClosureFileReaderBase> Clone() const override {
    return std::make_unique<FakeReader>(calls_, matrices_, quantizers_, products_);
  }
  // Accepts just one filename. The id is written even on failure, so the return value alone tells
  // whether the load worked. Ids 100 to 102 are used by none of the folder records, which lets a
  // test tell an override from a folder record.
  bool LoadProjectionMatrix(const std::string& filename, ProjectionMatrixData* record) override {
    ++calls_->load_one[0];
    record->id = Id(100);
    return filename == "pm.p";
  }
  bool LoadInvertedMultiIndex(const std::string& filename, QuantizerData* record) override {
    ++calls_->load_one[1];
    record->id = Id(101);
    return filename == "q.p";
  }
  bool LoadProductQuantizer(const std::string& filename, ProductQuantizerData* record) override {
    ++calls_->load_one[2];
    record->id = Id(102);
    return filename == "pq.p";
  }
  void LoadAllProjectionMatrices(const std::string&, ProjectionMatrixMap* map,
                                 generic::UniqueId* latest) override {
    Fill(matrices_, map, latest, &calls_->load_all[0]);
  }
  void LoadAllInvertedMultiIndices(const std::string&, QuantizerMap* map,
                                   generic::UniqueId* latest) override {
    Fill(quantizers_, map, latest, &calls_->load_all[1]);
  }
  void LoadAllProductQuantizers(const std::string&, ProductQuantizerMap* map,
                                generic::UniqueId* latest) override {
    Fill(products_, map, latest, &calls_->load_all[2]);
  }

 private:
  // Mirrors the contract of a folder load: the map is replaced, and the latest id is left alone
  // when there are no records. The count is a plain int without a lock, so the concurrency test
  // depends on the provider to serialize loads.
  template <typename Record, typename Map>
  static void Fill(const std::vector<Record>& records, Map* map, generic::UniqueId* latest,
                   int* count) {
    ++*count;
    map->clear();
    for (const Record& r : records) map->emplace(r.id, r);
    if (!records.empty()) *latest = records.front().id;
  }

  Calls* calls_;
  std::vector<ProjectionMatrixData> matrices_;
  std::vector<QuantizerData> quantizers_;
  std::vector<ProductQuantizerData> products_;
};

ProjectionMatrixData Matrix(uint64_t id) {
  ProjectionMatrixData r;
  r.id = Id(id);
  return r;
}
// The second number is the matrix this quantizer refers to; GetQuantizerIdForProjectionMatrix
// searches by that link.
QuantizerData Quantizer(uint64_t id, uint64_t matrix_id) {
  QuantizerData r;
  r.id = Id(id);
  r.projection_matrix_id = Id(matrix_id);
  return r;
}
ProductQuantizerData Product(uint64_t id, uint64_t quantizer_id) {
  ProductQuantizerData r;
  r.id = Id(id);
  r.inverted_multi_index_quantizer_id = Id(quantizer_id);
  return r;
}

LoopDetectorInitOptions Options() {
  return MakeLoopDetectorInitOptions(kType, OptionsPreset::kOnDevice);
}

// Matrices 1 and 2 are used by quantizers 3 and 4, and product quantizer 5 belongs to quantizer 3.
// Quantizer 4 therefore has no product quantizer. Being first in their lists, 1, 3 and 5 are the
// latest ids.
std::unique_ptr<FakeReader> Reader(Calls* calls) {
  return std::make_unique<FakeReader>(calls, std::vector<ProjectionMatrixData>{Matrix(1), Matrix(2)},
                                      std::vector<QuantizerData>{Quantizer(3, 1), Quantizer(4, 2)},
                                      std::vector<ProductQuantizerData>{Product(5, 3)});
}

TEST(LoopClosureFileProviderTest, LoadsEachKindOncePerType) {
  Calls calls;
  const LoopClosureFileProvider provider(Options(), Reader(&calls));
  // Without overrides or requested ids, construction loads nothing; the first query does.
  EXPECT_EQ(calls.load_all[0] + calls.load_all[1] + calls.load_all[2], 0);
  EXPECT_EQ(provider.GetLatestQuantizer(kType).id, Id(3));
  EXPECT_EQ(provider.GetQuantizer(kType, Id(4)).id, Id(4));
  // Follows the link backwards: matrix 2 is named by quantizer 4. This is the third quantizer
  // query and still adds no load.
  EXPECT_EQ(provider.GetQuantizerIdForProjectionMatrix(kType, Id(2)), Id(4));
  EXPECT_EQ(calls.load_all[1], 1);
  EXPECT_EQ(provider.GetLatestProjectionMatrix(kType).id, Id(1));
  EXPECT_EQ(provider.GetProjectionMatrix(kType, Id(2)).id, Id(2));
  EXPECT_EQ(provider.GetLatestProductQuantizer(kType).id, Id(5));
  EXPECT_EQ(provider.GetProductQuantizerIdForQuantizer(kType, Id(3)), Id(5));
  EXPECT_EQ(calls.load_all[0], 1);
  EXPECT_EQ(calls.load_all[2], 1);
  // Another descriptor type is loaded on its own.
  provider.GetLatestQuantizer("ocvfreak");
  // The fake ignores the descriptor name and counts all types together, so the second type raises
  // the total from 1 to 2.
  EXPECT_EQ(calls.load_all[1], 2);
  // References stay valid while other types and kinds load.
  const QuantizerData& kept = provider.GetQuantizer(kType, Id(3));
  provider.GetLatestQuantizer("vtrack");
  EXPECT_EQ(kept.projection_matrix_id, Id(1));
}

// An empty result is not remembered as loaded, so round i brings both counters to i.
TEST(LoopClosureFileProviderTest, AnEmptyKindAsksTheReaderOnEveryUse) {
  Calls calls;
  const LoopClosureFileProvider provider(
      Options(), std::make_unique<FakeReader>(&calls, std::vector<ProjectionMatrixData>{},
                                              std::vector<QuantizerData>{},
                                              std::vector<ProductQuantizerData>{}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(provider.GetQuantizerIdForProjectionMatrix(kType, Id(1)).IsValid());
    EXPECT_FALSE(provider.GetProductQuantizerIdForQuantizer(kType, Id(3)).IsValid());
    EXPECT_EQ(calls.load_all[1], i);
    EXPECT_EQ(calls.load_all[2], i);
  }
}

TEST(LoopClosureFileProviderTest, IdForLookupsWithoutMatchGiveTheInvalidId) {
  Calls calls;
  const LoopClosureFileProvider provider(Options(), Reader(&calls));
  EXPECT_FALSE(provider.GetQuantizerIdForProjectionMatrix(kType, Id(9)).IsValid());
  // Quantizer 4 exists, but product quantizer 5 points to 3, so a known id can also end without a
  // match.
  EXPECT_FALSE(provider.GetProductQuantizerIdForQuantizer(kType, Id(4)).IsValid());
}

TEST(LoopClosureFileProviderTest, RequestedIdsBecomeTheLatest) {
  Calls calls;
  LoopDetectorInitOptions options = Options();
  options.requested_projection_matrix_id_ = Id(2);
  options.requested_quantizer_id_ = Id(4);
  // Id 7 passes construction, although the only product quantizer is 5; the lookup at the end of
  // the test is what dies.
  options.requested_product_quantizer_id_ = Id(7);  // held by no file: checked only on use
  const LoopClosureFileProvider provider(options, Reader(&calls));
  // Requested ids make the constructor load all three kinds at once, one load each. The two
  // queries below then leave the total at 3.
  EXPECT_EQ(calls.load_all[0] + calls.load_all[1] + calls.load_all[2], 3);
  EXPECT_EQ(provider.GetLatestProjectionMatrix(kType).id, Id(2));
  EXPECT_EQ(provider.GetLatestQuantizer(kType).id, Id(4));
  EXPECT_EQ(calls.load_all[0] + calls.load_all[1] + calls.load_all[2], 3);
  EXPECT_DEATH(provider.GetLatestProductQuantizer(kType),
               "Check failed: it != map.end\\(\\) Key 00000007-0000-0000-8000-000000000007 not "
               "found in map\\.");
}

TEST(LoopClosureFileProviderTest, OverrideFilesBecomeTheDefaults) {
  Calls calls;
  LoopDetectorInitOptions options = Options();
  options.projection_matrix_filename = "pm.p";
  options.projected_quantizer_filename = "q.p";
  options.projected_product_quantizer_filename = "pq.p";
  android_stand_in::ScopedLogCapture capture;
  const LoopClosureFileProvider provider(options, Reader(&calls));
  // Ids 100 to 102 come from the single-file loads and take precedence over the folder's latest
  // ids 1, 3 and 5.
  EXPECT_EQ(provider.GetLatestProjectionMatrix(kType).id, Id(100));
  EXPECT_EQ(provider.GetLatestQuantizer(kType).id, Id(101));
  EXPECT_EQ(provider.GetLatestProductQuantizer(kType).id, Id(102));
  EXPECT_EQ(provider.GetProjectionMatrix(kType, Id(1)).id, Id(1));  // loaded beside it
  EXPECT_TRUE(capture.Contains(4, "Set provided projection matrix pm.p as default."));
  EXPECT_TRUE(capture.Contains(4, "Set provided quantizer q.p as default."));
  EXPECT_TRUE(capture.Contains(4, "Set provided product quantizer pq.p as default."));
}

// With this engine the quantizer file is neither read nor logged, and the later query falls back
// to the folder's latest, quantizer 3.
TEST(LoopClosureFileProviderTest, KdTreeEngineIgnoresAQuantizerOverride) {
  Calls calls;
  LoopDetectorInitOptions options = Options();
  options.loop_detector_engine = "kd_tree";
  options.projected_quantizer_filename = "q.p";
  android_stand_in::ScopedLogCapture capture;
  const LoopClosureFileProvider provider(options, Reader(&calls));
  EXPECT_EQ(calls.load_one[1], 0);
  EXPECT_EQ(calls.load_all[1], 0);
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_EQ(provider.GetLatestQuantizer(kType).id, Id(3));
}

// Releases all waiting threads once `count` have arrived.
class StartGate {
 public:
  explicit StartGate(int count) : remaining_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--remaining_ == 0) {
      released_.notify_all();
    } else {
      // The predicate guards against spurious wakeups and is checked with the mutex held, so the
      // last arrival cannot be missed.
      released_.wait(lock, [this] { return remaining_ == 0; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int remaining_;
};

TEST(LoopClosureFileProviderTest, ConcurrentFirstUsesLoadOnce) {
  Calls calls;
  const LoopClosureFileProvider provider(Options(), Reader(&calls));
  constexpr int kThreads = 8;
  StartGate gate(kThreads);
  // Sized before the threads start, so each thread writes its own slot without a lock. The slots
  // are read only after the joins.
  std::vector<const QuantizerData*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.ArriveAndWait();
      seen[t] = &provider.GetLatestQuantizer(kType);
      provider.GetProjectionMatrix(kType, Id(2));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls.load_all[1], 1);
  EXPECT_EQ(calls.load_all[0], 1);
  // Equal addresses show that all threads got the same stored record, not just equal copies.
  for (const QuantizerData* record : seen) EXPECT_EQ(record, seen[0]);
}

// GoogleTest runs suites whose name ends in DeathTest first, so these cases run before the test
// above starts its threads.
TEST(LoopClosureFileProviderDeathTest, BrokenInvariantsAreFatal) {
  Calls calls;
  const LoopClosureFileProvider provider(Options(), Reader(&calls));
  LoopDetectorInitOptions none_engine = Options();
  none_engine.loop_detector_engine = "none";
  none_engine.projected_quantizer_filename = "q.p";
  LoopDetectorInitOptions bad_file = Options();
  bad_file.projection_matrix_filename = "missing.p";
  // The messages are regular expressions, hence the escaped parentheses and dots.
  const struct {
    std::function<void()> run;
    const char* message;
  } kCases[] = {
      {[&] { provider.GetQuantizerIdForProjectionMatrix(kType, generic::UniqueId()); },
       "Check failed: id.IsValid\\(\\) "},
      {[&] { provider.GetProductQuantizerIdForQuantizer(kType, generic::UniqueId()); },
       "Check failed: id.IsValid\\(\\) "},
      {[&] { provider.GetQuantizer(kType, Id(9)); },
       "Check failed: it != map.end\\(\\) Key 00000009-0000-0000-8000-000000000009 not found in "
       "map\\."},
      {[&] { LoopClosureFileProvider(none_engine, Reader(&calls)); }, "Unknown engine type none"},
      {[&] { LoopClosureFileProvider(bad_file, Reader(&calls)); },
       "Check failed: file_reader_->LoadProjectionMatrix\\(options.projection_matrix_filename, "
       "&projection_matrix\\) "},
      {[&] { LoopClosureFileProvider(Options(), nullptr); },
       "Check failed: file_reader_ != nullptr "},
  };
  // Each statement runs in a child process, so the shared provider and counters stay unchanged
  // here from case to case.
  for (const auto& c : kCases) EXPECT_DEATH(c.run(), c.message);
}

}  // namespace
}  // namespace loop_closure
