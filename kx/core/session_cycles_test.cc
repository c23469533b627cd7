// Many sessions in a row, and one session under concurrent engine notifications: run under
// AddressSanitizer (leaks are checked at exit) and ThreadSanitizer.

#include <dirent.h>

#include <atomic>
#include <thread>

#include "absl/synchronization/barrier.h"
#include "android_stand_in/egl.h"
#include "gtest/gtest.h"
#include "kx/core/testing/session_harness.h"

namespace kx {
namespace core {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

// Stresses the session through the C++ harness, with no Java VM. One test builds and destroys a
// thousand sessions and compares thread counts before and after; the other updates one session
// while two threads send it point clouds and world nodes. Live is the single-threaded routine for
// the first test: it sets pose, cloud and camera frame for a time, then updates and places
// anchors.
constexpr int64_t kMs = 1000000;

int NumThreads() {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A 4 by 4 grid at depth 2: point 6 has column 2 and row 1, so x is 0 and y is -0.1.
std::shared_ptr<engine_data::PointCloud> Cloud(int64_t t_ns) {
  auto cloud = std::make_shared<engine_data::PointCloud>(16, 1, t_ns, t_ns, 0);
  for (int i = 0; i < 16; ++i) {
    cloud->points[i][0] = 0.1f * (i % 4 - 2);
    cloud->points[i][1] = 0.1f * (i / 4 - 2);
    cloud->points[i][2] = 2.0f;
    cloud->points[i][3] = 1e-4f;  // inverse-depth variance
  }
  return cloud;
}

engine_data::EstimatedPlanes Floor(double t_s) {
  return testing::DetectedPlanes({testing::DetectedPlane(1, t_s, Eigen::Vector3d(0, 0, -1.5), 3)});
}

// One session's life: resume, frames with anchors and hit tests, pause.
void Live(testing::SessionHarness* h, int frames) {
  Session& session = *h->session;
  KxConfig_ config;
  config.update_mode = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
  ASSERT_TRUE(session.Configure(config).ok());
  session.SetCameraTextureName(3);
  ASSERT_TRUE(session.Resume().ok());
  h->fake->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  h->fake->SetPlanes(Floor(0.1));
  KxFrame_ frame;
  for (int i = 1; i <= frames; ++i) {
    // Frames are 150 ms apart, so three frames fall at 150, 300 and 450 ms. Pose and cloud for
    // that time go in before the camera frame, so the update finds them ready.
    const int64_t t_ns = i * 150 * kMs;
    h->fake->SetDevicePose(t_ns, Transformation());
    h->fake->EmitPointCloud(Cloud(t_ns));
    h->source->PublishGlFrame(t_ns);
    ASSERT_TRUE(session.Update(&frame).ok());
    auto anchor = session.AcquireNewAnchor(KxPose_());
    ASSERT_TRUE(anchor.ok());
    KxHitResultList_ hits;
    session.HitTest(&frame, 320, 240, &hits);
    // Fatal, since front() on an empty list is undefined.
    ASSERT_FALSE(hits.hit_results.empty());
    auto on_hit = session.HitResultAcquireNewAnchor(hits.hit_results.front());
    ASSERT_TRUE(on_hit.ok());
    // Only even frames detach their anchor. With three frames, one of six anchors goes and five
    // are left for the session's destruction to clean up.
    if (i % 2 == 0) session.DetachAnchor(anchor.ValueOrDie());
  }
  ASSERT_TRUE(session.Pause().ok());
}

class SessionCycles : public ::testing::Test {
 protected:
  void SetUp() override { android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1)); }
  void TearDown() override { android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT); }
};

TEST_F(SessionCycles, ThousandSessionsLeaveNoThreadBehind) {
  {
    // A sanitizer's runtime may start a thread of its own on first use.
    testing::SessionHarness h;
    Live(&h, 1);
  }
  const int threads = NumThreads();
  for (int round = 0; round < 1000; ++round) {
    testing::SessionHarness h;
    Live(&h, 3);
    // An assertion in Live returns only from Live, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(NumThreads(), threads);
}

TEST_F(SessionCycles, CloudsAndWorldNodesFromOtherThreads) {
  testing::SessionHarness h;
  h.source->set_auto_gl_frames(true);
  KxConfig_ config;
  config.update_mode = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
  ASSERT_TRUE(h.session->Configure(config).ok());
  h.session->SetCameraTextureName(3);
  ASSERT_TRUE(h.session->Resume().ok());
  h.fake->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  h.fake->SetPlanes(Floor(0.1));

  std::atomic<bool> done{false};
  // Three parties, the two workers and this thread, so the notifications and the updates start
  // together.
  absl::Barrier start(3);
  std::thread clouds([&] {
    start.Block();
    for (int64_t i = 1; !done; ++i) h.fake->EmitPointCloud(Cloud(i * 33 * kMs));
  });
  std::thread worlds([&] {
    start.Block();
    // Limited to 2000 changes of world node, while the clouds go on until done is set.
    for (int i = 0; !done && i < 2000; ++i) {
      h.fake->AnnounceWorldNode(i % 2 ? pose_manager::PoseNode::kVioFrame
                                      : pose_manager::PoseNode::kPersistentFrame);
    }
  });
  start.Block();
  KxFrame_ frame;
  for (int i = 0; i < 300; ++i) {
    // Sets 39 poses about 33 ms apart, up to roughly 1.3 s, again in each round.
    for (int64_t t = 1; t < 40; ++t) h.fake->SetDevicePose(t * 33333333, Transformation());
    ASSERT_TRUE(h.session->Update(&frame).ok());
    auto cloud = h.session->AcquirePointCloud(&frame);
    KxHitResultList_ hits;
    h.session->HitTest(&frame, 320, 240, &hits);
    if (i % 10 == 0) {
      auto anchor = h.session->AcquireNewAnchor(KxPose_());
      // Which world node is current depends on timing, so a refused anchor is accepted here.
      if (anchor.ok()) h.session->DetachAnchor(anchor.ValueOrDie());
    }
  }
  // Both workers use the harness's engine, so they are joined before the pause and before the
  // harness is destroyed.
  done = true;
  clouds.join();
  worlds.join();
  ASSERT_TRUE(h.session->Pause().ok());
}

}  // namespace
}  // namespace core
}  // namespace kx
