/*
 * Checks MultiIndexQuantizer against an independent enumeration. A query is split in two halves,
 * each half is ranked against its own word table, and the rankings are joined into pairs whose
 * summed distances are sorted and compared, entry by entry, with what GetClosestWords returns. The
 * halves are ranked by a plain sort for random data and by the k-d tree for grid data, where tied
 * words have no single right order. Smaller tests pin the word index arithmetic, the order of tied
 * pairs, the appending of given words and the fatal argument checks.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

namespace localization {
namespace {

// Squared distances of one half of a query to every word, as (distance, word) ascending.
std::vector<std::pair<float, int>> RankWords(const Eigen::MatrixXf& words,
                                             const Eigen::VectorXf& half) {
  std::vector<std::pair<float, int>> ranked;
  for (int w = 0; w < words.cols(); ++w) {
    // The squares are summed in float and in row order. The totals are later compared for exact
    // equality, so a wider type or another order of adding could differ in the last bit and fail
    // the tests.
    float d = 0;
    for (int r = 0; r < words.rows(); ++r) {
      const float diff = half(r) - words(r, w);
      d += diff * diff;
    }
    ranked.emplace_back(d, w);
  }
  std::sort(ranked.begin(), ranked.end());
  return ranked;
}

// The same from the tree's exact search, which may order words at equal distance otherwise.
std::vector<std::pair<float, int>> RankWordsByTree(const Eigen::MatrixXf& words,
                                                   const Eigen::VectorXf& half, int k) {
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  KdTreeSearch<float>(words).Knn(Eigen::MatrixXf(half), k, 0.0f,
                                 std::numeric_limits<float>::infinity(), &indices, &distances);
  std::vector<std::pair<float, int>> ranked;
  // Reads k rows, so k must not exceed the number of words; Reference clips it to words.cols()
  // before calling.
  for (int i = 0; i < k; ++i) ranked.emplace_back(distances(i, 0), indices(i, 0));
  return ranked;
}

// The c nearest pairs of the region (j + 1)(l + 1) <= c, enumerated by brute force over the
// halves' rankings (from the tree when `by_tree`).
std::vector<CloseMultiWord> Reference(const Eigen::MatrixXf& words_1, const Eigen::MatrixXf& words_2,
                                      const Eigen::VectorXf& query, int n, bool by_tree = false) {
  const int half = static_cast<int>(words_1.rows());
  // For n = 30 this is ceil(sqrt(60)) = 8 ranks per half, which leaves 49 pairs in the region for
  // the 30 places.
  const int k_max = static_cast<int>(std::ceil(std::sqrt(2.0 * n)));
  const auto ranked_1 =
      by_tree ? RankWordsByTree(words_1, query.head(half), std::min<int>(k_max, words_1.cols()))
              : RankWords(words_1, query.head(half));
  const auto ranked_2 =
      by_tree ? RankWordsByTree(words_2, query.tail(half), std::min<int>(k_max, words_2.cols()))
              : RankWords(words_2, query.tail(half));
  const int k = static_cast<int>(std::ceil(std::sqrt(2.0 * n)));
  const int k1 = std::min<int>(k, words_1.cols());
  const int k2 = std::min<int>(k, words_2.cols());
  const int c = std::min(k1 * k2, n);
  std::vector<std::tuple<float, int, int>> candidates;  // distance, order, word index
  int order = 0;
  for (int j = 0; j < k1; ++j) {
    for (int l = 0; l < k2; ++l) {
      // The pair at ranks j and l is no nearer than the (j + 1)(l + 1) - 1 other pairs with ranks
      // up to j and l. Once that product exceeds c, at least c pairs are as good, so the pair can
      // be left out.
      if ((j + 1) * (l + 1) > c) continue;
      // The running order number is unique, so it settles equal distances and the word index is
      // never compared. The index is first * K2 + second: words 7 and 5 with K2 = 12 give 89.
      candidates.emplace_back(ranked_1[j].first + ranked_2[l].first, order++,
                              ranked_1[j].second * static_cast<int>(words_2.cols()) +
                                  ranked_2[l].second);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<CloseMultiWord> list;
  for (int i = 0; i < c; ++i) {
    list.emplace_back(static_cast<int>(words_2.cols()), std::get<2>(candidates[i]),
                      std::get<0>(candidates[i]));
  }
  return list;
}

// `grid`: every coordinate a small whole number, so that many candidates tie.
template <int N>
void ExpectBruteForce(int num_words_1, int num_words_2, int n, uint32_t seed, bool grid = false) {
  SCOPED_TRACE(testing::Message() << "N " << N << " K1 " << num_words_1 << " K2 " << num_words_2
                                  << " n " << n << (grid ? " grid" : ""));
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> whole(-1, 1);
  const auto draw = [&] { return grid ? static_cast<float>(whole(engine)) : normal(engine); };
  Eigen::MatrixXf words_1(N / 2, num_words_1), words_2(N / 2, num_words_2), queries(N, 25);
  for (int i = 0; i < words_1.size(); ++i) words_1(i) = draw();
  for (int i = 0; i < words_2.size(); ++i) words_2(i) = draw();
  for (int i = 0; i < queries.size(); ++i) queries(i) = draw();
  const MultiIndexQuantizer<N> quantizer(words_1, words_2);
  // Starts with too many lists, each holding stale default entries, so the size checks below also
  // show that the call resizes the outer vector to 25 queries and replaces the old contents.
  std::vector<std::vector<CloseMultiWord>> lists(40, std::vector<CloseMultiWord>(3));
  quantizer.GetClosestWords(queries, n, &lists, 0.0);
  ASSERT_EQ(lists.size(), 25u);
  for (int q = 0; q < queries.cols(); ++q) {
    // On the grid many words of a half lie at equal distances. The expected list then takes its
    // ranking from the tree, because RankWords would put the lower word first and could name other
    // words.
    const auto expected = Reference(words_1, words_2, queries.col(q), n, grid);
    ASSERT_EQ(lists[q].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(lists[q][i].word_index, expected[i].word_index) << q << "/" << i;
      EXPECT_EQ(lists[q][i].distance, expected[i].distance) << q << "/" << i;
      EXPECT_EQ(lists[q][i].num_words_second_half, num_words_2);
      if (i > 0) {
        EXPECT_LE(lists[q][i - 1].distance, lists[q][i].distance);
      }
    }
  }
}

// The cases cover the clipping of k and c. With 64 and 9 words and n = 100, k is 15, clipped to 15
// and 9 ranks, and c = min(135, 100) = 100. The grid cases draw coordinates from -1, 0 and 1, so
// squared distances are small whole numbers and tie often.
TEST(MultiIndexQuantizerTest, ListsEqualTheBruteForceRegion) {
  ExpectBruteForce<16>(256, 256, 30, 1);
  ExpectBruteForce<16>(256, 256, 1, 2);
  ExpectBruteForce<10>(1, 40, 30, 3);   // K1 = 1: the c nearest second-half words
  ExpectBruteForce<16>(3, 3, 30, 4);    // k clipped to 3, c = 9: every pair
  ExpectBruteForce<10>(20, 7, 12, 5);
  ExpectBruteForce<16>(64, 9, 100, 6);
  ExpectBruteForce<10>(30, 30, 30, 7, /*grid=*/true);
  ExpectBruteForce<16>(50, 12, 40, 8, /*grid=*/true);
}

