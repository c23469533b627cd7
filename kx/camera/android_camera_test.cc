#include "kx/camera/android_camera.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/log_capture.h"
#include "kx/camera/camera_status.h"

namespace kx {
namespace camera {
namespace {

using State = AndroidCameraInterface::State;

// One recorded state change. The states are plain ints, so expected lists can be written with the
// header's numbers: {2, 5, ...} is STARTING to ERROR.
struct Event {
  int from;
  int to;
  std::string message;
  bool operator==(const Event& o) const {
    return from == o.from && to == o.to && message == o.message;
  }
};

// Lets gtest print a readable list when two event vectors differ. It has to stay in the namespace
// of Event, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.from << "->" << e.to << " \"" << e.message << "\"";
}

// These six make up the full cycle 0, 1, 2, 3, 4, 1, 0. Messages are compared exactly, spelling
// included, so a changed text in the camera has to be changed here too.
const Event kOpened{0, 1, "Camera device opened succesfully."};
const Event kStarting{1, 2, "Capture session starting..."};
const Event kStarted{2, 3, "Capture session started streaming."};
const Event kStopping{3, 4, "Capture session stopping..."};
const Event kStopped{4, 1, "Capture session finished streaming."};
const Event kClosed{1, 0, "Camera device closed succesfully."};

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    android_stand_in::ResetCameraDevice();
    events_.clear();
    manager_ = AndroidCameraManager::Create().ValueOrDie();
    camera_ = manager_->GetCamera("0").ValueOrDie();
    camera_->SetStateCallback([this](State from, State to, const std::string& message) {
      // Runs on the camera's event thread while the test thread may be reading events_, hence the
      // lock and the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({from, to, message});
      changed_.notify_all();
    });
    window_ = android_stand_in::MakeTestWindow([this](int64_t) { ++frames_; });
    ASSERT_TRUE(camera_->AddOutputWindow(window_).ok());
  }

  // The camera and manager go first, because both can keep the camera and its hold on the window
  // alive. After the test gives up its own reference the count must be 0, so a reference leaked by
  // the camera fails the test that caused it.
  void TearDown() override {
    camera_.reset();
    manager_.reset();
    ANativeWindow_release(window_);
    EXPECT_EQ(android_stand_in::WindowReferences(), 0);
  }

  // Edits a freshly built default script, so a case names only the fields it changes.
  void Script(const std::function<void(android_stand_in::CameraScript&)>& edit) {
    android_stand_in::CameraScript script;
    edit(script);
    android_stand_in::SetCameraScript("0", script);
  }

  // The events delivered once there are at least `count` (or after 10 s, to fail instead of
  // hanging).
  std::vector<Event> Events(size_t count) {
    android_stand_in::FlushCameraDevice();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    return events_;
  }

