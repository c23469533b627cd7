#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"

#include <cmath>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/localization_backend/src/backend_test_util.h"
#include "perception/mapping/map_structure/map.h"
#include "perception/mapping/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/multi_map_optimization.h"

using Transformation = geometry_toolbox::TypedTransformation<double>;

namespace visual_inertial_optimization {

// The co-optimisation as a double: a scripted verdict; on success every map's initial
// transformation, moved by `offset`, goes into the graph.
struct OptimizationDouble {
  bool succeed = true;
  Transformation offset;
  int num_calls = 0;
  std::vector<generic::UniqueId> directly_related_ids;
  map_structure::TransformationMap initial_transformations;
  size_t num_keypoint_constraints = 0;
};

OptimizationDouble& Optimization() {
  static OptimizationDouble optimization;
  return optimization;
}

bool RunMultiMapOptimization(
    const generic::UniqueId& active_tarnel_id, bool /*perform_full_multimap_optimization*/,
    const WlsOptions& /*wls_options*/, const MapLandmarkConfig& /*map_landmark_config*/,
    const MultiMapOptions& /*multi_map_options*/, int num_iterations,
    const DistortionTables& /*distortion_tables*/,
    const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const multi_map_merging::ConstraintStore& constraints,
    map_structure::TarnelGraph* tarnel_sub_graph_ptr, CeresConfig* ceres_options,
    ceres::Solver::Summary* summary) {
  CHECK_NOTNULL(tarnel_sub_graph_ptr);
  CHECK_NOTNULL(ceres_options);
  CHECK_NOTNULL(summary);
  CHECK_EQ(num_iterations, 1);
  OptimizationDouble& optimization = Optimization();
  ++optimization.num_calls;
  optimization.directly_related_ids = directly_related_tarnel_ids;
  optimization.initial_transformations = initial_transformations_to_local_level;
  optimization.num_keypoint_constraints = 0;
  for (const auto& entry : constraints) {
    optimization.num_keypoint_constraints += entry.second.keypoint_constraints.size();
  }
  if (!optimization.succeed) return false;
  map_structure::TransformationMap ll_T_tarnel = initial_transformations_to_local_level;
  for (auto& [id, T] : ll_T_tarnel) {
    if (id != active_tarnel_id) T = T * optimization.offset;
  }
  map_structure::UpdateSubGraphTransformations(active_tarnel_id, directly_related_tarnel_ids,
                                               ll_T_tarnel, tarnel_sub_graph_ptr);
  return true;
}

}  // namespace visual_inertial_optimization

namespace multi_map_merging {
namespace {

// A localizer that knows the synthetic world: a query keypoint matches the stored observation of
// the same world point (feature ids are world point indices), and every fifth match is wrong.
class WorldLocalizer : public localization::LocalizerBase {
 public:
  struct Descriptor {
    loop_closure::KeyframeCameraId image;
    int32_t keypoint_index;
    int landmark_index;
  };

