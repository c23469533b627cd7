/*
 * Builds two synthetic maps of the same world points in frames that differ by a known transform,
 * and a localizer that finds matches by world point id instead of by descriptor. Observations
 * enter the localizer through AddProjectedImageWithLandmarks; Query answers from them with indices
 * that the getters resolve. MergeWorld ties it together: its constructor fills the localizer from
 * the database map and puts both maps in a graph, and Merge then runs the merge and leaves its
 * results in the members. QueryFrameTruth is the transform a merge can be measured against.
 */
#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TESTING_MERGE_TEST_WORLD_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TESTING_MERGE_TEST_WORLD_H_

// Test support for querying and merging maps: a localizer that knows the synthetic world, the
// database and query maps of one stretch of it, and a merge scene with both maps in a graph.
// Header only, for test executables.

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"

namespace multi_map_merging {
namespace merge_testing {

using Transformation = geometry_toolbox::TypedTransformation<double>;


// A localizer that knows the synthetic world: a query keypoint matches the stored observation of
// the same world point (feature ids are world point indices), and every fifth match is wrong.
class WorldLocalizer : public localization::LocalizerBase {
 public:
  // One stored observation. Its position in descriptors_ is the descriptor_index used in matches,
  // and landmark_index is a position in landmarks_.
  struct Descriptor {
    loop_closure::KeyframeCameraId image;
    int32_t keypoint_index;
    int landmark_index;
  };

