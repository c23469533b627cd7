// The multi-index quantizer beside faiss's MultiIndexQuantizer over the same two codebooks.
//
// Where our candidate region (j + 1)(l + 1) <= c holds the exact c nearest cells (n <= 3, or at
// most k words per half) both give the same lists. Elsewhere the region is an approximation: the
// test reports its overlap with faiss's exact top 30 and the time of both.

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "faiss/IndexPQ.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"

namespace localization {
namespace {

struct Codebooks {
  Eigen::MatrixXf words_1, words_2;
};

Codebooks RandomCodebooks(int half, int num_words, std::mt19937* engine) {
  std::normal_distribution<float> normal;
  Codebooks books{Eigen::MatrixXf(half, num_words), Eigen::MatrixXf(half, num_words)};
  for (int i = 0; i < books.words_1.size(); ++i) books.words_1(i) = normal(*engine);
  for (int i = 0; i < books.words_2.size(); ++i) books.words_2(i) = normal(*engine);
  return books;
}

// faiss's quantizer over the same words: sub-quantizer 0 is the first half.
std::unique_ptr<faiss::MultiIndexQuantizer> Faiss(const Codebooks& books, int nbits) {
  const int half = static_cast<int>(books.words_1.rows());
  auto index = std::make_unique<faiss::MultiIndexQuantizer>(2 * half, 2, nbits);
  const int ksub = 1 << nbits;
  index->pq.centroids.resize(2 * ksub * half);
  for (int w = 0; w < ksub; ++w) {
    for (int r = 0; r < half; ++r) {
      index->pq.centroids[(0 * ksub + w) * half + r] = books.words_1(r, w);
      index->pq.centroids[(1 * ksub + w) * half + r] = books.words_2(r, w);
    }
  }
  index->is_trained = true;
  index->ntotal = static_cast<faiss::Index::idx_t>(ksub) * ksub;
  return index;
}

// faiss numbers a cell i1 + i2 * ksub; ours is i1 * K2 + i2.
int OurIndex(faiss::Index::idx_t label, int ksub) {
  return static_cast<int>(label % ksub) * ksub + static_cast<int>(label / ksub);
}

template <int N>
void ExpectSameLists(int nbits, int n, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "N " << N << " words " << (1 << nbits) << " n " << n);
  std::mt19937 engine(seed);
  const Codebooks books = RandomCodebooks(N / 2, 1 << nbits, &engine);
  const MultiIndexQuantizer<N> ours(books.words_1, books.words_2);
  const auto theirs = Faiss(books, nbits);
  const int queries = 200;
  Eigen::MatrixXf x(N, queries);
  std::normal_distribution<float> normal;
  for (int i = 0; i < x.size(); ++i) x(i) = normal(engine);
  std::vector<std::vector<CloseMultiWord>> lists;
  ours.GetClosestWords(x, n, &lists, 0.0);
  const int c = static_cast<int>(lists[0].size());
  std::vector<float> distances(static_cast<size_t>(c) * queries);
  std::vector<faiss::Index::idx_t> labels(distances.size());
  theirs->search(queries, x.data(), c, distances.data(), labels.data());
  for (int q = 0; q < queries; ++q) {
    ASSERT_EQ(static_cast<int>(lists[q].size()), c);
    for (int i = 0; i < c; ++i) {
      EXPECT_EQ(lists[q][i].word_index, OurIndex(labels[q * c + i], 1 << nbits)) << q << "/" << i;
      EXPECT_NEAR(lists[q][i].distance, distances[q * c + i], 1e-5f * (1 + distances[q * c + i]));
    }
  }
}

TEST(MultiIndexQuantizerFaissTest, SameListsWhereTheRegionHoldsTheExactTop) {
  omp_set_num_threads(1);
  for (int n : {1, 2, 3}) {
    ExpectSameLists<16>(8, n, 10 + n);
    ExpectSameLists<10>(8, n, 20 + n);
  }
  ExpectSameLists<16>(2, 30, 31);  // 4 words per half, k = 8: every pair, c = 16
  ExpectSameLists<10>(3, 30, 32);  // 8 words per half: the 30 nearest of 64 pairs
}

TEST(MultiIndexQuantizerFaissTest, OverlapWithTheExactTop30AndTimes) {
  omp_set_num_threads(1);
  std::mt19937 engine(40);
  const Codebooks books = RandomCodebooks(8, 256, &engine);
  const MultiIndexQuantizer<16> ours(books.words_1, books.words_2);
  const auto theirs = Faiss(books, 8);
  const int queries = 5000;
  Eigen::MatrixXf x(16, queries);
  std::normal_distribution<float> normal;
  for (int i = 0; i < x.size(); ++i) x(i) = normal(engine);
  std::vector<float> distances(30 * queries);
  std::vector<faiss::Index::idx_t> labels(distances.size());
  auto start = std::chrono::steady_clock::now();
  theirs->search(queries, x.data(), 30, distances.data(), labels.data());
  const double faiss_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (double epsilon : {0.0, 2.0}) {
    std::vector<std::vector<CloseMultiWord>> lists;
    start = std::chrono::steady_clock::now();
    ours.GetClosestWords(x, 30, &lists, epsilon);
    const double our_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long overlap = 0;
    for (int q = 0; q < queries; ++q) {
      std::set<int> exact;
      for (int i = 0; i < 30; ++i) exact.insert(OurIndex(labels[q * 30 + i], 256));
      for (const CloseMultiWord& word : lists[q]) overlap += exact.count(word.word_index);
    }
    const double fraction = static_cast<double>(overlap) / (30.0 * queries);
    std::printf("epsilon %.1f: overlap with faiss top 30 %.3f; %d queries: ours %.4f s, faiss "
                "%.4f s (ratio %.2f)\n",
                epsilon, fraction, queries, our_seconds, faiss_seconds,
                our_seconds / faiss_seconds);
    EXPECT_GT(fraction, epsilon == 0.0 ? 0.7 : 0.4);
  }
}

}  // namespace
}  // namespace localization
