/*
 * Exercises MapBasedUpdateDriver on an emulated camera and inertial run whose true motion is
 * known. The fixture starts a real filter, wires a context of raw pointers and hooks around it and
 * gives that to the driver; relocalisation records are then emulated from processed frames and a
 * chosen map pose, or built by hand. The driver's effects are read back from the localization
 * result, the filter and the captured log. Frames must be processed before they are relocalised,
 * because a record refers to a frame by its id. The tests mostly follow the status number in the
 * result, while the last two leave the fixture to cover rolling shutter and malformed records.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/map_based_update_driver.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "absl/synchronization/notification.h"
#include "android_stand_in/log_capture.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/statistics/statistics.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_status_monitor.h"
#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"
#include "testing/relocalization_emulator.h"

namespace visual_inertial_odometry {
namespace {

using geometry_toolbox::TypedTransformation;
using Transformation = TypedTransformation<double>;
using map_transport::StructureBasedRelocalizationData;

// These two match the Android log priorities for info and warning, which the captured log is
// searched by.
constexpr int kLogInfo = 4;
constexpr int kLogWarning = 5;
constexpr double kDeg = M_PI / 180.0;
// Frames 0 to 7 start the window, so the first frame that Advance() processes is number 8.
constexpr size_t kFirstFrame = 8;

// Builds a pose that tilts about x first and then yaws about z. With a zero tilt the z axis is
// left alone, so such a pose keeps gravity's direction; a non-zero tilt is what breaks it.
Transformation Pose(double yaw_deg, double tilt_deg, const Eigen::Vector3d& p) {
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(yaw_deg * kDeg, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(tilt_deg * kDeg, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  Eigen::Matrix<double, 3, 4> T;
  T << R, p;
  return Transformation(T);
}

// The map: the truth's world turned 30 deg about gravity and moved.
const Transformation& BaseMap() {
  // Held by a pointer that is not deleted, so no destructor runs at program exit while something
  // may still refer to it.
  static const Transformation* map = new Transformation(Pose(30.0, 0.0, {1.0, -2.0, 0.5}));
  return *map;
}

// One emulator is built on first use and shared by the fixture's tests, which is why it is handed
// out as const: a row or test cannot alter the track that the next one sees.
const testing_vio::MotionTrackEmulator& Emulator() {
  static const auto* emulator =
      new testing_vio::MotionTrackEmulator(testing_vio::MotionTrackEmulatorOptions());
  return *emulator;
}

generic::UniqueId NewId() {
  generic::UniqueId id;
  generic::GenerateUniqueId(&id);
  return id;
}

// The counter sits in a singleton and outlives a single test, so callers compare it with a value
// read beforehand instead of expecting an absolute count.
int64_t Samples(const std::string& tag) {
  return statistics::Statistics::Instance().GetNumSamples(tag);
}

// A filter started on the truth and run on the emulated tracks; the road's hooks stand in for
// the data manager around a real status monitor.
class MapBasedUpdateDriverTest : public ::testing::Test {
 protected:
  // gtest runs this once per test, but the table tests call it again for each row. Whatever a row
  // may change therefore has to be put back here explicitly, including the hook flags and the
  // recorded update results; a new member that tests modify needs a reset here too.
  void SetUp() override {
    result_ = engine_data::LocalizationResult();
    debug_ = engine_data::VioDebugData();
    initializer_status_ = 2;
    filter_was_reset_ = false;
    fail_map_updates_ = false;
    update_results_.clear();
    filter_ = StartedFilter(Emulator(), kFirstFrame, false, &start_);
    frames_ = start_.images;  // The records the window was started from.
    next_frame_ = kFirstFrame;
    // The window holds the true states: the odometry frame relates to the truth's by a yaw.
    const size_t newest = kFirstFrame - 1;
    Eigen::Vector4d I_q_G;
    Eigen::Vector3d G_p_I;
    int index = -1;
    // The newest clone in the window is compared with the truth at the same frame time; the gauge
    // between the two gives the odometry frame's yaw and offset.
    ASSERT_TRUE(filter_->GetClonePose(FrameId(newest), &I_q_G, &G_p_I, &index));
    const testing_vio::TruthSample truth = Emulator().TruthAt(Emulator().frame_times()[newest]);
    const testing_vio::YawGauge gauge =
        testing_vio::GaugeOf(I_q_G, G_p_I, truth.I_q_G, truth.G_p_I);
    Eigen::Matrix<double, 3, 4> T;
    // The translation is chosen so that the true position lands on the estimated one: R * p_true +
    // (p_est - R * p_true) = p_est. With no yaw, p_true = (1, 0, 0) and p_est = (3, 0, 0), it is
    // (2, 0, 0).
    T << gauge.R, gauge.p_est - gauge.R * gauge.p_true;
    vio_T_G_ = Transformation(T);

    MapBasedUpdateContext context;
    // The context keeps raw pointers into this fixture, so it has to be rebuilt whenever filter_
    // is replaced. A driver left over from the previous row would still point at the old filter.
    context.mutex = &mutex_;
    context.filter = filter_.get();
    context.localization_result = &result_;
    context.debug_data = &debug_;
    context.num_cameras = 1;
    context.pixel_sigma_sbr_6dof = 10.0;
    // The hooks capture `this` and read the flags when they are called, so a test can change
    // initializer_status_ or filter_was_reset_ after the driver has been built.
    context.initializer_status = [this] { return initializer_status_; };
    context.filter_was_reset = [this] { return filter_was_reset_; };
    monitor_ = std::make_unique<VioStatusMonitor>(Emulator().calibration_provider(),
                                                  FaultDetectorConfig(), 1);
    // Each verdict is recorded in order before the real monitor sees it, so a test can check the
    // sequence of successes and failures as well as the resulting status.
    context.handle_map_update_result = [this](bool success) {
      update_results_.push_back(success);
      return monitor_->HandleMapUpdateResult(success);
    };
    // With fail_map_updates_ set the short circuit reports a failure without asking the monitor;
    // otherwise the monitor judges the counts.
    context.map_update_succeeded = [this](int considered, int used, int frame_features) {
      return !fail_map_updates_ && monitor_->MapUpdateSucceeded(considered, used, frame_features);
    };
    driver_ = std::make_unique<MapBasedUpdateDriver>(context);
    map_id_ = NewId();
  }

  // Looks the frame up by its emulator number, which is also its index in frames_. The id is taken
  // from the first camera's measurements.
  generic::UniqueId FrameId(size_t k) const { return frames_.at(k)->feature_measurements[0].id; }

  // Appends each frame before processing it, so that next_frame_ stays one past the newest
  // processed frame and frames_ stays indexed by frame number. Code that fills frames_ by other
  // means leaves next_frame_ behind, and the helpers that use it then refer to an older frame.
  void Advance(size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
      frames_.push_back(Emulator().Frame(next_frame_++));
      start_.Process(filter_.get(), frames_.back());
    }
  }

  // An age of 0 picks the newest processed frame. With next_frame_ at 20, an age of 10 picks frame
  // 20 - 1 - 10 = 9.
  StructureBasedRelocalizationData Emulate(
      const testing_vio::RelocalizationEmulatorOptions& options, size_t age = 0) const {
    return testing_vio::EmulateRelocalization(Emulator(), *frames_.at(next_frame_ - 1 - age),
                                              options);
  }

  // Relocalises the frame `age` frames before the newest one against `tarnel_T_G`.
  void Relocalize(const Transformation& tarnel_T_G,
                  testing_vio::RelocalizationEmulatorOptions options = {}, size_t age = 0) {
    options.tarnel_T_G = tarnel_T_G;
    // An id the caller has set is kept, which is how a test switches maps; an unset one becomes
    // the fixture's map, so repeated calls count as the same map.
    if (!options.map_id.IsValid()) options.map_id = map_id_;
    driver_->ProcessStructureBasedRelocalization(
        std::make_shared<StructureBasedRelocalizationData>(Emulate(options, age)));
  }

  // Two agreeing relocalisations of a reset odometry set the alignment.
  void Align() {
    // The flag stays set after this helper returns, so a later map switch in the same test is
    // handled as one after a reset.
    filter_was_reset_ = true;
    Advance(3);
    Relocalize(BaseMap());
    Advance(3);
    Relocalize(BaseMap());
    ASSERT_EQ(result_.status, 3);
  }

  // A map whose alignment differs from the base map's by a move of `dp` metres and a turn of
  // `yaw_deg` about gravity in the odometry's frame.
  Transformation ShiftedMap(double dp, double yaw_deg) const {
    // For a map pose M the alignment is M * vio_T_G^-1. Here the trailing vio_T_G_ cancels,
    // leaving BaseMap() * vio_T_G_^-1 * Pose(...), which is the base map's alignment followed by
    // exactly the requested move and turn.
    return BaseMap() * vio_T_G_.Inverse() * Pose(yaw_deg, 0.0, {dp, 0.0, 0.0}) * vio_T_G_;
  }

  // The alignment that puts the odometry's estimate of the newest frame onto the map's true pose
  // of it: the odometry's own error is not the road's to remove.
  Transformation TrueTarnelTVio(const Transformation& tarnel_T_G) const {
    Eigen::Vector4d I_q_G;
    Eigen::Vector3d G_p_I;
    int index = -1;
    EXPECT_TRUE(filter_->GetClonePose(FrameId(next_frame_ - 1), &I_q_G, &G_p_I, &index));
    const testing_vio::TruthSample truth =
        Emulator().TruthAt(Emulator().frame_times()[next_frame_ - 1]);
    // The stored quaternions rotate from the world into the body, so they are inverted to get
    // body-to-world poses. The chain tarnel <- G <- I <- vio then passes through the body frame,
    // the one frame both poses share.
    const Transformation G_T_I(geometry_toolbox::QuaternionInverse(truth.I_q_G), truth.G_p_I);
    const Transformation vio_T_I(geometry_toolbox::QuaternionInverse(I_q_G), G_p_I);
    return tarnel_T_G * G_T_I * vio_T_I.Inverse();
  }

  // Members are destroyed in reverse order of declaration, so driver_ goes before the monitor, the
  // result, the mutex and the filter that its context points to. Keep it declared after them.
  std::unique_ptr<VisualInertialFilter> filter_;
  WindowStart start_;
  size_t next_frame_ = 0;
  std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>> frames_;
  Transformation vio_T_G_;
  generic::Mutex mutex_;
  engine_data::LocalizationResult result_;
  engine_data::VioDebugData debug_;
  int initializer_status_ = 2;
  bool filter_was_reset_ = false;
  bool fail_map_updates_ = false;
  std::unique_ptr<VioStatusMonitor> monitor_;
  std::vector<bool> update_results_;
  std::unique_ptr<MapBasedUpdateDriver> driver_;
  generic::UniqueId map_id_;
};

// Passes within 5 cm and half a degree; the angular error is in radians, hence the kDeg factor.
// Cases meant to be told apart by this check need maps that differ by more than that.
void ExpectAlignedWithin(const Transformation& estimate, const Transformation& truth) {
  double p_error = 0.0;
  double theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(estimate, truth, &p_error, &theta_error);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, 0.5 * kDeg);
}

// Status 0 on a fresh odometry: the first success only asks for a re-evaluation, which the
// unset alignment fails; the second inconsistent estimate sends the status to 1 and the two
// queued candidates are tried at once.
TEST_F(MapBasedUpdateDriverTest, FreshOdometryReevaluatesThenInitialisesFromBothCandidates) {
  struct Case {
    Transformation second_map;
    int status;
    size_t candidates;
  };
  const Case cases[] = {
      {Pose(0.0, 0.0, {0.25, 0.0, 0.0}) * BaseMap(), 1, 1},  // they disagree: the older goes
      {BaseMap(), 3, 0},                                     // they agree: the alignment is set
  };
  for (const Case& c : cases) {
    // Starts the row from a fresh filter and an empty result; without it the second row would
    // inherit the first row's candidate and status.
    SetUp();
    android_stand_in::ScopedLogCapture capture;
    Advance(3);
    Relocalize(BaseMap());
    EXPECT_EQ(result_.status, 2);
    EXPECT_EQ(result_.candidates.size(), 1u);
    // The success is counted as one corrupted frame because the alignment, still unset, does not
    // explain the relocalised pose. The estimate is nevertheless queued as a candidate for the
    // next round.
    EXPECT_EQ(result_.num_corrupted_frames, 1);
    EXPECT_TRUE(result_.inconsistency_event.occurred);
    EXPECT_EQ(result_.map_id, map_id_);
    EXPECT_EQ(result_.keyframe_id, FrameId(next_frame_ - 1));
    Advance(3);
    Relocalize(c.second_map);
    EXPECT_EQ(result_.status, c.status);
    EXPECT_EQ(result_.candidates.size(), c.candidates);
    // Compares two booleans, so the message must appear in the row where the candidates disagree
    // and must be absent in the row where they agree.
    EXPECT_EQ(capture.Contains(kLogInfo,
                               "Failed to obtain consistent Tarnel to VIO "
                               "transformation, waiting."),
              c.status == 1);
    if (c.status == 3) {
      EXPECT_TRUE(result_.alignment_reset_event.occurred);
      ExpectAlignedWithin(result_.tarnel_T_vio, TrueTarnelTVio(BaseMap()));
      // The record's alignment is the filter's.
      const engine_data::TarnelTVioState& state = filter_->vio_state().tarnel_T_vio;
      ExpectAlignedWithin(Transformation(state.orientation, state.position), result_.tarnel_T_vio);
    }
  }
}

// Before any reset a new map is re-evaluated against the alignment in use: a map in the
// odometry's own frame keeps it exactly, one 0.5 m away is a miss (a second one would start the
// alignment afresh). After a reset a switch starts it afresh at once (the table below).
TEST_F(MapBasedUpdateDriverTest, ASwitchBeforeAnyResetReevaluatesTheAlignmentInUse) {
  struct Case {
    const char* name;
    double dp;
    int status;
  };
  for (const Case& c : {Case{"the odometry's own frame", 0.0, 3}, Case{"0.5 m away", 0.5, 2}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    Advance(3);
    // Using the odometry's own frame as the map makes the true alignment vio_T_G_ * vio_T_G_^-1,
    // the identity, which the untouched alignment already fits. That gives status 3 without any
    // candidate being needed.
    Relocalize(vio_T_G_);
    ASSERT_EQ(result_.status, 3);
    Advance(1);
    testing_vio::RelocalizationEmulatorOptions options;
    options.map_id = NewId();
    // The new id makes this a map switch, and the leading move shifts the alignment the map
    // implies by dp along x: 0 m still fits the identity, 0.5 m does not.
    Relocalize(Pose(0.0, 0.0, {c.dp, 0.0, 0.0}) * vio_T_G_, options);
    EXPECT_EQ(result_.map_id, options.map_id);
    EXPECT_EQ(result_.status, c.status);
    EXPECT_EQ(result_.num_corrupted_frames, c.status == 3 ? 0 : 1);
    const engine_data::TarnelTVioState& state = filter_->vio_state().tarnel_T_vio;
    // An exact comparison is intended: the position must not have been rewritten at all, not even
    // with a value close to zero, in either row.
    EXPECT_EQ(state.position, Eigen::Vector3d::Zero());
    EXPECT_FALSE(result_.alignment_reset_event.occurred);
  }
}

// After a filter reset the first success queues one candidate; the second decides.
TEST_F(MapBasedUpdateDriverTest, AfterAResetTwoCandidatesDecide) {
  struct Case {
    const char* name;
    double dp;
    double yaw_deg;
    int status;
    size_t candidates;
  };
  const Case cases[] = {
      {"0.15 m and 3 deg apart", 0.15, 3.0, 3, 0},
      {"0.25 m apart", 0.25, 0.0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must come after SetUp(), since ShiftedMap() uses the vio_T_G_ computed there. The reset flag
    // is set afterwards as well, because SetUp() clears it.
    const Transformation second_map = ShiftedMap(c.dp, c.yaw_deg);
    filter_was_reset_ = true;
    android_stand_in::ScopedLogCapture capture;
    Advance(3);
    Relocalize(BaseMap());
    EXPECT_EQ(result_.status, 1);
    EXPECT_EQ(result_.candidates.size(), 1u);
    EXPECT_TRUE(capture.Contains(kLogInfo,
                                 "2 consistent Tarnel to VIO transformation from MLE "
                                 "are required to initialize this variable in VIO. "
                                 "Current value is 1"));
    Advance(3);
    Relocalize(second_map);
    EXPECT_EQ(result_.status, c.status);
    EXPECT_EQ(result_.candidates.size(), c.candidates);
    if (c.status == 3) {
      // Set from the newest relocalisation.
      ExpectAlignedWithin(result_.tarnel_T_vio, TrueTarnelTVio(second_map));
      EXPECT_TRUE(capture.Contains(kLogWarning, "(Re-)setting tarnel_T_vio: "));
    } else {
      // The older candidate went: one more from the newer map agrees with it.
      Advance(3);
      Relocalize(second_map);
      EXPECT_EQ(result_.status, 3);
      ExpectAlignedWithin(result_.tarnel_T_vio, TrueTarnelTVio(second_map));
    }
  }
}

TEST_F(MapBasedUpdateDriverTest, AnAlignmentTiltedFromGravityIsRefused) {
  filter_was_reset_ = true;
  android_stand_in::ScopedLogCapture capture;
  // The base map and the odometry differ from the truth by yaw, so the 6 deg turn about x remains
  // as the alignment's tilt. Both relocalisations use the same map and so agree with each other;
  // it is the gravity check that keeps the status at 1.
  const Transformation tilted = Pose(0.0, 6.0, Eigen::Vector3d::Zero()) * BaseMap();
  Advance(3);
  Relocalize(tilted);
  Advance(3);
  Relocalize(tilted);
  EXPECT_EQ(result_.status, 1);
  EXPECT_TRUE(capture.Contains(kLogWarning,
                               "Corrupted tarnel_T_vio since it violates gravity "
                               "alignment threshold: "));
}

// From an aligned odometry, one relocalisation each.
TEST_F(MapBasedUpdateDriverTest, AlignedOdometryLeavesStatus3AsTheTableSays) {
  // Each row changes one thing about an otherwise good relocalisation. The localization_status
  // goes into the emulated record, while new_map, no_cameras and no_map choose how that record is
  // built.
  struct Case {
    const char* name;
    bool new_map;
    bool no_cameras;
    int32_t localization_status;
    int status;
    const char* warning;
    // The loop detector's record of a query that localised against no map names none.
    bool no_map = false;
  };
  const Case cases[] = {
      {"success: the update runs", false, false, 4, 3, nullptr},
      {"map switch", true, false, 4, 1, "Switching to track map: "},
      {"corrupted entry", false, false, 2, 2,
       "Localization reported corrupted state. Forcing re-evaluation of tarnel_T_vio at the next "
       "successful loop-closure, and dropping current map based landmarks used in VIO."},
      {"all failed", false, false, 1, 2, nullptr},
      {"all failed, no map named", false, false, 1, 2, nullptr, true},
      {"no camera entry", false, true, 4, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Align();
    // A successful update in status 3 leaves map points in the filter.
    Advance(1);
    Relocalize(BaseMap());
    ASSERT_EQ(result_.status, 3);
    // Makes sure there are points to lose; otherwise the later check that the other statuses drop
    // them would pass without testing anything.
    ASSERT_GT(filter_->num_map_points(), 0u);

    // Starts after the alignment and the first update, so their log lines cannot satisfy or spoil
    // the row's expectations.
    android_stand_in::ScopedLogCapture capture;
    Advance(1);  // Its map update may use the held points too.
    // Read after the frame has been processed, so that the difference checked below comes from the
    // relocalisation alone.
    const int updates = filter_->num_successful_map_updates();
    testing_vio::RelocalizationEmulatorOptions options;
    options.status = c.localization_status;
    generic::UniqueId new_map;
    if (c.new_map) {
      new_map = NewId();
      options.map_id = new_map;
    }
    if (c.no_cameras) {
      // The record names the current map but has an empty camera list, so the outcome comes from
      // the missing entry and not from a map switch.
      auto data = std::make_shared<StructureBasedRelocalizationData>();
      data->map_id = map_id_;
      driver_->ProcessStructureBasedRelocalization(data);
    } else if (c.no_map) {
      options.tarnel_T_G = BaseMap();
      // Bypasses Relocalize(), which would replace an invalid id with map_id_. The record is
      // emulated for the known map, and its id is cleared only afterwards.
      options.map_id = map_id_;
      auto data = std::make_shared<StructureBasedRelocalizationData>(Emulate(options));
      data->map_id = generic::UniqueId();
      driver_->ProcessStructureBasedRelocalization(data);
    } else {
      Relocalize(BaseMap(), options);
    }
    EXPECT_EQ(result_.status, c.status);
    // Only status 3 keeps the map points.
    EXPECT_EQ(filter_->num_map_points() > 0, c.status == 3);
    EXPECT_EQ(filter_->num_successful_map_updates(), updates + (c.status == 3 ? 1 : 0));
    if (c.warning != nullptr) EXPECT_TRUE(capture.Contains(kLogWarning, c.warning));
    // Rows without a new map must keep the current id. This includes the record that names no map:
    // an invalid id does not count as a switch.
    if (!c.new_map) {
      EXPECT_FALSE(capture.Contains(kLogWarning, "Switching to track map: "));
      EXPECT_EQ(result_.map_id, map_id_);
    }
    if (c.new_map) {
      EXPECT_TRUE(capture.Contains(kLogWarning, "Switching to track map: " + new_map.ToString()));
      EXPECT_EQ(result_.map_id, new_map);
    }
    if (c.status == 3) {
      EXPECT_EQ(result_.last_relocalization_timestamp, Emulator().frame_times()[next_frame_ - 1]);
      EXPECT_GT(debug_.used_map_points.cols(), 0);
      EXPECT_GT(debug_.inlier_landmarks.cols(), 0);
    }
  }
}

TEST_F(MapBasedUpdateDriverTest, TwoFailedMapUpdatesInARowAskForReevaluation) {
  Align();
  // Set after Align(), whose own update has to succeed. The first failure then leaves the status
  // at 3, and the second one in a row moves it to 2.
  fail_map_updates_ = true;
  Advance(1);
  Relocalize(BaseMap());
  EXPECT_EQ(result_.status, 3);
  Advance(1);
  Relocalize(BaseMap());
  EXPECT_EQ(result_.status, 2);
  // The alignment-setting step counted as a success.
  EXPECT_EQ(update_results_, std::vector<bool>({true, false, false}));
}

TEST_F(MapBasedUpdateDriverTest, NoCameraEntryFromStatus0GivesStatus1) {
  // An untouched record on a fresh result: no map id, no cameras and no earlier alignment, as
  // opposed to the table row above that starts from status 3.
  auto data = std::make_shared<StructureBasedRelocalizationData>();
  driver_->ProcessStructureBasedRelocalization(data);
  EXPECT_EQ(result_.status, 1);
}

TEST_F(MapBasedUpdateDriverTest, AFrameOutOfTheWindowOnlyCountsTheStatistic) {
  // The two tags differ in one character, an underscore against a hyphen, and are separate
  // counters. A frame that has already left the window must move the first and leave the second
  // alone.
  const int64_t before = Samples("LC_VIO_clone_not_in_window");
  const int64_t late_before = Samples("LC-VIO_clone_not_in_window");
  Advance(12);
  // After 12 more frames next_frame_ is 20, so this relocalises frame 9, which is no longer among
  // the window's clones.
  Relocalize(BaseMap(), {}, /*age=*/10);
  EXPECT_EQ(Samples("LC_VIO_clone_not_in_window"), before + 1);
  EXPECT_EQ(Samples("LC-VIO_clone_not_in_window"), late_before);
  EXPECT_TRUE(result_.candidates.empty());
  EXPECT_EQ(result_.num_corrupted_frames, 0);
  EXPECT_FALSE(result_.inconsistency_event.occurred);
  EXPECT_EQ(filter_->num_successful_map_updates(), 0);
  EXPECT_TRUE(update_results_.empty());
}

