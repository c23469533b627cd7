/*
 * Checks what an application sees when it passes bad arguments to the C exports: the single log
 * line, and what is left in the out-parameter. Some tests call real exports, others call
 * CheckArguments and CheckIndex directly with made-up export names or stand-alone values.
 * Out-parameters are filled with a marker such as 7 or 9 first, so a written failure value can be
 * told from an untouched one. ErrorLines runs each call under a log capture and returns the bare
 * messages for comparison.
 */
#include "kx/core/c_api_checks.h"

#include <functional>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/kx_c_api.h"

namespace kx {
namespace core {
namespace {

// A made-up non-null address with no session behind it. It may only go to code that compares the
// pointer and does not read through it.
const KxSession* const kSession = reinterpret_cast<const KxSession*>(0x1000);

// The ERROR lines logged while `call` runs.
std::vector<std::string> ErrorLines(const std::function<void()>& call) {
  android_stand_in::ScopedLogCapture capture;
  call();
  std::vector<std::string> lines;
  for (const auto& e : capture.Entries()) {
    // Priority 6 is ERROR in Android's log levels, so a line at another level fails the test even
    // where the caller ignores the returned lines.
    EXPECT_EQ(e.priority, 6) << e.text;
    // Without "file.cc:line " and the line end.
    const size_t start = e.text.find(' ') + 1;
    // For "file.cc:12 abc" plus a newline, start is 11 and the last kept character is at 13,
    // giving a length of 3. Without a space, find returns npos and adding 1 wraps to 0, which
    // keeps the text from its beginning.
    lines.push_back(e.text.substr(start, e.text.find_last_not_of('\n') + 1 - start));
  }
  return lines;
}

// The cases with several nulls fix the order of the tests: out-parameter, then pose, then session.
// With everything null only the out-parameter is named.
TEST(CApiChecks, PoseExportsRefuseNullArguments) {
  KxPose_ pose;
  // Differs from the identity in both rotation and translation, so the successful case cannot be
  // mistaken for a failure value.
  pose.translation[0] = 5.0f;
  pose.quaternion[2] = 1.0f;
  pose.quaternion[3] = 0.0f;
  // The raw layout is the quaternion x, y, z, w followed by the translation, which puts the
  // identity's 1 at index 3.
  const std::vector<float> kRawIdentity = {0, 0, 0, 1, 0, 0, 0};
  const std::vector<float> kRawUntouched(7, 9.0f);
  std::vector<float> kMatrixIdentity(16, 0.0f);
  // Steps of 5 hit the diagonal of a 4x4 matrix: 0, 5, 10 and 15.
  for (int i = 0; i < 4; ++i) kMatrixIdentity[5 * i] = 1.0f;
  const std::vector<float> kMatrixUntouched(16, 9.0f);
  struct Case {
    std::function<void(float*)> call;
    int size;
    std::string line;  // empty: nothing logged
    std::vector<float> written;
  };
  const Case cases[] = {
      {[&](float* out) { KxPose_getPoseRaw(kSession, nullptr, out); }, 7,
       "KxPose_getPoseRaw: pose was passed NULL.", kRawIdentity},
      {[&](float* out) { KxPose_getPoseRaw(nullptr, nullptr, out); }, 7,
       "KxPose_getPoseRaw: pose was passed NULL.", kRawIdentity},
      {[&](float* out) { KxPose_getPoseRaw(nullptr, &pose, out); }, 7,
       "KxPose_getPoseRaw: session was passed NULL.", kRawIdentity},
      {[&](float*) { KxPose_getPoseRaw(nullptr, nullptr, nullptr); }, 7,
       "KxPose_getPoseRaw: out_pose_raw was passed NULL.", kRawUntouched},
      {[&](float* out) { KxPose_getPoseRaw(kSession, &pose, out); }, 7, "", {0, 0, 1, 0, 5, 0, 0}},
      {[&](float* out) { KxPose_getMatrix(nullptr, &pose, out); }, 16,
       "KxPose_getMatrix: session was passed NULL.", kMatrixIdentity},
      {[&](float* out) { KxPose_getMatrix(kSession, nullptr, out); }, 16,
       "KxPose_getMatrix: pose was passed NULL.", kMatrixIdentity},
      {[&](float*) { KxPose_getMatrix(nullptr, nullptr, nullptr); }, 16,
       "KxPose_getMatrix: out_matrix_col_major_4x4 was passed NULL.", kMatrixUntouched},
  };
  for (const Case& c : cases) {
    // The cases that pass a null out-parameter ignore this buffer, so they expect it still full of
    // 9s.
    std::vector<float> out(c.size, 9.0f);
    const auto lines = ErrorLines([&] { c.call(out.data()); });
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(out, c.written) << c.line;
  }
}

TEST(CApiChecks, FailureValuePerOutParameterKind) {
  int32_t count = 7, state = 7, mode = 7;
  int64_t timestamp = 7;
  float value = 7.0f;
  KxAnchor* anchor = reinterpret_cast<KxAnchor*>(0x10);
  const float* data = &value;
  KxPose_ pose;
  pose.translation[1] = 3.0f;
  pose.quaternion[0] = 1.0f;
  KxLightEstimate_ estimate;
  estimate.state = KX_LIGHT_ESTIMATE_STATE_VALID;
  estimate.pixel_intensity = 0.5f;
  std::vector<float> uvs(5, 7.0f);
  // The out-parameter is valid and the session is null, so each call fails after the first test
  // and has to write the failure value. The argument's type picks the overload, which is why state
  // and mode, both plain int32_t, need their wrapper types.
  const auto fails = [](auto out) {
    return !CheckArguments("KxExport", Out(out, "out"), {{nullptr, "session"}});
  };
  // The returned lines are dropped; the wrapper is here to capture the log output of the failing
  // calls.
  ErrorLines([&] {
    EXPECT_TRUE(fails(&count));
    EXPECT_TRUE(fails(TrackingStateOut{&state}));
    EXPECT_TRUE(fails(UpdateModeOut{&mode}));
    EXPECT_TRUE(fails(&timestamp));
    EXPECT_TRUE(fails(&value));
    EXPECT_TRUE(fails(&anchor));
    EXPECT_TRUE(fails(&data));
    EXPECT_TRUE(fails(&pose));
    EXPECT_TRUE(fails(&estimate));
    // The count is 4 for a buffer of 5, so the last element must keep its 7 and show that nothing
    // is written past the count.
    EXPECT_TRUE(fails(UvOut{uvs.data(), 4}));
  });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(state, KX_TRACKING_STATE_STOPPED);
  EXPECT_EQ(mode, KX_UPDATE_MODE_LATEST_CAMERA_IMAGE);
  EXPECT_EQ(timestamp, 0);
  EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(anchor, nullptr);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(std::vector<float>(pose.translation, pose.translation + 3),
            std::vector<float>({0, 0, 0}));
  EXPECT_EQ(std::vector<float>(pose.quaternion, pose.quaternion + 4),
            std::vector<float>({0, 0, 0, 1}));
  EXPECT_EQ(estimate.state, KX_LIGHT_ESTIMATE_STATE_NOT_VALID);
  EXPECT_EQ(estimate.pixel_intensity, 0.5f);
  EXPECT_EQ(uvs, std::vector<float>({0, 0, 0, 0, 7}));
}

// Also checks the passing case: with no null argument nothing is logged, and the out-parameter
// keeps its 7 for the export to fill.
TEST(CApiChecks, FirstNullArgumentOnlyIsLogged) {
  int32_t out = 7;
  // Left uninitialised because only its address is used.
  int dummy;
  EXPECT_EQ(ErrorLines([&] {
              EXPECT_FALSE(CheckArguments("KxAnchor_detach", {{nullptr, "anchor"},
                                                              {nullptr, "session"}}));
            }),
            std::vector<std::string>{"KxAnchor_detach: anchor was passed NULL."});
  EXPECT_EQ(ErrorLines([&] {
              EXPECT_TRUE(CheckArguments("KxPlane_getType", Out(&out, "out_plane_type"),
                                         {{&dummy, "session"}, {&dummy, "plane"}}));
            }),
            std::vector<std::string>{});
  EXPECT_EQ(out, 7);
}

TEST(CApiChecks, FailedListQueryEmptiesTheListFromTheBack) {
  // Records its id when destroyed, which makes the order of release visible.
  struct Named : KxAnchor_ {
    Named(std::vector<int>* log, int id) : log(log), id(id) {}
    ~Named() override { log->push_back(id); }
    std::vector<int>* log;
    int id;
  };
  std::vector<int> released;
  KxAnchorList_ list;
  for (int id = 0; id < 3; ++id) {
    // The list ends up with the only reference to each object, so dropping an element destroys it
    // at once.
    list.anchors.push_back(RefPtr<KxAnchor_>::Adopt(new Named(&released, id)));
  }
  const auto lines = ErrorLines([&] {
    EXPECT_FALSE(CheckArguments("KxSession_getAllAnchors", Out(&list, "out_anchor_list"),
                                {{nullptr, "session"}}));
  });
  EXPECT_EQ(lines, std::vector<std::string>{"KxSession_getAllAnchors: session was passed NULL."});
  EXPECT_TRUE(list.anchors.empty());
  EXPECT_EQ(released, std::vector<int>({2, 1, 0}));
}

// Covers both edges: the last valid index (2 of 3) against the size itself (3 of 3), and negatives
// down to INT32_MIN. An empty list has no valid index, so 0 of 0 fails.
TEST(CApiChecks, IndexBounds) {
  struct Case {
    int32_t index;
    size_t size;
    bool in_bounds;
  };
  const Case cases[] = {{0, 1, true}, {2, 3, true}, {-1, 3, false}, {3, 3, false},
                        {0, 0, false}, {INT32_MIN, 3, false}};
  for (const Case& c : cases) {
    const auto lines = ErrorLines(
        [&] { EXPECT_EQ(CheckIndex("KxAnchorList_acquireItem", c.index, c.size), c.in_bounds); });
    if (c.in_bounds) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"KxAnchorList_acquireItem: index " +
                                                std::to_string(c.index) + " is out of bounds"});
    }
  }
}

// For these functions null is an accepted no-op, so unlike the exports above they must not log.
TEST(CApiChecks, NullReleaseAndDestroyDoNothing) {
  EXPECT_TRUE(ErrorLines([] {
                KxPose_destroy(nullptr);
                KxTrackable_release(nullptr);
                KxAnchor_release(nullptr);
                KxCamera_release(nullptr);
                KxPointCloud_release(nullptr);
              }).empty());
}

}  // namespace
}  // namespace core
}  // namespace kx
