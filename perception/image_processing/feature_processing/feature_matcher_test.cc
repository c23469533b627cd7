/*
 * Checks the brute-force matcher, the gyro-guided matcher and the search grid against hand-made
 * keypoint sets and random scenes with known correspondences. MakeSet turns a short keypoint list
 * into the feature set a matcher takes, with descriptors a chosen number of bits away from zero,
 * so a test can dictate the score of a pair. The scene tests judge matches by index, with truth
 * mapping a previous keypoint to its current one. Random generators have fixed seeds, so a failure
 * can be repeated.
 */
#include "perception/image_processing/feature_processing/feature_matcher.h"

#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/image_processing/feature_processing/testing/matching_scene.h"

namespace feature_tracker {
namespace {

// Priorities as in Android's log header, where a warning is 5 and an error is 6.
constexpr int kWarning = 5;
constexpr int kError = 6;

struct Keypoint {
  double x, y;
  float orientation;
  uint8_t minimum;
  int distance;  // bits flipped from the all-zero descriptor
};

// Entry k of each array describes keypoints[k], so the indices in a test's expected matches are
// positions in the lists it wrote down.
engine_data::FeatureMeasurements MakeSet(const std::vector<Keypoint>& keypoints) {
  engine_data::FeatureMeasurements set;
  engine_data::UndistortedFeatureMeasurements unused;
  matching_testing::Resize(static_cast<int>(keypoints.size()), &set, &unused);
  for (size_t k = 0; k < keypoints.size(); ++k) {
    set.measurements.col(k) << keypoints[k].x, keypoints[k].y;
    set.orientations[k] = keypoints[k].orientation;
    set.laplacian_minima[k] = keypoints[k].minimum;
    uint8_t* d = set.descriptors.GetDescriptor(k);
    // Fills bits from byte 0 upwards: a distance of 10 gives 0xFF in byte 0 and 0x03 in byte 1.
    // The OR only adds bits, so the count holds only if the descriptor starts zeroed. The bit
    // patterns are nested, so two keypoints differ by the difference of their distances.
    for (int b = 0; b < keypoints[k].distance; ++b) d[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  return set;
}

// The scores in the case names equal 512 minus the differing bits: 212 bits give 300, 221 give
// 291, 223 give 289, and 353 give 159, just under 160. A lead of 9 over the runner-up is refused
// and a lead of 11 is accepted, which brackets the required margin.
TEST(BruteForceFeatureMatcherTest, AcceptanceRules) {
  android_stand_in::ScopedLogCapture construction_log;
  BruteForceFeatureMatcher matcher(640, 480, 4, 640);
  EXPECT_EQ(matcher.num_bins(), 2);  // every current keypoint sees every previous one
  // Expected pairs are (previous index, current index). In the "not mutual" case both current
  // keypoints have previous 0 as their sole candidate, but previous 0 is 100 bits from current 0
  // and identical to current 1, so (0, 1) alone survives.
  struct Case {
    const char* name;
    std::vector<Keypoint> previous, current;
    Matches expected;
  } cases[] = {
      {"orientations 0.1 and 6.2 fold to 0.18", {{10, 10, 0.1f, 0, 0}}, {{630, 470, 6.2f, 0, 0}},
       {{0, 0}}},
      {"orientations 1.2 apart", {{10, 10, 0.1f, 0, 0}}, {{20, 10, 1.3f, 0, 0}}, {}},
      {"scores 300 and 291: margin not exceeded",
       {{10, 10, 0, 0, 212}, {20, 10, 0, 0, 221}}, {{15, 10, 0, 0, 0}}, {}},
      {"scores 300 and 289: accepted", {{10, 10, 0, 0, 212}, {20, 10, 0, 0, 223}},
       {{15, 10, 0, 0, 0}}, {{0, 0}}},
      {"not mutual", {{10, 10, 0, 0, 0}}, {{15, 10, 0, 0, 100}, {16, 10, 0, 0, 0}}, {{0, 1}}},
      {"different Laplacian signs", {{10, 10, 0, 1, 0}}, {{10, 10, 0, 0, 0}}, {}},
      {"score below 160", {{10, 10, 0, 0, 0}}, {{10, 10, 0, 0, 353}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a pair no case expects, so a Match that appended or returned early without
    // clearing would fail.
    Matches matches = {{9, 9}};
    matcher.Match(MakeSet(c.previous), MakeSet(c.current), {}, Eigen::Matrix3d::Identity(),
                  &matches);
    EXPECT_EQ(matches, c.expected);
  }
}

// The matchers are built for 10 features. Three keypoints fit and eleven are one too many. Both
// matcher kinds must behave alike here.
TEST(FeatureMatcherTest, RefusedInputsGiveNoMatches) {
  const auto camera = matching_testing::MakeCamera();
  for (bool gyro : {false, true}) {
    SCOPED_TRACE(gyro ? "gyro" : "brute force");
    const auto matcher = CreateFeatureMatcher(*camera, 10, gyro, false);
    std::vector<Keypoint> some(3, {100, 100, 0, 0, 0});
    std::vector<Keypoint> many(11, {100, 100, 0, 0, 0});
    engine_data::FeatureMeasurements empty = MakeSet(some);
    // The three measurement columns stay; emptying the descriptors alone has to make the set count
    // as empty.
    empty.descriptors.Resize(0);
    Matches matches = {{1, 1}};
    {
      // This capture has its own scope so that the check for a silent refusal sees the empty-set
      // call and nothing else.
      android_stand_in::ScopedLogCapture capture;
      matcher->Match(empty, MakeSet(some), {}, Eigen::Matrix3d::Identity(), &matches);
      EXPECT_TRUE(matches.empty());
      EXPECT_TRUE(capture.Entries().empty());
    }
    android_stand_in::ScopedLogCapture capture;
    // Filled again, because the first call has already cleared it and a second clearing would
    // otherwise go unseen.
    matches = {{1, 1}};
    matcher->Match(MakeSet(some), MakeSet(many), {}, Eigen::Matrix3d::Identity(), &matches);
    EXPECT_TRUE(matches.empty());
    EXPECT_TRUE(capture.Contains(kError, "Please set max_num_features in the constructor to be >= "
                                         "to the maximum features one can extract on given image."));
    // Neither matcher made by the factory supports point conversion in this setup: each call must
    // return false and leave its own warning.
    Eigen::Vector2d out;
    EXPECT_FALSE(matcher->DistortPoint(Eigen::Vector2d::Zero(), &out));
    EXPECT_FALSE(matcher->UndistortPoint(Eigen::Vector2d::Zero(), &out));
    EXPECT_TRUE(capture.Contains(
        kWarning, "DistortPoint() to be usable should be implemented in a derived class."));
    EXPECT_TRUE(capture.Contains(
        kWarning, "UndistortPoint() to be usable should be implemented in a derived class."));
  }
}

// Sets beyond the capacity must not reach past the tables (checked by the sanitizer build).
TEST(FeatureMatcherTest, UpdateParallaxBeyondCapacityStaysInBounds) {
  const auto camera = matching_testing::MakeCamera();
  std::mt19937 rng(4);
  const auto scene = matching_testing::MakeMatchingScene(&rng, 50);
  GyroFeatureMatcher matcher(*camera, 10, false);
  Matches truth;
  // Previous indices run up to 49 while the matcher holds 10, so most of these pairs point beyond
  // its capacity.
  for (int k = 0; k < 50; ++k) truth.emplace_back(k, scene.truth[k]);
  matcher.UpdateParallax(scene.previous_undistorted, scene.current_undistorted, scene.previous,
                         scene.current, scene.R, truth);
  EXPECT_EQ(matcher.bin_manager().predictions().size(), 10u);
}

// Counts pairs that hit the true current index and ignores the rest, so a wrong match lowers
// precision but not this number. Each m.first must be a valid index into truth.
int CountCorrect(const Matches& matches, const std::vector<int>& truth) {
  int correct = 0;
  for (const auto& m : matches) correct += truth[m.first] == m.second ? 1 : 0;
  return correct;
}

// Each bin against a scan of every point: the points whose own bin is in its 3 x 3
// neighbourhood, in increasing index. A second fill with fewer points leaves none of the first.
TEST(SearchGridTest, BinsHoldTheirNeighbourhoodInIndexOrder) {
  struct Case {
    int splits_x, splits_y, points;
  };
  // From a single bin, whose neighbourhood is cut off on all sides, to 768 bins for 40 points,
  // where many bins stay empty.
  const Case cases[] = {{1, 1, 7}, {4, 3, 200}, {16, 12, 900}, {32, 24, 40}};
  std::mt19937 random(7);
  // Some pixels off the image: the bin is clamped.
  std::uniform_real_distribution<double> x(-20.0, 660.0), y(-20.0, 500.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.splits_x);
    SearchGrid grid(c.splits_x, c.splits_y, 640, 480);
    // The same grid is filled twice, for example with 200 and then 66 points, so leftovers of the
    // first fill would show up in the second comparison.
    for (const int n : {c.points, c.points / 3}) {
      Eigen::Matrix2Xd pixels(2, n);
      for (int j = 0; j < n; ++j) pixels.col(j) << x(random), y(random);
      grid.Fill(pixels);
      for (int b = 0; b < c.splits_x * c.splits_y; ++b) {
        std::vector<uint16_t> expected;
        for (int j = 0; j < n; ++j) {
          const int cell = grid.BinOf(pixels(0, j), pixels(1, j));
          // Bins are numbered row by row, so column and row are compared separately. With 4
          // columns, bins 3 and 4 have adjacent numbers but lie at opposite ends of two rows and
          // are not neighbours.
          if (std::abs(cell % c.splits_x - b % c.splits_x) <= 1 &&
              std::abs(cell / c.splits_x - b / c.splits_x) <= 1) {
            expected.push_back(static_cast<uint16_t>(j));
          }
        }
        const SearchGrid::Bin bin = grid.bin(b);
        EXPECT_EQ(std::vector<uint16_t>(bin.begin(), bin.end()), expected) << b;
      }
    }
  }
}

TEST(GyroFeatureMatcherTest, HistoryAndGridChoice) {
  const auto camera = matching_testing::MakeCamera();
  std::mt19937 rng(9);
  // No translation, so the rotation predicts every keypoint exactly.
  auto scene = matching_testing::MakeMatchingScene(&rng, 800, 0.03, 0.0);
  GyroFeatureMatcher matcher(*camera, 800, false);
  Matches matches;
  {
    // No UpdateParallax has run yet, so this first Match has no history and must fall back to the
    // default grid, which the loops below identify as grid 2.
    android_stand_in::ScopedLogCapture capture;
    matcher.Match(scene.previous, scene.current, scene.previous_undistorted, scene.R, &matches);
    EXPECT_TRUE(capture.Contains(kWarning, "GyroMatcher parallax history is not valid. "
                                           "Resetting to using one default grid."));
  }
  for (int g = 0; g < FeatureMatcherBinManager::kNumGrids; ++g) {
    EXPECT_EQ(matcher.bin_manager().grids()[g].active, g == 2) << g;
  }
  for (const auto& p : matcher.bin_manager().predictions()) {
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.grid, 2);
  }
  EXPECT_EQ(CountCorrect(matches, scene.truth), 800);

  // Only keypoints on the left half of the current image are reported as matched.
  Matches left;
  // Taking every second previous keypoint leaves unmatched ones among the matched on the left,
  // while the right half has none matched. That yields both kinds of unmatched keypoint the checks
  // below need.
  for (int k = 0; k < 800; k += 2) {
    if (scene.current.measurements(0, scene.truth[k]) < 320.0) left.emplace_back(k, scene.truth[k]);
  }
  matcher.UpdateParallax(scene.previous_undistorted, scene.current_undistorted, scene.previous,
                         scene.current, scene.R, left);
  // Predictions are indexed by current keypoint, hence the second index of each pair.
  std::vector<bool> matched(800, false);
  for (const auto& m : left) matched[m.second] = true;
  // 20-pixel parallax cells: an unmatched keypoint takes grid 0 from matched neighbours within
  // one cell, else the coarsest grid.
  auto cell = [&scene](int c) {
    return Eigen::Vector2i(static_cast<int>(scene.current.measurements(0, c) / 20.0),
                           static_cast<int>(scene.current.measurements(1, c) / 20.0));
  };
  const auto& predictions = matcher.bin_manager().predictions();
  int num_default = 0, num_neighbourhood = 0;
  for (int c = 0; c < 800; ++c) {
    ASSERT_TRUE(predictions[c].valid);
    bool has_neighbour = matched[c];
    for (const auto& m : left) {
      // The larger of the column and row distances must be at most 1, which is the 3 x 3 block of
      // cells. A match at x = 319 is in column 15, so it reaches x = 339 (column 16) but not x =
      // 341 (column 17).
      has_neighbour |= (cell(m.second) - cell(c)).cwiseAbs().maxCoeff() <= 1;
    }
    EXPECT_EQ(predictions[c].grid, has_neighbour ? 0 : 4) << c;
    num_default += has_neighbour ? 0 : 1;
    num_neighbourhood += !matched[c] && has_neighbour ? 1 : 0;
  }
  // Guards the loop above: without enough keypoints of each kind, one of its two branches would
  // pass untested.
  EXPECT_GT(num_default, 300);
  EXPECT_GT(num_neighbourhood, 100);

  // The next frame continues the history; a doubled interval resets it.
  struct Case {
    double next_time;
    bool resets;
  } cases[] = {{1.2, false}, {1.3, true}};
  for (const Case& c : cases) {
    // Each case gets a new matcher with the same history, so the Match of one case cannot affect
    // the other.
    GyroFeatureMatcher fresh(*camera, 800, false);
    fresh.UpdateParallax(scene.previous_undistorted, scene.current_undistorted, scene.previous,
                         scene.current, scene.R, left);
    engine_data::FeatureMeasurements next = scene.current;
    next.timestamp = c.next_time;
    android_stand_in::ScopedLogCapture capture;
    fresh.Match(scene.current, next, scene.current_undistorted, Eigen::Matrix3d::Identity(),
                &matches);
    EXPECT_EQ(capture.Contains(kWarning, "GyroMatcher parallax history is not valid."), c.resets)
        << c.next_time;
    // Grid 4 was in use for the unmatched right half, so it stays active if the history is kept. A
    // reset leaves grid 2 as the only active one.
    EXPECT_EQ(fresh.bin_manager().grids()[4].active, !c.resets);
  }
}

TEST(GyroFeatureMatcherTest, MatchesAgreeWithGroundTruthAndBruteForce) {
  const auto camera = matching_testing::MakeCamera();
  std::mt19937 rng(21);
  const auto scene = matching_testing::MakeMatchingScene(&rng, 800, 0.05, 0.05);
  GyroFeatureMatcher gyro(*camera, 800, false);
  // Capacity matches the 800 scene points, so neither matcher refuses the sets.
  BruteForceFeatureMatcher brute_force(640, 480, 800, 640);
  Matches gyro_matches, brute_force_matches;
  gyro.Match(scene.previous, scene.current, scene.previous_undistorted, scene.R, &gyro_matches);
  brute_force.Match(scene.previous, scene.current, scene.previous_undistorted, scene.R,
                    &brute_force_matches);
  const int gyro_correct = CountCorrect(gyro_matches, scene.truth);
  const int brute_force_correct = CountCorrect(brute_force_matches, scene.truth);
  // The first bound is precision, the second is yield relative to brute force. Both would hold
  // with no matches at all, so the last check is what gives them force: at least 401 correct
  // brute-force matches require at least 361 from the gyro matcher.
  EXPECT_GE(gyro_correct, 0.95 * gyro_matches.size());
  EXPECT_GE(gyro_correct, 0.90 * brute_force_correct);
  EXPECT_GT(brute_force_correct, 400);
}

}  // namespace
}  // namespace feature_tracker