  std::unique_ptr<AndroidCameraManagerInterface> manager_;
  std::shared_ptr<AndroidCameraInterface> camera_;
  ANativeWindow* window_ = nullptr;
  std::atomic<int> frames_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// One row of the table. `events` is the complete ordered list since SetUp, and `message` is
// compared only when the returned status is a failure.
struct MachineCase {
  const char* label;
  std::function<void(android_stand_in::CameraScript&)> script;
  // Runs the operations; returns the last status.
  std::function<util::Status(CameraTest*, AndroidCameraInterface&)> run;
  int code;
  std::string message;
  int final_state;
  std::vector<Event> events;
};

void NoScript(android_stand_in::CameraScript&) {}

// Rows receive a CameraTest*, through which a derived class cannot call protected members. Making
// Events public here lets a row cast the pointer and wait for an event halfway through; the cast
// is valid because the table runs only in this fixture.
class StateMachineTest : public CameraTest {
 public:
  using CameraTest::Events;
  using CameraTest::Script;
};

TEST_F(StateMachineTest, ScriptedPlatformBehaviour) {
  auto start = [](CameraTest*, AndroidCameraInterface& c) { return c.Start(); };
  // Returns the status of Stop, as Reset has none to give; the effect of Reset shows in the final
  // state 0 and the trailing kClosed.
  auto stop_then_reset = [](CameraTest*, AndroidCameraInterface& c) {
    EXPECT_TRUE(c.Start().ok());
    util::Status status = c.Stop();
    c.Reset();
    return status;
  };
  // Rows that withhold a callback run into the camera's 2 second wait, well inside the 10 seconds
  // allowed by Events.
  const MachineCase cases[] = {
      {"start from CLOSED",
       NoScript,
       start,
       util::error::OK,
       "",
       3,
       {kOpened, kStarting, kStarted}},
      {"stop, then reset",
       NoScript,
       stop_then_reset,
       util::error::OK,
       "",
       0,
       {kOpened, kStarting, kStarted, kStopping, kStopped, kClosed}},
      {"stop, then reset, session closed synchronously",
       [](android_stand_in::CameraScript& s) { s.on_closed_synchronous = true; },
       stop_then_reset,
       util::error::OK,
       "",
       0,
       {kOpened, kStarting, kStarted, kStopping, kStopped, kClosed}},
      {"start when CAPTURING",
       NoScript,
       [](CameraTest*, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         // The refused call leaves the state at 3 and adds no event.
         return c.Start();
       },
       util::error::FAILED_PRECONDITION,
       "Cannot start stream from camera 0 in the current state 3",
       3,
       {kOpened, kStarting, kStarted}},
      {"stop when OPEN",
       NoScript,
       [](CameraTest*, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         EXPECT_TRUE(c.Stop().ok());
         return c.Stop();
       },
       util::error::FAILED_PRECONDITION,
       "Cannot stop stream from camera 0 in the current state 1",
       1,
       {kOpened, kStarting, kStarted, kStopping, kStopped}},
      {"no onActive",
       [](android_stand_in::CameraScript& s) { s.send_on_active = false; },
       start,
       util::error::DEADLINE_EXCEEDED,
       "Timed out waiting for OPEN => CAPTURING, camera 0",
       5,
       {kOpened, kStarting, {2, 5, "Timeout waiting for CAPTURING state"}}},
      {"no onReady",
       [](android_stand_in::CameraScript& s) { s.send_on_ready = false; },
       [](CameraTest*, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         return c.Stop();
       },
       util::error::DEADLINE_EXCEEDED,
       "Timed out waiting for CAPTURING => OPEN, camera 0",
       5,
       {kOpened, kStarting, kStarted, kStopping, {4, 5, "Timeout waiting for OPEN state"}}},
      {"no onClosed",
       [](android_stand_in::CameraScript& s) { s.send_on_closed = false; },
       [](CameraTest*, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         EXPECT_TRUE(c.Stop().ok());
         // Stop leaves the session in place, so the missing callback does no harm until a new
         // output has to end that session. The operation then times out from OPEN, giving 1 to 5.
         ANativeWindow* other = android_stand_in::MakeTestWindow(nullptr);
         util::Status status = c.AddOutputWindow(other);
         ANativeWindow_release(other);
         return status;
       },
       util::error::DEADLINE_EXCEEDED,
       "Timed out waiting for capture session to close for camera 0",
       5,
       {kOpened,
        kStarting,
        kStarted,
        kStopping,
        kStopped,
        {1, 5, "Timeout waiting for session close."}}},
      {"camera in use",
       [](android_stand_in::CameraScript& s) { s.open_status = ACAMERA_ERROR_CAMERA_IN_USE; },
       start,
       util::error::RESOURCE_EXHAUSTED,
       "ACameraManager_openCamera",
       5,
       {{0, 5, "Camera 0 unavailable on open attempt."}}},
      {"permission denied",
       [](android_stand_in::CameraScript& s) { s.open_status = ACAMERA_ERROR_PERMISSION_DENIED; },
       start,
       util::error::PERMISSION_DENIED,
       "ACameraManager_openCamera",
       5,
       {{0, 5, "Could not open camera 0:  Code: -10013 Message: ACameraManager_openCamera"}}},
      {"device failure on open",
       [](android_stand_in::CameraScript& s) { s.open_status = ACAMERA_ERROR_CAMERA_DEVICE; },
       start,
       util::error::INTERNAL,
       "ACameraManager_openCamera",
       5,
       {{0, 5, "Could not open camera 0:  Code: -10005 Message: ACameraManager_openCamera"}}},
      {"session creation fails",
       [](android_stand_in::CameraScript& s) {
         // The device has opened by then, so the failure goes from 1 to 5 without passing through
         // STARTING.
         s.create_session_status = ACAMERA_ERROR_STREAM_CONFIGURE_FAIL;
       },
       start,
       util::error::FAILED_PRECONDITION,
       "ACameraDevice_createCaptureSession",
       5,
       {kOpened,
        {1, 5,
         "Failed to create capture session. Code: -10009 Message: "
         "ACameraDevice_createCaptureSession"}}},
      {"disconnect while capturing",
       NoScript,
       [](CameraTest* t, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         android_stand_in::SendDeviceDisconnected("0");
         // The disconnect is asynchronous. Waiting for the fourth event, after the three from
         // Start, ensures that Stop meets state 5 and not 3.
         static_cast<StateMachineTest*>(t)->Events(4);
         return c.Stop();
       },
       util::error::FAILED_PRECONDITION,
       "Cannot stop stream from camera 0 in the current state 5",
       5,
       {kOpened, kStarting, kStarted, {3, 5, "Got device disconnected callback."}}},
      {"device error, twice",
       NoScript,
       [](CameraTest* t, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         android_stand_in::SendDeviceError("0", 3);
         // The camera is already in ERROR when this one is handled, so the expected list holds a
         // single event, with the first code, 3.
         android_stand_in::SendDeviceError("0", 4);
         static_cast<StateMachineTest*>(t)->Events(4);
         return util::OkStatus();
       },
       util::error::OK,
       "",
       5,
       {kOpened, kStarting, kStarted, {3, 5, "Got device error callback, code: 3"}}},
      {"stray onClosed",
       NoScript,
       [](CameraTest* t, AndroidCameraInterface& c) {
         EXPECT_TRUE(c.Start().ok());
         android_stand_in::SendSessionClosed("0");
         static_cast<StateMachineTest*>(t)->Events(4);
         return util::OkStatus();
       },
       util::error::OK,
       "",
       5,
       {kOpened, kStarting, kStarted, {3, 5, "Got unexpected capture session closed callback."}}},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.label);
    // gtest has already run SetUp once and will run TearDown once more at the end, so this
    // reversed pair gives each row a new camera and keeps the calls balanced.
    TearDown();
    SetUp();
    Script(c.script);
    util::Status status = c.run(this, *camera_);
    EXPECT_EQ(status.CanonicalCode(), c.code) << status;
    if (!status.ok()) {
      // Failures reach the caller in the generic space.
      EXPECT_EQ(status.error_space(), util::GenericErrorSpace());
      EXPECT_EQ(status.error_message(), c.message);
    }
    EXPECT_EQ(static_cast<int>(camera_->GetState()), c.final_state);
    // Waits for the expected number, then compares the whole list, so an extra event already
    // delivered fails as well as a missing one.
    EXPECT_EQ(Events(c.events.size()), c.events);
    // A refused open must not be retried within the operation.
    EXPECT_LE(android_stand_in::OpenAttempts("0"), 1);
    // Every path of Reset ends CLOSED with no outputs: the window can be attached again. The
    // closed callback of the session that Reset dropped may come later; it changes nothing.
    camera_->Reset();
    // Lets a late closed callback arrive before the state is read; otherwise the check could pass
    // too early.
    android_stand_in::FlushCameraDevice();
    EXPECT_EQ(camera_->GetState(), State::CLOSED);
    // Attaching a window twice is refused, so success here shows that Reset dropped it.
    EXPECT_TRUE(camera_->AddOutputWindow(window_).ok());
  }
}

