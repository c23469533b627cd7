/*
 * Runs one Session against a scripted data source and a fake engine and checks its calls, states,
 * error codes and logged messages. The session and its fakes come from a SessionHarness, whose two
 * recorders hold the data source and engine calls as text and the messages sent. Taking from a
 * recorder empties it, so a test drains both before the step it cares about and then compares the
 * exact sequence that follows. The tests go from lifecycle (Resume, Pause, Configure, destruction)
 * through Update to queries on frames. Those that need frames call StartTracking first, then
 * NewFrame with rising timestamps.
 */
#include "kx/core/session.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "android_stand_in/egl.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/kx_status.h"
#include "kx/core/pose_conversions.h"
#include "kx/core/testing/hit_test_reference.h"
#include "kx/core/testing/session_harness.h"

namespace kx {
namespace core {
namespace {

using logs::proto::vr::veltro::VeltroLog;
using logs::proto::vr::veltro::VeltroLogEnum;
using Events = std::vector<std::string>;
using Transformation = geometry_toolbox::TypedTransformation<double>;

// Nanoseconds in a millisecond. Frame times are in nanoseconds, so 40 * kMs is 40,000,000.
constexpr int64_t kMs = 1000000;
// Turns up again as the last number of the recorded "SetGlTexture 1 7" calls.
constexpr uint32_t kTexture = 7;

// Keeps the order of sending and gives one entry per resume message. Comparing the result with a
// one-element vector therefore also proves that no second resume event went out.
std::vector<int> ResumeEvents(const std::vector<VeltroLog>& sent) {
  std::vector<int> out;
  for (const auto& m : sent) {
    if (m.has_session_resume_event()) out.push_back(m.session_resume_event().resume_status());
  }
  return out;
}

std::vector<int> PauseEvents(const std::vector<VeltroLog>& sent) {
  std::vector<int> out;
  for (const auto& m : sent) {
    if (m.has_session_pause_event()) out.push_back(m.session_pause_event().pause_status());
  }
  return out;
}

// Needs no presence check: a message without this event yields the default one, whose repeated
// field is empty and adds nothing. The values of several messages end up in one flat list, in
// order.
std::vector<int> UpdateAvailable(const std::vector<VeltroLog>& sent) {
  std::vector<int> out;
  for (const auto& m : sent) {
    for (int v : m.session_update_available_event().update_available()) out.push_back(v);
  }
  return out;
}

// The height becomes the z coordinate of the plane's centre, with x and y at zero. The time is in
// seconds while frames use nanoseconds, so a plane at 0.2 belongs with a frame at 200 * kMs.
engine_data::EstimatedPlane DetectedPlane(int32_t id, double t_s, double height,
                                          double extent = 2.0) {
  return testing::DetectedPlane(id, t_s, Eigen::Vector3d(0, 0, height), extent);
}

engine_data::EstimatedPlanes Detected(const std::vector<engine_data::EstimatedPlane>& list) {
  return testing::DetectedPlanes(list);
}

class SessionTest : public ::testing::Test {
 protected:
  // The pointer value 1 is never a real context; it only has to differ from EGL_NO_CONTEXT to get
  // Update past its context check. The current context is set through a free function and so lives
  // outside the fixture, which is why TearDown puts it back.
  void SetUp() override { android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1)); }
  void TearDown() override { android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT); }

  Session& session() { return *h_.session; }
  // Both Take helpers hand over what was recorded so far and leave the recorder empty, so a later
  // expectation sees only what came after.
  Events TakeEvents() { return h_.events->Take(); }
  std::vector<VeltroLog> TakeSent() { return h_.sent->Take(); }

  // Resumed with a texture, in update mode 1; events and messages so far dropped.
  void StartTracking() {
    KxConfig_ config;
    // The default mode is blocking, which sets a timeout of 66 at Resume; this one sets 0, so an
    // Update without a new frame returns at once. It must come before Resume, because the
    // configuration is applied there.
    config.update_mode = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
    ASSERT_TRUE(session().Configure(config).ok());
    // Without a texture name Update fails with KX_ERROR_TEXTURE_NOT_SET.
    session().SetCameraTextureName(kTexture);
    ASSERT_TRUE(session().Resume().ok());
    world_ = h_.fake->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
    // Drops the wiring and start calls, so that a test's first TakeEvents begins with its own
    // steps.
    TakeEvents();
    TakeSent();
  }
  // A new colour frame at t, with a device pose there unless `tracking` is false.
  util::Status NewFrame(int64_t t_ns, KxFrame_* frame, bool tracking = true,
                        const Transformation& G_T_I = Transformation()) {
    // The pose has to be in place before Update runs, since Update looks for a device pose at the
    // frame's timestamp. Leaving it out is how a test gets a new frame whose camera is paused.
    if (tracking) h_.fake->SetDevicePose(t_ns, G_T_I);
    h_.source->PublishGlFrame(t_ns);
    return session().Update(frame);
  }

  testing::SessionHarness h_;
  const pose_manager::PoseNode* world_ = nullptr;
};

// --- Lifecycle ---

TEST_F(SessionTest, PauseBeforeAnyResumeFailsWithTheSourcesState) {
  util::Status status = session().Pause();
  EXPECT_EQ(ToKxStatus(status), KX_ERROR_FATAL);
  // The text comes from the data source, which is still in its Created state because no Resume has
  // initialized it.
  EXPECT_EQ(status.error_message(), "expected_state=Started state=Created");
  // state() reads 0 until a Resume succeeds, 2 while resumed and 1 after a successful Pause. A
  // Resume that fails on a new session leaves it at 0.
  EXPECT_EQ(session().state(), 0);
  EXPECT_EQ(PauseEvents(TakeSent()), std::vector<int>{VeltroLogEnum::PAUSE_FAIL_DATA_SOURCE_STOP});
}