  bool Init(const loop_closure::LoopClosureFileProvider*) override { return true; }
  bool Init(const loop_closure::LoopDetectorInitOptions&,
            const loop_closure::LoopClosureFileProvider*) override {
    return true;
  }
  localization::QueryResult Query(const loop_closure::ProjectedImage& entry,
                                  const localization::QueryOptions& query_options) override {
    EXPECT_TRUE(query_options.G_T_C.IsIdentity());
    EXPECT_EQ(query_options.max_distance, std::numeric_limits<double>::max());
    EXPECT_FALSE(query_options.track_map);
    ++num_queries;
    localization::QueryResult result;
    if (answer_nothing) return result;
    localization::StructureMatchGroup group;
    for (size_t i = 0; i < entry.feature_ids.size(); ++i) {
      const auto it = by_world_point_.find(entry.feature_ids[i]);
      if (it == by_world_point_.end()) continue;
      int descriptor_index = it->second;
      if (group.structure_matches.size() % 5 == 4) {
        descriptor_index = FarthestDescriptor(descriptor_index);
      }
      map_transport::StructureMatch match;
      match.keypoint_index = entry.keyframe_feature_indices[i];
      match.descriptor_index = descriptor_index;
      match.landmark_index = descriptors_[descriptor_index].landmark_index;
      group.structure_matches.push_back(match);
    }
    if (!group.structure_matches.empty()) result.matches.push_back(group);
    return result;
  }
  bool TrackMap(const loop_closure::ProjectedImage&, const Transformation&, int32_t*,
                std::vector<int32_t>*, map_transport::StructureMatches*) override {
    return false;
  }
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage& entry,
                                      const Transformation& G_T_C,
                                      const localization::LandmarkPositions& landmarks) override {
    const loop_closure::KeyframeCameraId image{entry.keyframe_id, entry.camera_index};
    images.emplace(image, G_T_C);
    std::unordered_map<generic::UniqueId, Eigen::Vector3d, generic::UniqueIdHash> positions;
    for (const auto& [id, position] : landmarks) {
      positions[id] = position;
      inserted_landmark_ids.insert(id);
    }
    for (size_t m = 0; m < entry.feature_ids.size(); ++m) {
      const generic::UniqueId& landmark_id = entry.landmarks[m];
      if (positions.count(landmark_id) == 0) continue;
      auto [it, added] = landmark_index_.emplace(landmark_id, static_cast<int>(landmarks_.size()));
      if (added) landmarks_.emplace_back(landmark_id, positions[landmark_id]);
      descriptors_.push_back({image, entry.keyframe_feature_indices[m], it->second});
      by_world_point_.emplace(entry.feature_ids[m], static_cast<int>(descriptors_.size()) - 1);
    }
  }
  void RemoveLandmarks(const std::vector<generic::UniqueId>&) override {}
  void UpdateLandmarks(const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& ids,
                       const map_structure::Map&) override {
    updated_landmark_ids = ids;
  }
  void LoadSummaryMap(const std::shared_ptr<const map_structure::LocalizationSummaryMap>&) override {}
  void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
      Eigen::MatrixXf* projected_descriptors) const override {
    projected_descriptors->setZero(4, static_cast<Eigen::Index>(descriptors.size()));
  }
  void Clear() override {}
  int GetNumKeyframes() override { return static_cast<int>(images.size()); }
  Eigen::Vector3d GetLandmarkPosition(int landmark_index) override {
    return landmarks_.at(landmark_index).second;
  }
  Eigen::Matrix3d GetLandmarkCovariance(int) override { return Eigen::Matrix3d::Identity(); }
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int descriptor_index) override {
    const Descriptor& descriptor = descriptors_.at(descriptor_index);
    return {descriptor.image, descriptor.keypoint_index};
  }
  const Transformation* GetKeyframePose(int) override { return nullptr; }
  bool HasLandmarkIndex(int landmark_index) override {
    return landmark_index >= 0 && landmark_index < static_cast<int>(landmarks_.size());
  }
  generic::UniqueId GetLandmarkId(int landmark_index) override {
    return landmarks_.at(landmark_index).first;
  }
  bool HasKeyframe(const loop_closure::KeyframeCameraId& image) override {
    return images.count(image) != 0;
  }

  bool answer_nothing = false;
  int num_queries = 0;
  std::unordered_map<loop_closure::KeyframeCameraId, Transformation,
                     loop_closure::KeyframeCameraIdHash>
      images;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> inserted_landmark_ids;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> updated_landmark_ids;

 private:
  // The observation of the landmark farthest from this descriptor's: across the shell of world
  // points, behind the camera, so that it never passes verification by chance.
  int FarthestDescriptor(int descriptor_index) const {
    const Eigen::Vector3d& truth = landmarks_[descriptors_[descriptor_index].landmark_index].second;
    int farthest = descriptor_index;
    double farthest_distance = 0.0;
    for (size_t d = 0; d < descriptors_.size(); ++d) {
      const double distance = (landmarks_[descriptors_[d].landmark_index].second - truth).norm();
      if (distance > farthest_distance) {
        farthest_distance = distance;
        farthest = static_cast<int>(d);
      }
    }
    return farthest;
  }

  std::vector<Descriptor> descriptors_;
  std::unordered_map<int32_t, int> by_world_point_;
  std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
              Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>
      landmarks_;
  std::unordered_map<generic::UniqueId, int, generic::UniqueIdHash> landmark_index_;
};

Transformation Pose(double yaw, const Eigen::Vector3d& p) {
  Eigen::Matrix<double, 3, 4> T;
  T << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), p;
  return Transformation(T);
}

