#include "replay/session_replay/session_replay.h"

#include <EGL/egl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/egl.h"
#include "android_stand_in/log_capture.h"
#include "android_stand_in/sensor_device.h"
#include "replay/evaluation/trajectory_figures.h"
#include "replay/session_replay/c_api.h"
#include "replay/session_replay/camera_pose.h"
#include "replay/session_replay/device_frame.h"
#include "replay/session_replay/java_host.h"
#include "replay/session_replay/profile_bytes.h"
#include "replay/session_replay/progress.h"
#include "replay/session_replay/trajectory_plot.h"
#include "testing/embedded_jvm.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence.h"

namespace replay {
namespace {

constexpr int64_t kNsPerSecond = 1000000000LL;
// How long the session may take to open its camera and sensors after resuming.
constexpr int64_t kStartTimeoutNs = 20 * kNsPerSecond;
// Decoded images kept from the input's check for the feed (a 640x480 frame is 0.3 MB).
constexpr size_t kDecodedFramesBytes = size_t{256} << 20;
// Updates without a new frame, after the feed ended, that end the run.
constexpr int kIdleUpdatesAtEnd = 10;

// Each input handed over only once the session has processed the previous one.
bool Deterministic(const SessionReplayOptions& options) {
  // Both are needed: without the wait function nothing tells when an input was consumed, and a
  // fast run is then merely unpaced.
  return options.fast && options.wait_until_consumed != nullptr;
}

// The steady clock does not jump when the wall clock is set, so differences between two readings
// (update times, the start deadline) keep their meaning.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes a copy because it sorts. The index is p times the count, rounded down and capped at the
// last: 4 values at 0.5 give index 2, the upper of the middle two, and 10 values at 0.99 give
// index 9, the largest. An empty list gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[i];
}

util::Status CallFailed(const char* function, int32_t status) {
  return util::FailedPreconditionError(std::string(function) + ": " + KxStatusName(status));
}

// What the render thread saw.
struct Recording {
  // Counts new frame timestamps, not update calls: an update that brings no new frame is left out.
  int frames = 0;
  int tracking_frames = 0;
  // Stays -1 until a frame is tracked; WriteOutputs reads a negative value as "never tracked".
  int64_t first_tracking_ns = -1;
  StampedPoses device_poses;  // tracking frames
  // Grows in step with device_poses, so that index i of both is the same frame.
  std::vector<int> pose_run;  // per tracked pose, its tracking run (from 0)
  std::vector<int64_t> loss_ns;  // each frame at which the camera, having tracked, stopped
  std::vector<AnchorRow> anchors;
  std::vector<HitRow> hits;
  std::vector<PlaneRow> planes;  // at the end
  std::vector<double> update_ms;
};

// Between the feeding (calling) thread and the render thread.
struct Exchange {
  // Guards resumed, render_ended, handed and recorded, whose changes are announced through
  // `changed`. The atomics are also read without it, by loops that poll.
  std::mutex mutex;
  std::condition_variable changed;
  bool resumed = false;
  bool render_ended = false;
  std::atomic<bool> stop_feed{false};
  std::atomic<bool> feed_ended{false};
  // Per frame, when the app got it: when it went into the session's surface (when the feed
  // pushed it, until then). An update waits for the frame until that moment.
  std::unique_ptr<std::atomic<int64_t>[]> released_ns;
  // Searched by bisection, so it has to be in ascending order.
  std::vector<int64_t> sensor_ns;  // per frame, its capture's sensor timestamp
  // A deterministic replay's hand-over: the newest frame consumed by the session, and the newest
  // the render thread has updated and recorded (indexes, under the mutex).
  int64_t handed = -1;
  // Both indexes start at -1, so "handed > recorded" first holds when frame 0 is handed over.
  int64_t recorded = -1;
};

// Carries one session through its life on the render thread: Run prepares Java and the EGL
// context, RunSession creates, configures, resumes and destroys the session, and UpdateLoop
// between them pulls the frames and records what they show. References to the API table, the
// sequence, the profile bytes and the options are kept, not copies, so these must outlive the
// driver.
class SessionDriver {
 public:
  SessionDriver(const CApi& api, const Sequence& sequence, const CameraToDevice& to_device,
                const std::string& profile_bytes, const SessionReplayOptions& options,
                Exchange* exchange, Recording* recording)
      : api_(api),
        sequence_(sequence),
        to_device_(to_device),
        profile_bytes_(profile_bytes),
        options_(options),
        exchange_(exchange),
        recording_(recording) {}

  // The render thread's whole life: attach, create, run, tear down, detach.
  util::Status Run() {
    // A JNIEnv is valid only on its own thread, so it is fetched here and not in the constructor,
    // which runs on the calling thread.
    JNIEnv* env = testing_jvm::Env();
    jobject context = nullptr;
    util::Status s = PrepareJavaHost(env, profile_bytes_, kReplayFingerprint, &context);
    jobject class_loader = nullptr;
    if (s.ok()) {
      s = options_.start_application
              ? options_.start_application(env, context, &class_loader)
              : StartApplication(env, options_.library, context, &class_loader);
    }
    if (s.ok()) {
      // The value 1 serves only as a handle that is not EGL_NO_CONTEXT. It is current from before
      // the session's creation until after its destruction.
      android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
      s = RunSession(env, context, class_loader);
      android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
    }
    // Reached on the failure paths too: a thread attached to the VM has to detach before it ends.
    testing_jvm::Vm()->DetachCurrentThread();
    return s;
  }