TEST(MultiIndexQuantizerTest, FirstEntryAndWordIndexSplit) {
  Eigen::MatrixXf words_1(8, 10), words_2(8, 12);
  words_1.setRandom();
  words_2.setRandom();
  const MultiIndexQuantizer<16> quantizer(words_1, words_2);
  Eigen::MatrixXf query(16, 1);
  // The query is two stored words stacked, so its distance to pair (7, 5) is exactly zero and can
  // be compared without a tolerance.
  query << words_1.col(7), words_2.col(5);
  std::vector<std::vector<CloseMultiWord>> lists;
  quantizer.GetClosestWords(query, 30, &lists, 0.0);
  ASSERT_EQ(lists[0].size(), 30u);
  EXPECT_EQ(lists[0][0].word_index / 12, 7);
  EXPECT_EQ(lists[0][0].word_index % 12, 5);
  EXPECT_EQ(lists[0][0].distance, 0.0f);
  // The same lists object is reused, so its 30 entries must shrink to one.
  quantizer.GetClosestWords(query, 1, &lists, 2.0);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].word_index, 7 * 12 + 5);
  EXPECT_EQ(quantizer.NumWords(), 120);
  EXPECT_EQ(quantizer.SizeInBytes(), 4 * (8 * 10 + 8 * 12));
}