TEST_F(SessionTest, UpdateBeforeResumeIsPaused) {
  KxFrame_ frame;
  util::Status status = session().Update(&frame);
  EXPECT_EQ(ToKxStatus(status), KX_ERROR_SESSION_PAUSED);
  EXPECT_EQ(status.error_message(), "Could not update frame, session is paused.");
}

TEST_F(SessionTest, FirstResumeWiresInOrderThenStarts) {
  ASSERT_EQ(ToKxStatus(session().Resume()), KX_SUCCESS);
  EXPECT_EQ(session().state(), 2);
  // Initialization and wiring come first, then configuration, and Start is last, so data cannot
  // flow before its outputs are set. "SetImageOutput 0" appears twice because two separate outputs
  // are registered for camera 0; each is a step of its own when a failed Resume is retried.
  EXPECT_EQ(TakeEvents(),
            (Events{"Initialize", "SetImageOutput 0", "SetImuOutput", "SetImageOutput 0",
                    "SetGlTextureOutput 1", "SetTimeout 66", "SetPlaneDetectionEnabled 1",
                    "SetLightingEnabled 1", "ClearPointCloud", "Start"}));
  auto calls = h_.fake->calls();
  // Only the relative order of these two registrations matters, so they are searched for instead
  // of comparing the whole list. A missing features call would give end(), which is not less than
  // imu, so the one condition also proves that both were made.
  auto features = std::find(calls.begin(), calls.end(), "RegisterFeaturesInput");
  auto imu = std::find(calls.begin(), calls.end(), "RegisterImuInput");
  EXPECT_TRUE(features < imu && imu != calls.end());
  EXPECT_EQ(ResumeEvents(TakeSent()), std::vector<int>{VeltroLogEnum::RESUME_SUCCESS});

  // Camera-0 images and IMU samples flow once started.
  h_.source->WaitForImages(3);
  EXPECT_GT(h_.fake->num_imu_samples(), 0);

  // Again: OK, counted, no event, nothing touched.
  ASSERT_EQ(ToKxStatus(session().Resume()), KX_SUCCESS);
  EXPECT_TRUE(TakeEvents().empty());
  ASSERT_TRUE(session().Pause().ok());
  auto sent = TakeSent();
  EXPECT_TRUE(ResumeEvents(sent).empty());
  // Both Resume calls are counted, although the messages sent up to the first one were already
  // taken above. The counts are thus held back and go out later than the resume event.
  EXPECT_EQ(testing::ApiCounts(sent)[VeltroLogEnum::SESSION_RESUME], 2);
}

TEST_F(SessionTest, UpdateNeedsAGlContextAndATexture) {
  ASSERT_TRUE(session().Resume().ok());
  KxFrame_ frame;
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
  // The texture is missing too at this point, so this code shows that the context is checked
  // before the texture name.
  EXPECT_EQ(ToKxStatus(session().Update(&frame)), KX_ERROR_MISSING_GL_CONTEXT);
  android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
  util::Status status = session().Update(&frame);
  EXPECT_EQ(ToKxStatus(status), KX_ERROR_TEXTURE_NOT_SET);
  EXPECT_EQ(status.error_message(), "Could not update frame, texture name is not set yet.");
}

TEST_F(SessionTest, PauseStopsOnceAndResumeFromPausedResetsTheEngine) {
  ASSERT_TRUE(session().Resume().ok());
  TakeEvents();
  TakeSent();
  ASSERT_TRUE(session().Pause().ok());
  EXPECT_EQ(session().state(), 1);
  // The source is stopped before the queues are reset, so no new data can refill them.
  EXPECT_EQ(TakeEvents(), (Events{"Stop", "ResetScheduledQueues"}));
  EXPECT_EQ(session().AcquireCamera()->tracking_state, KX_TRACKING_STATE_PAUSED);
  // The source falls back to Initialized, not Created, so the next Resume has no need to
  // initialize it again.
  EXPECT_EQ(h_.source->state(), testing::ScriptedDataSource::Initialized);

  // A second Pause succeeds without touching the source, yet still sends its own success event,
  // hence two PAUSE_SUCCESS entries below.
  ASSERT_TRUE(session().Pause().ok());
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(PauseEvents(TakeSent()),
            (std::vector<int>{VeltroLogEnum::PAUSE_SUCCESS, VeltroLogEnum::PAUSE_SUCCESS}));

  ASSERT_TRUE(session().Resume().ok());
  // Coming from a pause, the session waits for the engine to go idle and resets it before
  // configuring. None of the wiring calls is repeated, as the outputs set by the first Resume stay
  // in place.
  EXPECT_EQ(TakeEvents(),
            (Events{"WaitUntilIdle", "ResetVio", "SetTimeout 66", "SetPlaneDetectionEnabled 1",
                    "SetLightingEnabled 1", "ClearPointCloud", "Start"}));
  EXPECT_EQ(session().state(), 2);
}