// Before the filter has started the matches go to the initialiser, when asked to; while it
// initialises, nowhere.
TEST_F(MapBasedUpdateDriverTest, BeforeTheFilterStartsMatchesGoToTheInitialiser) {
  struct Case {
    int initializer_status;
    bool use_structure;
    int handed;
  };
  const Case cases[] = {{0, true, 1}, {0, false, 0}, {1, true, 0}};
  for (const Case& c : cases) {
    SetUp();
    int handed = 0;
    // A separate context replaces the fixture's, because it needs a hook for the landmarks and
    // different initializer states. The lambdas capture row-local variables by reference, which
    // holds because the driver is destroyed at the end of the same iteration.
    MapBasedUpdateContext context;
    context.mutex = &mutex_;
    context.filter = filter_.get();
    context.localization_result = &result_;
    context.use_structure_based_initialization = c.use_structure;
    context.initializer_status = [&] { return c.initializer_status; };
    context.add_structure_landmarks = [&](const StructureBasedRelocalizationData&) { ++handed; };
    context.filter_was_reset = [] { return false; };
    context.handle_map_update_result = [](bool) { return false; };
    context.map_update_succeeded = [](int, int, int) { return true; };
    MapBasedUpdateDriver driver(context);
    Advance(1);
    testing_vio::RelocalizationEmulatorOptions options;
    options.tarnel_T_G = BaseMap();
    driver.ProcessStructureBasedRelocalization(
        std::make_shared<StructureBasedRelocalizationData>(Emulate(options)));
    EXPECT_EQ(handed, c.handed);
    // Status 2 and an empty candidate list hold in each row, whether or not the matches were
    // handed on: nothing here may be used for an alignment yet.
    EXPECT_EQ(result_.status, 2);
    EXPECT_TRUE(result_.candidates.empty());
  }
}

