/*
 * Gives tests a world whose right answers are known, with the search for matches replaced by a
 * script. RelocalizationWorld builds one scene and one FakeLocalizer, and Factory hands out that
 * same object for each map. A test picks the answers with QueriesSucceed or QueriesFail, feeds in
 * the Tracks and Status of a frame, and reads the requests back from the fake's calls. Tracks and
 * Status for the same frame number share id and timestamp, so they can be paired. The provider and
 * the calibration stay null until MakeProviderAndCalibration has run.
 */
#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_TESTING_RELOCALIZATION_TEST_WORLD_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_TESTING_RELOCALIZATION_TEST_WORLD_H_

// A device in front of a map's landmarks with exact truth, a calibration to match, and a map
// relocaliser with scripted answers, for the tests of the relocalisation manager and its node.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_status.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/localization/testing/relocalization_scene.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/map_data/map_structure/map.h"

namespace localization {
namespace testing_world {

using testing_scene::Pose;
constexpr int kDims = 16;
// Used both for the calibration and for making pixels, so undistorting a pixel returns the scene's
// image point.
constexpr double kFocal = 500.0;

// A map's relocaliser with scripted answers over the landmarks of a scene.
class FakeLocalizer : public LocalizerBase {
 public:
  struct Call {
    std::string kind;  // "track", "prior" or "full"
    double max_distance = 0.0;
    Pose G_T_C;
  };

  bool Init(const loop_closure::LoopClosureFileProvider*) override { return true; }
  bool Init(const loop_closure::LoopDetectorInitOptions&,
            const loop_closure::LoopClosureFileProvider*) override {
    return true;
  }
  QueryResult Query(const loop_closure::ProjectedImage&, const QueryOptions& options) override {
    // The pose alone tells the kinds apart: an identity G_T_C is logged as full, so a prior has to
    // differ from identity to be logged as prior.
    calls.push_back({options.G_T_C.IsIdentity() ? "full" : "prior", options.max_distance,
                     options.G_T_C});
    QueryResult result;
    result.matches = query_groups;
    result.num_matched_keyframes = num_matched_keyframes;
    return result;
  }
  bool TrackMap(const loop_closure::ProjectedImage&, const Pose& G_T_C, int32_t* visible,
                std::vector<int32_t>*, map_transport::StructureMatches* matches) override {
    // No distance applies to tracking, so 0 is logged. Tracking succeeds only if the script holds
    // a match, and the unnamed output list is left as it came.
    calls.push_back({"track", 0.0, G_T_C});
    *visible = num_visible;
    *matches = track_matches;
    return !matches->empty();
  }
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage&, const Pose&,
                                      const LandmarkPositions&) override {}
  void RemoveLandmarks(const std::vector<generic::UniqueId>&) override {}
  void UpdateLandmarks(const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>&,
                       const map_structure::Map&) override {}
  void LoadSummaryMap(const std::shared_ptr<const map_structure::LocalizationSummaryMap>&) override {}
  // One zero column per descriptor keeps the sizes right; the values do not matter because the
  // matches are scripted.
  void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& d,
      Eigen::MatrixXf* projected) const override {
    *projected = Eigen::MatrixXf::Zero(kDims, static_cast<Eigen::Index>(d.size()));
  }
  void Clear() override {}
  int GetNumKeyframes() override { return 1; }
  // The index is a column of G_points, so scripted landmark indices must stay below its column
  // count.
  Eigen::Vector3d GetLandmarkPosition(int i) override { return G_points.col(i); }
  Eigen::Matrix3d GetLandmarkCovariance(int) override { return Eigen::Matrix3d::Identity() * 1e-4; }
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int) override { return {}; }
  const Pose* GetKeyframePose(int) override { return &keyframe_pose; }
  bool HasLandmarkIndex(int) override { return true; }
  generic::UniqueId GetLandmarkId(int) override { return {}; }
  bool HasKeyframe(const loop_closure::KeyframeCameraId&) override { return true; }

  Eigen::Matrix3Xd G_points;
  std::vector<StructureMatchGroup> query_groups;
  int32_t num_matched_keyframes = 1;
  map_transport::StructureMatches track_matches;
  int32_t num_visible = 100;
  Pose keyframe_pose;
  // Grows in call order and is not emptied by Clear.
  std::vector<Call> calls;
};

inline Pose Yawed(double degrees, const Eigen::Vector3d& shift) {
  return testing_scene::FromRotation(testing_scene::Rot(Eigen::Vector3d::UnitZ(), degrees), shift);
}

// Keypoint i is paired with landmark i, so a match joins the same column of the frame's
// measurements and of G_points.
inline map_transport::StructureMatches MatchesOf(int first, int count) {
  map_transport::StructureMatches matches;
  for (int i = first; i < first + count; ++i) {
    map_transport::StructureMatch m;
    m.keypoint_index = i;
    m.landmark_index = i;
    m.keyframe_indices = {0};
    matches.push_back(m);
  }
  return matches;
}

inline StructureMatchGroup GroupOf(map_transport::StructureMatches matches) {
  StructureMatchGroup group;
  group.structure_matches = std::move(matches);
  return group;
}

// The scene seen by camera 0; the odometry's frame is the map's turned by 30 degrees about
// gravity and shifted.
class RelocalizationWorld {
 public:
  RelocalizationWorld() {
    scene_ = testing_scene::MakeScene(80, 20, 11);
    tarnel_T_vio_ = Yawed(30.0, Eigen::Vector3d(0.5, -1.0, 0.2));
    fake_ = std::make_shared<FakeLocalizer>();
    fake_->G_points = scene_.G_points;
    options_.feature_descriptor = "lens_invariant_ocvfreak";
    records_ = testing_util::RandomRecords(kDims, 4, 3);
    map_ = std::make_shared<map_structure::Map>();
  }