  // Neither Init reads its arguments, because matching goes by id and needs no encoders.
  bool Init(const loop_closure::LoopClosureFileProvider*) override { return true; }
  bool Init(const loop_closure::LoopDetectorInitOptions&,
            const loop_closure::LoopClosureFileProvider*) override {
    return true;
  }
  // Looks up each feature's world point and returns the matches as a single group. Features of
  // unknown points are skipped. With 20 known points, 16 matches are right and 4 wrong, which
  // gives the verification outliers to reject.
  localization::QueryResult Query(const loop_closure::ProjectedImage& entry,
                                  const localization::QueryOptions& query_options) override {
    // These expectations test the caller: queries must come with an identity camera pose, no
    // distance limit and no tracking. A failure marks the test but the query still runs on.
    EXPECT_TRUE(query_options.G_T_C.IsIdentity());
    EXPECT_EQ(query_options.max_distance, std::numeric_limits<double>::max());
    EXPECT_FALSE(query_options.track_map);
    // Counted before the early return, so queries are also seen when answer_nothing is set.
    ++num_queries;
    localization::QueryResult result;
    if (answer_nothing) return result;
    localization::StructureMatchGroup group;
    for (size_t i = 0; i < entry.feature_ids.size(); ++i) {
      const auto it = by_world_point_.find(entry.feature_ids[i]);
      if (it == by_world_point_.end()) continue;
      int descriptor_index = it->second;
      // Counts the matches made so far, not the features read: sizes 0 to 3 give right matches and
      // size 4 a wrong one, then 9, 14 and so on. Skipped features do not shift the pattern.
      if (group.structure_matches.size() % 5 == 4) {
        descriptor_index = FarthestDescriptor(descriptor_index);
      }
      map_transport::StructureMatch match;
      // The keypoint index is the one within the keyframe, which can differ from the loop index i.
      match.keypoint_index = entry.keyframe_feature_indices[i];
      match.descriptor_index = descriptor_index;
      // Read from the descriptor after the swap, so a wrong match still names a descriptor and
      // landmark that belong together.
      match.landmark_index = descriptors_[descriptor_index].landmark_index;
      group.structure_matches.push_back(match);
    }
    // An empty group is left out, so empty matches means that nothing was recognised.
    if (!group.structure_matches.empty()) result.matches.push_back(group);
    return result;
  }
  bool TrackMap(const loop_closure::ProjectedImage&, const Transformation&, int32_t*,
                std::vector<int32_t>*, map_transport::StructureMatches*) override {
    return false;
  }
  // Stores one descriptor for each feature whose landmark is in the given list, and gives each
  // landmark an index when it is first observed. Indices are vector positions and the vectors only
  // grow, so indices handed out earlier stay valid.
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage& entry,
                                      const Transformation& G_T_C,
                                      const localization::LandmarkPositions& landmarks) override {
    const loop_closure::KeyframeCameraId image{entry.keyframe_id, entry.camera_index};
    // emplace keeps the first pose if the same image is added again.
    images.emplace(image, G_T_C);
    std::unordered_map<generic::UniqueId, Eigen::Vector3d, generic::UniqueIdHash> positions;
    for (const auto& [id, position] : landmarks) {
      positions[id] = position;
      // Records each id passed in, also those that no feature of this image observes.
      inserted_landmark_ids.insert(id);
    }
    for (size_t m = 0; m < entry.feature_ids.size(); ++m) {
      const generic::UniqueId& landmark_id = entry.landmarks[m];
      // Features without a listed landmark have no position to store and are skipped.
      if (positions.count(landmark_id) == 0) continue;
      // The size before the append is the index of the next landmark: the third new one gets 2.
      // For a known landmark emplace changes nothing and returns its existing entry, so its first
      // position is kept.
      auto [it, added] = landmark_index_.emplace(landmark_id, static_cast<int>(landmarks_.size()));
      if (added) landmarks_.emplace_back(landmark_id, positions[landmark_id]);
      descriptors_.push_back({image, entry.keyframe_feature_indices[m], it->second});
      // The descriptor was just appended, so its index is the size minus one. emplace keeps the
      // first observation of a world point, and queries answer with that one.
      by_world_point_.emplace(entry.feature_ids[m], static_cast<int>(descriptors_.size()) - 1);
    }
  }
  void RemoveLandmarks(const std::vector<generic::UniqueId>&) override {}
  // Keeps the ids of the latest call for tests to inspect; stored positions are not changed.
  void UpdateLandmarks(const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& ids,
                       const map_structure::Map&) override {
    updated_landmark_ids = ids;
  }
  void LoadSummaryMap(const std::shared_ptr<const map_structure::LocalizationSummaryMap>&) override {}
  void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
      Eigen::MatrixXf* projected_descriptors) const override {
    // setZero with sizes also resizes the matrix, giving one column of four zeros per descriptor.
    projected_descriptors->setZero(4, static_cast<Eigen::Index>(descriptors.size()));
  }
  // Leaves the stored observations in place, so they can still be queried afterwards.
  void Clear() override {}
  // Counts images, each a keyframe and camera pair.
  int GetNumKeyframes() override { return static_cast<int>(images.size()); }
  Eigen::Vector3d GetLandmarkPosition(int landmark_index) override {
    // at() throws on an index outside the vector instead of reading past its end.
    return landmarks_.at(landmark_index).second;
  }
  Eigen::Matrix3d GetLandmarkCovariance(int) override { return Eigen::Matrix3d::Identity(); }
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int descriptor_index) override {
    const Descriptor& descriptor = descriptors_.at(descriptor_index);
    return {descriptor.image, descriptor.keypoint_index};
  }
  const Transformation* GetKeyframePose(int) override { return nullptr; }
  bool HasLandmarkIndex(int landmark_index) override {
    // The sign is tested first, so a negative index is turned away; valid indices run from 0 to
    // size minus one.
    return landmark_index >= 0 && landmark_index < static_cast<int>(landmarks_.size());
  }
  generic::UniqueId GetLandmarkId(int landmark_index) override {
    return landmarks_.at(landmark_index).first;
  }
  bool HasKeyframe(const loop_closure::KeyframeCameraId& image) override {
    return images.count(image) != 0;
  }

  // Set by a test to make queries come back empty while num_queries still goes up.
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
    // Starting from distance zero with a strict comparison keeps the first of equally far
    // descriptors, and returns the input itself when all landmarks coincide.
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
  // World point id to the index in descriptors_ of its first observation.
  std::unordered_map<int32_t, int> by_world_point_;
  std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
              Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>
      landmarks_;
  // The reverse of landmarks_: from landmark id to position in that vector. Both must be extended
  // together.
  std::unordered_map<generic::UniqueId, int, generic::UniqueIdHash> landmark_index_;
};

// Rotates about Z only, so a frame made with it stays level.
inline Transformation Pose(double yaw, const Eigen::Vector3d& p) {
  Eigen::Matrix<double, 3, 4> T;
  T << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), p;
  return Transformation(T);
}