// Frames on one thread, relocalisations of the newest processed frame on another, as the graph
// runs them: the road takes the shared lock only in sections, so frames go on between them.
TEST_F(MapBasedUpdateDriverTest, RelocalisationsInterleaveWithFrames) {
  filter_was_reset_ = true;
  // All the frames are appended before the thread starts, so both threads only read the vector and
  // it cannot reallocate under them. Advance() would not do here, as it appends while it
  // processes.
  for (size_t k = kFirstFrame; k < kFirstFrame + 60; ++k) frames_.push_back(Emulator().Frame(k));
  std::atomic<size_t> processed{0};
  absl::Notification go;
  std::thread frames_thread([&] {
    go.WaitForNotification();
    for (size_t k = kFirstFrame; k < frames_.size(); ++k) {
      generic::MutexLock lock(&mutex_);
      start_.Process(filter_.get(), frames_[k]);
      // Published after Process() and still under the lock, so a number seen by the other thread
      // belongs to a frame the filter has finished.
      processed = k;
    }
  });
  int relocalisations = 0;
  go.Notify();
  // Zero means that nothing has been processed yet, since the thread starts at frame 8. The loop
  // spins until the number changes, may skip frames when a relocalisation takes longer than a
  // frame, and ends after the last one.
  for (size_t last = 0; last + 1 < frames_.size();) {
    const size_t k = processed.load();
    if (k == last) continue;
    last = k;
    testing_vio::RelocalizationEmulatorOptions options;
    options.tarnel_T_G = BaseMap();
    options.map_id = map_id_;
    driver_->ProcessStructureBasedRelocalization(std::make_shared<StructureBasedRelocalizationData>(
        testing_vio::EmulateRelocalization(Emulator(), *frames_[k], options)));
    ++relocalisations;
  }
  // Joined before the result and the filter are read, as the reads below take no lock.
  frames_thread.join();
  // How many frames get relocalised and which status comes last depend on scheduling, so only
  // bounds and finite values are checked.
  EXPECT_GT(relocalisations, 1);
  EXPECT_GE(result_.status, 1);
  EXPECT_LE(result_.status, 3);
  EXPECT_TRUE(result_.tarnel_T_vio.translation().allFinite());
  EXPECT_TRUE(filter_->vio_state().keyframes.newest().position.allFinite());
}