std::string Text(const generic::UniqueId& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

constexpr double kPointsCenterTime = 3.0;

// The database stretch in the world frame; the query stretch later along the trajectory in a
// frame turned by a yaw and moved.
map_structure::map_testing::SyntheticMap DatabaseMap() {
  map_structure::map_testing::SyntheticMapOptions options;
  options.first_time = 1.0;
  options.num_keyframes = 8;
  options.points_center_time = kPointsCenterTime;
  return map_structure::map_testing::BuildSyntheticMap(options);
}

const Transformation& QueryFrameTruth() {
  static const Transformation query_T_world = Pose(0.7, Eigen::Vector3d(3.0, -2.0, 0.5));
  return query_T_world;
}

map_structure::map_testing::SyntheticMap QueryMap() {
  map_structure::map_testing::SyntheticMapOptions options;
  options.first_time = 2.0;
  options.keyframe_interval = 0.4;
  options.num_keyframes = 10;
  options.points_center_time = kPointsCenterTime;
  options.map_T_world = QueryFrameTruth();
  return map_structure::map_testing::BuildSyntheticMap(options);
}

KeyframeList KeyframesOf(const map_structure::map_testing::SyntheticMap& built) {
  KeyframeList keyframes;
  for (const auto& keyframe : built.keyframes) {
    keyframes.emplace_back(engine_data::KeyframeId(keyframe.GetId()), keyframe);
  }
  return keyframes;
}

// The on-device options with a kd-tree engine, so that the query localizer runs on the small
// encoder records below.
constexpr int kProjectedDimensions = 16;

const loop_closure::LoopDetectorInitOptions& Options() {
  static const loop_closure::LoopDetectorInitOptions options = [] {
    loop_closure::LoopDetectorInitOptions on_device =
        loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice);
    const loop_closure::LoopDetectorInitOptions kd_tree = localization::testing_util::BackendOptions(
        "kd_tree", kProjectedDimensions, 100.0, 1, 0.0);
    on_device.loop_detector_engine = kd_tree.loop_detector_engine;
    on_device.matching_engine_options = kd_tree.matching_engine_options;
    return on_device;
  }();
  return options;
}

// Random encoder records for the query localizer.
const loop_closure::LoopClosureFileProvider* Provider() {
  static const std::unique_ptr<loop_closure::LoopClosureFileProvider> provider =
      localization::testing_util::MakeProvider(
          Options(), localization::testing_util::RandomRecords(kProjectedDimensions, 4, 3));
  return provider.get();
}

TEST(UpdateLocalizerTest, InsertsNewImagesAndRefreshesTheHeldOnes) {
  auto db = DatabaseMap();
  const auto& held = db.keyframes[0];
  // An invalid landmark is not handed to the localizer with a new image.
  const auto invalid =
      db.keyframes[3]->GetVisualConstraints(1).GetPointLandmark(0);
  ASSERT_TRUE(invalid.IsResident());
  invalid->is_valid = false;

  WorldLocalizer localizer;
  localizer.images.emplace(loop_closure::KeyframeCameraId{held.GetId(), 0}, Transformation());
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> held_landmarks;
  for (const auto& landmark : held->GetVisualConstraints(0).point_landmarks()) {
    if (landmark.GetId().IsValid()) held_landmarks.insert(landmark.GetId());
  }
  ASSERT_FALSE(held_landmarks.empty());

  android_stand_in::ScopedLogCapture capture;
  UpdateLocalizer(*db.map, &localizer);
  EXPECT_EQ(localizer.updated_landmark_ids, held_landmarks);
  EXPECT_EQ(localizer.images.size(), 16u);
  // The held image was not projected again: its pose stays what it was.
  EXPECT_TRUE(localizer.images.at({held.GetId(), 0}).IsIdentity());
  const Transformation expected_G_T_C =
      db.keyframes[2]->G_T_I * map_structure::map_testing::SyntheticI_T_C(1);
  EXPECT_TRUE(localizer.images.at({db.keyframes[2].GetId(), 1}).T().isApprox(expected_G_T_C.T()));
  EXPECT_EQ(localizer.inserted_landmark_ids.count(invalid.GetId()), 0u);
  const std::string n = std::to_string(held_landmarks.size());
  EXPECT_TRUE(capture.Contains(4, " Localizer refreshing " + n + " landmarks.\n"));
  EXPECT_TRUE(capture.Contains(
      4, " Localizer " + Text(db.map->GetId()) + " loaded:\n\t15/8 keyframes.\n\t" + n + "/" +
             std::to_string(db.map->GetNumPointLandmarks()) + " landmarks.\n"));
}