TEST_F(SessionTest, FailedInitializeIsRetriedByTheNextResume) {
  h_.source->Fail("Initialize", util::InternalError("no cameras"));
  EXPECT_EQ(ToKxStatus(session().Resume()), KX_ERROR_FATAL);
  EXPECT_EQ(session().state(), 0);
  EXPECT_EQ(ResumeEvents(TakeSent()), std::vector<int>{VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_INIT});
  h_.source->Succeed("Initialize");
  // Drops the failed attempt's "Initialize", so that front() can only be the one made by the
  // retry.
  TakeEvents();
  ASSERT_TRUE(session().Resume().ok());
  EXPECT_EQ(TakeEvents().front(), "Initialize");
}

TEST_F(SessionTest, FailedRegistrationsReportTheirEventAndResumeRetriesOnlyWhatFailed) {
  struct Case {
    std::string call;
    int event;
    Events retried;  // the wiring the next Resume does before configuring
  };
  // Failures are keyed by the recorded call text. Wiring resumes at the step that failed: when
  // "SetImuOutput" fails, the first "SetImageOutput 0" is not repeated but the second is, since it
  // comes later. "Initialize" is in none of the lists because it had already succeeded.
  const Case cases[] = {
      {"SetImageOutput 0", VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_IMAGE_OUTPUT,
       {"SetImageOutput 0", "SetImuOutput", "SetImageOutput 0", "SetGlTextureOutput 1"}},
      {"SetImuOutput", VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_IMU_OUTPUT,
       {"SetImuOutput", "SetImageOutput 0", "SetGlTextureOutput 1"}},
      {"SetGlTextureOutput 1", VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_GL_TEXTURE,
       {"SetGlTextureOutput 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Each case needs its own session, because a session remembers which wiring steps have
    // succeeded.
    testing::SessionHarness h;
    h.source->Fail(c.call, util::NotFoundError("Camera not found. camera_id=MotionTrackingMono"));
    EXPECT_EQ(ToKxStatus(h.session->Resume()), KX_ERROR_FATAL);
    EXPECT_EQ(h.session->state(), 0);
    EXPECT_EQ(ResumeEvents(h.sent->Take()), std::vector<int>{c.event});
    h.source->Succeed(c.call);
    h.events->Take();
    ASSERT_TRUE(h.session->Resume().ok());
    Events events = h.events->Take();
    // Cuts off the configuration and start calls that follow the wiring. If there were too few
    // events, resize would pad with empty strings and the comparison would still fail.
    events.resize(c.retried.size());
    EXPECT_EQ(events, c.retried);
  }
}

TEST_F(SessionTest, FailedStartMapsPermissionAndIsRetriedWithoutRewiring) {
  struct Case {
    util::Status failure;
    int32_t code;
  };
  for (const Case& c : {Case{util::Status(util::error::PERMISSION_DENIED, "camera"), KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED},
                        Case{util::InternalError("busy"), KX_ERROR_FATAL}}) {
    testing::SessionHarness h;
    h.source->Fail("Start", c.failure);
    util::Status status = h.session->Resume();
    EXPECT_EQ(ToKxStatus(status), c.code);
    if (c.code == KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED) {
      // For a denied permission the code says it all: the source's text "camera" is not passed on.
      EXPECT_EQ(status.error_message(), "");
    }
    EXPECT_EQ(h.session->state(), 0);
    EXPECT_EQ(ResumeEvents(h.sent->Take()),
              std::vector<int>{VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_START});
    // Permission granted later: the next Resume only configures and starts.
    h.source->Succeed("Start");
    h.events->Take();
    ASSERT_TRUE(h.session->Resume().ok());
    // No wiring is repeated, and there is no "WaitUntilIdle" or "ResetVio" either: the state was
    // still 0, so this does not count as resuming from a pause.
    EXPECT_EQ(h.events->Take(), (Events{"SetTimeout 66", "SetPlaneDetectionEnabled 1",
                                        "SetLightingEnabled 1", "ClearPointCloud", "Start"}));
    EXPECT_EQ(h.session->state(), 2);
  }
}

TEST_F(SessionTest, FailedStopKeepsTheSessionResumed) {
  ASSERT_TRUE(session().Resume().ok());
  TakeSent();
  h_.source->Fail("Stop", util::InternalError("stuck"));
  EXPECT_EQ(ToKxStatus(session().Pause()), KX_ERROR_FATAL);
  // The source may still be running, so the session must go on counting as resumed; a later Pause
  // can then try again.
  EXPECT_EQ(session().state(), 2);
  EXPECT_EQ(PauseEvents(TakeSent()), std::vector<int>{VeltroLogEnum::PAUSE_FAIL_DATA_SOURCE_STOP});
  // The session is still resumed when the fixture is destroyed, and its destruction calls Stop
  // once more.
  h_.source->Succeed("Stop");
}

TEST_F(SessionTest, ConfigurationAppliesAtTheNextResume) {
  ASSERT_TRUE(session().Resume().ok());
  TakeEvents();
  KxConfig_ off;
  off.light_estimation_mode = KX_LIGHT_ESTIMATION_MODE_DISABLED;
  off.plane_finding_mode = KX_PLANE_FINDING_MODE_DISABLED;
  off.update_mode = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
  ASSERT_TRUE(session().Configure(off).ok());
  // Configure on a running session only stores the settings; the engine and source see them at the
  // next Resume.
  EXPECT_TRUE(TakeEvents().empty());
  ASSERT_TRUE(session().Pause().ok());
  ASSERT_TRUE(session().Resume().ok());
  Events events = TakeEvents();
  // The first four events are "Stop", "ResetScheduledQueues", "WaitUntilIdle" and "ResetVio", so
  // the configuration starts at index 4.
  EXPECT_EQ(Events(events.begin() + 4, events.begin() + 7),
            (Events{"SetTimeout 0", "SetPlaneDetectionEnabled 0", "SetLightingEnabled 0"}));

  // Unknown update mode: stored and reported, the timeout left as it was.
  KxConfig_ odd;
  odd.update_mode = static_cast<KxUpdateMode>(5);
  TakeSent();
  ASSERT_TRUE(session().Configure(odd).ok());
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_session_configure_event());
  ASSERT_TRUE(session().Pause().ok());
  ASSERT_TRUE(session().Resume().ok());
  events = TakeEvents();
  // The comparison runs to the end of the list to show that there is no SetTimeout call at all:
  // index 4 now holds plane detection. The other two settings are applied as usual.
  EXPECT_EQ(Events(events.begin() + 4, events.end()),
            (Events{"SetPlaneDetectionEnabled 1", "SetLightingEnabled 1", "ClearPointCloud",
                    "Start"}));
}

TEST_F(SessionTest, DestructionStopsTheCameraAndTearsDownInOrder) {
  ASSERT_TRUE(session().Resume().ok());
  // This reference outlives the session and shows what a caller who still holds the camera gets to
  // see.
  RefPtr<KxCamera_> held = session().AcquireCamera();
  TakeEvents();
  auto events = h_.events;
  h_.session.reset();
  EXPECT_EQ(held->tracking_state, KX_TRACKING_STATE_STOPPED);
  // The session has given up its own reference, leaving the test's as the last one.
  EXPECT_EQ(held->reference_count(), 1);
  // Stop comes first, so no camera data arrives while its consumers are being destroyed. The data
  // source itself goes near the end, after the objects that it feeds.
  EXPECT_EQ(events->Take(),
            (Events{"Stop", "~FeatureExtractor", "~MotionTracking", "~PlatformChecks", "~Lighting",
                    "~PointManager", "~PlaneManager", "~ViewManager", "~PointCloudCache",
                    "~AnchorManager", "~FrameSync", "~DataSource", "~Collector"}));
}

TEST_F(SessionTest, CreatedRecordsAndEngineType) {
  KxConfig_* config = nullptr;
  session().CreateConfig(&config);
  EXPECT_EQ(config->light_estimation_mode, KX_LIGHT_ESTIMATION_MODE_AMBIENT_INTENSITY);
  EXPECT_EQ(config->plane_finding_mode, KX_PLANE_FINDING_MODE_ENABLED);
  EXPECT_EQ(config->update_mode, KX_UPDATE_MODE_BLOCKING);
  EXPECT_TRUE(session().CheckSupported(*config).ok());
  // Records made by the Create methods belong to the caller, who has to delete them.
  delete config;
  // Four quaternion values with the real part last, then three translation values, so raw[6]
  // becomes translation[2].
  const float raw[7] = {0, 0, 0, 1, 1, 2, 3};
  KxPose_* pose = nullptr;
  session().CreatePose(raw, &pose);
  EXPECT_EQ(pose->translation[2], 3.0f);
  delete pose;
  // A null array is allowed and gives the identity rotation, whose real part is 1.
  session().CreatePose(nullptr, &pose);
  EXPECT_EQ(pose->quaternion[3], 1.0f);
  delete pose;
  KxFrame_* frame = nullptr;
  session().CreateFrame(&frame);
  EXPECT_EQ(frame->timestamp_ns, 0);
  EXPECT_TRUE(frame->updated_trackables.empty());
  delete frame;

  // Has to come before Resume, because the resume event carries the engine type and version.
  session().ReportEngineType("unity", "2.1");
  ASSERT_TRUE(session().Resume().ok());
  auto sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().session_resume_event().engine_type(), "unity");
  EXPECT_EQ(sent.back().session_resume_event().engine_version(), "2.1");
}

