// The byte-table projection of 64-byte descriptors to N = 16 floats (the table path of
// IndexInterface::ProjectDescriptors, as a frame's or keyframe's descriptors are projected),
// 500 random descriptors per iteration: the index's projection beside the earlier loop order
// (dimension outermost, then 16-byte chunks, then descriptors) over the earlier layout (one
// 256 x 64 table per dimension), kept here as the reference.
// Both give the same floats (checked before timing). Counter: descriptors per second.

#include <cstring>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"

namespace localization {
namespace {

constexpr int kDim = 16;
constexpr int kCount = 500;
constexpr int kBytes = 64;

struct Fixture {
  Fixture()
      : index(testing_util::MakeOptions(Settings(), "kd_tree"),
              testing_util::RandomRecords(kDim, 4, 9).projection_matrix),
        store(kBytes, kCount) {
    store.Resize(kCount);
    std::mt19937 rng(4);
    for (int i = 0; i < kCount; ++i) {
      for (int b = 0; b < kBytes; ++b) store.GetDescriptor(i)[b] = static_cast<uint8_t>(rng());
    }
    for (int i = 0; i < kCount; ++i) refs.emplace_back(store.GetDescriptor(i), kBytes);
    const ProjectionLut& lut = index.GetProjectionLut();
    tables.resize(kDim);
    for (int d = 0; d < kDim; ++d) {
      tables[d].resize(256, kBytes);
      for (int b = 0; b < kBytes; ++b) {
        for (int v = 0; v < 256; ++v) tables[d](v, b) = lut.at(d, v, b);
      }
    }
  }
  static testing_util::EngineSettings Settings() {
    testing_util::EngineSettings settings;
    settings.dimensions = kDim;
    return settings;
  }
  KDTreeIndexInterface index;
  engine_data::BinaryFeatureStore store;
  std::vector<engine_data::FeatureDescriptorConstRef> refs;
  std::vector<Eigen::MatrixXf> tables;  // the earlier layout
};

const Fixture& Data() {
  static const Fixture* fixture = new Fixture();
  return *fixture;
}

// The loop order before: dimension, 16-byte chunk, descriptor, byte.
void ProjectChunked(const std::vector<Eigen::MatrixXf>& lut,
                    const std::vector<engine_data::FeatureDescriptorConstRef>& descriptors,
                    Eigen::MatrixXf* projected) {
  const int count = static_cast<int>(descriptors.size());
  projected->setZero(static_cast<Eigen::Index>(lut.size()), count);
  for (size_t d = 0; d < lut.size(); ++d) {
    const Eigen::MatrixXf& table = lut[d];
    for (int j = 0; j < kBytes / 16; ++j) {
      for (int k = 0; k < count; ++k) {
        const unsigned char* bytes = descriptors[k].data;
        float& out = (*projected)(static_cast<Eigen::Index>(d), k);
        for (int e = 0; e < 16; ++e) {
          const int position = 16 * j + e;
          out += table(bytes[position], position);
        }
      }
    }
  }
}

// Argument: 0 the earlier loop order, 1 the index's.
void BM_TableProjection(benchmark::State& state) {
  const Fixture& data = Data();
  const std::vector<Eigen::MatrixXf>& lut = data.tables;
  Eigen::MatrixXf before;
  Eigen::MatrixXf after;
  ProjectChunked(lut, data.refs, &before);
  data.index.ProjectDescriptors(data.refs, &after);
  if (before.rows() != after.rows() || before.cols() != after.cols() ||
      std::memcmp(before.data(), after.data(), sizeof(float) * before.size()) != 0) {
    state.SkipWithError("the two loop orders give different floats");
    return;
  }
  Eigen::MatrixXf projected;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      ProjectChunked(lut, data.refs, &projected);
    } else {
      data.index.ProjectDescriptors(data.refs, &projected);
    }
    benchmark::DoNotOptimize(projected.data());
  }
  state.counters["descriptors/s"] =
      benchmark::Counter(kCount, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TableProjection)->ArgName("index_order")->Arg(0)->Arg(1);

}  // namespace
}  // namespace localization

BENCHMARK_MAIN();