TEST_F(CameraTest, RepeatingRequestHasTheFixedSettings) {
  for (int32_t rate : {0, 1}) {
    SCOPED_TRACE(rate);
    camera_->SetFrameRate(rate);
    ASSERT_TRUE(camera_->Start().ok());
    EXPECT_EQ(android_stand_in::RepeatingRequestTemplate("0"), TEMPLATE_RECORD);
    const double fps = rate == 0 ? 30 : 60;
    const std::vector<android_stand_in::RequestEntry> expected = {
        {ACAMERA_CONTROL_AE_MODE, ACAMERA_TYPE_BYTE, {1}},
        {ACAMERA_CONTROL_AF_MODE, ACAMERA_TYPE_BYTE, {0}},
        {ACAMERA_LENS_FOCUS_DISTANCE, ACAMERA_TYPE_FLOAT, {static_cast<double>(0.1f)}},
        {ACAMERA_STATISTICS_FACE_DETECT_MODE, ACAMERA_TYPE_BYTE, {0}},
        {ACAMERA_CONTROL_VIDEO_STABILIZATION_MODE, ACAMERA_TYPE_BYTE, {0}},
        {ACAMERA_LENS_OPTICAL_STABILIZATION_MODE, ACAMERA_TYPE_BYTE, {0}},
        {ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, ACAMERA_TYPE_INT32, {fps, fps}},
    };
    const auto entries = android_stand_in::RepeatingRequestEntries("0");
    // Stops here on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(entries[i].tag, expected[i].tag) << i;
      EXPECT_EQ(entries[i].type, expected[i].type) << i;
      EXPECT_EQ(entries[i].values, expected[i].values) << i;
    }
    // Back to CLOSED, so the next pass opens again and picks up its rate; the window has to be
    // attached anew.
    camera_->Reset();
    ASSERT_TRUE(camera_->AddOutputWindow(window_).ok());
  }
}