TEST(PrepareQueryTest, ProjectsEveryKeyframeCameraInOrder) {
  auto query = QueryMap();
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 2, &information);
  EXPECT_EQ(information.map_id, query.map->GetId());
  ASSERT_EQ(information.projected_images.size(), 20u);
  ASSERT_EQ(information.I_T_C.size(), 2u);
  EXPECT_TRUE(information.I_T_C[1].T().isApprox(map_structure::map_testing::SyntheticI_T_C(1).T()));
  EXPECT_EQ(information.image_keyframe_indices[7], 3);
  EXPECT_EQ(information.projected_images[7].camera_index, 1);
  EXPECT_EQ(information.projected_images[7].keyframe_id, query.keyframes[3].GetId());
  EXPECT_EQ(information.G_T_I[7].T(), query.keyframes[3]->G_T_I.T());
  // All observations, each with its landmark when it has one.
  const auto& table = query.keyframes[3]->GetVisualConstraints(1);
  EXPECT_EQ(information.projected_images[7].feature_ids.size(), table.Size());
  // Projected by the options' own localizer into its descriptor space.
  EXPECT_EQ(information.projected_images[7].projected_descriptors.rows(), kProjectedDimensions);
  EXPECT_EQ(information.projected_images[7].projected_descriptors.cols(),
            static_cast<Eigen::Index>(table.Size()));
  size_t with_landmark = 0;
  for (const auto& landmark : table.point_landmarks()) with_landmark += landmark.IsResident();
  EXPECT_EQ(information.landmarks[7].size(), with_landmark);
}

TEST(PrepareQueryTest, AnEmptyKeyframeListLeavesTheQueryAsItWas) {
  QueryInformation information;
  information.image_keyframe_indices = {4};
  const generic::UniqueId id(0x8123, 9);
  android_stand_in::ScopedLogCapture capture;
  PrepareQuery(Options(), Provider(), id, {}, 1, &information);
  EXPECT_TRUE(capture.Contains(6, " No keyframes in map " + Text(id) + "\n"));
  EXPECT_FALSE(information.map_id.IsValid());
  EXPECT_EQ(information.image_keyframe_indices, std::vector<int32_t>{4});
}

TEST(PrepareQueryDeathTest, MissingExtrinsicsAndCamerasAreFatal) {
  auto query = QueryMap();
  QueryInformation information;
  EXPECT_DEATH(PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 0,
                            &information),
               "Check failed: num_cameras_to_use > 0");
  query.cameras[0]->I_T_C = Transformation();
  EXPECT_DEATH(PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1,
                            &information),
               "Check failed: !query_information->I_T_C\\[i\\].IsIdentity\\(\\) Extrinsic IMU "
               "to camera calibration is missing in the Tarnel.");
}

TEST(BatchQueryTest, VerifiedImagesGiveTheirPoseInTheDatabaseAndTrueInliers) {
  auto db = DatabaseMap();
  auto query = QueryMap();
  WorldLocalizer localizer;
  UpdateLocalizer(*db.map, &localizer);
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1, &information);
  QueryResults results(3);
  BatchQuery(localizer, Options().verification_options, information, &results);
  EXPECT_EQ(localizer.num_queries, 10);
  ASSERT_GE(results.size(), 9u);
  const Transformation db_T_query = QueryFrameTruth().Inverse();
  for (const QueryResult& result : results) {
    const auto keyframe = query.map->GetKeyframe(result.keyframe_id);
    EXPECT_EQ(result.camera_index, 0);
    EXPECT_EQ(result.G_T_I.T(), keyframe->G_T_I.T());
    const Transformation truth = db_T_query * keyframe->G_T_I;
    EXPECT_LT((result.tarnel_db_T_I.translation() - truth.translation()).norm(), 1e-4);
    ASSERT_FALSE(result.inliers.empty());
    for (const InlierMatch& match : result.inliers) {
      const auto db_keyframe = db.map->GetKeyframe(match.db_keyframe_id);
      EXPECT_EQ(db_keyframe->GetVisualConstraints(match.db_camera_index)
                    .GetFeatureId(match.db_keypoint_index),
                keyframe->GetVisualConstraints(0).GetFeatureId(match.keypoint_index));
    }
  }
  localizer.answer_nothing = true;
  BatchQuery(localizer, Options().verification_options, information, &results);
  EXPECT_TRUE(results.empty());
}