 private:
  // Once the session exists, a failure sets `s` and skips the later steps instead of returning, so
  // that every path reaches KxSession_destroy. After UpdateLoop the session is paused even if the
  // loop failed, but a pause error never replaces an earlier one.
  util::Status RunSession(JNIEnv* env, jobject context, jobject class_loader) {
    KxSession* session = nullptr;
    if (options_.on_creating) options_.on_creating();
    const int32_t created =
        api_.KxSession_createImplementation(env, context, class_loader, "replay", &session);
    // A success status with a null session counts as a failure as well, since all later calls use
    // the pointer.
    if (created != KX_SUCCESS || session == nullptr) {
      return CallFailed("KxSession_createImplementation", created);
    }
    session_ = session;
    util::Status s = Configure();
    if (s.ok()) {
      const CameraCalibration* color = sequence_.calibration.Camera(kFrameCamera1);
      api_.KxSession_setCameraTextureName(session_, 1);
      // The display gets the image's size, so the point from color_centre() is also the middle of
      // the display: 320, 240 for a 640x480 camera.
      api_.KxSession_setDisplayGeometry(session_, 0, color->width, color->height);
      const int32_t resumed = api_.KxSession_resume(session_);
      if (resumed != KX_SUCCESS) s = CallFailed("KxSession_resume", resumed);
    }
    if (s.ok() && deterministic()) {
      // Attaches the texture before the first frame comes: each frame is then updated once.
      KxFrame* frame = nullptr;
      api_.KxFrame_create(session_, &frame);
      const int32_t updated = api_.KxSession_update(session_, frame);
      api_.KxFrame_destroy(frame);
      if (updated != KX_SUCCESS) s = CallFailed("KxSession_update", updated);
    }
    if (s.ok()) {
      {
        // Set under the mutex, so Feed cannot miss it between testing its condition and going to
        // sleep. In a deterministic replay this comes after the extra update above, so no frame is
        // fed before the texture is attached.
        std::lock_guard<std::mutex> lock(exchange_->mutex);
        exchange_->resumed = true;
      }
      exchange_->changed.notify_all();
      s = UpdateLoop(color_centre());
      const int32_t paused = api_.KxSession_pause(session_);
      if (s.ok() && paused != KX_SUCCESS) s = CallFailed("KxSession_pause", paused);
      // Called while the session still exists, and only if the loop and the pause both succeeded.
      if (s.ok() && options_.on_paused) options_.on_paused();
    }
    api_.KxSession_destroy(session_);
    session_ = nullptr;
    return s;
  }

  bool deterministic() const { return Deterministic(options_); }

  // Deterministic: the next frame the session has consumed; -1 once the feed has ended.
  int64_t WaitForHandedFrame() {
    std::unique_lock<std::mutex> lock(exchange_->mutex);
    exchange_->changed.wait(lock, [this] {
      return exchange_->handed > exchange_->recorded || exchange_->feed_ended.load();
    });
    // A handed frame wins over the end of the feed: if both hold on waking, the frame is still
    // updated and -1 comes with the next call.
    return exchange_->handed > exchange_->recorded ? exchange_->handed : -1;
  }

  // Acknowledges a frame. The feed's `taken` callback blocks until `recorded` reaches the frame's
  // index, so this may be called only when all the work on the frame is done.
  void FrameRecorded(int64_t index) {
    {
      std::lock_guard<std::mutex> lock(exchange_->mutex);
      exchange_->recorded = index;
    }
    exchange_->changed.notify_all();
  }

  std::pair<float, float> color_centre() const {
    const CameraCalibration* color = sequence_.calibration.Camera(kFrameCamera1);
    return {0.5f * static_cast<float>(color->width), 0.5f * static_cast<float>(color->height)};
  }

  // Applies the configuration just as KxConfig_create leaves it. The config object is destroyed
  // before the status is looked at, so it goes on both outcomes.
  util::Status Configure() {
    KxConfig* config = nullptr;
    api_.KxConfig_create(session_, &config);
    const int32_t configured = api_.KxSession_configure(session_, config);
    api_.KxConfig_destroy(config);
    return configured == KX_SUCCESS ? util::OkStatus()
                                    : CallFailed("KxSession_configure", configured);
  }

  // The raw pose has the quaternion (x, y, z, w) first and then the translation; ApiPose has the
  // translation first. Raw {0, 0, 0, 1, 5, 6, 7} becomes {5, 6, 7, 0, 0, 0, 1}.
  ApiPose ReadPose(KxPose* pose) const {
    float raw[7];
    api_.KxPose_getPoseRaw(session_, pose, raw);
    return {raw[4], raw[5], raw[6], raw[0], raw[1], raw[2], raw[3]};
  }

  // Eigen's constructor takes w first, hence p[6] before p[3] to p[5]. Normalizing takes out the
  // rounding of the float components, so that the quaternion is a unit rotation in double
  // precision.
  static RigidPose ToRigid(const ApiPose& p) {
    RigidPose r;
    r.t = Eigen::Vector3d(p[0], p[1], p[2]);
    r.q = Eigen::Quaterniond(p[6], p[3], p[4], p[5]).normalized();
    return r;
  }

