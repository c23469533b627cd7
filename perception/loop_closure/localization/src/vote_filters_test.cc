/*
 * Checks the two match filters and the aggregated table on small hand-built inputs, and compares
 * the covisibility search with an independent union-find on random graphs. M builds a match, and
 * Pairs reduces a result to its index pairs so that comparisons ignore output order. The random
 * test uses each match's position as its keypoint index, which lets components be compared as sets
 * of positions. The table tests run sequences of Add calls, because entries age by call and not by
 * time.
 */
#include "perception/loop_closure/localization/include/localization/vote_filters.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "gtest/gtest.h"

namespace localization {
namespace {

using map_transport::StructureMatch;
using map_transport::StructureMatches;

StructureMatch M(int keypoint, int landmark, std::vector<int32_t> keyframes) {
  StructureMatch m;
  m.keypoint_index = keypoint;
  m.landmark_index = landmark;
  m.keyframe_indices = std::move(keyframes);
  return m;
}

// The filter's output order follows unordered_map iteration, so it cannot be compared directly. A
// multiset, unlike a set, still shows a pair that was returned twice.
std::multiset<std::pair<int, int>> Pairs(const StructureMatches& matches) {
  std::multiset<std::pair<int, int>> out;
  for (const StructureMatch& m : matches) out.emplace(m.keypoint_index, m.landmark_index);
  return out;
}

TEST(LargeComponentBasedFilterTest, Cases) {
  LargeComponentBasedFilter filter(/*min_num_matches=*/3);
  // Keyframe 0: exactly 3 matches; keyframe 1: 3 matches, one of them shared with keyframe 0;
  // keyframe 2: 2 matches.
  const StructureMatches matches = {M(1, 10, {0, 1}), M(2, 11, {0}), M(3, 12, {0}),
                                    M(4, 13, {1}),    M(5, 14, {1}), M(6, 15, {2}),
                                    M(7, 16, {2})};
  // This filter ignores the keyframe count, so 0 does for it.
  std::vector<StructureMatches> components = filter.Filter(0, matches);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(Pairs(components[0]),
            (std::multiset<std::pair<int, int>>{{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}}));

  // No keyframe has 4 matches, so nothing qualifies, yet one empty set is still returned.
  components = LargeComponentBasedFilter(4).Filter(0, matches);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_TRUE(components[0].empty());
  components = LargeComponentBasedFilter(1).Filter(0, {});
  ASSERT_EQ(components.size(), 1u);
  EXPECT_TRUE(components[0].empty());
}

TEST(CovisibilityGraphBasedFilterTest, ExploredKeyframes) {
  // The three cases are the cap at the 3 available, a fraction above the floor (100 * 0.1 = 10),
  // and the floor of 5.
  EXPECT_EQ(CovisibilityGraphBasedFilter(3, 1, 0.1).NumExploredKeyframes(3), 3);
  EXPECT_EQ(CovisibilityGraphBasedFilter(3, 1, 0.1).NumExploredKeyframes(100), 10);
  EXPECT_EQ(CovisibilityGraphBasedFilter(3, 1, 0.0).NumExploredKeyframes(100), 5);

  // 100 keyframes, keyframe k with k + 1 matches seen by it alone: at fraction 0 only the 5 most
  // matched keyframes link their matches; the others' matches stay single.
  StructureMatches matches;
  for (int k = 1; k < 100; ++k) {
    for (int i = 0; i <= k; ++i) matches.push_back(M(1000 * k + i, k, {k}));
  }
  matches.push_back(M(0, 0, {0}));
  const std::vector<StructureMatches> components =
      CovisibilityGraphBasedFilter(100000, 1, 0.0).Filter(100, matches);
  // Keyframes 95 to 99 hold 96 to 100 matches and form five components. Taking those 490 from the
  // 5050 matches leaves 4560 singles, so 4565 components are expected, well under the limit of
  // 100000.
  ASSERT_EQ(components.size(), 5u + (matches.size() - (100 + 99 + 98 + 97 + 96)));
  EXPECT_EQ(components[0].size(), 100u);
  EXPECT_EQ(components[4].size(), 96u);
  EXPECT_EQ(components[5].size(), 1u);
}

TEST(CovisibilityGraphBasedFilterTest, SmallComponentsDroppedAndLargestFirst) {
  // Components {0,1,2} via keyframe 0, {3,4} via keyframe 1, {5} alone.
  const StructureMatches matches = {M(0, 0, {0}), M(1, 1, {0}), M(2, 2, {0, 1}),
                                    M(3, 3, {2}), M(4, 4, {2}), M(5, 5, {3})};
  // The arguments are the component limit, the minimum size and the explored fraction. With four
  // keyframes all are explored, and the minimum of 2 drops the lone match 5.
  std::vector<StructureMatches> components =
      CovisibilityGraphBasedFilter(5, 2, 1.0).Filter(4, matches);
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].size(), 3u);
  EXPECT_EQ(components[1].size(), 2u);
  // With room for one component the larger must survive, so the ordering by size has to take place
  // before the cut.
  components = CovisibilityGraphBasedFilter(1, 1, 1.0).Filter(4, matches);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].size(), 3u);
  EXPECT_TRUE(CovisibilityGraphBasedFilter(0, 1, 1.0).Filter(4, matches).empty());
  EXPECT_TRUE(CovisibilityGraphBasedFilter(5, 1, 1.0).Filter(4, {}).empty());
}