TEST_F(SessionTest, NullOutputsAreFatal) {
  // EXPECT_DEATH matches against what the dying child process writes to stderr, so the captured
  // log has to be echoed there. The calls run in that child, which leaves this process's session
  // unharmed.
  android_stand_in::EchoLogTo(stderr);
  EXPECT_DEATH(session().CreateConfig(nullptr), "Check failed: out_config ");
  EXPECT_DEATH(session().CreateFrame(nullptr), "Check failed: out_frame ");
  EXPECT_DEATH(session().Update(nullptr), "Check failed: out_frame ");
  // The frame is null as well, so this also fixes which check comes first: the result list.
  EXPECT_DEATH(session().HitTest(nullptr, 0, 0, nullptr),
               "Check failed: out_hit_result_list != nullptr ");
}

// --- Update ---

TEST_F(SessionTest, WithoutANewFrameUpdateReturnsACopyAtOnce) {
  StartTracking();
  KxFrame_ frame;
  // A marker that must be gone afterwards: even without a new frame Update overwrites the caller's
  // frame, here with one whose timestamp is still 0.
  frame.timestamp_ns = 123;
  ASSERT_TRUE(session().Update(&frame).ok());
  EXPECT_EQ(frame.timestamp_ns, 0);
  EXPECT_TRUE(frame.display_geometry_changed);
  // The texture is bound during Update and not when its name is set.
  EXPECT_EQ(TakeEvents(), Events{"SetGlTexture 1 7"});
}