  // Pulls frames until the sequence's last one, the end of the feed or an error. Each pass updates
  // the session, skips a repeated frame, records timing, camera pose, hits and anchor, reports
  // progress and then acknowledges the frame. Errors break out of the loop instead of returning,
  // so that the API objects created here are released at the end.
  util::Status UpdateLoop(std::pair<float, float> centre) {
    KxFrame* frame = nullptr;
    KxPose* pose = nullptr;
    KxHitResultList* hits = nullptr;
    KxHitResult* hit = nullptr;
    api_.KxFrame_create(session_, &frame);
    api_.KxPose_create(session_, nullptr, &pose);
    api_.KxHitResultList_create(session_, &hits);
    api_.KxHitResult_create(session_, &hit);

    // front() and back() need a sequence with at least one frame.
    const int64_t first_ns = sequence_.frames.front().t_ns;
    const int64_t last_ns = sequence_.frames.back().t_ns;
    const double total_s = static_cast<double>(last_ns - first_ns) * 1e-9;
    std::unique_ptr<Progress> progress;
    if (options_.progress != nullptr) {
      progress = std::make_unique<Progress>(options_.progress, options_.progress_terminal, total_s);
    }
    ProgressState state;
    int64_t last_ts = 0;
    // Due from the start, so the first new frame already gets a hit test.
    int64_t next_hit_ns = first_ns;
    int idle = 0;
    bool was_tracking = false;
    KxAnchor* anchor = nullptr;
    Eigen::Matrix4d alignment = Eigen::Matrix4d::Identity();
    PositionVector estimate, truth;
    util::Status s;
    while (true) {
      // Outside a deterministic replay this stays -1, which also turns off the frame check and the
      // acknowledgement further down.
      const int64_t handed = deterministic() ? WaitForHandedFrame() : -1;
      if (deterministic() && handed < 0) break;
      const int64_t start_ns = NowNs();
      const int32_t updated = api_.KxSession_update(session_, frame);
      const int64_t end_ns = NowNs();
      if (updated != KX_SUCCESS) {
        s = CallFailed("KxSession_update", updated);
        break;
      }
      int64_t ts = 0;
      api_.KxFrame_getTimestamp(session_, frame, &ts);
      // One hand-over has to give exactly that frame. Any other timestamp means the two threads
      // are out of step, so the run ends with an error instead of recording results under the
      // wrong frame.
      if (handed >= 0 && ts != sequence_.frames[static_cast<size_t>(handed)].t_ns) {
        s = util::InternalError("KxSession_update: gave frame " + SecondsText(ts) + " for " +
                                SecondsText(sequence_.frames[static_cast<size_t>(handed)].t_ns));
        break;
      }
      // A timestamp of 0 or a repeated one means no new frame. While the feed runs, such updates
      // are skipped without limit; after its end, ten of them in a row end the run, because a new
      // frame sets the count back to 0.
      if (ts == 0 || ts == last_ts) {
        if (exchange_->feed_ended.load() && ++idle >= kIdleUpdatesAtEnd) break;
        continue;
      }
      idle = 0;
      // Treated as an error and not skipped, because the recorded rows and the hit test schedule
      // count on rising times.
      if (ts < last_ts) {
        s = util::FailedPreconditionError("KxSession_update: frame time went back from " +
                                          SecondsText(last_ts) + " to " + SecondsText(ts));
        break;
      }
      last_ts = ts;
      // The update's own time: from the later of its call and the frame's release.
      const auto it = std::lower_bound(
          sequence_.frames.begin(), sequence_.frames.end(), ts,
          [](const Frame& f, int64_t t) { return f.t_ns < t; });
      // Also the fallback for a timestamp that matches no frame of the sequence: then the whole
      // call is counted.
      int64_t released_ns = start_ns;
      if (it != sequence_.frames.end() && it->t_ns == ts) {
        released_ns =
            std::max(start_ns, exchange_->released_ns[it - sequence_.frames.begin()].load());
      }
      // A call made at 100 ms for a frame released at 130 ms that returns at 142 ms counts as 12
      // ms, not 42. The inner minimum covers a release stamped after the return, which gives 0 and
      // not a negative time.
      recording_->update_ms.push_back(static_cast<double>(end_ns - std::min(end_ns, released_ns)) * 1e-6);
      ++recording_->frames;

      KxCamera* camera = nullptr;
      bool paired = false;  // a tracked pose with a true one beside it
      api_.KxFrame_acquireCamera(session_, frame, &camera);
      KxTrackingState tracking = KX_TRACKING_STATE_STOPPED;
      api_.KxCamera_getTrackingState(session_, camera, &tracking);
      if (tracking == KX_TRACKING_STATE_TRACKING) {
        api_.KxCamera_getPose(session_, camera, pose);
        // The API reports the camera's pose, while the truth and the written trajectory are the
        // IMU's, so the pose is converted before it is stored or compared.
        const RigidPose device = to_device_.DevicePose(ToRigid(ReadPose(pose)));
        StampedPose row;
        row.t_ns = ts;
        row.p = device.t;
        // Stored as x, y, z, w; WriteOutputs relies on this order when it builds its quaternions.
        row.q = Eigen::Vector4d(device.q.x(), device.q.y(), device.q.z(), device.q.w());
        recording_->device_poses.push_back(row);
        // The number of losses so far is the run's index: poses before the first loss get 0, those
        // between the first and the second get 1.
        recording_->pose_run.push_back(static_cast<int>(recording_->loss_ns.size()));
        ++recording_->tracking_frames;
        if (recording_->first_tracking_ns < 0) recording_->first_tracking_ns = ts;
        Pose true_pose;
        paired = TruePose(sequence_, ts, &true_pose);
        // The two lists grow together, so that index i of both is the same instant, as the
        // alignment needs. A frame without a true pose enters neither.
        if (paired) {
          estimate.push_back(device.t);
          truth.push_back(true_pose.p);
        }
      }
      api_.KxCamera_release(camera);
      // Only the step from tracking to not tracking is a loss: a long pause counts once, and the
      // frames before the first tracking do not count.
      if (was_tracking && tracking != KX_TRACKING_STATE_TRACKING) {
        recording_->loss_ns.push_back(ts);
      }
      was_tracking = tracking == KX_TRACKING_STATE_TRACKING;

      if (ts >= next_hit_ns) {
        // The schedule keeps to whole seconds from the first frame and skips those that passed in
        // a gap. With the next test due at 1 s, a frame at 3.4 s gets one test and moves the due
        // time to 4 s.
        next_hit_ns += kNsPerSecond;
        while (next_hit_ns <= ts) next_hit_ns += kNsPerSecond;
        HitTest(frame, centre, ts, hits, hit, pose, &anchor);
        state.planes = CountPlanes();
        // The fit behind the displayed error is renewed here and reused until the next test, so in
        // between the newest pose is measured with a slightly older alignment. Three points, not
        // in one line, are the least that fix a rotation.
        if (estimate.size() >= 3) alignment = AlignTrajectory(estimate, truth, false);
      }
      // One row for each new frame once the anchor exists, whatever its tracking state.
      // WriteOutputs measures the drift against the first of these rows.
      if (anchor != nullptr) {
        AnchorRow row;
        row.t_ns = ts;
        KxTrackingState anchor_state = KX_TRACKING_STATE_STOPPED;
        api_.KxAnchor_getTrackingState(session_, anchor, &anchor_state);
        row.tracking_state = anchor_state;
        api_.KxAnchor_getPose(session_, anchor, pose);
        row.pose = ReadPose(pose);
        recording_->anchors.push_back(row);
      }
      if (progress != nullptr) {
        state.sequence_s = static_cast<double>(ts - first_ns) * 1e-9;
        state.frames = recording_->frames;
        state.tracking_state = tracking;
        state.resets = options_.odometry_resets
                           ? static_cast<int>(options_.odometry_resets().size())
                           : static_cast<int>(recording_->loss_ns.size());
        state.anchors = anchor != nullptr ? 1 : 0;
        // A fit over a few points matches them closely whatever the drift, so the error is held
        // back until there are 30 pairs. This frame must have a true pose too, or the last entries
        // of the lists would belong to an earlier frame.
        state.has_error = paired && estimate.size() >= 30;
        if (state.has_error) {
          const Eigen::Vector3d aligned =
              alignment.topLeftCorner<3, 3>() * estimate.back() + alignment.topRightCorner<3, 1>();
          state.position_error_m = (aligned - truth.back()).norm();
        }
        progress->Update(state, end_ns);
      }
      // The last step of the pass, since it lets the feed go on to the next input: a call for this
      // frame made after it could see later data.
      if (handed >= 0) FrameRecorded(handed);
      if (ts >= last_ns) break;
    }
    if (progress != nullptr) progress->Finish();

    // Read before RunSession pauses the session, and only after a loop without an error.
    if (s.ok()) ReadPlanes(pose);
    api_.KxAnchor_release(anchor);
    api_.KxHitResult_destroy(hit);
    api_.KxHitResultList_destroy(hits);
    api_.KxPose_destroy(pose);
    api_.KxFrame_destroy(frame);
    return s;
  }