// Reference grouping that shares no code with the filter. Find shortens paths as it recurses;
// Union links roots without balancing, so which member becomes the root depends on argument order
// and only the grouping is meaningful.
struct UnionFind {
  explicit UnionFind(int n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int Find(int x) { return parent[x] == x ? x : parent[x] = Find(parent[x]); }
  void Union(int a, int b) { parent[Find(a)] = Find(b); }
  std::vector<int> parent;
};

// Random match graphs; keyframe k gets 40 k extra single-keyframe matches so that the explored
// keyframes are exactly the highest-numbered ones.
TEST(CovisibilityGraphBasedFilterTest, RandomGraphsEqualUnionFind) {
  std::mt19937 rng(114);
  for (int trial = 0; trial < 50; ++trial) {
    const int K = 5 + static_cast<int>(rng() % 40);
    const double fraction = (rng() % 4) * 0.25;
    StructureMatches matches;
    // At most 39 of these matches can touch a keyframe, less than the step of 40 between
    // neighbours, so counts rise strictly with k: keyframe 2 has 80 to 119 and keyframe 3 at least
    // 120. Without that, ties could make the explored set ambiguous.
    const int base = static_cast<int>(rng() % 40);
    for (int i = 0; i < base; ++i) {
      std::vector<int32_t> kfs;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < n; ++j) kfs.push_back(static_cast<int32_t>(rng() % K));
      std::sort(kfs.begin(), kfs.end());
      // A keyframe listed twice in one match would be counted twice and could break the bound of
      // 39. unique removes adjacent repeats only, hence the sort.
      kfs.erase(std::unique(kfs.begin(), kfs.end()), kfs.end());
      matches.push_back(M(i, i, kfs));
    }
    for (int k = 0; k < K; ++k) {
      for (int i = 0; i < 40 * k; ++i) {
        matches.push_back(M(static_cast<int>(matches.size()), -1, {k}));
      }
    }
    std::shuffle(matches.begin(), matches.end(), rng);
    // This must follow the shuffle: the index becomes the match's position in the filter's input,
    // the number the union-find works with.
    for (size_t i = 0; i < matches.size(); ++i) matches[i].keypoint_index = static_cast<int>(i);

    const CovisibilityGraphBasedFilter filter(100000, 2, fraction);
    std::vector<int> counts(K, 0);
    for (const StructureMatch& m : matches) {
      for (const int kf : m.keyframe_indices) ++counts[kf];
    }
    // Keyframe 0 gets no extra matches and may stay empty, so the result is K or K - 1.
    int with_matches = 0;
    for (const int c : counts) with_matches += c > 0;
    const int explored = filter.NumExploredKeyframes(with_matches);
    UnionFind uf(static_cast<int>(matches.size()));
    std::vector<int> first_of_keyframe(K, -1);
    for (size_t i = 0; i < matches.size(); ++i) {
      for (const int kf : matches[i].keyframe_indices) {
        // Counts rise with the keyframe number, so the explored ones are the last: with K = 20 and
        // 5 explored, only 15 to 19 link matches.
        if (kf < K - explored) continue;
        if (first_of_keyframe[kf] < 0) first_of_keyframe[kf] = static_cast<int>(i);
        // Linking each match to the first one of its keyframe is enough, since joining is
        // transitive; the first match is joined to itself, which changes nothing.
        uf.Union(static_cast<int>(i), first_of_keyframe[kf]);
      }
    }
    std::map<int, std::set<int>> by_root;
    for (size_t i = 0; i < matches.size(); ++i) by_root[uf.Find(static_cast<int>(i))].insert(i);
    std::set<std::set<int>> expected;
    for (const auto& entry : by_root) {
      // The threshold has to equal the minimum size given to the filter above.
      if (entry.second.size() >= 2) expected.insert(entry.second);
    }
    std::set<std::set<int>> actual;
    // Starting at the largest value lets the first component pass the check for non-increasing
    // sizes.
    size_t previous_size = SIZE_MAX;
    for (const StructureMatches& component : filter.Filter(K, matches)) {
      std::set<int> members;
      for (const StructureMatch& m : component) members.insert(m.keypoint_index);
      EXPECT_LE(component.size(), previous_size);
      previous_size = component.size();
      actual.insert(members);
    }
    EXPECT_EQ(actual, expected) << "trial " << trial;
  }
}