  // Every map gets the scripted relocaliser.
  LocalizerFactory Factory() const {
    // The lambda holds its own shared pointer and not this, so it stays usable after the world is
    // gone. Requests from several maps end up in one log.
    auto fake = fake_;
    return [fake](const loop_closure::LoopDetectorInitOptions&,
                  const loop_closure::LoopClosureFileProvider&) -> std::shared_ptr<LocalizerBase> {
      return fake;
    };
  }

  // Uses options_ and records_ as they are at the call, so a test that changes them must do so
  // first.
  void MakeProviderAndCalibration() {
    provider_ = testing_util::MakeProvider(options_, records_);
    brenvik::QuarloCalibrationConfig<double> calibration;
    Eigen::VectorXd intrinsics(6);
    // The order follows the model's name: focal lengths, centre, two distortion terms. With zero
    // distortion a pixel is 500 x + 320 across and 500 y + 240 down.
    intrinsics << kFocal, kFocal, 320.0, 240.0, 0.0, 0.0;
    calibration.id_to_camera[0] = camera_models::CameraModelFactory<double>().BuildCameraModel(
        "calibu_fu_fv_u0_v0_k1_k2", intrinsics, 640, 480);
    calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kCameraIDMotionTrackingPrimary] =
        scene_.C_T_I.Inverse();
    calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kDeviceFrame] = Pose();
    calibration_ = std::make_shared<calibration_provider::CalibrationProvider>("", calibration);
  }

  std::shared_ptr<MapLoadingInformation> MapInformation() const {
    auto information = std::make_shared<MapLoadingInformation>();
    information->map = map_;
    return information;
  }

  // The frame of the scene, numbered `frame`.
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> Tracks(int frame) {
    auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    engine_data::FeatureMeasurements& m = tracks->feature_measurements[0];
    const int n = static_cast<int>(scene_.image_points.cols());
    m.id = FrameId(frame);
    m.frame_index = 1000 + frame;
    m.timestamp = frame;
    // Normalised points become pixels: (0.1, -0.2) gives (50, -100) and, once the centre is added,
    // (370, 140).
    m.measurements = scene_.image_points * kFocal;
    m.measurements.row(0).array() += 320.0;
    m.measurements.row(1).array() += 240.0;
    m.feature_ids = scene_.feature_ids;
    m.orientations.assign(n, 0.0f);
    m.scales.assign(n, 1.0f);
    // Room for n descriptors is made but their contents are not set here, which is enough as the
    // fake projects them to zeros.
    m.descriptors.Reset(64, n);
    m.descriptors.Resize(n);
    tracks->undistorted_feature_measurements[0] = engine_data::UndistortedFeatureMeasurements(n);
    tracks->undistorted_feature_measurements[0].undistorted_measurements = scene_.image_points;
    tracks->undistorted_feature_measurements[0].valid_undistorted_measurements.assign(n, 1);
    return tracks;
  }

  // Depends on the frame number alone, so the tracks and the status of frame 5 agree; adding 1
  // gives frame 0 the value 1.
  static generic::UniqueId FrameId(int frame) { return generic::UniqueId(0x77, frame + 1); }

  // A status of frame `frame` in the odometry's frame; `running` is the odometry's running code
  // (1 not initialised, 3 good; anything else makes the VIOGood evaluator ask),
  // `localization` 3 means the odometry tracks the map.
  std::shared_ptr<engine_data::VioStatus> Status(int frame, int running, int localization,
                                                 const Pose& G_T_I_truth) {
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.frame_id = FrameId(frame);
    status->state.timestamp = frame;
    // The reported pose is the inverse alignment times the truth, so tarnel_T_vio_ times the
    // reported pose gives the truth back.
    const Pose vio_T_I = tarnel_T_vio_.Inverse() * G_T_I_truth;
    status->state.position = vio_T_I.translation();
    status->state.orientation = vio_T_I.quaternion();
    status->initialization_state = running;
    status->running_state = running == 3 ? engine_data::kRunning : engine_data::kTrackingLost;
    status->localization_result.status = localization;
    // Statuses 2 and 3 carry a map and its alignment; for other values both fields keep their
    // defaults.
    if (localization == 2 || localization == 3) {
      status->localization_result.map_id = map_->GetId();
      status->localization_result.tarnel_T_vio = tarnel_T_vio_;
    }
    return status;
  }

  void QueriesSucceed() {
    // Both paths get the same 100 matches, so a test can pass from query to tracking without a new
    // script.
    fake_->query_groups = {GroupOf(MatchesOf(0, 100))};
    fake_->track_matches = MatchesOf(0, 100);
  }
  // Empty groups leave a query without candidates, and empty track matches make TrackMap return
  // false.
  void QueriesFail() {
    fake_->query_groups.clear();
    fake_->track_matches.clear();
  }


  testing_scene::Scene scene_;
  Pose tarnel_T_vio_;
  std::shared_ptr<FakeLocalizer> fake_;
  loop_closure::LoopDetectorInitOptions options_ =
      testing_util::BackendOptions("kd_tree", kDims, 100.0, 1, 0.0);
  testing_util::Records records_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_;
  std::shared_ptr<map_structure::Map> map_;
};

}  // namespace testing_world
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_TESTING_RELOCALIZATION_TEST_WORLD_H_