inline std::string Text(const generic::UniqueId& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Shared by both maps, since the localizer can match them only if they are built from the same
// world points.
constexpr double kPointsCenterTime = 3.0;

// The database stretch in the world frame; the query stretch later along the trajectory in a
// frame turned by a yaw and moved.
inline map_structure::map_testing::SyntheticMap DatabaseMap() {
  map_structure::map_testing::SyntheticMapOptions options;
  options.first_time = 1.0;
  options.num_keyframes = 8;
  options.points_center_time = kPointsCenterTime;
  return map_structure::map_testing::BuildSyntheticMap(options);
}

// Takes world coordinates to the query map's frame. Built once and returned by reference, so
// QueryMap and the tests use the same values.
inline const Transformation& QueryFrameTruth() {
  static const Transformation query_T_world = Pose(0.7, Eigen::Vector3d(3.0, -2.0, 0.5));
  return query_T_world;
}

inline map_structure::map_testing::SyntheticMap QueryMap() {
  map_structure::map_testing::SyntheticMapOptions options;
  // Starts one second after the database map; ten keyframes at 0.4 spacing run from 2.0 to 5.6.
  options.first_time = 2.0;
  options.keyframe_interval = 0.4;
  options.num_keyframes = 10;
  options.points_center_time = kPointsCenterTime;
  options.map_T_world = QueryFrameTruth();
  return map_structure::map_testing::BuildSyntheticMap(options);
}

// Keeps the order of the built keyframes and pairs each one with its id.
inline KeyframeList KeyframesOf(const map_structure::map_testing::SyntheticMap& built) {
  KeyframeList keyframes;
  for (const auto& keyframe : built.keyframes) {
    keyframes.emplace_back(engine_data::KeyframeId(keyframe.GetId()), keyframe);
  }
  return keyframes;
}

// The on-device options with a kd-tree engine, so that the query localizer runs on the small
// encoder records below.
constexpr int kProjectedDimensions = 16;

inline const loop_closure::LoopDetectorInitOptions& Options() {
  static const loop_closure::LoopDetectorInitOptions options = [] {
    loop_closure::LoopDetectorInitOptions on_device =
        loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice);
    const loop_closure::LoopDetectorInitOptions kd_tree = localization::testing_util::BackendOptions(
        "kd_tree", kProjectedDimensions, 100.0, 1, 0.0);
    // Just the engine and its matching options are replaced; the other on-device settings stay as
    // the preset has them.
    on_device.loop_detector_engine = kd_tree.loop_detector_engine;
    on_device.matching_engine_options = kd_tree.matching_engine_options;
    return on_device;
  }();
  return options;
}

// Random encoder records for the query localizer.
inline const loop_closure::LoopClosureFileProvider* Provider() {
  // The static pointer owns the provider, so the raw pointer returned stays valid until the
  // program ends.
  static const std::unique_ptr<loop_closure::LoopClosureFileProvider> provider =
      localization::testing_util::MakeProvider(
          Options(), localization::testing_util::RandomRecords(kProjectedDimensions, 4, 3));
  return provider.get();
}

// The state of one merge. Only the database map has a localizer; both maps are in the graph, which
// shares the map objects with db and query, so a change through one is seen through the other.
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
    // Landmark covariances as the map optimiser leaves them: 1 cm.
    for (const auto* built : {&db, &query}) {
      for (const auto& landmark : built->map->point_landmarks()) {
        // A variance of 1e-4 is a standard deviation of 0.01 on each axis.
        landmark->covariance = 1e-4 * Eigen::Matrix3d::Identity();
      }
    }
  }

  // Results go into query_results, constraints and graph, which outlive the call; a second call
  // starts from what the first one left there.
  bool Merge() {
    return MapMerge(config, wls_options, landmark_config, query.map->GetId(), 1,
                    KeyframesOf(query), {}, Provider(), localizers, &query_results, &constraints,
                    &graph);
  }

  // The edges of the query map, returned as a reference into graph. at() throws if that map is no
  // longer in the graph.
  const map_structure::TransformationMap& ActiveEdges() {
    return graph.at(query.map->GetId()).neighbors;
  }

  map_structure::map_testing::SyntheticMap db;
  map_structure::map_testing::SyntheticMap query;
  visual_inertial_wls::MultiMapManagerConfig config;
  visual_inertial_optimization::WlsOptions wls_options;
  visual_inertial_optimization::MapLandmarkConfig landmark_config =
      visual_inertial_optimization::CreateMapLandmarkConfigFromFlags();
  // The same object as in localizers, kept under its own type so that tests can reach its counters
  // and switches.
  std::shared_ptr<WorldLocalizer> localizer;
  LocalizerMap localizers;
  QueryResultStore query_results;
  ConstraintStore constraints;
  map_structure::TarnelGraph graph;
};

// Every keyframe, landmark and observation of `map` as in `copy`.
inline void ExpectSameMap(const map_structure::Map& map, const map_structure::Map& copy) {
  EXPECT_EQ(map.GetId(), copy.GetId());
  // The ASSERT lines leave this function at the first failure, which protects the lookups below.
  // Equal counts, plus each id of one map being found in the other, mean that the id sets are
  // equal.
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
    // Observations are compared by their number per landmark.
    EXPECT_EQ(landmark->incoming_visual_constraints.size(),
              other->incoming_visual_constraints.size());
  }
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

}  // namespace merge_testing
}  // namespace multi_map_merging

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TESTING_MERGE_TEST_WORLD_H_