TEST(AggregatedStructureMatchesTest, AgesOutAfterTenAdds) {
  const generic::UniqueId a(1, 1), b(2, 2), c(3, 3);
  AggregatedStructureMatches aggregated;
  const StructureMatches matches = {M(0, 7, {1, 2}), M(1, 8, {3})};
  EXPECT_EQ(aggregated.Add(a, {40, 41}, matches, {0}), 1);
  // The first Add left the entry at age 1, and these nine raise it to 10, where it is still found.
  // An empty index list writes nothing but still ages the tables.
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(aggregated.Find(a, 40), nullptr) << i;
    aggregated.Add(a, {40, 41}, matches, {});
  }
  ASSERT_NE(aggregated.Find(a, 40), nullptr);
  EXPECT_EQ(aggregated.Find(a, 40)->landmark_index, 7);
  EXPECT_EQ(aggregated.Find(a, 40)->keyframe_indices, (std::vector<int32_t>{1, 2}));
  // This pass meets the entry at age 10 and erases it.
  aggregated.Add(a, {40, 41}, matches, {});
  EXPECT_EQ(aggregated.Find(a, 40), nullptr);

  // Alternating maps keep both tables; a third map drops the one not used last.
  aggregated.Add(a, {40, 41}, matches, {0});
  aggregated.Add(b, {40, 41}, matches, {1});
  aggregated.Add(a, {40, 41}, matches, {});
  aggregated.Add(b, {40, 41}, matches, {});
  EXPECT_NE(aggregated.Find(a, 40), nullptr);
  EXPECT_NE(aggregated.Find(b, 41), nullptr);
  EXPECT_EQ(aggregated.Find(b, 40), nullptr);
  // Map b is current and a is previous at this point, so c moves b into the previous slot and a's
  // table is lost.
  aggregated.Add(c, {40, 41}, matches, {});
  EXPECT_EQ(aggregated.Find(a, 40), nullptr);
  EXPECT_NE(aggregated.Find(b, 41), nullptr);
  EXPECT_EQ(aggregated.Find(generic::UniqueId(9, 9), 41), nullptr);
}

TEST(AggregatedStructureMatchesDeathTest, IndicesChecked) {
  AggregatedStructureMatches aggregated;
  const StructureMatches matches = {M(0, 7, {1})};
  // Two feature ids against one match fail the size check even though no index is given.
  EXPECT_DEATH(aggregated.Add(generic::UniqueId(1, 1), {40, 41}, matches, {}),
               "Check failed: feature_ids.size\\(\\) == structure_matches.size\\(\\)");
  // The sizes agree here, so the range check is reached; index 1 is one past the end of a
  // single-element list.
  EXPECT_DEATH(aggregated.Add(generic::UniqueId(1, 1), {40}, matches, {1}),
               "Check failed: \\*it_minmax.second < static_cast<int>\\(feature_ids.size\\(\\)\\)");
}

}  // namespace
}  // namespace localization
