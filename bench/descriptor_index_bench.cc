// The descriptor indexes beside their peers, N = 16, 800 queries per iteration, one thread, at
// 10^4, 10^5 and 10^6 stored descriptors (clustered synthetic descriptors, encoders trained on
// the same distribution, orientation filter off):
//   - both inverted multi-index engines over 10 to 100 closest words, beside faiss IndexIVFPQ
//     over a 2 x 8-bit MultiIndexQuantizer with the same words and 16 x 4-bit residual codes
//     (nprobe swept) and faiss IndexFlatL2;
//   - the KD-tree index (epsilon 2, as configured by default) beside raw nanoflann at the same
//     approximation, FLANN's randomised kd-forest (checks swept) and IndexFlatL2 (brute force).
// Counters: queries per second (qps), recall@1 and recall@10 against exact search and bytes per
// stored descriptor. Compare qps at equal recall.

#include <omp.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "faiss/IndexFlat.h"
#include "faiss/IndexIVFPQ.h"
#include "faiss/IndexPQ.h"
#include "flann/flann.hpp"
#include "nanoflann.hpp"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"
#include "perception/loop_closure/localization_backend/testing/recall_fixture.h"

namespace localization {
namespace {

constexpr int kQueries = 800;
constexpr int kK = 10;
constexpr int kDim = 16;

const recall::RecallData& Data(int size) {
  static std::map<int, std::unique_ptr<recall::RecallData>>* cache =
      new std::map<int, std::unique_ptr<recall::RecallData>>();
  std::unique_ptr<recall::RecallData>& data = (*cache)[size];
  if (!data) {
    recall::RecallSetup setup;
    setup.database_count = size;
    setup.query_count = kQueries;
    data = std::make_unique<recall::RecallData>(recall::MakeRecallData(setup));
  }
  return *data;
}

void Report(benchmark::State& state, const Eigen::MatrixXi& indices,
            const recall::RecallData& data, double bytes_per_descriptor) {
  state.counters["qps"] =
      benchmark::Counter(kQueries, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["recall@1"] = recall::RecallAt(indices, data.truth, 1);
  state.counters["recall@10"] = recall::RecallAt(indices, data.truth, 10);
  state.counters["bytes/descriptor"] = bytes_per_descriptor;
}

// faiss labels are row-major k x n; ours are column-major k x n.
Eigen::MatrixXi FromLabels(const std::vector<faiss::Index::idx_t>& labels) {
  Eigen::MatrixXi indices(kK, kQueries);
  for (int q = 0; q < kQueries; ++q) {
    for (int r = 0; r < kK; ++r) indices(r, q) = static_cast<int>(labels[q * kK + r]);
  }
  return indices;
}

// Our multi-index engines. Arguments: size, closest words, engine (0 exact columns, 1 codes).
void BM_MultiIndex(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  testing_util::EngineSettings settings;
  settings.num_closest_words = static_cast<int>(state.range(1));
  settings.epsilon = 2.0;
  const loop_closure::encoder_trainer::Encoders& e = data.encoders;
  std::unique_ptr<IndexInterface> index;
  double stored_bytes;
  if (state.range(2) == 0) {
    index = std::make_unique<InvertedMultiIndexInterface<kDim>>(
        testing_util::MakeOptions(settings), e.projection_matrix, e.quantizer);
    Eigen::MatrixXf columns = data.database;
    Eigen::VectorXf orientations = data.orientations;
    index->AddDescriptors(columns, orientations);
    stored_bytes = 4.0 * kDim + 4 + 4;  // column, orientation, word index
  } else {
    index = std::make_unique<InvertedMultiProductQuantizationIndexInterface<kDim>>(
        testing_util::MakeOptions(settings, "inverted_multi_index_pq"), e.projection_matrix,
        e.quantizer, e.product_quantizer);
    index->WrapDescriptors(data.database, data.orientations);
    stored_bytes = kDim + 1 + 4;  // codes, orientation byte, word index
  }
  Eigen::MatrixXi indices(kK, kQueries);
  Eigen::MatrixXf distances(kK, kQueries);
  for (auto _ : state) {
    index->GetNNearestNeighbors(data.queries, data.query_orientations, kK, &indices, &distances);
    benchmark::DoNotOptimize(indices.data());
  }
  // The posting lists are in SizeInBytes; the stored items are not.
  Report(state, indices, data,
         stored_bytes + static_cast<double>(index->SizeInBytes()) / size);
}

// faiss IndexIVFPQ over the same multi-index words. Arguments: size, nprobe.
void BM_FaissIvfPq(benchmark::State& state) {
  omp_set_num_threads(1);
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  const loop_closure::QuantizerData& words = data.encoders.quantizer;
  faiss::MultiIndexQuantizer quantizer(kDim, 2, 8);
  quantizer.pq.centroids.resize(2 * 256 * (kDim / 2));
  for (int w = 0; w < 256; ++w) {
    for (int r = 0; r < kDim / 2; ++r) {
      quantizer.pq.centroids[(0 * 256 + w) * (kDim / 2) + r] = words.words_first_half(r, w);
      quantizer.pq.centroids[(1 * 256 + w) * (kDim / 2) + r] = words.words_second_half(r, w);
    }
  }
  quantizer.is_trained = true;
  quantizer.ntotal = 256 * 256;
  faiss::IndexIVFPQ index(&quantizer, kDim, 256 * 256, 16, 4);
  index.train(data.training.cols(), data.training.data());
  index.add(size, data.database.data());
  index.nprobe = static_cast<size_t>(state.range(1));
  std::vector<float> distances(kK * kQueries);
  std::vector<faiss::Index::idx_t> labels(kK * kQueries);
  for (auto _ : state) {
    index.search(kQueries, data.queries.data(), kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  Report(state, FromLabels(labels), data,
         index.code_size + sizeof(faiss::Index::idx_t));
}

// Exact search. Argument: size.
void BM_FaissFlatL2(benchmark::State& state) {
  omp_set_num_threads(1);
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  faiss::IndexFlatL2 index(kDim);
  index.add(size, data.database.data());
  std::vector<float> distances(kK * kQueries);
  std::vector<faiss::Index::idx_t> labels(kK * kQueries);
  for (auto _ : state) {
    index.search(kQueries, data.queries.data(), kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  Report(state, FromLabels(labels), data, 4.0 * kDim);
}

// Our KD-tree index at its default approximation (epsilon 2, radius 100, filter off).
void BM_KdTreeIndex(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  testing_util::EngineSettings settings;
  settings.epsilon = 2.0;
  KDTreeIndexInterface index(testing_util::MakeOptions(settings, "kd_tree"),
                             data.encoders.projection_matrix);
  index.WrapDescriptors(data.database, data.orientations);
  Eigen::MatrixXi indices(kK, 1);
  Eigen::MatrixXf distances(kK, 1);
  index.GetNNearestNeighbors(data.queries.leftCols(1), data.query_orientations.head(1), kK,
                             &indices, &distances);  // builds the tree
  indices.resize(kK, kQueries);
  distances.resize(kK, kQueries);
  for (auto _ : state) {
    index.GetNNearestNeighbors(data.queries, data.query_orientations, kK, &indices, &distances);
    benchmark::DoNotOptimize(indices.data());
  }
  Report(state, indices, data, static_cast<double>(index.SizeInBytes()) / size);
}

struct Cloud {
  const Eigen::MatrixXf* points;
  size_t kdtree_get_point_count() const { return static_cast<size_t>(points->cols()); }
  float kdtree_get_pt(size_t index, size_t dim) const { return (*points)(dim, index); }
  template <typename Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

// Raw nanoflann at the same approximation: epsilon 2 on distances is (1 + 2)^2 - 1 on squares.
// kTreeDim 16 fixes the dimension at compile time; -1 takes it at run time, as the index does.
template <int kTreeDim>
void BM_Nanoflann(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>,
                                                   Cloud, kTreeDim, uint32_t>;
  const Cloud cloud{&data.database};
  Tree tree(kDim, cloud);
  const nanoflann::SearchParams params(32, 8.0f, true);
  Eigen::MatrixXi indices(kK, kQueries);
  std::vector<uint32_t> found(kK);
  std::vector<float> distances(kK);
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      nanoflann::KNNResultSet<float, uint32_t> result(kK);
      result.init(found.data(), distances.data());
      tree.findNeighbors(result, data.queries.col(q).data(), params);
      for (int r = 0; r < kK; ++r) indices(r, q) = static_cast<int>(found[r]);
    }
    benchmark::DoNotOptimize(indices.data());
  }
  Report(state, indices, data, 4.0 * kDim + 4);  // points and the tree's index vector
}

// FLANN's randomised kd-forest (4 trees). Arguments: size, checks.
void BM_FlannKdForest(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const recall::RecallData& data = Data(size);
  const flann::Matrix<float> points(const_cast<float*>(data.database.data()), size, kDim);
  flann::Index<flann::L2<float>> index(points, flann::KDTreeIndexParams(4));
  index.buildIndex();
  const flann::Matrix<float> queries(const_cast<float*>(data.queries.data()), kQueries, kDim);
  std::vector<int> labels(kK * kQueries);
  std::vector<float> distances(kK * kQueries);
  flann::Matrix<int> label_matrix(labels.data(), kQueries, kK);
  flann::Matrix<float> distance_matrix(distances.data(), kQueries, kK);
  flann::SearchParams params(static_cast<int>(state.range(1)));
  params.cores = 1;
  for (auto _ : state) {
    index.knnSearch(queries, label_matrix, distance_matrix, kK, params);
    benchmark::DoNotOptimize(labels.data());
  }
  Eigen::MatrixXi indices(kK, kQueries);
  for (int q = 0; q < kQueries; ++q) {
    for (int r = 0; r < kK; ++r) indices(r, q) = labels[q * kK + r];
  }
  Report(state, indices, data, 4.0 * kDim + static_cast<double>(index.usedMemory()) / size);
}

void Sizes(benchmark::internal::Benchmark* b, const std::vector<int64_t>& sweep) {
  for (const int64_t size : {10000, 100000, 1000000}) {
    for (const int64_t value : sweep) b->Args({size, value});
  }
}

void MultiIndexArgs(benchmark::internal::Benchmark* b) {
  for (const int64_t size : {10000, 100000, 1000000}) {
    for (const int64_t engine : {0, 1}) {
      for (const int64_t words : {10, 20, 30, 100}) b->Args({size, words, engine});
    }
  }
}

BENCHMARK(BM_MultiIndex)->Apply(MultiIndexArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaissIvfPq)
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {1, 4, 16, 32, 64}); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaissFlatL2)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KdTreeIndex)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Nanoflann, kDim)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Nanoflann, -1)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlannKdForest)
    ->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, {32, 128, 512}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace localization

BENCHMARK_MAIN();