// A rolling-shutter odometry refines the relocalised pose with the frame's scan-line poses and
// still sets the alignment.
TEST(MapBasedUpdateDriverRollingShutterTest, RefinesWithTheFramesScanLinePoses) {
  testing_vio::MotionTrackEmulatorOptions emulator_options;
  emulator_options.duration_s = 3.0;
  // The rows are read out over 18.5 ms, so one frame spans many body poses. The shared emulator is
  // left alone and this test builds its own.
  emulator_options.readout_time_s = 0.0185;
  const testing_vio::MotionTrackEmulator emulator(emulator_options);
  WindowStart start;
  auto filter = StartedFilter(emulator, kFirstFrame, false, &start);
  // Checked first, so that the refinement message expected at the end cannot be missing merely
  // because the filter was set up for a global shutter.
  ASSERT_TRUE(filter->vio_state().camera_intrinsics.rolling_shutter);
  generic::Mutex mutex;
  engine_data::LocalizationResult result;
  MapBasedUpdateContext context;
  context.mutex = &mutex;
  context.filter = filter.get();
  context.localization_result = &result;
  context.num_cameras = 1;
  context.pixel_sigma_sbr_6dof = 10.0;
  context.initializer_status = [] { return 2; };
  context.filter_was_reset = [] { return true; };
  VioStatusMonitor monitor(emulator.calibration_provider(), FaultDetectorConfig(), 1);
  context.handle_map_update_result = [&](bool success) {
    return monitor.HandleMapUpdateResult(success);
  };
  context.map_update_succeeded = [&](int considered, int used, int frame_features) {
    return monitor.MapUpdateSucceeded(considered, used, frame_features);
  };
  MapBasedUpdateDriver driver(context);
  testing_vio::RelocalizationEmulatorOptions options;
  options.tarnel_T_G = BaseMap();
  options.map_id = NewId();
  android_stand_in::ScopedLogCapture capture;
  size_t next_frame = kFirstFrame;
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> frame;
  // The reset hook reports true, so two agreeing relocalisations are needed before the alignment
  // is set, and two rounds are exactly enough to reach status 3.
  for (int relocalisation = 0; relocalisation < 2; ++relocalisation) {
    for (int i = 0; i < 3; ++i) {
      frame = emulator.Frame(next_frame++);
      start.Process(filter.get(), frame);
    }
    // The integrators must hold an entry under this frame's id, as they are the source of the
    // scan-line poses for the record that follows.
    ASSERT_EQ(filter->PoseIntegrators()[0].count(frame->feature_measurements[0].id), 1u);
    driver.ProcessStructureBasedRelocalization(std::make_shared<StructureBasedRelocalizationData>(
        testing_vio::EmulateRelocalization(emulator, *frame, options)));
  }
  EXPECT_TRUE(capture.Contains(kLogInfo, "Refined tarnel_T_C from: "));
  EXPECT_FALSE(capture.Contains(kLogWarning, "Refinement of initial tarnel_T_vio failed."));
  EXPECT_EQ(result.status, 3);
}

