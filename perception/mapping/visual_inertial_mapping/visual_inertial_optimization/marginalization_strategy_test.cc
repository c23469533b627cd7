/*
 * Exercises both window policies keyframe by keyframe, then the split into marked and kept
 * keyframes, the reset into a following window, the range search and the debug log. The keyframes
 * carry little more than a timestamp, since the policies decide by position and request and only
 * the log reads the time. Most expectations use a window of 5 retained, 20 marked and one end
 * keyframe, 26 in total.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/marginalization_strategy.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

DPtr<Keyframe> NewKeyframe(double timestamp) {
  auto keyframe = std::make_shared<Keyframe>();
  keyframe->timestamp = timestamp;
  return DPtr<Keyframe>(testing_worlds::NewId(), keyframe);
}

// Turns the stored bytes into bools so that a whole window can be compared with one expected
// vector.
std::vector<bool> Flags(const MarginalizationStrategy& strategy) {
  return std::vector<bool>(strategy.is_marginalized().begin(), strategy.is_marginalized().end());
}

TEST(MarginalizationStrategyTest, WindowsFollowTheirPolicies) {
  struct Row {
    const char* what;
    std::function<std::unique_ptr<MarginalizationStrategy>()> make;
    int num_keyframes;
    // k counts keyframes from 1.
    std::function<bool(int k)> requested;
    std::function<bool(int k)> expected_flag;
    std::function<bool(int k)> expected_full;
    size_t expected_window;
  };
  const auto never = [](int) { return false; };
  // The first row requests every even keyframe yet expects marks exactly on 6 to 25, which shows
  // that the fixed policy ignores requests. The external row expects marks on 3, 6, up to 24; the
  // requests for 27 and 30 are refused because the window is full from the 25th on.
  const std::vector<Row> rows = {
      {"Fixed(5, 20) up to full", [] { return std::make_unique<FixedMarginalizationStrategy>(5, 20, false); },
       26, [](int k) { return k % 2 == 0; }, [](int k) { return k > 5 && k <= 25; },
       [](int k) { return k == 26; }, 26},
      {"Fixed(5, 20) past full: the 27th is stored unmarked",
       [] { return std::make_unique<FixedMarginalizationStrategy>(5, 20, false); }, 27, never,
       [](int k) { return k > 5 && k <= 25; }, [](int k) { return k >= 26; }, 27},
      {"Fixed with nothing to marginalise stores nothing",
       [] { return std::make_unique<FixedMarginalizationStrategy>(5, 0, false); }, 40,
       [](int) { return true; }, never, never, 0},
      {"External(25) keeps requests below its length",
       [] { return std::make_unique<ExternalMarginalizationStrategy>(25); }, 30,
       [](int k) { return k % 3 == 0; }, [](int k) { return k < 25 && k % 3 == 0; },
       [](int k) { return k >= 25; }, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<MarginalizationStrategy> strategy = row.make();
    EXPECT_FALSE(strategy->IsWindowFull());
    for (int k = 1; k <= row.num_keyframes; ++k) {
      // Starting from the opposite of the expected value makes the test fail if AddKeyframe leaves
      // its output untouched.
      bool marginalize = !row.expected_flag(k);  // overwritten
      strategy->AddKeyframe(NewKeyframe(k), row.requested(k), &marginalize);
      EXPECT_EQ(marginalize, row.expected_flag(k)) << "keyframe " << k;
      EXPECT_EQ(strategy->IsWindowFull(), row.expected_full(k)) << "keyframe " << k;
    }
    EXPECT_EQ(strategy->keyframes().size(), row.expected_window);
    // Flags and keyframes must grow together, also past the full window and when nothing is
    // stored.
    EXPECT_EQ(strategy->is_marginalized().size(), row.expected_window);
  }
}

TEST(MarginalizationStrategyTest, FullFixedWindowPassesItsCheckAndResetsToItsLastKeyframe) {
  FixedMarginalizationStrategy strategy(5, 20, false);
  std::vector<DPtr<Keyframe>> added;
  bool marginalize = false;
  for (int k = 1; k <= 26; ++k) {
    added.push_back(NewKeyframe(k));
    strategy.AddKeyframe(added.back(), false, &marginalize);
  }
  strategy.CheckInvariants();

  // The window's two parts, in order.
  MarginalizationStrategy::KeyframeVector marginalized(3, added[0]);
  // Both outputs start with stale entries, so the comparisons below hold only if the getters clear
  // them first.
  MarginalizationStrategy::KeyframeVector kept(2, added[0]);
  strategy.GetMarginalizedKeyframes(&marginalized);
  strategy.GetNonMarginalizedKeyframes(&kept);
  // Indices 5 to 24 are the 20 marked keyframes, the 6th to the 25th added.
  EXPECT_EQ(marginalized, MarginalizationStrategy::KeyframeVector(added.begin() + 5, added.begin() + 25));
  MarginalizationStrategy::KeyframeVector expected_kept(added.begin(), added.begin() + 5);
  // The end keyframe, index 25, is unmarked too and follows the five retained ones in window
  // order.
  expected_kept.push_back(added[25]);
  EXPECT_EQ(kept, expected_kept);

  strategy.ResetToLastKeyframe();
  EXPECT_FALSE(strategy.IsWindowFull());
  ASSERT_EQ(strategy.keyframes().size(), 1u);
  EXPECT_EQ(strategy.keyframes()[0], added[25]);
  EXPECT_EQ(Flags(strategy), std::vector<bool>{false});
  // The next window: 4 kept, 20 marked, one end keyframe.
  for (int k = 27; k <= 51; ++k) {
    // The 26th keyframe already sits at index 0 after the reset, so 27 to 30 take the four other
    // retained places, 31 to 50 are marked and 51 lands at index 25 and fills the window.
    strategy.AddKeyframe(NewKeyframe(k), false, &marginalize);
    EXPECT_EQ(marginalize, k >= 31 && k <= 50) << k;
  }
  EXPECT_TRUE(strategy.IsWindowFull());
  strategy.CheckInvariants();
}

TEST(MarginalizationStrategyTest, FindRangeEnd) {
  // External with requests builds the window [F, F, T, F].
  ExternalMarginalizationStrategy strategy(100);
  bool marginalize = false;
  // The limit of 100 is far above four keyframes, so each request is stored as given.
  for (bool request : {false, false, true, false}) {
    strategy.AddKeyframe(NewKeyframe(1), request, &marginalize);
  }
  const auto begin = strategy.KeyframesBegin();
  EXPECT_EQ(strategy.FindRangeEnd(begin, false) - begin, 2);
  // The search starts on the marked keyframe itself and stops at the next unmarked one, index 3.
  EXPECT_EQ(strategy.FindRangeEnd(begin + 2, true) - begin, 3);
  // A run that reaches the last keyframe gives the end iterator, not the last position.
  EXPECT_EQ(strategy.FindRangeEnd(begin + 3, false), strategy.KeyframesEnd());

  ExternalMarginalizationStrategy unmarked(100);
  for (int k = 0; k < 3; ++k) unmarked.AddKeyframe(NewKeyframe(k), false, &marginalize);
  EXPECT_EQ(unmarked.FindRangeEnd(unmarked.KeyframesBegin(), false), unmarked.KeyframesEnd());
}

TEST(MarginalizationStrategyTest, DebugOutputOfAFullWindow) {
  FixedMarginalizationStrategy strategy(5, 20, true);
  // The capture has to exist before the keyframes are added, because the log is written inside
  // AddKeyframe.
  android_stand_in::ScopedLogCapture capture;
  bool marginalize = false;
  std::vector<std::string> expected = {"keep kfs: "};
  // Only the 26th call, k = 25, fills the window and logs; the 25 calls before it must add no
  // message.
  for (int k = 0; k < 26; ++k) {
    // 10 significant digits: 1234.567891 of 1234.56789123...
    strategy.AddKeyframe(NewKeyframe(1234.56789123 + k), false, &marginalize);
  }
  const auto ts = [](int k) {
    char text[64];
    // The format %.10g gives the same text as a stream with precision 10 in its default notation.
    std::snprintf(text, sizeof(text), "%.10g", 1234.56789123 + k);
    return std::string(text);
  };
  for (int k = 0; k < 5; ++k) expected.push_back(" ts: " + ts(k));
  // The last retained keyframe, index 4, is logged twice: once in the keep list and again as the
  // begin keyframe.
  expected.push_back("Begin kf ts: " + ts(4));
  expected.push_back("Marginalization kfs: ");
  for (int k = 5; k < 25; ++k) expected.push_back(" ts: " + ts(k));
  expected.push_back("End kf ts: " + ts(25));
  EXPECT_EQ(ts(0), "1234.567891");

  const std::vector<std::string> logged = testing_worlds::InfoMessages(&capture);
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace visual_inertial_optimization