  // Tests one pixel and records the results in the list's order, with a row even when nothing was
  // hit. The first hit on a plane also makes the run's single anchor. If that call fails, *anchor
  // stays null and a later plane hit tries again. `hits`, `hit` and `pose` are the caller's
  // objects, overwritten here to avoid new ones for each test.
  void HitTest(KxFrame* frame, std::pair<float, float> centre, int64_t ts, KxHitResultList* hits,
               KxHitResult* hit, KxPose* pose, KxAnchor** anchor) {
    api_.KxFrame_hitTest(session_, frame, centre.first, centre.second, hits);
    HitRow row;
    row.t_ns = ts;
    row.pixel_x = centre.first;
    row.pixel_y = centre.second;
    int32_t size = 0;
    api_.KxHitResultList_getSize(session_, hits, &size);
    for (int32_t i = 0; i < size; ++i) {
      api_.KxHitResultList_getItem(session_, hits, i, hit);
      HitResultRow result;
      api_.KxHitResult_getDistance(session_, hit, &result.distance);
      api_.KxHitResult_getHitPose(session_, hit, pose);
      result.pose = ReadPose(pose);
      KxTrackable* trackable = nullptr;
      api_.KxHitResult_acquireTrackable(session_, hit, &trackable);
      KxTrackableType type = KX_TRACKABLE_BASE_TRACKABLE;
      api_.KxTrackable_getType(session_, trackable, &type);
      // Only the type is needed, so the reference acquired for this result is given back at once.
      api_.KxTrackable_release(trackable);
      result.trackable_type = type;
      if (*anchor == nullptr && type == KX_TRACKABLE_PLANE) {
        KxAnchor* made = nullptr;
        if (api_.KxHitResult_acquireNewAnchor(session_, hit, &made) == KX_SUCCESS) *anchor = made;
      }
      row.results.push_back(result);
    }
    recording_->hits.push_back(row);
  }

  // The query appends to a list: each one gets a new list.
  int CountPlanes() {
    KxTrackableList* trackables = nullptr;
    api_.KxTrackableList_create(session_, &trackables);
    api_.KxSession_getAllTrackables(session_, KX_TRACKABLE_PLANE, trackables);
    int32_t size = 0;
    api_.KxTrackableList_getSize(session_, trackables, &size);
    api_.KxTrackableList_destroy(trackables);
    return size;
  }

  // Records each plane's state, type, centre, extents and outline as they stand at the end of the
  // run. `pose` is the caller's and is overwritten for each plane.
  void ReadPlanes(KxPose* pose) {
    KxTrackableList* trackables = nullptr;
    api_.KxTrackableList_create(session_, &trackables);
    api_.KxSession_getAllTrackables(session_, KX_TRACKABLE_PLANE, trackables);
    int32_t size = 0;
    api_.KxTrackableList_getSize(session_, trackables, &size);
    for (int32_t i = 0; i < size; ++i) {
      KxTrackable* trackable = nullptr;
      api_.KxTrackableList_acquireItem(session_, trackables, i, &trackable);
      // The list was queried with the plane filter, so each item is a plane and its base pointer
      // can be viewed as a KxPlane. Both names share one reference, released once below.
      const KxPlane* plane = reinterpret_cast<const KxPlane*>(trackable);
      PlaneRow row;
      KxTrackingState tracking = KX_TRACKING_STATE_STOPPED;
      api_.KxTrackable_getTrackingState(session_, trackable, &tracking);
      row.tracking_state = tracking;
      KxPlaneType type = KX_PLANE_HORIZONTAL_UPWARD_FACING;
      api_.KxPlane_getType(session_, plane, &type);
      row.type = type;
      api_.KxPlane_getCenterPose(session_, plane, pose);
      row.center = ReadPose(pose);
      api_.KxPlane_getExtentX(session_, plane, &row.extent_x);
      api_.KxPlane_getExtentZ(session_, plane, &row.extent_z);
      int32_t polygon_size = 0;
      api_.KxPlane_getPolygonSize(session_, plane, &polygon_size);
      // The reported size is the number of elements that KxPlane_getPolygon fills. A negative size
      // is taken as 0, and an empty outline is not asked for.
      row.polygon.resize(static_cast<size_t>(std::max(0, polygon_size)));
      if (polygon_size > 0) api_.KxPlane_getPolygon(session_, plane, row.polygon.data());
      api_.KxTrackable_release(trackable);
      recording_->planes.push_back(row);
    }
    api_.KxTrackableList_destroy(trackables);
  }