TEST(QueryDeathTest, BrokenInputsAreFatal) {
  auto query = QueryMap();
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1, &information);
  const loop_closure::ProjectedImage& image = information.projected_images[0];
  WorldLocalizer localizer;
  Transformation G_T_I;
  std::vector<int> inliers;
  map_transport::StructureMatches matches(1);
  matches[0].landmark_index = 0;
  matches[0].keypoint_index = 0;
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 image, information.G_T_I[0], matches, nullptr, &inliers),
               "'G_T_I_ransac' Must be non NULL");
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 image, information.G_T_I[0], matches, &G_T_I, nullptr),
               "'inlier_matches' Must be non NULL");
  // A keypoint that the projection left out.
  loop_closure::ProjectedImage partial = image;
  partial.projected_image_indices[0] = -1;
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 partial, information.G_T_I[0], matches, &G_T_I, &inliers),
               "Check failed: projected_image_index_query != -1");
  partial.feature_ids.pop_back();
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 partial, information.G_T_I[0], matches, &G_T_I, &inliers),
               "Check failed: static_cast<int>\\(projected_image.feature_ids.size\\(\\)\\) == "
               "projected_image.measurements_normalized.cols\\(\\)");
  QueryResults* no_results = nullptr;
  EXPECT_DEATH(BatchQuery(localizer, Options().verification_options, information, no_results),
               "'query_results' Must be non NULL");
  EXPECT_DEATH(UpdateLocalizer(*query.map, nullptr), "'localizer' Must be non NULL");
}

// --- The merge -----------------------------------------------------------------------------

struct MergeWorld {
  MergeWorld()
      : db(DatabaseMap()),
        query(QueryMap()),
        config(Options()),
        localizer(std::make_shared<WorldLocalizer>()) {
    UpdateLocalizer(*db.map, localizer.get());
    graph[db.map->GetId()].tarnel = db.map;
    graph[query.map->GetId()].tarnel = query.map;
    localizers[db.map->GetId()] = localizer;
    visual_inertial_optimization::Optimization() = {};
  }

  bool Merge() {
    return MapMerge(config, wls_options, landmark_config, query.map->GetId(), 1,
                    KeyframesOf(query), {}, Provider(), localizers, &query_results, &constraints,
                    &graph);
  }

  const map_structure::TransformationMap& ActiveEdges() {
    return graph.at(query.map->GetId()).neighbors;
  }

  map_structure::map_testing::SyntheticMap db;
  map_structure::map_testing::SyntheticMap query;
  visual_inertial_wls::MultiMapManagerConfig config;
  visual_inertial_optimization::WlsOptions wls_options;
  visual_inertial_optimization::MapLandmarkConfig landmark_config;
  std::shared_ptr<WorldLocalizer> localizer;
  LocalizerMap localizers;
  QueryResultStore query_results;
  ConstraintStore constraints;
  map_structure::TarnelGraph graph;
};