TEST_F(SessionTest, NewFrameCarriesTimestampLightAndCameraPose) {
  StartTracking();
  h_.source->WaitForImages(2);
  // Rotation and translation are both non-trivial, so mixing up the device pose and the camera
  // pose would show in the result.
  const Transformation G_T_I(Eigen::Vector4d(0.1, 0.2, -0.1, 0.95).normalized(),
                             Eigen::Vector3d(0.5, -0.3, 1.0));
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(40 * kMs, &frame, true, G_T_I).ok());
  EXPECT_EQ(frame.timestamp_ns, 40 * kMs);
  EXPECT_EQ(frame.light_estimate.state, KX_LIGHT_ESTIMATE_STATE_VALID);
  EXPECT_GT(frame.light_estimate.pixel_intensity, 0.0f);
  EXPECT_LE(frame.light_estimate.pixel_intensity, 1.0f);
  EXPECT_EQ(frame.light_estimate.further_words[0], 0u);
  EXPECT_EQ(frame.light_estimate.further_words[1], 0u);

  RefPtr<KxCamera_> camera = session().AcquireCamera();
  EXPECT_EQ(camera->tracking_state, KX_TRACKING_STATE_TRACKING);
  KxPose_ expected;
  // The expectation goes through the same view manager conversion, which is why the floats are
  // compared exactly.
  h_.view->CameraPoseFromDevicePose(PoseFromTransformation(G_T_I), &expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(camera->pose.translation[i], expected.translation[i]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(camera->pose.quaternion[i], expected.quaternion[i]);

  // No pose at the next frame: paused, the pose kept. The light estimate is stale far later.
  ASSERT_TRUE(NewFrame(40 * kMs + 10000 * kMs, &frame, false).ok());
  // The camera was acquired before this frame, so the change is seen through the old reference:
  // Update changes the shared camera in place.
  EXPECT_EQ(camera->tracking_state, KX_TRACKING_STATE_PAUSED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(camera->pose.translation[i], expected.translation[i]);
  EXPECT_EQ(frame.light_estimate.state, KX_LIGHT_ESTIMATE_STATE_NOT_VALID);
  EXPECT_EQ(frame.light_estimate.pixel_intensity, 0.0f);

  // One value for each of the two updates, in order.
  EXPECT_EQ(UpdateAvailable(TakeSent()),
            (std::vector<int>{VeltroLogEnum::UPDATE_TRACKING, VeltroLogEnum::UPDATE_NO_TRACKING}));
}

TEST_F(SessionTest, LatchingErrors) {
  StartTracking();
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(40 * kMs, &frame).ok());

  // UNAVAILABLE: no new frame, a copy of the last one.
  h_.source->Fail("UpdateGlTexture", util::UnavailableError("no buffer"));
  KxFrame_ copy;
  ASSERT_TRUE(NewFrame(80 * kMs, &copy).ok());
  EXPECT_EQ(copy.timestamp_ns, 40 * kMs);

  // Any other error is returned and the frame left untouched.
  h_.source->Fail("UpdateGlTexture", util::InternalError("lost surface"));
  KxFrame_ untouched;
  // A marker to detect writes: after an error it has to read 5 still.
  untouched.timestamp_ns = 5;
  EXPECT_EQ(ToKxStatus(NewFrame(120 * kMs, &untouched)), KX_ERROR_FATAL);
  EXPECT_EQ(untouched.timestamp_ns, 5);
  h_.source->Succeed("UpdateGlTexture");
}

TEST_F(SessionTest, FailedTextureBindingIsRetried) {
  StartTracking();
  h_.source->Fail("SetGlTexture", util::FailedPreconditionError("no surface"));
  KxFrame_ frame;
  EXPECT_EQ(ToKxStatus(session().Update(&frame)), KX_ERROR_FATAL);
  h_.source->Succeed("SetGlTexture");
  ASSERT_TRUE(session().Update(&frame).ok());
  ASSERT_TRUE(session().Update(&frame).ok());
  // Three updates but two bindings: the first fails, the second retries and succeeds, and the
  // third finds the texture already bound.
  EXPECT_EQ(TakeEvents(), (Events{"SetGlTexture 1 7", "SetGlTexture 1 7"}));
}

TEST_F(SessionTest, RepeatedFrameHoldsPlanesOnlyAndMovedPlaneAnchorIsAddedOnce) {
  StartTracking();
  h_.fake->SetPlanes(Detected({DetectedPlane(1, 0.2, -1.0)}));
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(200 * kMs, &frame).ok());
  ASSERT_EQ(frame.updated_trackables.size(), 1u);
  RefPtr<KxTrackable_> plane = frame.updated_trackables[0];
  auto on_plane = session().TrackableAcquireNewAnchor(plane, KxPose_());
  ASSERT_TRUE(on_plane.ok()) << on_plane.status();
  // An anchor without a trackable gets a point created to hold it, which is counted among the
  // updated trackables below.
  auto free_anchor = session().AcquireNewAnchor(KxPose_());
  ASSERT_TRUE(free_anchor.ok());

  // The plane rises: its anchor follows and is reported once.
  h_.fake->SetPlanes(Detected({DetectedPlane(1, 0.4, -0.5)}));
  ASSERT_TRUE(NewFrame(400 * kMs, &frame).ok());
  int planes = 0, points = 0;
  // The conditional picks one of the two counters as an lvalue, and the increment applies to that
  // one.
  for (auto& t : frame.updated_trackables) (t->type == KX_TRACKABLE_PLANE ? planes : points)++;
  EXPECT_EQ(planes, 1);
  EXPECT_EQ(points, 1);  // the point holding the free anchor, new
  // Compares by identity, since the list may hold other anchors; a count of 1 rules out both a
  // missing and a doubled entry.
  EXPECT_EQ(std::count_if(frame.updated_anchors.begin(), frame.updated_anchors.end(),
                          [&](const RefPtr<KxAnchor_>& a) {
                            return a.get() == on_plane.ValueOrDie().get();
                          }),
            1);

  // Nothing new was published, so this Update hands out the 400 ms frame again. Its plane is
  // listed as before, while the point and the anchors, already reported once, are left out.
  KxFrame_ repeated;
  ASSERT_TRUE(session().Update(&repeated).ok());
  EXPECT_EQ(repeated.timestamp_ns, 400 * kMs);
  ASSERT_EQ(repeated.updated_trackables.size(), 1u);
  EXPECT_EQ(repeated.updated_trackables[0]->type, KX_TRACKABLE_PLANE);
  EXPECT_TRUE(repeated.updated_anchors.empty());
}

