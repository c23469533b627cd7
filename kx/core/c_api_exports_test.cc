// The exports as an application calls them: argument checks, references and values, on a session
// of real components around the scriptable engine.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "android_stand_in/egl.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/c_api_session.h"
#include "kx/core/image_metadata.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/testing/session_harness.h"

namespace kx {
namespace core {
namespace {

using logs::proto::vr::veltro::VeltroLog;

constexpr int kError = 6;  // ANDROID_LOG_ERROR

// Drains the captured log and reduces it to bare messages, so a test can compare whole lines. An
// entry such as "a.cc:12 KxPose_create: session was passed NULL." followed by a newline becomes
// "KxPose_create: session was passed NULL.". Because reading takes the entries out, calling it
// once before an action clears the way for reading that action's lines alone.
std::vector<std::string> ErrorLines(android_stand_in::ScopedLogCapture* capture) {
  std::vector<std::string> lines;
  for (const auto& e : android_stand_in::TakeLogEntries()) {
    std::string text = e.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t space = text.find(' ');  // past the "file:line " prefix
    // A message at another priority is kept but marked, so comparing it with the expected text
    // fails instead of passing at the wrong level. Text without a space has no prefix to cut and
    // is kept whole.
    lines.push_back((e.priority == kError ? "" : "(not ERROR) ") +
                    (space == std::string::npos ? text : text.substr(space + 1)));
  }
  return lines;
}

// Compares the bytes, which is stricter than comparing floats: 0.0f and -0.0f count as different,
// and a value that is merely close does not pass.
bool SamePose(const KxPose_& a, const KxPose_& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Filled with nines so that it differs from a default KxPose_ in its components. A getter that
// forgets to write its failure pose then leaves nines behind and is caught.
KxPose_ Scrambled() {
  KxPose_ p;
  for (float& t : p.translation) t = 9.0f;
  for (float& q : p.quaternion) q = 9.0f;
  return p;
}

// The fixture holds one session from the harness plus one object of several handle types, built
// directly rather than through the exports. Tests set fields on these objects and then call the C
// functions on their raw pointers, so both the inputs and the reference counts are under the
// test's control. The config and the frame are plain handles that the destructor gives back; the
// RefPtr members hold one reference each for the length of the test.
class CApiExportsTest : public ::testing::Test {
 protected:
  CApiExportsTest() {
    // The polygon and the cloud start non-empty, so the failure values that the argument checks
    // expect (size 0, null data) cannot come from reading the real object.
    plane->polygon = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f};
    point_cloud->points.assign(8, 1.0f);
    with_container->container = std::make_unique<EmptyContainer>();
  }
  ~CApiExportsTest() override {
    // The destructor body runs before the members are destroyed, so the session that made the
    // config and the frame still exists when they are given back.
    KxConfig_destroy(config);
    KxFrame_destroy(frame);
  }

  // A running session with a current GL context, whose world frame is the odometry's.
  void ResumeOnTheVioFrame() {
    // The handle only has to differ from EGL_NO_CONTEXT. It is process-wide state, so a test that
    // calls this helper sets it back at its end.
    android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
    KxConfig_setUpdateMode(s, config, KX_UPDATE_MODE_LATEST_CAMERA_IMAGE);
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a session that
    // is not running.
    ASSERT_EQ(KxSession_configure(s, config), KX_SUCCESS);
    KxSession_setCameraTextureName(s, 7);
    ASSERT_EQ(KxSession_resume(s), KX_SUCCESS);
    // Comes after a successful resume, as the last step before a test feeds poses and frames to
    // the session.
    h.fake->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  }

  // Hands out a fixed non-null address with nothing behind it. It may be compared or passed along,
  // but reading through it would crash.
  struct EmptyContainer : infrastructure::NativeMetadataContainerInterface {
    const ACameraMetadata* GetNativeMetadata() const override {
      return reinterpret_cast<const ACameraMetadata*>(0x1234);
    }
  };

  // Must stay the first member. Members are initialised in declaration order, and s, config and
  // frame below all use h.session; destruction runs in reverse, so the harness is also the last to
  // go.
  testing::SessionHarness h;
  KxSession* s = h.session.get();
  // Created on the C++ session itself, so the fixture does not depend on the exports that the
  // tests check.
  KxConfig* config = Make<KxConfig*>([&](KxConfig** out) { h.session->CreateConfig(out); });
  KxFrame* frame = Make<KxFrame*>([&](KxFrame** out) { h.session->CreateFrame(out); });
  RefPtr<KxPlane_> plane = MakeRefCounted<KxPlane_>();
  RefPtr<KxPoint_> point = MakeRefCounted<KxPoint_>();
  RefPtr<KxAnchor_> anchor = MakeRefCounted<KxAnchor_>();
  RefPtr<KxCamera_> camera = MakeRefCounted<KxCamera_>();
  RefPtr<KxPointCloud_> point_cloud = MakeRefCounted<KxPointCloud_>();
  RefPtr<KxImageMetadata_> no_container = MakeRefCounted<KxImageMetadata_>();
  RefPtr<KxImageMetadata_> with_container = MakeRefCounted<KxImageMetadata_>();
  // The lists and records are held by value, and the table in the first test stores their
  // addresses. They have to stay in place until its rows have run.
  KxTrackableList_ trackables;
  KxAnchorList_ anchors;
  KxHitResultList_ hits;
  KxHitResult_ hit;
  KxLightEstimate_ light;
  KxPose_ pose;

 private:
  // Turns a creator that writes to an out-parameter into an expression, so a handle can be set up
  // in a member initialiser. It starts from null, so a creator that writes nothing yields null
  // rather than an indeterminate pointer.
  template <typename T>
  static T Make(const std::function<void(T*)>& make) {
    T made = nullptr;
    make(&made);
    return made;
  }
};

// One call with a null argument: the one line it must log, and what it must leave.
struct Row {
  // Compared with the whole message, export name included, because ErrorLines strips only the part
  // before the first space.
  std::string line;  // after "<export>: "
  // Runs long after it was built, when the loops and helper lambdas that made it are gone. It must
  // therefore copy the locals it needs instead of referring to them.
  std::function<void()> call;
};

// Works in two phases. First it builds a table of calls, each with one expected message; then it
// runs them one by one and requires exactly that message. Expectations on outputs and reference
// counts sit inside the calls. To cover a new export, add rows through the helper that fits its
// failure behaviour.
TEST_F(CApiExportsTest, ArgumentChecksLogOneLineWriteTheFailureValueAndRecordNothing) {
  const KxPose_ identity;
  float identity_matrix[16];
  // Takes the expected matrix from the default pose through the export itself, before the log
  // capture starts. The view matrix rows further down compare against it.
  KxPose_getMatrix(s, &identity, identity_matrix);
  // One entry makes index 0 valid and index 1 the first one past the end, which the item rows
  // below rely on.
  hits.hit_results.resize(1);
  // With a trackable set, a null from KxHitResult_acquireTrackable can only be the failure value
  // and not the record's own content.
  hit.trackable = RefPtr<KxTrackable_>(plane);

  std::vector<Row> rows;
  // Out-parameter, session, object: the null out-parameter is named and left alone; the others
  // write `failure` into a scrambled value.
  auto getter = [&](const std::string& name, auto fn, auto object, const char* object_name,
                    const char* out_name, auto scrambled, auto failure, auto same) {
    // Copying by value matters here: name and the other parameters belong to this helper call,
    // which has returned by the time the row runs. Capturing a reference parameter with [=] copies
    // the string it refers to.
    rows.push_back({name + ": " + out_name + " was passed NULL.", [=] {
                      fn(s, object, nullptr);
                    }});
    rows.push_back({name + ": session was passed NULL.", [=] {
                      auto value = scrambled;
                      // The value starts scrambled, so the comparison proves that the export wrote
                      // the failure value and did not just leave the variable alone.
                      fn(nullptr, object, &value);
                      EXPECT_TRUE(same(value, failure)) << name << " session";
                    }});
    rows.push_back({name + ": " + object_name + " was passed NULL.", [=] {
                      auto value = scrambled;
                      fn(s, nullptr, &value);
                      EXPECT_TRUE(same(value, failure)) << name << " " << object_name;
                    }});
    // All null: the out-parameter comes first.
    rows.push_back({name + ": " + out_name + " was passed NULL.", [=] {
                      // Passing null for everything fixes the order of the checks. Since one line
                      // is allowed and it must name the out-parameter, an export that tests the
                      // session first fails this row.
                      fn(nullptr, nullptr, nullptr);
                    }});
  };
  auto eq = [](auto a, auto b) { return a == b; };
  auto int_getter = [&](const std::string& name, auto fn, auto object, const char* object_name,
                        const char* out_name, int32_t failure) {
    // The generic comparison is wrapped in a std::function with concrete types, because getter
    // stores it and calls it with the value and the failure. Starting at 77 makes a written 0 or 1
    // visible.
    getter(name, fn, object, object_name, out_name, int32_t{77}, failure,
           std::function<bool(int32_t, int32_t)>(eq));
  };
  auto float_getter = [&](const std::string& name, auto fn, auto object, const char* object_name,
                          const char* out_name) {
    getter(name, fn, object, object_name, out_name, 7.5f, 0.0f,
           std::function<bool(float, float)>(eq));
  };
  auto pose_getter = [&](const std::string& name, auto fn, auto object, const char* object_name) {
    getter(name, fn, object, object_name, "out_pose", Scrambled(), KxPose_(),
           std::function<bool(KxPose_, KxPose_)>(SamePose));
  };
  // Handles: null written.
  auto handle_getter = [&](const std::string& name, auto fn, auto object, const char* object_name,
                           const char* out_name, auto* scrambled) {
    using Handle = decltype(scrambled);
    // Handle is the pointer type deduced from the scrambled argument, so the same helper serves
    // KxCamera*, KxPlane* and const float*. The scrambled address is only compared, not followed.
    getter(name, fn, object, object_name, out_name, scrambled, Handle{nullptr},
           std::function<bool(Handle, Handle)>(eq));
  };
  // Session only, nothing written.
  auto session_only = [&](const std::string& name, std::function<void()> call) {
    // With no output to inspect, the log line is the whole check. The caller supplies a call that
    // already passes the null session.
    rows.push_back({name + ": session was passed NULL.", call});
  };

  // Config.
  auto create_config = [&](auto fn, const std::string& name, const char* out_name) {
    rows.push_back({name + ": " + out_name + " was passed NULL.", [=] { fn(s, nullptr); }});
    rows.push_back({name + ": session was passed NULL.", [=] {
                      // A made-up non-null address shows that the export overwrites the handle
                      // with null. An application that ignores the error then holds null rather
                      // than a stale pointer.
                      KxConfig* made = reinterpret_cast<KxConfig*>(0x10);
                      fn(nullptr, &made);
                      EXPECT_EQ(made, nullptr);
                    }});
  };
  create_config(KxConfig_create, "KxConfig_create", "out_config");
  int_getter("KxConfig_getLightEstimationMode", KxConfig_getLightEstimationMode, config, "config",
             "light_estimation_mode", 0);
  int_getter("KxConfig_getPlaneFindingMode", KxConfig_getPlaneFindingMode, config, "config",
             "plane_finding_mode", 0);
  // The failure values of the three mode getters, 0, 0 and 1, are the opposite of what a new
  // config holds, which is 1, 1 and 0 in ConfigDefaultsAndUnknownModesAreKept. A failed read
  // therefore cannot pass for a default.
  int_getter("KxConfig_getUpdateMode", KxConfig_getUpdateMode, config, "config", "update_mode", 1);
  // The braced list needs one common element type, so this loop works only while the three setters
  // share a signature.
  for (auto set : {std::make_pair("KxConfig_setLightEstimationMode", KxConfig_setLightEstimationMode),
                   std::make_pair("KxConfig_setPlaneFindingMode", KxConfig_setPlaneFindingMode),
                   std::make_pair("KxConfig_setUpdateMode", KxConfig_setUpdateMode)}) {
    const std::string name = set.first;
    auto fn = set.second;
    KxConfig* c = config;
    rows.push_back({name + ": session was passed NULL.", [=] { fn(nullptr, c, 5); }});
    rows.push_back({name + ": config was passed NULL.", [=] { fn(s, nullptr, 5); }});
  }

  // Session: statuses are -1.
  auto status_rows = [&](const std::string& name, std::function<KxStatus()> call) {
    // Here the first argument is the complete expected line, not just an export name, and it
    // doubles as the message shown when the status is wrong.
    rows.push_back({name, [=] { EXPECT_EQ(call(), KX_ERROR_INVALID_ARGUMENT) << name; }});
  };
  status_rows("KxSession_checkSupported: session was passed NULL.",
              [=] { return KxSession_checkSupported(nullptr, config); });
  status_rows("KxSession_checkSupported: config was passed NULL.",
              [=] { return KxSession_checkSupported(s, nullptr); });
  status_rows("KxSession_configure: session was passed NULL.",
              [=] { return KxSession_configure(nullptr, config); });
  status_rows("KxSession_configure: config was passed NULL.",
              [=] { return KxSession_configure(s, nullptr); });
  status_rows("KxSession_resume: session was passed NULL.",
              [] { return KxSession_resume(nullptr); });
  status_rows("KxSession_pause: session was passed NULL.", [] { return KxSession_pause(nullptr); });
  status_rows("KxSession_update: session was passed NULL.",
              [=] { return KxSession_update(nullptr, frame); });
  status_rows("KxSession_update: frame was passed NULL.",
              [=] { return KxSession_update(s, nullptr); });
  session_only("KxSession_setCameraTextureName", [] { KxSession_setCameraTextureName(nullptr, 3); });
  session_only("KxSession_setDisplayGeometry",
               [] { KxSession_setDisplayGeometry(nullptr, 0, 10, 10); });
  // The two strings are checked separately from the session, each with the other arguments valid,
  // so the one line has to name the string that is missing.
  rows.push_back({"KxSession_reportEngineType: session was passed NULL.",
                  [] { KxSession_reportEngineType(nullptr, "Unity", "1"); }});
  rows.push_back({"KxSession_reportEngineType: engine_type was passed NULL.",
                  [=] { KxSession_reportEngineType(s, nullptr, "1"); }});
  rows.push_back({"KxSession_reportEngineType: engine_version was passed NULL.",
                  [=] { KxSession_reportEngineType(s, "Unity", nullptr); }});
  for (const char* missing : {"out_anchor", "session", "pose"}) {
    rows.push_back({std::string("KxSession_acquireNewAnchor: ") + missing + " was passed NULL.",
                    [=] {
                      KxAnchor* out = reinterpret_cast<KxAnchor*>(0x10);
                      // The loop variable is a const char*, and comparing two of those with ==
                      // would compare addresses. Copying into a std::string makes the tests below
                      // compare text.
                      const std::string m = missing;
                      const KxStatus status = KxSession_acquireNewAnchor(
                          m == "session" ? nullptr : s, m == "pose" ? nullptr : &pose,
                          m == "out_anchor" ? nullptr : &out);
                      EXPECT_EQ(status, KX_ERROR_INVALID_ARGUMENT);
                      // When the out-parameter itself is the missing argument, out was not passed
                      // at all and still holds 0x10, so there is nothing to check.
                      if (m != "out_anchor") EXPECT_EQ(out, nullptr);
                    }});
  }

  // Lists filled by a query: emptied, their references released.
  auto list_rows = [&](const std::string& name, const char* out_name,
                       std::function<void(const KxSession*, KxAnchorList*)> fill_anchors,
                       std::function<void(const KxSession*, KxTrackableList*)> fill_trackables,
                       std::vector<std::string> others) {
    // Each registration supplies just one of the two fill functions. Supplying both would run two
    // exports in a row that allows a single log line.
    rows.push_back({name + ": " + out_name + " was passed NULL.", [=] {
                      if (fill_anchors) fill_anchors(s, nullptr);
                      if (fill_trackables) fill_trackables(s, nullptr);
                    }});
    for (const std::string& other : others) {
      rows.push_back({name + ": " + other + " was passed NULL.", [=] {
                        // The counts are read when the row runs, not when it is built, because
                        // later table entries add their own references to the same objects. They
                        // are taken before the local lists get theirs, so with a count of n the
                        // list raises it to n + 1 and a correct export brings it back to n.
                        const int32_t before = anchor->reference_count();
                        const int32_t plane_before = plane->reference_count();
                        KxAnchorList_ a;
                        KxTrackableList_ t;
                        a.anchors.emplace_back(anchor);
                        t.trackables.emplace_back(plane);
                        if (fill_anchors) {
                          // Only a missing session is applied here. For "frame" or "trackable" the
                          // fill function itself passes the null, which is why those exports are
                          // registered twice below.
                          fill_anchors(other == "session" ? nullptr : s, &a);
                          EXPECT_TRUE(a.anchors.empty()) << name;
                        }
                        if (fill_trackables) {
                          fill_trackables(other == "session" ? nullptr : s, &t);
                          EXPECT_TRUE(t.trackables.empty()) << name;
                        }
                        // Checked while the local list is still alive. If the export had left the
                        // entry in place, the list's destructor would hide that later, but the
                        // count would still be one too high at this point.
                        if (fill_anchors) EXPECT_EQ(anchor->reference_count(), before) << name;
                        if (fill_trackables) {
                          EXPECT_EQ(plane->reference_count(), plane_before) << name;
                        }
                      }});
    }
  };
  // An explicit capture list cannot name a data member, so the member is copied to a local first.
  // The locals as_trackable, tl, al and hl serve the same purpose.
  KxFrame* f = frame;
  list_rows("KxSession_getAllAnchors", "out_anchor_list", KxSession_getAllAnchors, nullptr,
            {"session"});
  list_rows("KxSession_getAllTrackables", "out_trackable_list", nullptr,
            [](const KxSession* ss, KxTrackableList* l) {
              KxSession_getAllTrackables(ss, KX_TRACKABLE_PLANE, l);
            },
            {"session"});
  list_rows("KxFrame_getUpdatedAnchors", "out_anchor_list",
            [f](const KxSession* ss, KxAnchorList* l) { KxFrame_getUpdatedAnchors(ss, f, l); },
            nullptr, {"session"});
  // This second registration also repeats the null list row, now with a null frame as well. Its
  // expected line still names the list, which pins that the output is checked before the frame.
  list_rows("KxFrame_getUpdatedAnchors", "out_anchor_list",
            [](const KxSession* ss, KxAnchorList* l) { KxFrame_getUpdatedAnchors(ss, nullptr, l); },
            nullptr, {"frame"});
  list_rows("KxFrame_getUpdatedTrackables", "out_trackable_list", nullptr,
            [f](const KxSession* ss, KxTrackableList* l) {
              KxFrame_getUpdatedTrackables(ss, f, KX_TRACKABLE_BASE_TRACKABLE, l);
            },
            {"session"});
  list_rows("KxFrame_getUpdatedTrackables", "out_trackable_list", nullptr,
            [](const KxSession* ss, KxTrackableList* l) {
              KxFrame_getUpdatedTrackables(ss, nullptr, KX_TRACKABLE_BASE_TRACKABLE, l);
            },
            {"frame"});
  // Uses the point rather than the plane, so the call goes through the base type with an object
  // whose count the surrounding rows do not compare.
  KxTrackable* as_trackable = point.get();
  list_rows("KxTrackable_getAnchors", "out_anchor_list",
            [as_trackable](const KxSession* ss, KxAnchorList* l) {
              KxTrackable_getAnchors(ss, as_trackable, l);
            },
            nullptr, {"session"});
  list_rows("KxTrackable_getAnchors", "out_anchor_list",
            [](const KxSession* ss, KxAnchorList* l) { KxTrackable_getAnchors(ss, nullptr, l); },
            nullptr, {"trackable"});
  for (const char* missing : {"session", "frame"}) {
    rows.push_back({std::string("KxFrame_hitTest: ") + missing + " was passed NULL.", [=] {
                      KxHitResultList_ list;
                      list.hit_results.resize(1);
                      list.hit_results[0].trackable = RefPtr<KxTrackable_>(plane);
                      // Unlike in list_rows, the count is read after the list took its reference,
                      // so emptying the list must lower it by exactly one: from n to n - 1.
                      const int32_t before = plane->reference_count();
                      const std::string m = missing;
                      KxFrame_hitTest(m == "session" ? nullptr : s, m == "frame" ? nullptr : f, 1,
                                      1, &list);
                      EXPECT_TRUE(list.hit_results.empty());
                      EXPECT_EQ(plane->reference_count(), before - 1);
                    }});
  }
  rows.push_back({"KxFrame_hitTest: hit_result_list was passed NULL.",
                  [=] { KxFrame_hitTest(s, f, 1, 1, nullptr); }});

  // Pose creation.
  rows.push_back({"KxPose_create: out_pose was passed NULL.",
                  [=] { KxPose_create(s, nullptr, nullptr); }});
  // The raw pose is null here too, yet only the session may be reported, because the row allows
  // one line.
  rows.push_back({"KxPose_create: session was passed NULL.", [] {
                    KxPose* made = reinterpret_cast<KxPose*>(0x10);
                    KxPose_create(nullptr, nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});

  // Frame.
  rows.push_back({"KxFrame_create: out_frame was passed NULL.",
                  [=] { KxFrame_create(s, nullptr); }});
  rows.push_back({"KxFrame_create: session was passed NULL.", [] {
                    KxFrame* made = reinterpret_cast<KxFrame*>(0x10);
                    KxFrame_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  int_getter("KxFrame_getDisplayGeometryChanged", KxFrame_getDisplayGeometryChanged, frame, "frame",
             "out_geometry_changed", 0);
  getter("KxFrame_getTimestamp", KxFrame_getTimestamp, frame, "frame", "out_timestamp_ns",
         int64_t{77}, int64_t{0}, std::function<bool(int64_t, int64_t)>(eq));
  handle_getter("KxFrame_acquireCamera", KxFrame_acquireCamera, frame, "frame", "out_camera",
                reinterpret_cast<KxCamera*>(0x10));
  // On failure only the state changes: VALID with 0.5 and {3, 4} becomes NOT_VALID with 0.5 and
  // {3, 4} still in place. A caller must look at the state before using the other fields.
  getter("KxFrame_getLightEstimate", KxFrame_getLightEstimate, frame, "frame",
         "out_light_estimate", KxLightEstimate_{KX_LIGHT_ESTIMATE_STATE_VALID, 0.5f, {3, 4}},
         KxLightEstimate_{KX_LIGHT_ESTIMATE_STATE_NOT_VALID, 0.5f, {3, 4}},
         std::function<bool(KxLightEstimate_, KxLightEstimate_)>(
             [](KxLightEstimate_ a, KxLightEstimate_ b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }));
  // The two exports differ in the type of their last parameter. Wrapping both behind a void**
  // gives the list one element type and lets the same rows serve both.
  for (auto acquire :
       {std::make_pair(std::string("KxFrame_acquirePointCloud"),
                       std::function<KxStatus(const KxSession*, const KxFrame*, void**)>(
                           [](const KxSession* ss, const KxFrame* ff, void** out) {
                             return KxFrame_acquirePointCloud(ss, ff,
                                                              reinterpret_cast<KxPointCloud**>(out));
                           })),
        std::make_pair(std::string("KxFrame_acquireImageMetadata"),
                       std::function<KxStatus(const KxSession*, const KxFrame*, void**)>(
                           [](const KxSession* ss, const KxFrame* ff, void** out) {
                             return KxFrame_acquireImageMetadata(
                                 ss, ff, reinterpret_cast<KxImageMetadata**>(out));
                           }))}) {
    const std::string name = acquire.first;
    auto fn = acquire.second;
    const std::string out_name =
        name == "KxFrame_acquirePointCloud" ? "out_point_cloud" : "out_metadata";
    rows.push_back({name + ": " + out_name + " was passed NULL.",
                    [=] { EXPECT_EQ(fn(s, f, nullptr), KX_ERROR_INVALID_ARGUMENT); }});
    for (const std::string missing : {"session", "frame"}) {
      rows.push_back({name + ": " + missing + " was passed NULL.", [=] {
                        void* out = reinterpret_cast<void*>(0x10);
                        EXPECT_EQ(fn(missing == "session" ? nullptr : s,
                                     missing == "frame" ? nullptr : f, &out),
                                  KX_ERROR_INVALID_ARGUMENT);
                        // A null argument writes null, while a failure at run time leaves the
                        // handle as it was; AFailedAcquireLeavesTheOutputAndTwoFramesGiveOneCamera
                        // covers that other case.
                        EXPECT_EQ(out, nullptr);
                      }});
    }
  }
  // UV transform: the count is checked after the output; a null session, frame or input writes
  // the zeros.
  rows.push_back({"KxFrame_transformDisplayUvCoords: uvs_out was passed NULL.", [=] {
                    // The session, frame and count are bad as well, so a line naming uvs_out
                    // proves that the output pointer is tested before them.
                    const float in[4] = {};
                    KxFrame_transformDisplayUvCoords(nullptr, nullptr, -1, in, nullptr);
                  }});
  rows.push_back({"KxFrame_transformDisplayUvCoords: num_elements < 0", [=] {
                    float out[4] = {5, 5, 5, 5};
                    // The frame and the input are null too, but the line must be about the count.
                    // Nothing may be written, since a negative count says nothing usable about the
                    // buffer's length; the fives must survive.
                    KxFrame_transformDisplayUvCoords(s, nullptr, -1, nullptr, out);
                    for (float v : out) EXPECT_EQ(v, 5.0f);
                  }});
  for (const std::string missing : {"session", "frame", "uvs_in"}) {
    rows.push_back({"KxFrame_transformDisplayUvCoords: " + missing + " was passed NULL.", [=] {
                      const float in[4] = {0.5f, 0.5f, 0.5f, 0.5f};
                      // One float longer than the count of 4. Elements 0 to 3 must become zero and
                      // element 4 must keep its 5, which shows that the count is in floats, not in
                      // UV pairs, and that the export stops there.
                      float out[5] = {5, 5, 5, 5, 5};
                      KxFrame_transformDisplayUvCoords(missing == "session" ? nullptr : s,
                                                       missing == "frame" ? nullptr : f, 4,
                                                       missing == "uvs_in" ? nullptr : in, out);
                      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0.0f);
                      EXPECT_EQ(out[4], 5.0f);
                    }});
  }

  // Lists and their items.
  rows.push_back({"KxTrackableList_create: out_trackable_list was passed NULL.",
                  [=] { KxTrackableList_create(s, nullptr); }});
  rows.push_back({"KxTrackableList_create: session was passed NULL.", [] {
                    KxTrackableList* made = reinterpret_cast<KxTrackableList*>(0x10);
                    KxTrackableList_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  rows.push_back({"KxAnchorList_create: out_anchor_list was passed NULL.",
                  [=] { KxAnchorList_create(s, nullptr); }});
  rows.push_back({"KxAnchorList_create: session was passed NULL.", [] {
                    KxAnchorList* made = reinterpret_cast<KxAnchorList*>(0x10);
                    KxAnchorList_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  rows.push_back({"KxHitResultList_create: out_hit_result_list was passed NULL.",
                  [=] { KxHitResultList_create(s, nullptr); }});
  rows.push_back({"KxHitResultList_create: session was passed NULL.", [] {
                    KxHitResultList* made = reinterpret_cast<KxHitResultList*>(0x10);
                    KxHitResultList_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  rows.push_back({"KxHitResult_create: out_hit_result was passed NULL.",
                  [=] { KxHitResult_create(s, nullptr); }});
  rows.push_back({"KxHitResult_create: session was passed NULL.", [] {
                    KxHitResult* made = reinterpret_cast<KxHitResult*>(0x10);
                    KxHitResult_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  rows.push_back({"KxLightEstimate_create: out_light_estimate was passed NULL.",
                  [=] { KxLightEstimate_create(s, nullptr); }});
  rows.push_back({"KxLightEstimate_create: session was passed NULL.", [] {
                    KxLightEstimate* made = reinterpret_cast<KxLightEstimate*>(0x10);
                    KxLightEstimate_create(nullptr, &made);
                    EXPECT_EQ(made, nullptr);
                  }});
  // The rows hold the addresses of these lists, so the entries have to be in place before the
  // table runs, not before a row is built.
  trackables.trackables.emplace_back(plane);
  anchors.anchors.emplace_back(anchor);
  int_getter("KxTrackableList_getSize", KxTrackableList_getSize, &trackables, "trackable_list",
             "out_size", 0);
  int_getter("KxAnchorList_getSize", KxAnchorList_getSize, &anchors, "anchor_list", "out_size", 0);
  int_getter("KxHitResultList_getSize", KxHitResultList_getSize, &hits, "hit_result_list",
             "out_size", 0);
  // The two flags say whether the list and the output are passed. Each list holds one item, so -1
  // and 1 are the nearest indices on either side of the valid 0, and both must be reported with
  // the index in the text.
  auto item_rows = [&](const std::string& name, const char* list_name, const char* out_name,
                       std::function<void(const KxSession*, bool list, int32_t, bool out)> call) {
    rows.push_back({name + ": " + out_name + " was passed NULL.", [=] { call(s, true, 0, false); }});
    rows.push_back({name + ": session was passed NULL.", [=] { call(nullptr, true, 0, true); }});
    rows.push_back({name + ": " + list_name + " was passed NULL.", [=] { call(s, false, 0, true); }});
    rows.push_back({name + ": index -1 is out of bounds", [=] { call(s, true, -1, true); }});
    rows.push_back({name + ": index 1 is out of bounds", [=] { call(s, true, 1, true); }});
  };
  KxTrackableList_* tl = &trackables;
  KxAnchorList_* al = &anchors;
  KxHitResultList_* hl = &hits;
  item_rows("KxTrackableList_acquireItem", "trackable_list", "out_trackable",
            [tl](const KxSession* ss, bool list, int32_t index, bool out) {
              KxTrackable* item = reinterpret_cast<KxTrackable*>(0x10);
              KxTrackableList_acquireItem(ss, list ? tl : nullptr, index, out ? &item : nullptr);
              if (out) EXPECT_EQ(item, nullptr);
            });
  item_rows("KxAnchorList_acquireItem", "anchor_list", "out_anchor",
            [al](const KxSession* ss, bool list, int32_t index, bool out) {
              KxAnchor* item = reinterpret_cast<KxAnchor*>(0x10);
              KxAnchorList_acquireItem(ss, list ? al : nullptr, index, out ? &item : nullptr);
              if (out) EXPECT_EQ(item, nullptr);
            });
  // The closure keeps its own RefPtr, and so does each row copied from it, which raises the
  // plane's count for the rest of the test. That is harmless because the rows compare counts only
  // within one call.
  RefPtr<KxPlane_> p = plane;
  item_rows("KxHitResultList_getItem", "hit_result_list", "out_hit_result",
            [hl, p](const KxSession* ss, bool list, int32_t index, bool out) {
              // A failed copy resets part of the record: the pose goes back to the default and the
              // distance to 0, but the trackable stays and the record still holds its reference.
              // All three fields are set first, so that both the resets and the kept field show.
              KxHitResult_ item;
              item.hit_pose = Scrambled();
              item.distance = 7.0f;
              item.trackable = RefPtr<KxTrackable_>(p);
              KxHitResultList_getItem(ss, list ? hl : nullptr, index, out ? &item : nullptr);
              if (out) {
                EXPECT_TRUE(SamePose(item.hit_pose, KxPose_()));
                EXPECT_EQ(item.distance, 0.0f);
                EXPECT_EQ(item.trackable.get(), p.get());  // kept
              }
            });

  // Trackables, planes, points, anchors.
  KxTrackable* t = plane.get();
  int_getter("KxTrackable_getType", KxTrackable_getType, t, "trackable", "out_trackable_type", 0);
  // The failure state is STOPPED, so code that ignores the error treats the object as finished
  // rather than as tracking.
  int_getter("KxTrackable_getTrackingState", KxTrackable_getTrackingState, t, "trackable",
             "out_tracking_state", KX_TRACKING_STATE_STOPPED);
  for (const std::string missing : {"out_anchor", "session", "trackable", "pose"}) {
    rows.push_back({"KxTrackable_acquireNewAnchor: " + missing + " was passed NULL.", [=] {
                      KxAnchor* out = reinterpret_cast<KxAnchor*>(0x10);
                      KxPose_ pp;
                      EXPECT_EQ(KxTrackable_acquireNewAnchor(
                                    missing == "session" ? nullptr : s,
                                    missing == "trackable" ? nullptr : t,
                                    missing == "pose" ? nullptr : &pp,
                                    missing == "out_anchor" ? nullptr : &out),
                                KX_ERROR_INVALID_ARGUMENT);
                      if (missing != "out_anchor") EXPECT_EQ(out, nullptr);
                    }});
  }
  // The getters take const objects, and the helpers pass on exactly the pointer type they are
  // given, so a const pointer is made once here and shared by the plane rows.
  const KxPlane* pl = plane.get();
  handle_getter("KxPlane_acquireSubsumedBy", KxPlane_acquireSubsumedBy, pl, "plane",
                "out_subsumed_by", reinterpret_cast<KxPlane*>(0x10));
  int_getter("KxPlane_getType", KxPlane_getType, pl, "plane", "out_plane_type", 0);
  pose_getter("KxPlane_getCenterPose", KxPlane_getCenterPose, pl, "plane");
  float_getter("KxPlane_getExtentX", KxPlane_getExtentX, pl, "plane", "out_extent_x");
  float_getter("KxPlane_getExtentZ", KxPlane_getExtentZ, pl, "plane", "out_extent_z");
  int_getter("KxPlane_getPolygonSize", KxPlane_getPolygonSize, pl, "plane", "out_polygon_size", 0);
  for (const std::string missing : {"out_polygon_xz", "session", "plane"}) {
    rows.push_back({"KxPlane_getPolygon: " + missing + " was passed NULL.", [=] {
                      // Six floats match the fixture's three-vertex polygon. On a null argument
                      // this export writes nothing, unlike the single-value getters, so the fives
                      // must remain.
                      float out[6] = {5, 5, 5, 5, 5, 5};
                      KxPlane_getPolygon(missing == "session" ? nullptr : s,
                                         missing == "plane" ? nullptr : pl,
                                         missing == "out_polygon_xz" ? nullptr : out);
                      for (float v : out) EXPECT_EQ(v, 5.0f);
                    }});
  }
  for (auto in : {std::make_pair(std::string("KxPlane_isPoseInExtents"), KxPlane_isPoseInExtents),
                  std::make_pair(std::string("KxPlane_isPoseInPolygon"), KxPlane_isPoseInPolygon)}) {
    const std::string name = in.first;
    auto fn = in.second;
    const std::string out_name =
        name == "KxPlane_isPoseInExtents" ? "out_pose_in_extents" : "out_pose_in_polygon";
    // Spelled out as strings because out_name is one, and a braced list that mixes it with
    // literals has no common type to deduce.
    for (const std::string missing : {std::string("session"), std::string("plane"), std::string("pose"), out_name}) {
      rows.push_back({name + ": " + missing + " was passed NULL.", [=] {
                        const KxPose_ pp;
                        int32_t out = 7;
                        fn(missing == "session" ? nullptr : s, missing == "plane" ? nullptr : pl,
                           missing == "pose" ? nullptr : &pp, missing == out_name ? nullptr : &out);
                        // These two queries keep the caller's value on a bad argument and do not
                        // write 0. A caller that leaves the variable uninitialised cannot rely on
                        // it after an error.
                        EXPECT_EQ(out, 7);
                      }});
    }
  }
  pose_getter("KxPoint_getPose", KxPoint_getPose, static_cast<const KxPoint*>(point.get()), "point");
  const KxAnchor* an = anchor.get();
  pose_getter("KxAnchor_getPose", KxAnchor_getPose, an, "anchor");
  int_getter("KxAnchor_getTrackingState", KxAnchor_getTrackingState, an, "anchor",
             "out_tracking_state", KX_TRACKING_STATE_STOPPED);
  rows.push_back({"KxAnchor_detach: anchor was passed NULL.",
                  [] { KxAnchor_detach(nullptr, nullptr); }});
  KxAnchor* detachable = anchor.get();
  // Together with the row above, where both arguments are null and the anchor is named, this shows
  // that detach checks the anchor before the session.
  rows.push_back({"KxAnchor_detach: session was passed NULL.",
                  [=] { KxAnchor_detach(nullptr, detachable); }});

  // Hit results.
  const KxHitResult* hr = &hit;
  float_getter("KxHitResult_getDistance", KxHitResult_getDistance, hr, "hit_result",
               "out_distance");
  pose_getter("KxHitResult_getHitPose", KxHitResult_getHitPose, hr, "hit_result");
  handle_getter("KxHitResult_acquireTrackable", KxHitResult_acquireTrackable, hr, "hit_result",
                "out_trackable", reinterpret_cast<KxTrackable*>(0x10));
  // Making an anchor is called with a non-const record, so the const pointer used for the getters
  // will not do here.
  KxHitResult* mutable_hit = &hit;
  for (const std::string missing : {"out_anchor", "session", "hit_result"}) {
    rows.push_back({"KxHitResult_acquireNewAnchor: " + missing + " was passed NULL.", [=] {
                      KxAnchor* out = reinterpret_cast<KxAnchor*>(0x10);
                      EXPECT_EQ(KxHitResult_acquireNewAnchor(
                                    missing == "session" ? nullptr : s,
                                    missing == "hit_result" ? nullptr : mutable_hit,
                                    missing == "out_anchor" ? nullptr : &out),
                                KX_ERROR_INVALID_ARGUMENT);
                      if (missing != "out_anchor") EXPECT_EQ(out, nullptr);
                    }});
  }

  // Camera.
  const KxCamera* cam = camera.get();
  // Held as a vector so that one comparison covers all 16 elements and the closure carries its own
  // copy.
  std::vector<float> identity16(identity_matrix, identity_matrix + 16);
  for (const std::string missing : {"out_col_major_4x4", "session", "camera"}) {
    rows.push_back({"KxCamera_getViewMatrix: " + missing + " was passed NULL.", [=] {
                      std::vector<float> out(16, 5.0f);
                      KxCamera_getViewMatrix(missing == "session" ? nullptr : s,
                                             missing == "camera" ? nullptr : cam,
                                             missing == "out_col_major_4x4" ? nullptr : out.data());
                      // On a null session or camera the view matrix becomes the identity, so a
                      // renderer that ignores the error still gets a usable matrix.
                      if (missing != "out_col_major_4x4") EXPECT_EQ(out, identity16);
                    }});
  }
  rows.push_back({"KxCamera_getProjectionMatrix: session was passed NULL.", [=] {
                    // The projection matrix is left untouched on failure, in contrast to the view
                    // matrix. The fives would show any write.
                    std::vector<float> out(16, 5.0f);
                    KxCamera_getProjectionMatrix(nullptr, cam, 0.1f, 100.0f, out.data());
                    EXPECT_EQ(out, std::vector<float>(16, 5.0f));
                  }});
  rows.push_back({"KxCamera_getProjectionMatrix: camera was passed NULL.", [=] {
                    // The destination is null too, but the line must name the camera. In this
                    // export the destination is checked last, whereas the getters above check
                    // their output first.
                    KxCamera_getProjectionMatrix(s, nullptr, 0.1f, 100.0f, nullptr);
                  }});
  rows.push_back({"KxCamera_getProjectionMatrix: dest_col_major_4x4 was passed NULL.", [=] {
                    KxCamera_getProjectionMatrix(s, cam, 0.1f, 100.0f, nullptr);
                  }});
  pose_getter("KxCamera_getDisplayOrientedPose", KxCamera_getDisplayOrientedPose, cam, "camera");
  pose_getter("KxCamera_getPose", KxCamera_getPose, cam, "camera");
  int_getter("KxCamera_getTrackingState", KxCamera_getTrackingState, cam, "camera",
             "out_tracking_state", KX_TRACKING_STATE_STOPPED);

  // Point cloud, light estimate, metadata.
  const KxPointCloud* pc = point_cloud.get();
  int_getter("KxPointCloud_getNumberOfPoints", KxPointCloud_getNumberOfPoints, pc, "point_cloud",
             "out_number_of_points", 0);
  handle_getter("KxPointCloud_getData", KxPointCloud_getData, pc, "point_cloud",
                "out_point_cloud_data", reinterpret_cast<const float*>(0x10));
  getter("KxPointCloud_getTimestamp", KxPointCloud_getTimestamp, pc, "point_cloud",
         "out_timestamp_ns", int64_t{77}, int64_t{0}, std::function<bool(int64_t, int64_t)>(eq));
  const KxLightEstimate* le = &light;
  int_getter("KxLightEstimate_getState", KxLightEstimate_getState, le, "light_estimate",
             "out_light_estimate_state", 0);
  float_getter("KxLightEstimate_getPixelIntensity", KxLightEstimate_getPixelIntensity, le,
               "light_estimate", "out_pixel_intensity");
  const KxImageMetadata* md = with_container.get();
  handle_getter("KxImageMetadata_getNdkCameraMetadata", KxImageMetadata_getNdkCameraMetadata, md,
                "image_metadata", "out_ndk_metadata",
                reinterpret_cast<const ACameraMetadata*>(0x10));
  // Session, metadata and output are all valid here; what is missing is the container inside the
  // object. The export must report that in the same form and still write null.
  const KxImageMetadata* empty = no_container.get();
  rows.push_back({"KxImageMetadata_getNdkCameraMetadata: image_metadata->metadata_container was "
                  "passed NULL.",
                  [=] {
                    const ACameraMetadata* out = reinterpret_cast<const ACameraMetadata*>(0x10);
                    KxImageMetadata_getNdkCameraMetadata(s, empty, &out);
                    EXPECT_EQ(out, nullptr);
                  }});

  (void)h.session->Pause();  // zeroes the counts of the fixture's own calls
  // Starts only after the table is built and the pause is done, so messages from the setup do not
  // land in the first row.
  android_stand_in::ScopedLogCapture capture;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Throws away what is already in the log, so the comparison below sees only what this row's
    // call wrote.
    ErrorLines(&capture);
    row.call();
    // Comparing the whole list means that silence, a second line or a line at another priority
    // fails, not just wrong wording.
    EXPECT_EQ(ErrorLines(&capture), std::vector<std::string>{row.line});
  }

  // Destroy and release ignore null, silently.
  KxSession_destroy(nullptr);
  KxConfig_destroy(nullptr);
  KxPose_destroy(nullptr);
  KxFrame_destroy(nullptr);
  KxLightEstimate_destroy(nullptr);
  KxAnchorList_destroy(nullptr);
  KxTrackableList_destroy(nullptr);
  KxHitResultList_destroy(nullptr);
  KxHitResult_destroy(nullptr);
  KxCamera_release(nullptr);
  KxPointCloud_release(nullptr);
  KxImageMetadata_release(nullptr);
  KxTrackable_release(nullptr);
  KxAnchor_release(nullptr);
  EXPECT_TRUE(ErrorLines(&capture).empty());

  // No call reached the session: the pause event counts the pause alone.
  h.sent->Take();
  (void)h.session->Pause();
  EXPECT_EQ(testing::ApiCounts(h.sent->Take()), (std::map<int, int>{{7, 1}}));
}

// --- References ---

TEST_F(CApiExportsTest, AcquiringAnItemTwiceAndReleasingBothLeavesTheRuntimesReference) {
  trackables.trackables.emplace_back(plane);
  anchors.anchors.emplace_back(anchor);
  // The baseline is read after the lists took their references, so it is 2 for each object: the
  // fixture's and the list's. Two acquires raise it to 4, and two releases must bring it back to
  // 2, not lower.
  const int32_t plane_count = plane->reference_count(), anchor_count = anchor->reference_count();
  KxTrackable *t1 = nullptr, *t2 = nullptr;
  KxTrackableList_acquireItem(s, &trackables, 0, &t1);
  KxTrackableList_acquireItem(s, &trackables, 0, &t2);
  KxAnchor *a1 = nullptr, *a2 = nullptr;
  KxAnchorList_acquireItem(s, &anchors, 0, &a1);
  KxAnchorList_acquireItem(s, &anchors, 0, &a2);
  EXPECT_EQ(t1, plane.get());
  EXPECT_EQ(a2, anchor.get());
  EXPECT_EQ(plane->reference_count(), plane_count + 2);
  EXPECT_EQ(anchor->reference_count(), anchor_count + 2);
  KxTrackable_release(t1);
  KxTrackable_release(t2);
  KxAnchor_release(a1);
  KxAnchor_release(a2);
  EXPECT_EQ(plane->reference_count(), plane_count);
  EXPECT_EQ(anchor->reference_count(), anchor_count);
}

TEST_F(CApiExportsTest, CopyingTheSameObjectsChangesNoCount) {
  hits.hit_results.resize(1);
  hits.hit_results[0].trackable = RefPtr<KxTrackable_>(plane);
  KxHitResult_ record;
  KxHitResultList_getItem(s, &hits, 0, &record);
  // Read after the first copy, so it already includes the record's reference: fixture, list and
  // record make 3. Copying the same item again must take the new reference and drop the old one,
  // leaving 3.
  const int32_t plane_count = plane->reference_count();
  KxHitResultList_getItem(s, &hits, 0, &record);
  EXPECT_EQ(plane->reference_count(), plane_count);

  frame->updated_anchors = {anchor};
  KxAnchorList_ list;
  KxFrame_getUpdatedAnchors(s, frame, &list);
  const int32_t anchor_count = anchor->reference_count();
  KxFrame_getUpdatedAnchors(s, frame, &list);
  EXPECT_EQ(anchor->reference_count(), anchor_count);
  // Still one entry after two calls, so this query replaces the list's content and does not append
  // to it.
  EXPECT_EQ(list.anchors.size(), 1u);
}

TEST(CopyAssignReferencesTest, EveryEntryHoldsOneReferenceAndTheSourceKeepsItsOwn) {
  // Each object starts with the single reference held by this vector, which is the 1 in the count
  // expected below.
  std::vector<RefPtr<KxAnchor_>> objects;
  for (int i = 0; i < 5; ++i) objects.push_back(MakeRefCounted<KxAnchor_>());
  // Builds a vector from indices into objects. Each entry is a copied RefPtr and so adds one
  // reference to its object for as long as that vector lives.
  auto refs = [&](std::vector<int> indices) {
    std::vector<RefPtr<KxAnchor_>> out;
    for (int i : indices) out.push_back(objects[i]);
    return out;
  };
  // One case is one way for the assignment to run: growing past the reserved space, dropping
  // surplus entries, filling reserved space, or overwriting entries with the same objects.
  struct Case {
    const char* what;
    std::vector<int> list;  // the list's entries before
    size_t capacity;        // reserved before
    std::vector<int> source;
  };
  const Case cases[] = {
      {"above capacity", {0, 1}, 2, {2, 3, 4}},
      {"fewer than the list", {0, 1, 2}, 3, {1}},
      {"more than the list, within capacity", {0}, 4, {0, 3, 4}},
      {"the same objects", {0, 1}, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RefPtr<KxAnchor_>> list;
    list.reserve(c.capacity);
    for (const auto& r : refs(c.list)) list.push_back(r);
    const std::vector<RefPtr<KxAnchor_>> source = refs(c.source);
    CopyAssignReferences(source, &list);
    EXPECT_EQ(list, source);
    // Growth has to end at exactly the source's size. Only the first case grows: 3 entries do not
    // fit a capacity of 2, so the capacity becomes 3.
    if (c.source.size() > c.capacity) EXPECT_EQ(list.capacity(), c.source.size());
    // objects, source and list hold the references; nothing else does.
    for (int i = 0; i < 5; ++i) {
      const int in_source = static_cast<int>(std::count(c.source.begin(), c.source.end(), i));
      // In the first case objects 2, 3 and 4 end with 3 references, and objects 0 and 1, dropped
      // from the list, fall back to 1. A missed release leaves a count too high, a missed acquire
      // one too low.
      EXPECT_EQ(objects[i]->reference_count(), 1 + 2 * in_source) << i;
    }
  }
  // The list as its own source.
  std::vector<RefPtr<KxAnchor_>> list = refs({0, 1});
  // Releasing the old entries before taking the new ones would destroy or lose objects when both
  // are the same vector; the list must come through unchanged.
  CopyAssignReferences(list, &list);
  EXPECT_EQ(list, refs({0, 1}));
  // One reference from objects and one from the list. The temporary vector built for the
  // comparison above is already gone by this statement.
  EXPECT_EQ(objects[0]->reference_count(), 2);
}

TEST_F(CApiExportsTest, AFailedAcquireLeavesTheOutputAndTwoFramesGiveOneCamera) {
  frame->timestamp_ns = 5;  // not the latest frame: no point cloud
  // A marker address that must survive the failure. It is not a real cloud, so it must not be
  // released.
  KxPointCloud* kept = reinterpret_cast<KxPointCloud*>(0x10);
  EXPECT_EQ(KxFrame_acquirePointCloud(s, frame, &kept), KX_ERROR_DEADLINE_EXCEEDED);
  EXPECT_EQ(kept, reinterpret_cast<KxPointCloud*>(0x10));

  KxFrame* other = nullptr;
  KxFrame_create(s, &other);
  KxCamera *c1 = nullptr, *c2 = nullptr;
  KxFrame_acquireCamera(s, frame, &c1);
  KxFrame_acquireCamera(s, other, &c2);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1, c2);
  // Both acquires returned the same pointer, but each added its own reference, so it is released
  // twice.
  KxCamera_release(c1);
  KxCamera_release(c2);
  KxFrame_destroy(other);
}

// --- Values ---

TEST_F(CApiExportsTest, ConfigDefaultsAndUnknownModesAreKept) {
  // Started at -1, which is neither a default nor the value set later, so a getter that writes
  // nothing is noticed.
  int32_t light = -1, planes = -1, update = -1;
  KxConfig_getLightEstimationMode(s, config, &light);
  KxConfig_getPlaneFindingMode(s, config, &planes);
  KxConfig_getUpdateMode(s, config, &update);
  EXPECT_EQ(std::vector<int32_t>({light, planes, update}), std::vector<int32_t>({1, 1, 0}));
  // A value outside the known modes is stored as it is and read back as 5. Neither the setters nor
  // checkSupported, called at the end, reject it.
  KxConfig_setLightEstimationMode(s, config, 5);
  KxConfig_setPlaneFindingMode(s, config, 5);
  KxConfig_setUpdateMode(s, config, 5);
  KxConfig_getLightEstimationMode(s, config, &light);
  KxConfig_getPlaneFindingMode(s, config, &planes);
  KxConfig_getUpdateMode(s, config, &update);
  EXPECT_EQ(std::vector<int32_t>({light, planes, update}), std::vector<int32_t>({5, 5, 5}));
  EXPECT_EQ(KxSession_checkSupported(s, config), KX_SUCCESS);
}

TEST_F(CApiExportsTest, PlaneValues) {
  int32_t size = 0;
  KxPlane_getPolygonSize(s, plane.get(), &size);
  // The size counts floats, not vertices: three vertices with an x and a z each give 6. Callers
  // allocate that many floats for KxPlane_getPolygon.
  EXPECT_EQ(size, 6);
  // The seventh element lies past the polygon and must keep its 9, which shows that the copy stops
  // at the reported size.
  float polygon[7] = {9, 9, 9, 9, 9, 9, 9};
  KxPlane_getPolygon(s, plane.get(), polygon);
  EXPECT_EQ(std::vector<float>(polygon, polygon + 7),
            std::vector<float>({0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 9.0f}));

  // A plane 2 m by 1 m centred at (1, 2, 3), turned a quarter about its normal.
  plane->center_pose.translation[0] = 1.0f;
  plane->center_pose.translation[1] = 2.0f;
  plane->center_pose.translation[2] = 3.0f;
  // Elements 1 and 3 are y and w. For a quarter turn both are the sine and cosine of 45 degrees,
  // the square root of one half, while x and z stay 0.
  plane->center_pose.quaternion[1] = std::sqrt(0.5f);
  plane->center_pose.quaternion[3] = std::sqrt(0.5f);
  plane->extent_x = 2.0f;
  plane->extent_z = 1.0f;
  struct Case {
    float x, y, z;  // in the world
    int32_t in;
  };
  // Any comparison with NaN is false, so the result depends on how the bounds test is written. A
  // position that is not a number has to come out as outside.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Local x is world -z: local x = extent_x/2 is world z = 3 - 1.
  for (const Case& c : {Case{1, 2, 2, 1}, Case{1, 3, 3, 1}, Case{1, 2, 1.9f, 0},
                        Case{1.5f, 2, 3, 1}, Case{1.6f, 2, 3, 0}, Case{nan, 2, 3, 0}}) {
    // The half extents are 1 and 0.5, and the bounds are inclusive. World z = 2 gives local x = 1,
    // which is in; z = 1.9 gives 1.1, which is out. World x = 1.5 gives local z = 0.5, in; 1.6
    // gives 0.6, out. The case with y = 3 lies a metre above the plane and is still in, so height
    // does not count.
    KxPose_ pose;
    pose.translation[0] = c.x;
    pose.translation[1] = c.y;
    pose.translation[2] = c.z;
    int32_t in = -1;
    KxPlane_isPoseInExtents(s, plane.get(), &pose, &in);
    EXPECT_EQ(in, c.in) << c.x << " " << c.y << " " << c.z;
  }

  android_stand_in::ScopedLogCapture capture;
  KxPlane* subsumed_by = reinterpret_cast<KxPlane*>(0x10);
  KxPlane_acquireSubsumedBy(s, plane.get(), &subsumed_by);
  // Null is also the normal answer for a plane that nothing has subsumed. Only the log tells it
  // apart from a null argument, so the next check requires silence.
  EXPECT_EQ(subsumed_by, nullptr);
  EXPECT_TRUE(ErrorLines(&capture).empty());
}

TEST_F(CApiExportsTest, AnchorStateCombinesTheAnchorsAndThePlanes) {
  anchor->trackable = RefPtr<KxTrackable_>(plane);
  int32_t state = -1;
  anchor->tracking_state = KX_TRACKING_STATE_TRACKING;
  plane->tracking_state = KX_TRACKING_STATE_PAUSED;
  KxAnchor_getTrackingState(s, anchor.get(), &state);
  // The plane's PAUSED wins over the anchor's TRACKING. The second half swaps the roles with a
  // STOPPED anchor on a tracking plane, so neither side alone can decide that an anchor is
  // tracking.
  EXPECT_EQ(state, KX_TRACKING_STATE_PAUSED);
  anchor->tracking_state = KX_TRACKING_STATE_STOPPED;
  plane->tracking_state = KX_TRACKING_STATE_TRACKING;
  KxAnchor_getTrackingState(s, anchor.get(), &state);
  EXPECT_EQ(state, KX_TRACKING_STATE_STOPPED);
  anchor->trackable.reset();
}

TEST_F(CApiExportsTest, HitResultAndPointCloudValues) {
  KxHitResult* record = nullptr;
  KxHitResult_create(s, &record);
  float distance = 0.0f;
  KxHitResult_getDistance(s, record, &distance);
  // A new record has distance -1, while a failed item copy sets 0 further down. The two values
  // tell an unused record from one whose copy failed.
  EXPECT_EQ(distance, -1.0f);
  // The pose is scrambled first because a new record might already hold the default pose, and the
  // reset could then not be seen.
  record->hit_pose = Scrambled();
  KxHitResultList_getItem(s, &hits, 0, record);  // an empty list
  KxHitResult_getDistance(s, record, &distance);
  EXPECT_EQ(distance, 0.0f);
  KxPose_ pose = Scrambled();
  KxHitResult_getHitPose(s, record, &pose);
  EXPECT_TRUE(SamePose(pose, KxPose_()));
  KxHitResult_destroy(record);

  point_cloud->points.assign(40, 0.5f);
  int32_t n = 0;
  KxPointCloud_getNumberOfPoints(s, point_cloud.get(), &n);
  EXPECT_EQ(n, 40);
  const float* data = nullptr;
  KxPointCloud_getData(s, point_cloud.get(), &data);
  // The pointer leads into the cloud's own storage and is no copy, so it is good only while the
  // cloud is held and its points are not changed.
  EXPECT_EQ(data, point_cloud->points.data());
}

// Hit records with no trackable, while the camera tracks: refused with the session's status, the
// output untouched and no anchor (nor pose-graph node) left behind.
TEST_F(CApiExportsTest, AnAnchorOnAHitRecordWithoutATrackableIsRefusedWhileTracking) {
  ASSERT_NO_FATAL_FAILURE(ResumeOnTheVioFrame());
  // The pose and the published frame carry the same timestamp, so the update has a device pose for
  // exactly that frame. Without it the camera would have nothing to track from.
  h.fake->SetDevicePose(40000000, geometry_toolbox::TypedTransformation<double>());
  h.source->PublishGlFrame(40000000);
  ASSERT_EQ(KxSession_update(s, frame), KX_SUCCESS);
  int32_t state = -1;
  KxCamera* camera = nullptr;
  KxFrame_acquireCamera(s, frame, &camera);
  KxCamera_getTrackingState(s, camera, &state);
  KxCamera_release(camera);
  // A precondition, not the subject of the test: if the camera were not tracking, the refusal
  // below could have that cause instead of the missing trackable.
  ASSERT_EQ(state, KX_TRACKING_STATE_TRACKING);

  KxHitResult* fresh = nullptr;
  KxHitResult_create(s, &fresh);
  KxHitResult* after_failed_copy = nullptr;
  KxHitResult_create(s, &after_failed_copy);
  // Any index fails on an empty list. The failed copy resets the pose and distance but leaves the
  // trackable as it was, here null, so this is a second way to arrive at a record without one.
  KxHitResultList_getItem(s, &hits, 3, after_failed_copy);  // an empty list
  for (KxHitResult* record : {fresh, after_failed_copy}) {
    android_stand_in::ScopedLogCapture capture;
    KxAnchor* kept = reinterpret_cast<KxAnchor*>(0x10);
    // This is the status for a failure inside the session, not KX_ERROR_INVALID_ARGUMENT, since
    // the arguments themselves are valid. Accordingly the output keeps its marker instead of
    // becoming null.
    EXPECT_EQ(KxHitResult_acquireNewAnchor(s, record, &kept), KX_ERROR_FATAL);
    EXPECT_EQ(kept, reinterpret_cast<KxAnchor*>(0x10));
    EXPECT_TRUE(capture.Contains(kError, "Unknown Trackable type."));
    KxAnchorList* all = nullptr;
    KxAnchorList_create(s, &all);
    KxSession_getAllAnchors(s, all);
    int32_t size = -1;
    KxAnchorList_getSize(s, all, &size);
    // Starting from -1 makes sure the 0 was really written. The node count below checks the other
    // half, as a node could remain without any anchor listing it.
    EXPECT_EQ(size, 0);
    KxAnchorList_destroy(all);
    EXPECT_EQ(h.fake->num_anchor_nodes(), 0);
  }
  // The same call on a point still makes its anchor.
  KxHitResult_ with_point;
  // The point comes from the harness's own point store. Success under the same conditions shows
  // that the missing trackable alone caused the refusals above.
  with_point.trackable = h.points->CreatePoint(KxPose_());
  KxAnchor* made = nullptr;
  EXPECT_EQ(KxHitResult_acquireNewAnchor(s, &with_point, &made), KX_SUCCESS);
  EXPECT_NE(made, nullptr);
  KxAnchor_release(made);
  KxHitResult_destroy(fresh);
  KxHitResult_destroy(after_failed_copy);
  // Paused while the context is still current; only then is the context cleared, so that this
  // process-wide setting does not reach the next test.
  ASSERT_EQ(KxSession_pause(s), KX_SUCCESS);
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
}

TEST_F(CApiExportsTest, AllTrackablesOfATypeAreAppendedAfterThePresentEntries) {
  ASSERT_NO_FATAL_FAILURE(ResumeOnTheVioFrame());
  h.fake->SetPlanes(testing::DetectedPlanes({testing::DetectedPlane(1, 0.2, {0, 0, -1}, 2.0),
                                             testing::DetectedPlane(2, 0.2, {0, 0, -2}, 2.0)}));
  h.fake->SetDevicePose(200000000, geometry_toolbox::TypedTransformation<double>());
  h.source->PublishGlFrame(200000000);
  // The update is what turns the detected planes into trackables of the session; before it there
  // would be nothing to list.
  ASSERT_EQ(KxSession_update(s, frame), KX_SUCCESS);

  KxTrackableList* list = nullptr;
  KxTrackableList_create(s, &list);
  // A point goes in first so that appending and replacing give different results: the query for
  // planes must keep it at index 0 and add the two planes after it, 1 + 2 = 3.
  list->trackables.emplace_back(point);
  KxSession_getAllTrackables(s, KX_TRACKABLE_PLANE, list);
  ASSERT_EQ(list->trackables.size(), 3u);
  EXPECT_EQ(list->trackables[0].get(), point.get());
  EXPECT_EQ(list->trackables[1]->type, KX_TRACKABLE_PLANE);
  EXPECT_EQ(list->trackables[2]->type, KX_TRACKABLE_PLANE);
  // A type value that matches none of the session's objects adds nothing and, just as important,
  // does not empty the list.
  KxSession_getAllTrackables(s, static_cast<KxTrackableType>(0x4B580199), list);
  EXPECT_EQ(list->trackables.size(), 3u);
  KxTrackableList_destroy(list);
  ASSERT_EQ(KxSession_pause(s), KX_SUCCESS);
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
}

}  // namespace
}  // namespace core
}  // namespace kx
