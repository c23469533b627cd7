// Relocalisation through the perception graph on the revisit world: the first session's map goes
// in on VIWLS_MAP_UPDATE, the second session's feature tracks and odometry statuses (truth in an
// odometry frame turned and shifted against the map) go through the join on low-priority workers,
// and a stub odometry adopts every localisation, as the filter would.

#include <atomic>
#include <cstdio>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Eigen/Geometry"
#include "base/generic/random_generator.h"
#include "gtest/gtest.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/loop_detector_tbb.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/revisit_records.h"
#include "testing/revisit_world.h"

namespace loop_detector_tbb {
namespace {

namespace channels = named_channel_graph::channels;
using Pose = geometry_toolbox::TypedTransformation<double>;
using Result = std::shared_ptr<const map_transport::StructureBasedRelocalizationData>;
constexpr double kDeg = M_PI / 180.0;

// The world's sightings carry no keypoint orientation, so the orientation test is off.
loop_closure::LoopDetectorInitOptions Options() {
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  options.loop_detector_engine = "inverted_multi_index";
  const auto& m = options.matching_engine_options;
  // The matching options are rebuilt as a whole, carrying over from the preset what is read
  // through m. m refers to the object being replaced: the new one is complete before the
  // assignment, but after it m no longer shows the preset's values.
  options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
      16, m.num_closest_words_for_nn_search(), m.knn_search_epsilon(), m.knn_max_radius(),
      m.num_neighbors(), m.vote_filter_type(), -1.0, false, m.inverted_file_block_storage_size());
  return options;
}

// The world's camera: 800 x 600 pixels, f = 500, centred; camera = device.
std::shared_ptr<const calibration_provider::CalibrationProvider> WorldCalibration() {
  brenvik::QuarloCalibrationConfig<double> calibration;
  Eigen::VectorXd intrinsics(6);
  intrinsics << 500.0, 500.0, 400.0, 300.0, 0.0, 0.0;
  calibration.id_to_camera[0] = camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_k1_k2", intrinsics, 800, 600);
  // Camera, IMU and device share one frame, which lets Run and the checks use G_T_C_true as the
  // true IMU pose.
  calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kCameraIDMotionTrackingPrimary] = Pose();
  calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kDeviceFrame] = Pose();
  return std::make_shared<calibration_provider::CalibrationProvider>("", calibration);
}

// The alignment the stub odometry last took over; an invalid map_id means that none has been
// adopted yet.
struct Adopted {
  generic::UniqueId map_id;
  Pose tarnel_T_vio;
};

class LoopDetectorRevisitTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: testing_util_provider reads world_ and
  // options_, so both must stay declared above provider_.
  LoopDetectorRevisitTest()
      : world_(testing::RevisitWorldOptions{}),
        options_(Options()),
        provider_(testing_util_provider()),
        calibration_(WorldCalibration()) {}

  std::unique_ptr<loop_closure::LoopClosureFileProvider> testing_util_provider() {
    const localization::testing_util::Records records = {world_.encoders().projection_matrix,
                                                         world_.encoders().quantizer,
                                                         world_.encoders().product_quantizer};
    return localization::testing_util::MakeProvider(options_, records);
  }

  void SetUp() override {
    // The flags come before Init, so the node is built with them already in force.
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_loop_detector_engine = "inverted_multi_index";
    // Two low-priority workers serve the node's queues.
    graph_ = std::make_unique<named_channel_graph::NamedChannelGraph>(
        named_channel_graph::CreateScheduler(/*synchronous=*/false, 4));
    node_.Init(calibration_, provider_.get(), /*fill_map_gl_data=*/false, graph_.get());
    node_.SubscribeToMapUpdates(graph_.get());
    // The callback runs on a graph worker while the test's thread reads results_, hence the lock.
    graph_->Subscribe("StubOdometry", channels::MAP_STRUCTURE_CONSTRAINTS(),
                      std::function<void(const Result&)>([this](const Result& result) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        results_.push_back(result);
                      }),
                      {0, 1});
    const std::vector<testing::RevisitFrame> lap = world_.Session(0, 0, 1);
    map_ = world_.BuildMap(lap);
    auto information = std::make_shared<localization::MapLoadingInformation>();
    information->map = map_;
    for (const testing::RevisitFrame& frame : lap) {
      information->keyframe_changes.push_back({frame.image.keyframe_id, 0});
    }
    for (const auto& landmark : map_->point_landmarks()) {
      information->landmark_changes.push_back({landmark.GetId(), 0});
      if (refreshed_landmarks_.size() < 50) refreshed_landmarks_.push_back({landmark.GetId(), 0});
    }
    PublishMap(information);
    // Frames sent before the first map yield nothing, so the map must be taken in before a test
    // sends its first frame.
    Idle();
  }

  void TearDown() override { FLAGS_loop_detector_engine = "inverted_multi_index"; }

  void PublishMap(const std::shared_ptr<const localization::MapLoadingInformation>& information) {
    graph_->GetPublisher("Mapping", channels::VIWLS_MAP_UPDATE())(information);
  }

  // Returns once the scheduler's managed queue is idle, so the work started by the last publish is
  // done; map refreshes queued by then are waited for too.
  void Idle() { graph_->GetScheduler()->WaitForManagedScheduleQueueIdle(); }

  // Runs the records' frames through the graph, one at a time; the stub odometry adopts each
  // localisation for the frames after it. Returns each frame's result (null: none published).
  std::vector<Result> Run(const std::vector<testing::RevisitRecord>& records, size_t num_frames) {
    std::vector<Result> per_frame;
    Adopted adopted;
    // The bound is the smaller of the two, so a short recording gives fewer results and an empty
    // one gives none.
    for (size_t k = 0; k < std::min(num_frames, records.size()); ++k) {
      const testing::RevisitRecord& record = records[k];
      // A copy is changed, so the records stay as they were made for the checks after the run.
      auto status = std::make_shared<engine_data::VioStatus>(*record.status);
      // The truth is moved into the odometry's frame, so the reported pose differs from the map
      // pose by kTarnelTVio.
      const Pose vio_T_I = kTarnelTVio.Inverse() * record.G_T_C_true;
      status->state.position = vio_T_I.translation();
      status->state.orientation = vio_T_I.quaternion();
      status->initialization_state = 3;
      status->running_state = engine_data::kRunning;
      if (adopted.map_id.IsValid()) {
        status->localization_result.status = 3;
        status->localization_result.map_id = adopted.map_id;
        status->localization_result.tarnel_T_vio = adopted.tarnel_T_vio;
      }
      size_t before = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Results are only appended, so a larger size after Idle means this frame published;
        // without the check, back() could return an older frame's result.
        before = results_.size();
      }
      graph_->GetPublisher("Odometry", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS())(
          record.features);
      status->creation_time = std::chrono::steady_clock::now();
      graph_->GetPublisher("Odometry", channels::VIO_STATUS())(status);
      // Without this wait the size check could run before the frame's result arrived, and the next
      // frame would be sent without the new alignment.
      Idle();
      Result result;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (results_.size() > before) result = results_.back();
      }
      // Status 3 is a full query and 4 is map tracking, and either one is adopted. A null or
      // failed result keeps the earlier adoption.
      if (result != nullptr && result->camera_data[0].status >= 3) {
        adopted.map_id = result->map_id;
        // Map pose times inverse odometry pose is the alignment: for an exact result G and T =
        // kTarnelTVio, G times the inverse of (T inverse times G) gives T.
        adopted.tarnel_T_vio = result->camera_data[0].G_T_I_ransac * vio_T_I.Inverse();
      }
      per_frame.push_back(result);
    }
    return per_frame;
  }

  // The comma initialiser fills the 3 x 4 matrix with the rotation as its left three columns and
  // the shift as the last.
  const Pose kTarnelTVio = Pose(
      (Eigen::Matrix<double, 3, 4>() << Eigen::AngleAxisd(40.0 * kDeg, Eigen::Vector3d::UnitZ())
                                            .toRotationMatrix(),
       Eigen::Vector3d(1.5, -0.7, 0.3))
          .finished());

  testing::RevisitWorld world_;
  loop_closure::LoopDetectorInitOptions options_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_;
  std::unique_ptr<named_channel_graph::NamedChannelGraph> graph_;
  LoopDetectorGraph node_;
  std::shared_ptr<map_structure::Map> map_;
  std::vector<localization::MapLoadingInformation::Change> refreshed_landmarks_;
  std::mutex mutex_;
  std::vector<Result> results_;
};