TEST_F(CameraTest, RateChangeAppliesAtTheNextOpen) {
  ASSERT_TRUE(camera_->Start().ok());
  ASSERT_TRUE(camera_->Stop().ok());
  camera_->SetFrameRate(1);  // OPEN: the request is built already
  ASSERT_TRUE(camera_->Start().ok());
  // back() relies on the rate range being the last entry set, as the expected list in the previous
  // test shows.
  EXPECT_EQ(android_stand_in::RepeatingRequestEntries("0").back().values,
            (std::vector<double>{30, 30}));
  camera_->Reset();
  ASSERT_TRUE(camera_->AddOutputWindow(window_).ok());
  ASSERT_TRUE(camera_->Start().ok());
  EXPECT_EQ(android_stand_in::RepeatingRequestEntries("0").back().values,
            (std::vector<double>{60, 60}));
}

TEST_F(CameraTest, SessionIsReusedUntilTheOutputsChange) {
  ASSERT_TRUE(camera_->Start().ok());
  ASSERT_TRUE(camera_->Stop().ok());
  ASSERT_TRUE(camera_->Start().ok());
  // Two starts, one session: Stop keeps it for the next Start.
  EXPECT_EQ(android_stand_in::SessionsCreated("0"), 1);
  // The targets were removed at Stop and added again at Start: frames still arrive.
  android_stand_in::SimFrame frame;
  frame.timestamp_ns = 5;
  android_stand_in::PushFrame("0", frame);
  android_stand_in::FlushCameraDevice();
  EXPECT_EQ(frames_, 1);

  ASSERT_TRUE(camera_->Stop().ok());
  ANativeWindow* other = android_stand_in::MakeTestWindow(nullptr);
  ASSERT_TRUE(camera_->AddOutputWindow(other).ok());  // OPEN: ends the session
  util::Status twice = camera_->AddOutputWindow(other);
  EXPECT_EQ(twice.CanonicalCode(), util::error::FAILED_PRECONDITION);
  // Looks for a fragment only, leaving the text that identifies the window unchecked.
  EXPECT_NE(twice.error_message().find(" already attached to camera 0"), std::string::npos);
  ASSERT_TRUE(camera_->Start().ok());
  EXPECT_EQ(android_stand_in::SessionsCreated("0"), 2);
  util::Status capturing = camera_->RemoveOutputWindow(other);
  EXPECT_EQ(capturing.error_message(), "Cannot remove output from camera 0 in the current state 3");
  // Makes the camera let go of both windows before the test releases its own reference to `other`.
  camera_->Reset();
  ANativeWindow_release(other);
}