  const CApi& api_;
  const Sequence& sequence_;
  const CameraToDevice& to_device_;
  const std::string& profile_bytes_;
  const SessionReplayOptions& options_;
  Exchange* exchange_;
  Recording* recording_;
  KxSession* session_ = nullptr;
};

// Waits until the session resumed (or its thread ended), then until its camera streams and its
// accelerometer is on, then feeds the folder.
util::Status Feed(const Sequence& sequence, const SessionReplayOptions& options,
                  std::vector<GrayImage>* decoded, Exchange* exchange) {
  {
    std::unique_lock<std::mutex> lock(exchange->mutex);
    exchange->changed.wait(lock, [exchange] { return exchange->resumed || exchange->render_ended; });
    // The render thread ended without resuming. Its own status tells why, and an error from here
    // would hide it, since the caller puts the feed's error first.
    if (!exchange->resumed) return util::OkStatus();
  }
  const int64_t deadline = NowNs() + kStartTimeoutNs;
  while (android_stand_in::RepeatingRequestTemplate("0") == 0 ||
         !android_stand_in::GetSensorRecord("Accelerometer").enabled) {
    // The watcher sets this flag on an interruption and the render thread when it ends, so neither
    // case has to wait out the 20 s limit.
    if (exchange->stop_feed.load()) return util::OkStatus();
    if (NowNs() > deadline) {
      return util::UnavailableError("the session did not start its camera and sensors");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FeedOptions feed;
  feed.real_time = !options.fast;
  feed.imu_delay_ns = options.imu_delay_ns;
  feed.clock = options.clock;
  feed.stop = &exchange->stop_feed;
  feed.on_frame = [exchange](size_t f) { exchange->released_ns[f].store(NowNs()); };
  feed.load_frame = [&sequence, decoded](size_t f, GrayImage* image) {
    // An image kept from the input check is moved out and its slot left empty, which frees the
    // memory as the replay goes on. An empty slot means "not kept": the frame is then decoded from
    // the sequence.
    GrayImage& kept = (*decoded)[f];
    if (kept.pixels.empty()) return sequence.LoadFrame(f, image);
    *image = std::move(kept);
    kept = GrayImage();
    return util::OkStatus();
  };
  // Needs the feed options set above, which go into the conversion, and has to be complete before
  // the observer below starts to search it.
  for (const Frame& frame : sequence.frames) {
    exchange->sensor_ns.push_back(SensorTimestampOf(sequence, feed, frame.t_ns));
  }
  // The camera's delivery to the surface is the platform's time, not the update's.
  android_stand_in::SetSurfaceFrameObserver([exchange](int64_t sensor_ns) {
    // Turns a sensor timestamp back into the frame's index. A timestamp that equals none of the
    // list's is ignored.
    const auto& stamps = exchange->sensor_ns;
    const auto it = std::lower_bound(stamps.begin(), stamps.end(), sensor_ns);
    if (it != stamps.end() && *it == sensor_ns) {
      exchange->released_ns[it - stamps.begin()].store(NowNs());
    }
  });
  if (Deterministic(options)) {
    // The hand-over of a deterministic replay: wait until the input is consumed, pass a frame's
    // index to the render thread, and wait until that frame is recorded. For frame 7, handed
    // becomes 7, UpdateLoop wakes because 7 > 6, FrameRecorded sets recorded to 7 and the feed
    // goes on. A negative index has no frame to hand over, so the first wait is enough.
    feed.taken = [&](int64_t frame) {
      options.wait_until_consumed();
      if (frame < 0) return;
      {
        std::lock_guard<std::mutex> lock(exchange->mutex);
        exchange->handed = frame;
      }
      exchange->changed.notify_all();
      {
        std::unique_lock<std::mutex> lock(exchange->mutex);
        exchange->changed.wait(lock, [&] {
          // Without render_ended, a render thread that left its loop on an error would never
          // acknowledge the frame and the feed would wait forever.
          return exchange->recorded >= frame || exchange->render_ended;
        });
      }
      // What the render thread's calls started (an anchor, a plane query).
      options.wait_until_consumed();
      // Nothing fed after the last frame is seen by an update.
      if (static_cast<size_t>(frame) + 1 == sequence.frames.size()) exchange->stop_feed.store(true);
    };
  }
  return FeedSequence(sequence, feed);
}

// Sends the standard output and error to a file until destroyed.
class Redirect {
 public:
  util::Status Start(const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return util::FailedPreconditionError(path + ": cannot create");
    // Flushed before the switch, so that text already buffered goes to the old target and not into
    // the file.
    std::fflush(stdout);
    std::fflush(stderr);
    // Kept for the destructor, where a negative saved_out_ means that Start never got this far and
    // there is nothing to restore.
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(file, 1);
    dup2(file, 2);
    // Descriptors 1 and 2 now hold the file open by themselves.
    close(file);
    return util::OkStatus();
  }
  ~Redirect() {
    if (saved_out_ < 0) return;
    // The same care in the other direction: what the run left in the buffers belongs in the file,
    // so it is flushed before the old descriptors return.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Echoes the runtime's fatal log entry to a stream of the tool's: with the standard streams in
// the runtime's log, the process would otherwise end without a word where it was started. The
// stand-in log writes every entry, then flushes, as "<priority>/<tag>: <text>" into a stream of
// this class; fatal ones (priority 7) but the closing "terminating." are passed on.
class FatalEcho {
 public:
  FatalEcho(FILE* out, bool after_progress_line) : out_(out), new_line_(after_progress_line) {}
  FatalEcho(const FatalEcho&) = delete;
  FatalEcho& operator=(const FatalEcho&) = delete;

  void Start() {
    cookie_io_functions_t io{};
    io.write = &FatalEcho::Write;
    // The stream holds `this` as its cookie, so the object has to stay at its address while the
    // stream is open; hence the deleted copy operations. If no stream can be opened, the run goes
    // on without the echo.
    stream_ = fopencookie(this, "w", io);
    if (stream_ == nullptr) return;
    // One entry per write: the buffer holds any log line whole.
    setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
    android_stand_in::EchoLogTo(stream_);
  }
  ~FatalEcho() {
    if (stream_ == nullptr) return;
    // The log lets go of the stream before it is closed, so no entry can be sent to a closed one.
    android_stand_in::EchoLogTo(nullptr);
    std::fclose(stream_);
  }

 private:
  // Every path returns the full size, also for entries that are not passed on: the C library would
  // take a smaller count for a failed write.
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<FatalEcho*>(cookie);
    static const char kFatal[] = "7/";
    // "7/tag: boom" starts with the fatal priority; the text begins after the first space, so
    // "fatal: boom" is printed. Without that priority, or without a space, the entry is dropped.
    const char* text = size > 2 && std::memcmp(data, kFatal, 2) == 0
                           ? static_cast<const char*>(std::memchr(data, ' ', size))
                           : nullptr;
    if (text == nullptr) return static_cast<ssize_t>(size);
    std::string line(text + 1, data + size);
    if (line == "terminating.\n") return static_cast<ssize_t>(size);
    if (line.empty() || line.back() != '\n') line += '\n';
    // The leading newline takes the message off a progress line that is being redrawn in place.
    line = (self->new_line_ ? "\nfatal: " : "fatal: ") + line;
    // The process is about to abort: straight to the descriptor, past the stream's buffer.
    std::fflush(self->out_);
    const int fd = fileno(self->out_);
    // write may take only part of the text, so the loop goes on from where it stopped. An error or
    // a zero count ends it, and the rest is dropped.
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  FILE* out_;
  bool new_line_;
  FILE* stream_ = nullptr;
};

// The files a run writes into its output folder.
const char* const kOutputFiles[] = {"trajectory.tum", "groundtruth.tum", "planes.csv",
                                    "anchors.csv",    "hits.csv",        "summary.txt",
                                    "trajectory.png"};

// Makes the last part of the path only: mkdir fails if the parent is missing. An existing folder
// is accepted with its contents, an existing file is an error.
util::Status MakeFolder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::OkStatus();
    return util::FailedPreconditionError(path + ": not a folder");
  }
  if (mkdir(path.c_str(), 0755) != 0) return util::FailedPreconditionError(path + ": cannot create");
  return util::OkStatus();
}

// Files written under temporary names, renamed into place together: a run that fails leaves the
// folder's earlier set whole, one that succeeds leaves no file of the earlier set beside its own.
class OutputSet {
 public:
  explicit OutputSet(std::string folder) : folder_(std::move(folder)) {}
  ~OutputSet() {
    // Commit empties the list when it succeeds, so this removes only the temporary files of a run
    // that did not get there.
    for (const std::string& name : written_) unlink(Temporary(name).c_str());
  }

  // Where to write `name` for now.
  std::string Path(const std::string& name) {
    // Noted before the caller writes anything, so that a half-written file is cleaned up too.
    written_.push_back(name);
    return Temporary(name);
  }

  util::Status Commit() {
    for (const char* name : kOutputFiles) {
      // For example, a run without ground truth removes the groundtruth.tum of an earlier one,
      // which does not belong to the new trajectory.
      if (std::find(written_.begin(), written_.end(), name) == written_.end()) {
        unlink((folder_ + "/" + name).c_str());
      }
    }
    for (const std::string& name : written_) {
      const std::string final_path = folder_ + "/" + name;
      if (rename(Temporary(name).c_str(), final_path.c_str()) != 0) {
        return util::UnavailableError(final_path + ": cannot write (" + std::strerror(errno) + ")");
      }
    }
    written_.clear();
    return util::OkStatus();
  }

 private:
  std::string Temporary(const std::string& name) const {
    // In the same folder as the final name, so the rename stays within one file system and
    // replaces an earlier file in a single step.
    return folder_ + "/." + name + ".partial";
  }

  std::string folder_;
  std::vector<std::string> written_;
};

// The tracked poses' figures against the truth: poses outside its span left out, counted.
struct Compared {
  // The same index means the same pose in all of these lists. Without ground truth, truth and
  // plotted_truth stay empty.
  PoseVector estimated, truth;
  std::vector<double> times_s;
  PositionVector plotted, plotted_truth;
  int outside = 0;
};

// Reduces the recording to the summary's figures, splits the tracked poses into runs, evaluates
// them together and run by run, then writes the files and commits them only if each write
// succeeded. A null `odometry_resets` means that the resets are unknown, which differs from an
// empty list. *summary is filled even when writing fails.
util::Status WriteOutputs(const Sequence& sequence, const Recording& r, bool interrupted,
                          const std::vector<int64_t>* odometry_resets, const std::string& folder,
                          ReplaySummary* summary) {
  const int64_t first_ns = sequence.frames.front().t_ns;
  const auto seconds = [first_ns](int64_t t_ns) {
    return static_cast<double>(t_ns - first_ns) * 1e-9;
  };
  ReplaySummary sum;
  sum.interrupted = interrupted;
  sum.sequence_start_ns = first_ns;
  sum.sequence_s = seconds(sequence.frames.back().t_ns);
  sum.sequence_frames = static_cast<int>(sequence.frames.size());
  sum.frames = r.frames;
  sum.ever_tracking = r.first_tracking_ns >= 0;
  if (sum.ever_tracking) sum.time_to_first_tracking_s = seconds(r.first_tracking_ns);
  sum.tracked_frames = r.tracking_frames;
  sum.tracking_fraction = r.frames > 0 ? static_cast<double>(r.tracking_frames) / r.frames : 0.0;
  for (int64_t t : r.loss_ns) sum.loss_times_s.push_back(seconds(t));
  sum.resets_known = odometry_resets != nullptr;
  if (sum.resets_known) {
    for (int64_t t : *odometry_resets) sum.reset_times_s.push_back(seconds(t));
  }
  sum.planes = static_cast<int>(r.planes.size());
  sum.has_anchor = !r.anchors.empty();
  // The drift is the greatest distance from the first recorded position, not the last one:
  // distances of 0, 3 and 1 cm give 3 cm.
  for (const AnchorRow& a : r.anchors) {
    const Eigen::Vector3d d(a.pose[0] - r.anchors.front().pose[0],
                            a.pose[1] - r.anchors.front().pose[1],
                            a.pose[2] - r.anchors.front().pose[2]);
    sum.anchor_drift_m = std::max(sum.anchor_drift_m, d.norm());
  }
  sum.update_p50_ms = Percentile(r.update_ms, 0.5);
  sum.update_p99_ms = Percentile(r.update_ms, 0.99);

  // The whole run, and each tracking run on its own.
  sum.has_ground_truth = !sequence.ground_truth.empty();
  Compared all;
  std::vector<Compared> runs;
  for (size_t i = 0; i < r.device_poses.size(); ++i) {
    const StampedPose& p = r.device_poses[i];
    // An odometry run: between two of its resets when they are known, else between two losses of
    // tracking.
    size_t run = static_cast<size_t>(r.pose_run[i]);
    // The run is the number of resets at or before the pose. With resets at 5 s and 9 s, a pose at
    // 4 s is in run 0, one at 5 s in run 1 and one at 10 s in run 2. The resets have to be in
    // ascending order.
    if (odometry_resets != nullptr) {
      run = static_cast<size_t>(std::upper_bound(odometry_resets->begin(), odometry_resets->end(),
                                                 p.t_ns) -
                                odometry_resets->begin());
    }
    // Poses come in time order, so the one that opens a run gives its start. If the index jumps,
    // the runs in between are created empty and removed further down.
    if (runs.size() <= run) {
      runs.resize(run + 1);
      sum.runs.resize(run + 1);
      sum.runs[run].start_s = seconds(p.t_ns);
    }
    sum.runs[run].end_s = seconds(p.t_ns);
    ++sum.runs[run].frames;
    Pose true_pose;
    // Such a pose already counts in its run's frames and end time; it is left out of the
    // comparison and the plot only.
    if (sum.has_ground_truth && !TruePose(sequence, p.t_ns, &true_pose)) {
      ++all.outside;
      continue;
    }
    Pose e;
    e.p = p.p;
    // The row holds x, y, z, w and the constructor wants w first.
    e.q = Eigen::Quaterniond(p.q(3), p.q(0), p.q(1), p.q(2));
    for (Compared* c : {&all, &runs[run]}) {
      c->times_s.push_back(seconds(p.t_ns));
      c->estimated.push_back(e);
      c->plotted.push_back(p.p);
      if (sum.has_ground_truth) {
        c->truth.push_back(true_pose);
        c->plotted_truth.push_back(true_pose.p);
      }
    }
  }
  // A run without a tracked pose (a reset during a loss of tracking) is left out.
  for (size_t k = runs.size(); k-- > 0;) {
    // Goes from the back, so that an erase does not shift the indexes still to be visited. Both
    // lists lose the same index, because the evaluation pairs them by k.
    if (sum.runs[k].frames == 0) {
      sum.runs.erase(sum.runs.begin() + static_cast<long>(k));
      runs.erase(runs.begin() + static_cast<long>(k));
    }
  }
  sum.poses_outside_truth = all.outside;
  if (sum.has_ground_truth) {
    sum.trajectory = EvaluateTrajectory(all.estimated, all.truth);
    for (size_t k = 0; k < runs.size(); ++k) {
      sum.runs[k].trajectory = EvaluateTrajectory(runs[k].estimated, runs[k].truth);
    }
    // The plot: each run aligned on its own, as its figures are.
    all.plotted.clear();
    // Rebuilt only after the figures of the whole run were taken. The runs follow one another in
    // time, so the joined positions keep the order of all.times_s and all.plotted_truth. Without
    // ground truth this is skipped and the positions are drawn as tracked.
    for (const Compared& c : runs) {
      PositionVector aligned = c.plotted;
      const Eigen::Matrix4d T = AlignTrajectory(c.plotted, c.plotted_truth, false);
      for (Eigen::Vector3d& p : aligned) p = T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>();
      all.plotted.insert(all.plotted.end(), aligned.begin(), aligned.end());
    }
  }

  OutputSet out(folder);
  util::Status s = WriteTum(out.Path("trajectory.tum"), r.device_poses, first_ns,
                            "The IMU's tracked poses, in the odometry's world (z up); an odometry "
                            "reset starts a new world.\nTimes in s from the sequence's first frame "
                            "(summary.txt: sequence_start_ns).");
  if (s.ok() && sum.has_ground_truth) {
    StampedPoses gt;
    for (const GroundTruthState& g : sequence.ground_truth) {
      // Limited to the span from the first frame to the last, both included, so that the two
      // trajectory files cover the same time.
      if (g.t_ns < first_ns || g.t_ns > sequence.frames.back().t_ns) continue;
      StampedPose p;
      p.t_ns = g.t_ns;
      p.p = g.G_p_I;
      p.q = g.I_q_G;  // JPL I_q_G holds the numbers of the Hamilton G_q_I
      gt.push_back(p);
    }
    s = WriteTum(out.Path("groundtruth.tum"), gt, first_ns,
                 "The IMU's true poses over the frames' span, in the truth's own world (z up).\n"
                 "Times in s from the sequence's first frame (summary.txt: sequence_start_ns).");
  }
  // Each writer runs only if those before it succeeded, so `s` keeps the first error and Commit is
  // not reached after one.
  if (s.ok()) s = WritePlanesCsv(out.Path("planes.csv"), r.planes);
  if (s.ok()) s = WriteAnchorsCsv(out.Path("anchors.csv"), r.anchors, first_ns);
  if (s.ok()) s = WriteHitsCsv(out.Path("hits.csv"), r.hits, first_ns);
  if (s.ok()) s = WriteTextFile(out.Path("summary.txt"), SummaryText(sum));
  if (s.ok()) {
    s = DrawTrajectoryPng(out.Path("trajectory.png"), all.times_s, all.plotted,
                          all.plotted_truth);
  }
  if (s.ok()) s = out.Commit();
  *summary = sum;
  return s;
}

}  // namespace

// Runs one replay from input to written outputs. Errors in the input, the profile or the library
// return before anything is started. After the run, a feed error comes before the render thread's
// status, and outputs are written only if neither failed and the session had resumed.
util::Status RunSessionReplay(const SessionReplayOptions& options, ReplaySummary* summary) {
  // The whole input is read and checked before the output folder is touched.
  util::StatusOr<Sequence> read = ReadSequence(options.folder);
  if (!read.ok()) return read.status();
  Sequence sequence = std::move(read).ValueOrDie();
  std::string note;
  util::Status s = AdaptRecordingForRuntime(&sequence, &note);
  if (!s.ok()) return s;
  // A deterministic replay feeds the check's images (up to a bound), so that most sequences are
  // decoded once. The other modes decode each frame as it goes out, as before: there the
  // decoding paces the feed, as fast, and shares the processors with the session, in real time.
  const bool keep_decoded = Deterministic(options);
  std::vector<GrayImage> decoded(sequence.frames.size());
  size_t kept_bytes = 0;
  for (size_t i = 0; i < sequence.frames.size(); ++i) {
    GrayImage image;
    // Every image is loaded, kept or not, so that an unreadable one fails here and not in the
    // middle of the run.
    s = sequence.LoadFrame(i, &image);
    if (!s.ok()) return s;
    // The bound holds 873 images of 640x480. One that would pass it leaves its slot empty and is
    // decoded again when it is fed.
    if (keep_decoded && kept_bytes + image.pixels.size() <= kDecodedFramesBytes) {
      kept_bytes += image.pixels.size();
      decoded[i] = std::move(image);
    }
  }
  CameraToDevice to_device;
  s = CameraToDevice::Create(sequence.calibration, &to_device);
  if (!s.ok()) return s;
  std::string profile_bytes;
  s = DeviceProfileBytes(sequence.profile_text, "device_profile.proto", options.schema_root,
                         &profile_bytes);
  if (!s.ok()) return s;
  // Loaded once and kept for the life of the process: later calls without a table of their own use
  // this one. A failed load leaves it null, so the next call tries again.
  static CApi* loaded_api = nullptr;
  const CApi* api = options.api;
  if (api == nullptr) {
    if (loaded_api == nullptr) {
      auto loaded = std::make_unique<CApi>();
      s = LoadCApi(options.library, loaded.get());
      if (!s.ok()) return s;
      loaded_api = loaded.release();
    }
    api = loaded_api;
  }
  if (options.interrupt != nullptr && options.interrupt->load()) {
    return util::Status(util::error::CANCELLED,
                        "interrupted before the replay started; nothing written");
  }
  s = MakeFolder(options.output);
  if (!s.ok()) return s;
  if (!note.empty() && options.progress != nullptr) {
    std::fprintf(options.progress, "note: %s\n", note.c_str());
  }

  // The devices' state is shared by the whole process, so what an earlier session left is cleared
  // before this sequence's device is described.
  android_stand_in::ResetCameraDevice();
  android_stand_in::ResetSensorDevice();
  ConfigureStandInDevice(sequence);

  // The runtime's log goes to a temporary name until the run's outcome is known.
  const std::string log_partial = options.runtime_log.empty() ? "" : options.runtime_log + ".partial";
  util::Status outcome;
  bool interrupted = false;
  bool started = false;
  Recording recording;
  {
    // The block sets how long the redirection lasts. Its objects go in reverse order: first the
    // echo lets go of the log, then the standard streams are restored, both before the outputs are
    // written and the log is renamed.
    Redirect redirect;
    if (!log_partial.empty()) {
      s = redirect.Start(log_partial);
      if (!s.ok()) return s;
    }
    FatalEcho fatal(options.fatal, options.progress_terminal);
    if (options.fatal != nullptr) fatal.Start();
    Exchange exchange;
    // Atomics cannot be copied or moved, so a plain array is used, not a growing vector. The 0 set
    // below means "not released yet": UpdateLoop then falls back to the start of its call.
    exchange.released_ns.reset(new std::atomic<int64_t>[sequence.frames.size()]);
    for (size_t i = 0; i < sequence.frames.size(); ++i) exchange.released_ns[i].store(0);
    util::Status render_status;
    SessionDriver driver(*api, sequence, to_device, profile_bytes, options, &exchange, &recording);
    std::thread render([&] {
      render_status = driver.Run();
      // Done however the driver ended. If creating the session failed, Feed would otherwise wait
      // for a resume that never comes.
      exchange.stop_feed.store(true);
      {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        exchange.render_ended = true;
      }
      exchange.changed.notify_all();
    });
    // An interruption stops the feed; the session then plays out what it was given, is paused
    // and destroyed, and what it computed is written.
    std::atomic<bool> watching{true};
    // Set by the watcher alone, so an interruption that arrives after the watcher has ended does
    // not mark a complete run as interrupted.
    std::atomic<bool> saw_interrupt{false};
    std::thread watcher([&] {
      while (watching.load()) {
        if (options.interrupt != nullptr && options.interrupt->load()) {
          saw_interrupt.store(true);
          exchange.stop_feed.store(true);
          exchange.changed.notify_all();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const util::Status fed = Feed(sequence, options, &decoded, &exchange);
    // Set whether the feed succeeded, failed or was stopped: it is how UpdateLoop ends when the
    // last frame never comes.
    exchange.feed_ended.store(true);
    exchange.changed.notify_all();
    if (!fed.ok()) exchange.stop_feed.store(true);
    // Joined before render_status and the recording are read, which no lock protects. The watcher
    // runs on until then, so an interruption while the session plays out is still noticed.
    render.join();
    watching.store(false);
    watcher.join();
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    {
      std::lock_guard<std::mutex> lock(exchange.mutex);
      started = exchange.resumed;
    }
    interrupted = saw_interrupt.load();
    // The feed's error goes first because the render thread can end well after a failed feed,
    // having just run out of frames.
    outcome = !fed.ok() ? fed : render_status;
  }
  if (outcome.ok() && started) {
    std::vector<int64_t> resets;
    if (options.odometry_resets) resets = options.odometry_resets();
    // Null when the caller gives no reset function, so that the summary can tell "unknown" from
    // "none".
    outcome = WriteOutputs(sequence, recording, interrupted,
                           options.odometry_resets ? &resets : nullptr, options.output, summary);
  } else if (outcome.ok() && interrupted) {
    outcome = util::Status(util::error::CANCELLED,
                           "interrupted before the session started; nothing written");
  }
  if (!log_partial.empty()) {
    // A failed run's log is kept beside the earlier run's outputs, under a name of its own.
    const std::string kept =
        outcome.ok() ? options.runtime_log : options.output + "/runtime.failed.log";
    rename(log_partial.c_str(), kept.c_str());
    // A cancelled run needs no pointer to its log. Other failures keep their code and get the
    // log's path added to the message.
    if (!outcome.ok() && outcome.CanonicalCode() != util::error::CANCELLED) {
      outcome = util::Status(static_cast<util::error::Code>(outcome.CanonicalCode()),
                             outcome.error_message() + " (the runtime's log: " + kept + ")");
    }
  }
  return outcome;
}

}  // namespace replay
