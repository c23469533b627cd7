/*
 * Drives DataFilter with short scripts of arrivals and compares the frames it releases, as text,
 * with the expected list. Small builders turn an Arrival into a status or feature record, Feed
 * replays a script in order on the calling thread, and a Recorder registered as the callback notes
 * each released frame. The tests cover interleavings, lost partners, held-back and reset frames,
 * Clear, Stop, two feeding threads and fatal input.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_filter.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"

namespace visual_inertial_wls {
namespace {

constexpr int kWarning = 5;

// Ids differ between frames only in the first argument, which Recorder reads back through word(0).
generic::UniqueId FrameId(int frame) { return generic::UniqueId(frame, 7); }
// Status and feature of one frame get their time from the same expression, so the values are
// identical, as the filter's CHECK_EQ on timestamps demands.
double FrameTime(int frame) { return 0.1 * frame; }

// One arrival: a status ('S') or a feature record ('F') of a frame, or a Stop() ('X').
struct Arrival {
  char kind;
  int frame;
  double t;
  int running;
  bool confirmed;
};

Arrival S(int frame, int running = 1, bool confirmed = true) {
  return {'S', frame, FrameTime(frame), running, confirmed};
}
Arrival Lagging(int frame) { return S(frame, 1, false); }
Arrival Reset(int frame, int running) { return S(frame, running, false); }
Arrival F(int frame) { return {'F', frame, FrameTime(frame), 0, false}; }
// Changes the time but keeps the frame, so a script can give two frames one timestamp or one frame
// two.
Arrival At(Arrival a, double t) {
  a.t = t;
  return a;
}
const Arrival kStop{'X', 0, 0.0, 0, false};

std::shared_ptr<const engine_data::VioStatus> MakeStatus(const Arrival& a) {
  auto status = std::make_shared<engine_data::VioStatus>();
  status->state.frame_id = FrameId(a.frame);
  status->state.timestamp = a.t;
  status->running_state = a.running;
  // An unconfirmed status gets a last good time one second before its own, which makes it strictly
  // older; a confirmed one gets an equal time, which the filter accepts.
  status->last_good_timestamp = a.confirmed ? a.t : a.t - 1.0;
  return status;
}

std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> MakeFeatures(
    const Arrival& a) {
  auto features = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  features->feature_measurements[0].id = FrameId(a.frame);
  features->feature_measurements[0].timestamp = a.t;
  return features;
}

// Released frames as "1 2 3"; each pair must be consistent.
class Recorder {
 public:
  // The callback captures this, so the Recorder must stay alive while the filter is being fed. It
  // runs under the filter's mutex, so frames_ needs no lock even with two feeding threads,
  // provided it is read after they have finished.
  explicit Recorder(DataFilter* filter) {
    filter->set_paired_data_callback([this](const DataFilter::Pair& pair) {
      EXPECT_EQ(pair.first->state.frame_id, pair.second->feature_measurements[0].id);
      frames_.push_back(static_cast<int>(pair.first->state.frame_id.word(0)));
    });
  }
  std::string Text() const {
    std::ostringstream out;
    for (size_t i = 0; i < frames_.size(); ++i) out << (i ? " " : "") << frames_[i];
    return out.str();
  }
  const std::vector<int>& frames() const { return frames_; }

 private:
  std::vector<int> frames_;
};

void Feed(DataFilter* filter, const std::vector<Arrival>& script) {
  for (const Arrival& a : script) {
    if (a.kind == 'S') filter->AddVioStatus(MakeStatus(a));
    if (a.kind == 'F') filter->AddFeatureTracks(MakeFeatures(a));
    if (a.kind == 'X') filter->Stop();
  }
}

TEST(DataFilterTest, AnyInterleavingPairsByIdInFrameOrder) {
  // Every merge of S1 S2 S3 with F1 F2 F3 that keeps each stream's order.
  std::vector<bool> from_status = {true, true, true, false, false, false};
  // next_permutation stops after the lexicographically last order, and the initial list is exactly
  // that one; without the sort the loop would run once. From the sorted start it visits 6! / (3! *
  // 3!) = 20 orders.
  std::sort(from_status.begin(), from_status.end());
  int interleavings = 0;
  do {
    std::vector<Arrival> script;
    int next_status = 1, next_features = 1;
    for (bool s : from_status) script.push_back(s ? S(next_status++) : F(next_features++));
    DataFilter filter;
    Recorder recorder(&filter);
    Feed(&filter, script);
    EXPECT_EQ(recorder.Text(), "1 2 3") << "interleaving " << interleavings;
    ++interleavings;
  } while (std::next_permutation(from_status.begin(), from_status.end()));
  EXPECT_EQ(interleavings, 20);
}

TEST(DataFilterTest, ArrivalScripts) {
  struct Row {
    const char* what;
    std::vector<Arrival> script;
    const char* released;
    const char* warning;  // expected WARNING text, or null for none
  };
  // In the equal-timestamp row, S1 and F2 both carry 0.5 with different ids, so F2 is dropped and
  // S1 waits for F1. In the row with lone records on both sides, F2 removes S1 (0.1 < 0.2), then
  // S3 removes F2 and pairs with F3.
  const Row rows[] = {
      {"a lone feature record goes once a later status is at the front",
       {F(1), S(2), F(2)}, "2", nullptr},
      {"a lone status goes once a later feature record is at the front",
       {S(1), F(2), S(2)}, "2", nullptr},
      {"lone records on both sides", {S(1), F(2), F(3), S(3), S(4), F(4)}, "3 4", nullptr},
      {"equal timestamps with different ids drop the feature record",
       {At(S(1), 0.5), At(F(2), 0.5), At(F(1), 0.5)}, "1", nullptr},
      {"unconfirmed frames of a running odometry are held back",
       {Lagging(1), F(1), Lagging(2), F(2), Lagging(3), F(3)}, "", nullptr},
      {"the next confirmed frame releases the held pairs oldest first, then itself",
       {Lagging(1), F(1), Lagging(2), F(2), Lagging(3), F(3), S(4), F(4)}, "1 2 3 4", nullptr},
      {"a reset in state 2 drops three held pairs and is released alone",
       {Lagging(1), F(1), Lagging(2), F(2), Lagging(3), F(3), Reset(4, 2), F(4), S(5), F(5)},
       "4 5", "Vio_status reset, drop 3 bad vio status."},
      {"a reset in state 3 does the same",
       {Lagging(1), F(1), Lagging(2), F(2), Lagging(3), F(3), F(4), Reset(4, 3)}, "4",
       "Vio_status reset, drop 3 bad vio status."},
      {"a reset with nothing held logs nothing", {Reset(1, 2), F(1)}, "1", nullptr},
      {"state 0 drops the held pairs silently",
       {Lagging(1), F(1), Lagging(2), F(2), Lagging(3), F(3), Reset(4, 0), F(4)}, "4", nullptr},
      {"nothing after Stop", {S(1), F(1), kStop, S(2), F(2), S(3), F(3)}, "1", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh capture for each row keeps one row's warnings out of the next.
    android_stand_in::ScopedLogCapture capture;
    DataFilter filter;
    Recorder recorder(&filter);
    Feed(&filter, row.script);
    EXPECT_EQ(recorder.Text(), row.released);
    std::vector<std::string> warnings;
    for (const auto& e : capture.Entries()) {
      if (e.priority == kWarning) warnings.push_back(e.text);
    }
    if (row.warning == nullptr) {
      // The streamed warnings.front() is evaluated only when the expectation fails, so an empty
      // vector is not accessed.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // ASSERT rather than EXPECT, because the next line indexes the first element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST(DataFilterTest, ClearForgetsQueuedAndHeldRecords) {
  DataFilter filter;
  Recorder recorder(&filter);
  // S3 already discards F2, so Clear() finds pair 1 held and S3 queued. Had the held pair
  // survived, "1" would be released later; had S3 survived, F3 would pair with it. After Clear(),
  // F3 removes S2, S4 removes F3, and frame 4 is the one that pairs.
  Feed(&filter, {Lagging(1), F(1), F(2), S(3)});
  filter.Clear();
  Feed(&filter, {S(2), F(3), S(4), F(4)});
  EXPECT_EQ(recorder.Text(), "4");
}

TEST(DataFilterTest, TwoFeedingThreadsLoseNothing) {
  constexpr int kFrames = 2000;
  DataFilter filter;
  Recorder recorder(&filter);
  // Both threads block here until Notify(), so their calls are likely to overlap instead of
  // running one after the other.
  absl::Notification start;
  std::thread statuses([&] {
    start.WaitForNotification();
    for (int i = 1; i <= kFrames; ++i) filter.AddVioStatus(MakeStatus(S(i)));
  });
  std::thread features([&] {
    start.WaitForNotification();
    for (int i = 1; i <= kFrames; ++i) filter.AddFeatureTracks(MakeFeatures(F(i)));
  });
  start.Notify();
  statuses.join();
  features.join();
  // Both streams are complete and in order, so the two fronts name the same frame whenever both
  // queues hold a record, and nothing is dropped. The size is asserted first so that the indexing
  // below stays in range.
  ASSERT_EQ(recorder.frames().size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(recorder.frames()[i], i + 1);
}

TEST(DataFilterDeathTest, BrokenInputDies) {
  struct Row {
    const char* what;
    std::vector<Arrival> script;
    bool with_callback;
    const char* text;
  };
  // In the first row the ids match, so the pair is formed and then dies on 0.1 against 0.2. In the
  // second, the confirmed pair is released at once and finds no callback.
  const Row rows[] = {
      {"one id with two timestamps", {S(1), At(F(1), 0.2)}, true,
       "The timestamps of processed feature measurements and current VIO status do not "
       "match."},
      {"a pair released with no callback", {S(1), F(1)}, false, "No callback registered"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The filter is built inside the statement because a death test runs it in a child process.
    EXPECT_DEATH(
        {
          DataFilter filter;
          std::unique_ptr<Recorder> recorder;
          if (row.with_callback) recorder = std::make_unique<Recorder>(&filter);
          Feed(&filter, row.script);
        },
        row.text);
  }
  // The null status is checked only when both queues hold a record, so the feature record has to
  // go in first. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        DataFilter filter;
        Recorder recorder(&filter);
        filter.AddFeatureTracks(MakeFeatures(F(1)));
        filter.AddVioStatus(nullptr);
      },
      "Check failed: vio_status_queue_.front\\(\\) ");
}

}  // namespace
}  // namespace visual_inertial_wls