// --- Queries ---

TEST_F(SessionTest, OldFramesServeNothing) {
  StartTracking();
  KxFrame_ old_frame, latest;
  ASSERT_TRUE(NewFrame(40 * kMs, &old_frame).ok());
  ASSERT_TRUE(NewFrame(80 * kMs, &latest).ok());

  android_stand_in::ScopedLogCapture capture;
  KxHitResultList_ hits;
  session().HitTest(&old_frame, 320, 240, &hits);
  EXPECT_TRUE(hits.hit_results.empty());
  EXPECT_TRUE(capture.Contains(6,
                               "FrameHitTest invoked on old frame, the previous state of the system "
                               "is no longer available. Returning empty list."));
  auto cloud = session().AcquirePointCloud(&old_frame);
  EXPECT_EQ(ToKxStatus(cloud.status()), KX_ERROR_DEADLINE_EXCEEDED);
  EXPECT_EQ(cloud.status().error_message(), "Point cloud only available on latest frame");
  EXPECT_EQ(ToKxStatus(session().AcquireImageMetadata(&old_frame).status()),
            KX_ERROR_DEADLINE_EXCEEDED);

  EXPECT_TRUE(session().AcquirePointCloud(&latest).ok());
  auto metadata = session().AcquireImageMetadata(&latest);
  ASSERT_TRUE(metadata.ok());
  // One reference belongs to the returned result; the second shows that the metadata is also still
  // held elsewhere.
  EXPECT_EQ(metadata.ValueOrDie()->reference_count(), 2);
}

TEST_F(SessionTest, MetadataBeforeAnyFrameOrWithoutContainerIsNotYetAvailable) {
  StartTracking();
  KxFrame_ frame;
  // An empty frame before the first real one gives "not yet available" and not the "deadline
  // exceeded" of an outdated frame, so a caller can tell waiting from being too late.
  EXPECT_EQ(ToKxStatus(session().AcquireImageMetadata(&frame).status()), KX_ERROR_NOT_YET_AVAILABLE);
  h_.fake->SetDevicePose(40 * kMs, Transformation());
  // The frame itself is fine and Update succeeds; only its metadata is absent.
  h_.source->PublishGlFrame(40 * kMs, /*with_metadata=*/false);
  ASSERT_TRUE(session().Update(&frame).ok());
  EXPECT_EQ(ToKxStatus(session().AcquireImageMetadata(&frame).status()), KX_ERROR_NOT_YET_AVAILABLE);
}

TEST_F(SessionTest, HitTestWhileNotTrackingLogsAndReturnsNothing) {
  StartTracking();
  KxFrame_ frame;
  // The frame is the latest one, so the old-frame check does not apply and tracking is the reason
  // for the empty list.
  ASSERT_TRUE(NewFrame(40 * kMs, &frame, /*tracking=*/false).ok());
  android_stand_in::ScopedLogCapture capture;
  KxHitResultList_ hits;
  session().HitTest(&frame, 320, 240, &hits);
  EXPECT_TRUE(hits.hit_results.empty());
  EXPECT_TRUE(capture.Contains(6, "FrameHitTest while not tracking. Returning empty list."));
}

TEST_F(SessionTest, TrackableFilters) {
  StartTracking();
  h_.fake->SetPlanes(Detected({DetectedPlane(1, 0.2, -1.0), DetectedPlane(2, 0.2, -2.0)}));
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(200 * kMs, &frame).ok());
  // The returned anchor is dropped at once, yet its point remains among all trackables, which is
  // why two points are listed at the end.
  ASSERT_TRUE(session().AcquireNewAnchor(KxPose_()).ok());
  ASSERT_TRUE(NewFrame(400 * kMs, &frame).ok());
  // The planes did not change; put them in front of the point to see the order kept.
  h_.fake->SetPlanes(Detected({DetectedPlane(1, 0.6, -1.5), DetectedPlane(2, 0.6, -2.5)}));
  ASSERT_TRUE(session().AcquireNewAnchor(KxPose_()).ok());
  ASSERT_TRUE(NewFrame(600 * kMs, &frame).ok());

  auto types = [](const KxTrackableList_& list) {
    std::vector<int> out;
    for (auto& t : list.trackables) out.push_back(t->type);
    return out;
  };
  const int kPlane = KX_TRACKABLE_PLANE, kPoint = KX_TRACKABLE_POINT;
  KxTrackableList_ list;
  session().GetUpdatedTrackables(&frame, KX_TRACKABLE_PLANE, &list);
  EXPECT_EQ(types(list), (std::vector<int>{kPlane, kPlane}));
  session().GetUpdatedTrackables(&frame, KX_TRACKABLE_BASE_TRACKABLE, &list);
  // The list was passed in holding two planes and comes back with three entries, not five:
  // GetUpdatedTrackables replaces the contents. The first point was reported with the 400 ms
  // frame, so only the second is new here.
  EXPECT_EQ(types(list), (std::vector<int>{kPlane, kPlane, kPoint}));

  KxTrackableList_ all;
  session().GetAllTrackables(KX_TRACKABLE_PLANE, &all);
  session().GetAllTrackables(KX_TRACKABLE_PLANE, &all);
  // GetAllTrackables appends instead: two calls on the same list give the two planes twice.
  EXPECT_EQ(types(all), (std::vector<int>{kPlane, kPlane, kPlane, kPlane}));
  KxTrackableList_ every;
  session().GetAllTrackables(KX_TRACKABLE_BASE_TRACKABLE, &every);
  EXPECT_EQ(types(every), (std::vector<int>{kPlane, kPlane, kPoint, kPoint}));
  KxTrackableList_ none;
  session().GetAllTrackables(static_cast<KxTrackableType>(0x4B580199), &none);
  EXPECT_TRUE(none.trackables.empty());
}