TEST(MultiIndexQuantizerTest, EarlierEnumeratedCandidateWinsATie) {
  // Ranks: first half words {0, 1} at 0 and 1, second half {0, 1} at 0 and 1. n = 2 enumerates
  // (0, 0), (0, 1), (1, 0); the last two tie for the second place.
  Eigen::MatrixXf words_1(5, 2), words_2(5, 2);
  // Eigen leaves a matrix constructed by size uninitialised, so both tables are zeroed before the
  // one coordinate is set.
  words_1.setZero();
  words_2.setZero();
  words_1(0, 1) = 1.0f;
  words_2(0, 1) = 1.0f;
  const MultiIndexQuantizer<10> quantizer(words_1, words_2);
  std::vector<std::vector<CloseMultiWord>> lists;
  quantizer.GetClosestWords(Eigen::MatrixXf::Zero(10, 1), 2, &lists, 0.0);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0].word_index, 0);
  EXPECT_EQ(lists[0][1].word_index, 1);  // (i1 0, i2 1), not (i1 1, i2 0) = 2
  EXPECT_EQ(lists[0][1].distance, 1.0f);
}

TEST(MultiIndexQuantizerTest, WordsForWordIndicesAreAppended) {
  const MultiIndexQuantizer<16> quantizer(Eigen::MatrixXf::Zero(8, 3), Eigen::MatrixXf::Zero(8, 4));
  std::vector<CloseMultiWord> list = {CloseMultiWord(4, 1, 2.5f)};
  // With four second-half words, 5 is the pair (1, 1) and 7 is (1, 3). The entry already in the
  // list must stay in front, and the added ones carry distance 0 rather than a computed one.
  quantizer.GetClosestWordsForWordIndices({5, 7}, &list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].word_index, 1);
  for (int i : {1, 2}) {
    EXPECT_EQ(list[i].num_words_second_half, 4);
    EXPECT_EQ(list[i].distance, 0.0f);
  }
  EXPECT_EQ(list[1].word_index, 5);
  EXPECT_EQ(list[2].word_index, 7);
  const CloseMultiWord fresh;
  EXPECT_EQ(fresh.word_index, -1);
  EXPECT_EQ(fresh.distance, 3.4028235e38f);
}

TEST(MultiIndexQuantizerDeathTest, ShapesAreChecked) {
  const MultiIndexQuantizer<16> quantizer(Eigen::MatrixXf::Zero(8, 3), Eigen::MatrixXf::Zero(8, 4));
  std::vector<std::vector<CloseMultiWord>> lists;
  EXPECT_DEATH(quantizer.GetClosestWords(Eigen::MatrixXf::Zero(17, 1), 3, &lists, 0.0),
               "Check failed: query_features.rows\\(\\) == kDescriptorDim ");
  EXPECT_DEATH(quantizer.GetClosestWords(Eigen::MatrixXf::Zero(16, 1), 0, &lists, 0.0),
               "Check failed: num_closest_words > 0 ");
  EXPECT_DEATH(quantizer.GetClosestWords(Eigen::MatrixXf::Zero(16, 1), 3, nullptr, 0.0),
               "'closest_words_vector' Must be non NULL");
  EXPECT_DEATH(MultiIndexQuantizer<16>(Eigen::MatrixXf::Zero(5, 3), Eigen::MatrixXf::Zero(8, 4)),
               "Check failed: words_1.rows\\(\\) == kDimSubVectors ");
  // Five rows are right for N = 10, so the row checks pass and the empty second table is what
  // stops the constructor.
  EXPECT_DEATH(MultiIndexQuantizer<10>(Eigen::MatrixXf::Zero(5, 3), Eigen::MatrixXf::Zero(5, 0)),
               "Check failed: words_2.cols\\(\\) > 0 ");
}

}  // namespace
}  // namespace localization