TEST_F(CameraTest, ManagerListsCamerasAndRefusesUnknownIds) {
  android_stand_in::SetCameraIds({"0", "1", "2"});
  // A new manager is needed because the fixture's one enumerated the cameras before the ids
  // changed.
  auto manager = AndroidCameraManager::Create().ValueOrDie();
  EXPECT_EQ(manager->GetNumberOfCameras(), 3);
  EXPECT_EQ(manager->GetCameraIds(), (std::vector<std::string>{"0", "1", "2"}));
  auto missing = manager->GetCamera("7");
  EXPECT_EQ(missing.status().CanonicalCode(), util::error::NOT_FOUND);
  EXPECT_EQ(missing.status().error_message(), "Camera not found: 7");
}

TEST_F(CameraTest, ResetFromClosedOrOpenLogsACleanReset) {
  android_stand_in::ScopedLogCapture capture;
  camera_->Reset();
  EXPECT_TRUE(capture.Contains(ANDROID_LOG_INFO, "Reset cleanly got to CLOSED state for camera 0"));
  // Reset from CLOSED changes no state, so nothing is reported. With a count of 0, Events flushes
  // and returns without waiting.
  EXPECT_TRUE(Events(0).empty());
}

TEST(CameraNdkTest, WrappersAppendIdsAndCarryTheNdkFunctionName) {
  android_stand_in::ResetCameraDevice();
  android_stand_in::SetCameraIds({"0", "1"});
  CameraManager manager;
  // Seeded with an entry to show that the ids are appended and the existing content is kept.
  std::vector<std::string> ids = {"x"};
  ASSERT_TRUE(manager.GetCameraIdList(&ids).ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "0", "1"}));
  ACameraDevice_StateCallbacks callbacks = {};
  auto device = manager.OpenCamera("0", &callbacks);
  ASSERT_TRUE(device.ok());
  // `device` still holds the camera open, so this second open is refused.
  auto again = manager.OpenCamera("0", &callbacks);
  // At this level the error keeps its own space and the raw NDK code; the camera class converts to
  // the generic space for its callers.
  EXPECT_EQ(again.status().error_space(), CameraStatusErrorSpace());
  EXPECT_EQ(again.status().error_code(), ACAMERA_ERROR_CAMERA_IN_USE);
  EXPECT_EQ(again.status().error_message(), "ACameraManager_openCamera");
  auto characteristics = manager.GetCameraCharacteristics("1");
  ASSERT_TRUE(characteristics.ok());
  EXPECT_EQ(characteristics.ValueOrDie()->GetAllTags(),
            (std::vector<uint32_t>{ACAMERA_LENS_FACING}));
  // The tag is absent from this camera's characteristics, so the lookup fails and the message
  // names the NDK function.
  EXPECT_EQ(characteristics.ValueOrDie()
                ->GetConstEntry(ACAMERA_SENSOR_TIMESTAMP)
                .status()
                .error_message(),
            "ACameraMetadata_getConstEntry");
}

}  // namespace
}  // namespace camera
}  // namespace kx