// Every keyframe, landmark and observation of `map` as in `copy`.
void ExpectSameMap(const map_structure::Map& map, const map_structure::Map& copy) {
  EXPECT_EQ(map.GetId(), copy.GetId());
  ASSERT_EQ(map.GetNumKeyframes(), copy.GetNumKeyframes());
  ASSERT_EQ(map.GetNumPointLandmarks(), copy.GetNumPointLandmarks());
  for (const auto& [id, keyframe] : map.keyframes()) {
    ASSERT_TRUE(copy.HasKeyframe(id));
    EXPECT_EQ(keyframe->G_T_I.T(), copy.GetKeyframe(id)->G_T_I.T());
  }
  for (const auto& landmark : map.point_landmarks()) {
    ASSERT_TRUE(copy.HasPointLandmark(landmark.GetId()));
    const auto other = copy.GetPointLandmark(landmark.GetId());
    EXPECT_EQ(landmark->G_point, other->G_point);
    EXPECT_EQ(landmark->incoming_visual_constraints.size(),
              other->incoming_visual_constraints.size());
  }
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

TEST(MapMergeTest, TwoMapsOfOneWorldMergeIntoOneGraphWithBothMapsIntact) {
  MergeWorld world;
  const map_structure::Map db_before(*world.db.map);
  const map_structure::Map query_before(*world.query.map);
  android_stand_in::ScopedLogCapture capture;
  ASSERT_TRUE(world.Merge());
  EXPECT_TRUE(capture.Contains(4, "Tarnel " + Text(world.query.map->GetId()) +
                                      " successfully localized against Tarnel " +
                                      Text(world.db.map->GetId()) + " with relative offset: "));
  const auto& optimization = visual_inertial_optimization::Optimization();
  EXPECT_EQ(optimization.num_calls, 1);
  EXPECT_EQ(optimization.directly_related_ids, std::vector<generic::UniqueId>{world.db.map->GetId()});
  EXPECT_TRUE(optimization.initial_transformations.at(world.query.map->GetId()).IsIdentity());
  EXPECT_GT(optimization.num_keypoint_constraints, 0u);
  ASSERT_EQ(world.constraints.size(), 1u);
  const auto& pair_constraints = world.constraints.begin()->second;
  EXPECT_EQ(world.constraints.begin()->first,
            MakeTarnelIdPair(world.db.map->GetId(), world.query.map->GetId()));
  for (const KeypointConstraint& constraint : pair_constraints.keypoint_constraints) {
    EXPECT_EQ(constraint.source_tarnel_id, world.query.map->GetId());
    EXPECT_EQ(constraint.target_tarnel_id, world.db.map->GetId());
    EXPECT_TRUE(world.db.map->HasPointLandmark(constraint.target_landmark_id));
  }

  // active_T_db is the query map's frame against the world (the database map is in the world
  // frame); keypoints stored as floats limit the agreement to about 1e-8.
  ASSERT_EQ(world.ActiveEdges().size(), 1u);
  const Transformation& edge = world.ActiveEdges().at(world.db.map->GetId());
  EXPECT_LT((edge.T() - QueryFrameTruth().T()).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_TRUE(world.graph.at(world.db.map->GetId())
                  .neighbors.at(world.query.map->GetId())
                  .T()
                  .isApprox(edge.Inverse().T(), 1e-12));
  ExpectSameMap(*world.db.map, db_before);
  ExpectSameMap(*world.query.map, query_before);
}

TEST(MapMergeTest, NothingLocalizedLeavesTheGraphUntouched) {
  MergeWorld world;
  world.localizer->answer_nothing = true;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(world.Merge());
  EXPECT_TRUE(capture.Contains(5, "Tarnel " + Text(world.query.map->GetId()) +
                                      " could not be localized against: " +
                                      Text(world.db.map->GetId()) +
                                      " due to inconsistent or not enough matches.\n"));
  EXPECT_TRUE(capture.Contains(
      5, " Active Tarnel does not have loop-closure constraints with previous Tarnels.\n"));
  EXPECT_EQ(visual_inertial_optimization::Optimization().num_calls, 0);
  EXPECT_TRUE(world.ActiveEdges().empty());
  EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
  EXPECT_TRUE(world.constraints.empty());
}

TEST(MapMergeTest, AFailedOptimizationRefusesTheMerge) {
  MergeWorld world;
  visual_inertial_optimization::Optimization().succeed = false;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(world.Merge());
  EXPECT_TRUE(capture.Contains(6, " The merging optimization problem is not solved.\n"));
  EXPECT_TRUE(world.ActiveEdges().empty());
  EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
}

TEST(MapMergeTest, OptimizedTransformationsMustStayNearThePreAlignment) {
  struct Case {
    Transformation offset;
    bool merged;
    std::string warning;
  };
  const Case cases[] = {
      {Pose(0.0, Eigen::Vector3d(2.1, 0, 0)), false,
       " Delta translation norm squared is: 4.41 Delta angle in degree is: 0\n\n\n"},
      {Pose(0.0, Eigen::Vector3d(1.9, 0, 0)), true, ""},
      {Pose(9.0 / 57.29577951308232, Eigen::Vector3d::Zero()), true, ""},
      {Pose(10.5 / 57.29577951308232, Eigen::Vector3d::Zero()), false,
       " Delta angle in degree is: 10.5\n\n\n"},
  };
  for (const Case& c : cases) {
    MergeWorld world;
    visual_inertial_optimization::Optimization().offset = c.offset;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(world.Merge(), c.merged);
    if (c.merged) {
      EXPECT_EQ(world.ActiveEdges().size(), 1u);
      continue;
    }
    EXPECT_TRUE(capture.Contains(4, " Tarnel ID: " + Text(world.db.map->GetId()) + "\n"));
    EXPECT_TRUE(capture.Contains(
        4, " The difference between pre-aligned and optimized transformation is too large: "));
    EXPECT_TRUE(capture.Contains(5, c.warning)) << c.warning;
    EXPECT_TRUE(world.ActiveEdges().empty());
    EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
  }
}

TEST(MapMergeTest, EarlierResultsAreEvaluatedAgain) {
  MergeWorld world;
  ASSERT_TRUE(world.Merge());
  const size_t num_results = world.query_results.at(world.db.map->GetId()).size();
  // Unlink the active map again, as the multi-map manager does before each attempt.
  world.graph.at(world.db.map->GetId()).neighbors.clear();
  world.graph.at(world.query.map->GetId()).neighbors.clear();
  world.localizer->answer_nothing = true;
  EXPECT_TRUE(world.Merge());
  EXPECT_EQ(world.query_results.at(world.db.map->GetId()).size(), num_results);
  EXPECT_EQ(visual_inertial_optimization::Optimization().num_calls, 2);
}

TEST(MapMergeDeathTest, BrokenPreconditionsAreFatal) {
  MergeWorld world;
  EXPECT_DEATH(MapMerge(world.config, world.wls_options, world.landmark_config,
                        world.query.map->GetId(), 1, KeyframesOf(world.query), {}, nullptr,
                        world.localizers, &world.query_results, nullptr, &world.graph),
               "'constraints_ptr' Must be non NULL");
  EXPECT_DEATH(MapMerge(world.config, world.wls_options, world.landmark_config,
                        generic::UniqueId(), 1, KeyframesOf(world.query), {}, nullptr,
                        world.localizers, &world.query_results, &world.constraints, &world.graph),
               "Check failed: active_tarnel_id.IsValid\\(\\) ");
  world.graph[generic::UniqueId(0x8999, 3)];
  EXPECT_DEATH(world.Merge(), "Check failed: loop_detectors.size\\(\\) \\+ 1u == tarnel_graph.size\\(\\)");
  QueryInformation information;
  information.map_id = world.db.map->GetId();
  TransformationInformationList transformations;
  ConstraintStore constraints;
  EXPECT_DEATH(QueryTarnel(world.graph, information, world.config, world.localizers,
                           &world.query_results, &transformations, &constraints),
               "Check failed: loop_detectors.count\\(query_tarnel_id\\) == 0u");
}

// --- Averaging and the sub-graph -----------------------------------------------------------

TEST(ComputeAverageTransformationsTest, LinkedMapsAreAveragedTogetherUnlinkedOnesAlone) {
  const generic::UniqueId b(0x8001, 1), c(0x8002, 2), d(0x8003, 3);
  const Transformation active_T_b = Pose(0.3, Eigen::Vector3d(1, 2, 0));
  const Transformation b_T_c = Pose(-0.5, Eigen::Vector3d(4, 0, 1));
  const Transformation active_T_d = Pose(1.2, Eigen::Vector3d(-3, 1, 0));
  map_structure::TarnelGraph graph;
  graph[b].neighbors[c] = b_T_c;
  graph[c].neighbors[b] = b_T_c.Inverse();
  graph[d];
  for (const bool consistent : {true, false}) {
    const Transformation active_T_c =
        consistent ? active_T_b * b_T_c : active_T_b * b_T_c * Pose(0, Eigen::Vector3d(5, 0, 0));
    TransformationInformationList records(3);
    records[0] = {b, active_T_b};
    records[1] = {d, active_T_d};
    records[2] = {c, active_T_c};
    TransformationInformationList averaged;
    android_stand_in::ScopedLogCapture capture;
    ComputeAverageTransformations(graph, records, &averaged);
    if (consistent) {
      ASSERT_EQ(averaged.size(), 3u);
      EXPECT_EQ(averaged[0].tarnel_id, b);
      EXPECT_EQ(averaged[1].tarnel_id, c);
      EXPECT_EQ(averaged[2].tarnel_id, d);
      EXPECT_TRUE(averaged[0].transformation.T().isApprox(active_T_b.T(), 1e-12));
      EXPECT_TRUE(averaged[1].transformation.T().isApprox(active_T_c.T(), 1e-12));
      EXPECT_EQ(averaged[2].transformation.T(), active_T_d.T());
      EXPECT_FALSE(capture.Contains(6, "not consistent"));
    } else {
      ASSERT_EQ(averaged.size(), 2u);
      EXPECT_EQ(averaged[1].tarnel_id, d);
      EXPECT_TRUE(capture.Contains(6, " ll_T_tarnel samples to compute the transformation for "
                                      "the query map are not consistent.\n"));
      EXPECT_TRUE(capture.Contains(6, "\t inlier "));
      EXPECT_TRUE(capture.Contains(6, "\t outlier "));
    }
  }
}

TEST(FindSubgraphTest, ReachesEveryLinkedMapThroughTheGraph) {
  const generic::UniqueId active(0x8100, 1), b(0x8101, 2), c(0x8102, 3), e(0x8103, 4),
      f(0x8104, 5);
  const Transformation b_T_c = Pose(0.4, Eigen::Vector3d(1, 0, 0));
  const Transformation c_T_e = Pose(-0.2, Eigen::Vector3d(0, 3, 0));
  map_structure::TarnelGraph graph;
  graph[active];
  graph[f];
  graph[b].neighbors[c] = b_T_c;
  graph[c].neighbors[b] = b_T_c.Inverse();
  graph[c].neighbors[e] = c_T_e;
  graph[e].neighbors[c] = c_T_e.Inverse();
  const Transformation active_T_b = Pose(0.9, Eigen::Vector3d(2, 2, 0));
  TransformationInformationList averaged(1);
  averaged[0] = {b, active_T_b};
  map_structure::TransformationMap subgraph;
  subgraph[f] = Transformation();
  FindSubgraph(active, graph, averaged, &subgraph);
  ASSERT_EQ(subgraph.size(), 3u);
  EXPECT_EQ(subgraph.at(b).T(), active_T_b.T());
  EXPECT_TRUE(subgraph.at(c).T().isApprox((active_T_b * b_T_c).T(), 1e-12));
  EXPECT_TRUE(subgraph.at(e).T().isApprox((active_T_b * b_T_c * c_T_e).T(), 1e-12));

  graph[active].neighbors[b] = active_T_b;
  EXPECT_DEATH(FindSubgraph(active, graph, averaged, &subgraph),
               "Check failed: tarnel_node.neighbors.empty\\(\\) ");
  EXPECT_DEATH(FindSubgraph(active, graph, averaged, nullptr),
               "'transformations_to_active_tarnel' Must be non NULL");
}

TEST(MultiMapManagerConfigTest, CarriesTheMergeDefaults) {
  const visual_inertial_wls::MultiMapManagerConfig config(Options());
  EXPECT_EQ(config.threshold_position_meters, 2.0);
  EXPECT_EQ(config.threshold_orientation_radians, 0.174);
  EXPECT_EQ(config.min_num_cross_tarnel_constraints, 9);
  EXPECT_FALSE(config.perform_full_multimap_optimization);
  EXPECT_FALSE(config.query_all_cameras);
  EXPECT_EQ(config.solver_options.options.max_num_iterations, 15);
  EXPECT_EQ(config.solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.loop_detector_options.loop_detector_engine, Options().loop_detector_engine);
  const visual_inertial_wls::MultiMapManagerConfig dogleg(Options(), /*use_dogleg=*/true);
  EXPECT_EQ(dogleg.solver_options.options.trust_region_strategy_type, ceres::DOGLEG);
  EXPECT_EQ(dogleg.solver_options.options.max_num_iterations, 15);
}

}  // namespace
}  // namespace multi_map_merging