TEST_F(SessionTest, AnchorStateOnAPlane) {
  struct Case {
    KxTrackingState anchor, plane, expected;
  };
  const auto T = KX_TRACKING_STATE_TRACKING, P = KX_TRACKING_STATE_PAUSED,
             S = KX_TRACKING_STATE_STOPPED;
  // An anchor on a plane reports the worse of the two states: stopped beats paused, and paused
  // beats tracking. So a paused anchor on a stopped plane reads as stopped.
  for (const Case& c : {Case{T, T, T}, Case{T, S, S}, Case{S, T, S}, Case{P, T, P}, Case{T, P, P},
                        Case{P, S, S}}) {
    RefPtr<KxPlane_> plane = MakeRefCounted<KxPlane_>();
    plane->tracking_state = c.plane;
    KxAnchor_ anchor;
    anchor.tracking_state = c.anchor;
    anchor.trackable = plane;
    EXPECT_EQ(session().GetAnchorTrackingState(&anchor), c.expected) << c.anchor << " " << c.plane;
    anchor.trackable.reset();
  }
  KxAnchor_ free_anchor;
  free_anchor.tracking_state = P;
  // Without a trackable the anchor's own state is returned unchanged.
  EXPECT_EQ(session().GetAnchorTrackingState(&free_anchor), P);
}

TEST_F(SessionTest, AnchorStateOnAnUnknownTrackableIsFatal) {
  android_stand_in::EchoLogTo(stderr);
  EXPECT_DEATH(
      {
        KxAnchor_ anchor;
        anchor.trackable = MakeRefCounted<KxTrackable_>(static_cast<KxTrackableType>(0x4B580199));
        session().GetAnchorTrackingState(&anchor);
      },
      "Check failed: false Unknown trackable type 1264058777");
}

TEST_F(SessionTest, RefusedAnchorsAreNotKept) {
  StartTracking();
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(40 * kMs, &frame).ok());
  struct Case {
    RefPtr<KxTrackable_> trackable;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {MakeRefCounted<KxTrackable_>(static_cast<KxTrackableType>(0x4B580199)), KX_ERROR_FATAL,
       "Unknown Trackable type."},
      {MakeRefCounted<KxPlane_>(), KX_ERROR_FATAL, "Plane not found."},
      {RefPtr<KxTrackable_>(), KX_ERROR_FATAL, "Unknown Trackable type."},
  };
  for (const Case& c : cases) {
    auto anchor = session().TrackableAcquireNewAnchor(c.trackable, KxPose_());
    EXPECT_EQ(ToKxStatus(anchor.status()), c.code);
    EXPECT_EQ(anchor.status().error_message(), c.message);
    KxAnchorList_ all;
    session().GetAllAnchors(&all);
    EXPECT_TRUE(all.anchors.empty()) << c.message;
    // The engine is checked as well as the anchor list, since a refused anchor must not leave a
    // node behind there.
    EXPECT_EQ(h_.fake->num_anchor_nodes(), 0) << c.message;
  }
}

TEST_F(SessionTest, OperationsCountTheirApiNames) {
  StartTracking();
  RefPtr<KxCamera_> camera = session().AcquireCamera();
  KxFrame_ frame;
  struct Case {
    std::string name;
    std::function<void()> call;
    // Maps an API number to how often it was counted.
    std::map<int, int> expected;
  };
  const Case cases[] = {
      {"view matrix",
       [&] {
         float m[16];
         session().GetViewMatrix(camera.get(), m);
       },
       {{14, 1}, {15, 1}}},
      {"hit test",
       [&] {
         KxHitResultList_ hits;
         session().HitTest(&frame, 320, 240, &hits);
       },
       {{18, 1}, {19, 1}, {16, 1}, {14, 1}, {15, 1}}},
      {"hit-result anchor",
       [&] {
         KxHitResult_ hit;
         // Creating the point directly on the point manager gives a trackable that the session can
         // anchor to without counting an API call for the setup.
         hit.trackable = h_.points->CreatePoint(KxPose_());
         ASSERT_TRUE(session().HitResultAcquireNewAnchor(hit).ok());
       },
       {{25, 1}, {24, 1}}},
  };
  int64_t t_ns = 0;
  for (const Case& c : cases) {
    // Alone between two pauses, on a fresh tracking frame.
    ASSERT_TRUE(session().Pause().ok());
    ASSERT_TRUE(session().Resume().ok());
    // The time has to advance in each round, 40 ms, 80 ms, 120 ms, so that each Update finds a new
    // frame.
    t_ns += 40 * kMs;
    ASSERT_TRUE(NewFrame(t_ns, &frame).ok());
    // Drops what the setup has sent; the Pause after the call then delivers the counts to examine.
    TakeSent();
    c.call();
    ASSERT_TRUE(session().Pause().ok());
    std::map<int, int> counts = testing::ApiCounts(TakeSent());
    // Removes the numbers counted for the loop's own steps around the call, so that the map can be
    // compared as a whole.
    for (int bookkeeping : {6, 7, 9}) counts.erase(bookkeeping);
    EXPECT_EQ(counts, c.expected) << c.name;
    ASSERT_TRUE(session().Resume().ok());
  }
}