TEST(MapBasedUpdateDriverDeathTest, MalformedRelocalisationsAreFatal) {
  generic::Mutex mutex;
  auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags());
  engine_data::LocalizationResult result;
  MapBasedUpdateContext context;
  context.mutex = &mutex;
  context.filter = filter.get();
  context.localization_result = &result;
  context.initializer_status = [] { return 2; };
  context.filter_was_reset = [] { return false; };
  context.handle_map_update_result = [](bool) { return false; };
  context.map_update_succeeded = [](int, int, int) { return true; };
  MapBasedUpdateDriver driver(context);

  auto data = std::make_shared<StructureBasedRelocalizationData>();
  data->camera_data.resize(1);
  // The entry claims a valid pose and a successful status, so that it is not passed over before
  // its lists are compared. The one inconsistency is two feature ids against one landmark id.
  data->camera_data[0].has_valid_G_T_I_ransac = true;
  data->camera_data[0].status = 4;
  data->camera_data[0].feature_ids = {1, 2};
  data->camera_data[0].landmark_ids = {1};
  // The statement runs in a child process, so the abort leaves this driver usable for the second
  // check. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(driver.ProcessStructureBasedRelocalization(data),
               "cam_data.feature_ids.size\\(\\) == cam_data.landmark_ids.size\\(\\)");
  EXPECT_DEATH(driver.ProcessStructureBasedRelocalization(nullptr),
               "Check failed: relocalization_data ");
}

}  // namespace
}  // namespace visual_inertial_odometry