TEST_F(LoopDetectorRevisitTest, SecondSessionQueriesThenTracksTheFirstSessionsMap) {
  testing::RevisitRecordOptions record_options;
  record_options.session = 1;
  record_options.drift_percent_of_distance = 0.0;
  record_options.drift_degrees_per_minute = 0.0;
  const std::vector<testing::RevisitRecord> records =
      testing::MakeRevisitRecords(world_, record_options);

  // The mapping refreshes landmarks of the map while the first frames are queried.
  std::atomic<bool> started{false};
  // The thread spins until the frames are about to start, so that the refreshes overlap the
  // queries and not the setup.
  std::thread mapping([&] {
    while (!started.load()) std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
      auto refresh = std::make_shared<localization::MapLoadingInformation>();
      refresh->map = map_;
      refresh->landmark_changes = refreshed_landmarks_;
      PublishMap(refresh);
    }
  });
  started.store(true);
  const std::vector<Result> results = Run(records, 24);
  // The join comes before the first ASSERT, because a failed ASSERT returns at once and destroying
  // a thread that is still joinable ends the program.
  mapping.join();

  ASSERT_FALSE(results.empty());
  ASSERT_NE(results[0], nullptr);
  EXPECT_EQ(results[0]->camera_data[0].status, 3);  // a full query first
  int num_tracked = 0;
  int num_localised = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k] == nullptr || results[k]->camera_data[0].status < 3) continue;
    SCOPED_TRACE("frame " + std::to_string(k));
    ++num_localised;
    num_tracked += results[k]->camera_data[0].status == 4;
    EXPECT_EQ(results[k]->map_id, map_->GetId());
    double p_error = 0.0, theta_error = 0.0;
    // Result and truth are both in the map's frame and can be compared directly; the errors must
    // stay below 0.05 in position and one degree in rotation.
    geometry_toolbox::ErrorBetweenTwoTransformation(
        records[k].G_T_C_true, results[k]->camera_data[0].G_T_I_ransac, &p_error, &theta_error);
    EXPECT_LT(p_error, 0.05);
    EXPECT_LT(theta_error, kDeg);
  }
  std::printf("localised %d of %zu frames, %d by map tracking\n", num_localised, results.size(),
              num_tracked);
  EXPECT_GE(num_tracked, 1);
  // With 24 results this asks for at least 12 localised frames, and the line above for at least
  // one by tracking.
  EXPECT_GE(num_localised, static_cast<int>(results.size()) / 2);
}

TEST_F(LoopDetectorRevisitTest, UnrelatedWorldNeverLocalises) {
  testing::RevisitWorldOptions other_options;
  other_options.seed = 46;
  // The frames come from this world while the loaded map comes from world_, so any localisation
  // would be a false one.
  const testing::RevisitWorld other(other_options);
  testing::RevisitRecordOptions record_options;
  record_options.drift_percent_of_distance = 0.0;
  record_options.drift_degrees_per_minute = 0.0;
  const std::vector<Result> results = Run(testing::MakeRevisitRecords(other, record_options), 12);
  int published = 0;
  for (const Result& result : results) {
    if (result == nullptr) continue;
    ++published;
    // A published result must say 1, which is below the 3 that Run adopts, so no frame is sent
    // with an adopted alignment.
    EXPECT_EQ(result->camera_data[0].status, 1);
  }
  // Mostly the query finds no candidate at all (code 0): nothing is published then.
  std::printf("unrelated world: %d of %zu frames published\n", published, results.size());
}

}  // namespace
}  // namespace loop_detector_tbb