TEST_F(SessionTest, HitTestMatchesTheReferenceOnManagerPlanesAndTheCloud) {
  StartTracking();
  // Floors under a camera looking straight down (the identity device pose), of growing size.
  h_.fake->SetPlanes(Detected({DetectedPlane(1, 0.2, -1.0, 0.5), DetectedPlane(2, 0.2, -2.0, 2.0),
                               DetectedPlane(3, 0.2, -3.0, 4.0)}));
  KxFrame_ frame;
  ASSERT_TRUE(NewFrame(200 * kMs, &frame).ok());
  // Feature points 2.5 m in front of the tracking camera, spread across the view.
  auto cloud = std::make_shared<engine_data::PointCloud>(25, 1, 200 * kMs, 200 * kMs, 0);
  for (int i = 0; i < 25; ++i) {
    // Makes a 5 by 5 grid from -0.6 to 0.6 in both directions: i = 7 gives x = 0.3 * (2 - 2) = 0
    // and y = 0.3 * (1 - 2) = -0.3.
    cloud->points[i][0] = 0.3f * (i % 5 - 2);
    cloud->points[i][1] = 0.3f * (i / 5 - 2);
    // Lies between the floors at 2 and 3, so a point hit has to be sorted in among the plane hits
    // and not just put at one end.
    cloud->points[i][2] = 2.5f;
    cloud->points[i][3] = 1e-4f;  // inverse-depth variance
  }
  h_.fake->EmitPointCloud(cloud);
  RefPtr<KxCamera_> camera = session().AcquireCamera();
  KxPose_ display_pose;
  session().GetDisplayOrientedPose(camera.get(), &display_pose);
  KxTrackableList_ all;
  session().GetAllTrackables(KX_TRACKABLE_PLANE, &all);
  std::vector<RefPtr<KxPlane_>> planes;
  // The cast is valid because the list was filtered for planes.
  for (auto& t : all.trackables) planes.emplace_back(static_cast<KxPlane_*>(t.get()));
  // The reference test needs the points in world space, so they are read back through the session
  // and not taken from the camera-space cloud above.
  const std::vector<float> world_points = session().AcquirePointCloud(&frame).ValueOrDie()->points;

  // The fixed seed keeps the pixels the same from run to run, so a failing index can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const testing::Pinhole pinhole{640, 480, 500, 500};
  int mixed = 0;
  for (int i = 0; i < 40; ++i) {
    const double x = 640 * u(rng), y = 480 * u(rng);
    const testing::ReferenceRay ray = testing::ReferenceRayFor(display_pose, pinhole, x, y);
    std::vector<testing::ReferenceHit> expected;
    // A pixel for which either reference function returns false is left out of the comparison.
    if (!testing::ReferencePlaneHits(ray, planes, &expected)) continue;
    if (!testing::ReferencePointHit(ray, world_points, &expected)) continue;
    // Plane and point hits were added in two separate passes, so they have to be brought into
    // distance order before the comparison.
    testing::SortByDistance(&expected);
    KxHitResultList_ hits;
    session().HitTest(&frame, static_cast<float>(x), static_cast<float>(y), &hits);
    SCOPED_TRACE(i);
    testing::ExpectHitsMatch(hits.hit_results, expected);
    bool plane = false, point = false;
    // The conditional selects which flag to set, so after the loop each flag tells whether that
    // kind of hit occurred.
    for (auto& hit : hits.hit_results) (hit.trackable->type == KX_TRACKABLE_PLANE ? plane : point) = true;
    mixed += plane && point;
  }
  // Guards against a hollow pass: at least four of the 40 pixels must have been compared and have
  // hit both a plane and a point.
  EXPECT_GT(mixed, 3);

  // Containment on a plane the manager built.
  for (auto& plane : planes) {
    EXPECT_TRUE(IsPoseInPolygon(*plane, plane->center_pose));
    KxPose_ at_rim = plane->center_pose;
    KxPose_ offset;
    // The offset is applied in the plane's own frame, from its centre along x. For an extent_x of
    // 2 the rim is at 1.0 and still counts as inside, while the 0.51 factor below gives 1.02, just
    // outside.
    offset.translation[0] = plane->extent_x / 2;
    ComposePoses(plane->center_pose, offset, &at_rim);
    EXPECT_TRUE(IsPoseInExtents(*plane, at_rim));
    offset.translation[0] = plane->extent_x * 0.51f;
    ComposePoses(plane->center_pose, offset, &at_rim);
    EXPECT_FALSE(IsPoseInExtents(*plane, at_rim));
  }
}

}  // namespace
}  // namespace core
}  // namespace kx
