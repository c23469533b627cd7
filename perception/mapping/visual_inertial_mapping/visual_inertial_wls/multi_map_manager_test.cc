/*
 * Runs MultiMapManager on small synthetic maps and checks the graph it keeps: which map is the
 * base, how odometry links and merge results become edges, and when another merge is wanted. A map
 * enters through AddTarnel, and a link to it is registered just before that call; MergeMaps then
 * queries the newest map's keyframes against the older maps and writes edges and convergence flags
 * back. MergeHarness swaps the real localizers for ones that know the synthetic world and count
 * their queries, so a test can tell how far a merge got. MultiMapManagerPeer reads, and in places
 * alters, state that the public interface does not show. Two tests add a second thread to pin down
 * which locks may be held while the manager waits.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "absl/synchronization/notification.h"

#include "android_stand_in/log_capture.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/testing/merge_test_world.h"
#include "testing/log_lines.h"

namespace visual_inertial_wls {

// Holds a plain pointer, so the manager must outlive the peer. The accessors return references to
// the manager's own members and take no lock; tests therefore look at the graph and stores only
// when no other thread is inside the manager.
class MultiMapManagerPeer {
 public:
  explicit MultiMapManagerPeer(MultiMapManager* manager) : manager_(manager) {}
  const visual_inertial_optimization::WlsOptions& wls_options() const {
    return manager_->wls_options_;
  }
  // Mutable, so that a test can put a node into a state that links alone do not produce, such as
  // linked but unconverged.
  map_structure::TarnelGraph& graph() { return manager_->tarnel_graph_; }
  // Lets a test probe with try_lock whether some other thread is holding the manager's lock.
  std::mutex& mutex() { return manager_->mutex_; }
  multi_map_merging::QueryResultStore& query_results() { return manager_->all_query_results_; }
  multi_map_merging::ConstraintStore& constraints() { return manager_->constraints_; }
  double last_query_timestamp() const { return manager_->last_query_timestamp_; }
  static bool IsTransformationConverged(const map_structure::TransformationMap& previous,
                                        const map_structure::TransformationMap& current) {
    return MultiMapManager::IsTransformationConverged(previous, current);
  }
  static void UpdateActiveTarnel(const map_structure::Map& source, map_structure::Map* dest) {
    MultiMapManager::UpdateActiveTarnel(source, dest);
  }

 private:
  MultiMapManager* manager_;
};

namespace {

using multi_map_merging::merge_testing::DatabaseMap;
using multi_map_merging::merge_testing::Options;
using multi_map_merging::merge_testing::Pose;
using multi_map_merging::merge_testing::Provider;
using multi_map_merging::merge_testing::QueryFrameTruth;
using multi_map_merging::merge_testing::QueryMap;
using multi_map_merging::merge_testing::Text;
using multi_map_merging::merge_testing::WorldLocalizer;
using Transformation = geometry_toolbox::TypedTransformation<double>;
using MapPtr = std::shared_ptr<map_structure::Map>;

constexpr double kPi = 3.14159265358979323846;
// Android log priorities: info is 4, warning 5 and error 6. Captured entries are matched against
// these numbers.
constexpr int kInfo = 4;
constexpr int kWarning = 5;
constexpr int kError = 6;

// Maps of different seeds see different worlds: they never localize against each other.
MapPtr MapWithKeyframes(int num_keyframes, uint32_t seed = 7) {
  // Two calls with the same arguments describe the same world but still give maps with different
  // ids. Tests that use maps as distinct graph nodes depend on that.
  map_structure::map_testing::SyntheticMapOptions options;
  options.seed = seed;
  options.num_keyframes = num_keyframes;
  options.keyframe_interval = 0.05;
  options.num_points = 60;
  return map_structure::map_testing::BuildSyntheticMap(options).map;
}

// A minimum of one keyframe lets the tiny maps of the merge tests into the graph, where the
// session value of 25 would turn most of them away.
MultiMapManagerConfig MergeConfig() {
  MultiMapManagerConfig config(Options());
  config.min_number_of_keyframes_to_add_tarnel = 1;
  return config;
}

// A manager whose older maps get localizers that know the synthetic world.
struct MergeHarness {
  explicit MergeHarness(const MultiMapManagerConfig& config = MergeConfig())
      : manager(config, visual_inertial_optimization::WlsOptions{},
                visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(), Provider()),
        peer(&manager) {
    // The factory captures this, so the harness has to stay at its address for as long as the
    // manager may create localizers. Each localizer is shared between the list and the manager,
    // which keeps its query count readable whatever the manager does with its own pointer.
    manager.SetLocalizerFactoryForTesting([this](const loop_closure::LoopDetectorInitOptions&) {
      auto localizer = std::make_shared<WorldLocalizer>();
      localizers.push_back(localizer);
      return localizer;
    });
  }

  // The list is not cleared between merges, so this is a running total over the harness's life. A
  // merge that stops early shows up as an unchanged number, not as zero.
  int NumQueries() const {
    int num_queries = 0;
    for (const auto& localizer : localizers) num_queries += localizer->num_queries;
    return num_queries;
  }

  // Passes empty distortion tables and returns the maps whose graph nodes the merge reports as
  // changed.
  std::vector<MapPtr> Merge() {
    std::vector<MapPtr> changed;
    manager.MergeMaps({}, &changed);
    return changed;
  }

  MultiMapManager manager;
  MultiMapManagerPeer peer;
  std::vector<std::shared_ptr<WorldLocalizer>> localizers;
};

// Landmark covariances as the map optimiser leaves them.
MapPtr WithCovariances(MapPtr map) {
  // Works on the caller's map through the shared pointer and hands the same map back. A variance
  // of 1e-4 per axis is a standard deviation of 0.01.
  for (const auto& landmark : map->point_landmarks()) {
    landmark->covariance = 1e-4 * Eigen::Matrix3d::Identity();
  }
  return map;
}

// The perturbation multiplies from the left, so a pure yaw also swings T's origin around. For the
// translation (3, -1, 0.5), about 3.2 m long, a turn of 2.1 degrees moves the origin by at most
// 3.2 * 2 * sin(1.05 degrees), about 0.12 m. That is under the 0.2 m limit, so the angle cases are
// decided by the angle.
Transformation Perturbed(const Transformation& T, double translation, double yaw_degrees) {
  return Pose(yaw_degrees * kPi / 180.0, Eigen::Vector3d(translation, 0.0, 0.0)) * T;
}

// --- The map graph ---------------------------------------------------------------------------

TEST(CreateMultiMapManagerConfigTest, FillsTheSessionValues) {
  const MultiMapManagerConfig config = CreateMultiMapManagerConfig(25, false);
  EXPECT_EQ(config.min_number_of_keyframes_to_add_tarnel, 25u);
  EXPECT_TRUE(config.merge_active_map_until_stable_coregistration);
  EXPECT_EQ(config.max_number_of_queries, 100);
  EXPECT_FALSE(config.query_all_cameras);
  EXPECT_EQ(config.solver_options.options.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.solver_options.options.max_num_iterations, 15);
  // The expected values come from the preset itself, not from literals, so a change of the
  // on-device preset does not break this test as long as the config follows it.
  const loop_closure::LoopDetectorInitOptions on_device =
      loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice);
  EXPECT_EQ(config.loop_detector_options.loop_detector_engine, on_device.loop_detector_engine);
  EXPECT_EQ(config.loop_detector_options.feature_descriptor, on_device.feature_descriptor);
  // The second argument chooses the trust region strategy: false gave Levenberg-Marquardt above,
  // true gives dogleg.
  EXPECT_EQ(CreateMultiMapManagerConfig(3, true).solver_options.options.trust_region_strategy_type,
            ceres::DOGLEG);
}

// The localizer provider is null here and in the other graph tests; they store and link maps but
// do not merge, so none is needed.
TEST(MultiMapManagerTest, StoresLargeEnoughMapsOnceAndTheFirstIsTheBase) {
  MultiMapManager manager(CreateMultiMapManagerConfig(25, false), {},
                          visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                          nullptr);
  // The keyframe minimum is inclusive: with a limit of 25, a map of 24 is turned away without a
  // log line and a map of 25 is stored.
  const MapPtr small = MapWithKeyframes(24);
  const MapPtr base = MapWithKeyframes(25);
  android_stand_in::ScopedLogCapture capture;
  manager.AddTarnel(small);
  EXPECT_EQ(manager.GetNumberOfTarnels(), 0u);
  EXPECT_TRUE(capture.Entries().empty());
  manager.AddTarnel(base);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo,
                                     "Added Tarnel into multi_map_manager: " + Text(base->GetId())));
  // Adding a stored map again has to be a silent no-op, so both the number of log lines and the
  // number of maps must stay put.
  const size_t num_lines = capture.Entries().size();
  manager.AddTarnel(base);
  EXPECT_EQ(capture.Entries().size(), num_lines);
  EXPECT_EQ(manager.GetNumberOfTarnels(), 1u);

  // Starts away from the identity, so the check below fails if the call returns true without
  // writing its output.
  Transformation base_T_base = Pose(1.0, Eigen::Vector3d(1.0, 2.0, 3.0));
  ASSERT_TRUE(manager.GetTransformationToBaseMap(base->GetId(), &base_T_base));
  EXPECT_TRUE(base_T_base.IsIdentity());
  MultiMapManagerPeer peer(&manager);
  // The base map counts as converged from the start, although no merge has run. That is why a
  // single map does not ask for merging.
  EXPECT_TRUE(peer.graph().at(base->GetId()).transformation_convergence_status);
  EXPECT_FALSE(manager.NeedToMergeMaps());
  std::vector<MapPtr> maps;
  manager.GetMaps(&maps);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], base);
}

TEST(MultiMapManagerTest, AnOdometryLinkConnectsTheNextMapBothWays) {
  MultiMapManager manager(CreateMultiMapManagerConfig(1, false), {},
                          visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                          nullptr);
  MultiMapManagerPeer peer(&manager);
  const MapPtr first = MapWithKeyframes(2);
  const MapPtr second = MapWithKeyframes(2);
  const MapPtr third = MapWithKeyframes(2);
  const Transformation T = Pose(0.4, Eigen::Vector3d(1.0, -2.0, 0.3));
  manager.AddTarnel(first);
  // The second map is not in the graph yet. The link is kept under the pair of ids and turns into
  // edges when AddTarnel stores that map, so the order of these two calls matters.
  manager.AddTimeBasedTransformation(first->GetId(), second->GetId(), T);
  manager.AddTarnel(second);
  // No link for the third map: stored, but not connected.
  manager.AddTarnel(third);

  // Edges read as "this map from neighbour": the first map's node holds T itself and the second's
  // holds its inverse. The comparison is exact because the link has to be stored without being
  // recomputed.
  EXPECT_EQ(peer.graph().at(first->GetId()).neighbors.at(second->GetId()).T(), T.T());
  EXPECT_EQ(peer.graph().at(second->GetId()).neighbors.at(first->GetId()).T(), T.Inverse().T());
  // An odometry link is taken as settled at once, unlike the result of a first merge.
  EXPECT_TRUE(peer.graph().at(second->GetId()).transformation_convergence_status);
  Transformation base_T_second;
  ASSERT_TRUE(manager.GetTransformationToBaseMap(second->GetId(), &base_T_second));
  EXPECT_EQ(base_T_second.T(), T.T());
  EXPECT_TRUE(manager.IsTarnelConnectedWithBaseTarnel(second->GetId()));

  EXPECT_FALSE(manager.IsTarnelConnectedWithBaseTarnel(third->GetId()));
  EXPECT_TRUE(peer.graph().at(third->GetId()).neighbors.empty());
  EXPECT_FALSE(peer.graph().at(third->GetId()).transformation_convergence_status);
  android_stand_in::ScopedLogCapture capture;
  Transformation unused;
  // A stored map without a path to the base is a normal state, so these calls return false and log
  // nothing. An id that is not in the graph is reported as an error, as checked next.
  EXPECT_FALSE(manager.GetTransformationToBaseMap(third->GetId(), &unused));
  EXPECT_FALSE(manager.SetEcefToTarnelFromBaseMap(third->GetId()));
  EXPECT_TRUE(capture.Entries().empty());
  const generic::UniqueId unknown = MapWithKeyframes(1)->GetId();
  EXPECT_FALSE(manager.GetTransformationToBaseMap(unknown, &unused));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError,
                                     "Map " + Text(unknown) + " is not in the multi-map database."));

  // A link between the same two ids may be registered once; a repeat aborts even though its value
  // is identical. The death test runs the call in a child process, and the pattern escapes its
  // parentheses because it is a regular expression.
  EXPECT_DEATH(manager.AddTimeBasedTransformation(first->GetId(), second->GetId(), T),
               "Check failed: time_based_transformation_.find\\(tarnel_id_pair\\) == "
               "time_based_transformation_.end\\(\\) ");
}

TEST(MultiMapManagerTest, EstimationSwitchesAreTurnedOffInTheCopyOnly) {
  visual_inertial_optimization::WlsOptions wls_options{};
  wls_options.estimate_camera_intrinsics = true;
  wls_options.estimate_imu_intrinsics = true;
  wls_options.estimate_imu_camera_extrinsics = true;
  // The capture has to exist before the manager, because the warnings are logged while it is being
  // constructed.
  android_stand_in::ScopedLogCapture capture;
  MultiMapManager manager(CreateMultiMapManagerConfig(1, false), wls_options,
                          visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                          nullptr);
  std::vector<std::string> warnings;
  for (const auto& entry : capture.Entries()) {
    // Keeps warnings alone, so that lines of other priorities cannot disturb the count or the
    // order checked below.
    if (entry.priority == kWarning) warnings.push_back(entry.text);
  }
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("For multi map merge, turn off camera intrinsics estimation."),
            std::string::npos);
  EXPECT_NE(warnings[1].find("For multi map merge, turn off imu intrinsics estimation."),
            std::string::npos);
  EXPECT_NE(warnings[2].find("For multi map merge, turn off camera-imu extrinsics estimation."),
            std::string::npos);
  // The manager changes its own copy. The caller's options still describe the session's solver, so
  // the switches must stay on here and be off in the peer's view.
  EXPECT_TRUE(wls_options.estimate_camera_intrinsics);
  EXPECT_TRUE(wls_options.estimate_imu_intrinsics);
  EXPECT_TRUE(wls_options.estimate_imu_camera_extrinsics);
  MultiMapManagerPeer peer(&manager);
  EXPECT_FALSE(peer.wls_options().estimate_camera_intrinsics);
  EXPECT_FALSE(peer.wls_options().estimate_imu_intrinsics);
  EXPECT_FALSE(peer.wls_options().estimate_imu_camera_extrinsics);
}

TEST(MultiMapManagerTest, EarthCentredPoseGoesThroughTheBaseMapUnderTheMapsOwnLock) {
  MultiMapManager manager(CreateMultiMapManagerConfig(1, false), {},
                          visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                          nullptr);
  const MapPtr base = MapWithKeyframes(2);
  const MapPtr next = MapWithKeyframes(2);
  // A vector about 6.33e6 long, close to the earth's radius in metres, so the product below is
  // tested at the magnitude of real earth-centred positions.
  const Transformation ecef_T_base = Pose(-0.3, Eigen::Vector3d(4e6, 3e5, 4.9e6));
  const Transformation base_T_next = Pose(0.5, Eigen::Vector3d(2.0, 1.0, 0.0));
  base->SetEcefToTarnel(ecef_T_base);
  manager.AddTarnel(base);
  manager.AddTimeBasedTransformation(base->GetId(), next->GetId(), base_T_next);
  manager.AddTarnel(next);

  // Loop detection holds the map's lock: the manager's own lock must stay free while the
  // transformation waits for it.
  std::unique_lock<std::mutex> map_lock(next->mutex());
  // Tells that the publisher thread has begun, not that it already waits for the map; the polling
  // loop below gives it time to get there.
  absl::Notification started;
  std::thread publisher([&] {
    started.Notify();
    EXPECT_TRUE(manager.SetEcefToTarnelFromBaseMap(next->GetId()));
  });
  started.WaitForNotification();
  // The publisher takes the manager's lock only briefly; once it waits for the map, the lock stays
  // free. (Polled with try_lock, so that a nested lock fails the test instead of hanging it.)
  MultiMapManagerPeer peer(&manager);
  bool free_at_last = false;
  for (int i = 0; i < 200000; ++i) {
    // Overwritten on each pass, so the last attempt decides. An early failure is expected while
    // the publisher passes through the manager's lock; a publisher that kept it while waiting for
    // the map would make the final attempts fail too.
    free_at_last = peer.mutex().try_lock();
    if (free_at_last) peer.mutex().unlock();
  }
  EXPECT_TRUE(free_at_last);
  // Has to come before the join: the publisher cannot finish while this thread holds the map's
  // lock, and the join would wait forever.
  map_lock.unlock();
  publisher.join();

  Transformation ecef_T_next;
  ASSERT_TRUE(next->GetEcefToTarnel(&ecef_T_next));
  // The chain is ecef_T_next = ecef_T_base * base_T_next. The same product is formed here from the
  // same inputs, which is why exact equality can be asked for.
  EXPECT_EQ(ecef_T_next.T(), (ecef_T_base * base_T_next).T());
  // The base map without an earth-centred pose counts as the identity.
  const MapPtr lone = MapWithKeyframes(2);
  MultiMapManager other(CreateMultiMapManagerConfig(1, false), {},
                        visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(), nullptr);
  other.AddTarnel(lone);
  ASSERT_TRUE(other.SetEcefToTarnelFromBaseMap(lone->GetId()));
  ASSERT_TRUE(lone->GetEcefToTarnel(&ecef_T_next));
  EXPECT_TRUE(ecef_T_next.IsIdentity());
}

TEST(TarnelNodesEqualTest, ComparesFlagsAndNeighboursBitForBit) {
  const generic::UniqueId a = MapWithKeyframes(1)->GetId();
  const generic::UniqueId b = MapWithKeyframes(1)->GetId();
  map_structure::TarnelNode node;
  node.neighbors[a] = Pose(0.3, Eigen::Vector3d(1.0, 2.0, 3.0));
  node.transformation_convergence_status = true;

  // The map pointer is not part of the comparison; two nodes are equal when their flags and
  // neighbours agree.
  map_structure::TarnelNode other_map = node;
  other_map.tarnel = MapWithKeyframes(1);
  map_structure::TarnelNode last_bit = node;
  Eigen::Vector3d& t = *last_bit.neighbors[a].mutable_translation();
  // Moves x to the next representable double towards 10; from 1.0 that is a step of about 2.2e-16.
  // A comparison with a tolerance would call the nodes equal.
  t.x() = std::nextafter(t.x(), 10.0);
  map_structure::TarnelNode flag = node;
  flag.transformation_convergence_status = false;
  map_structure::TarnelNode more = node;
  more.neighbors[b] = Transformation();
  // Same flag, same number of neighbours and same transformation, but under another id. It catches
  // a comparison that looks at sizes and values without matching the keys.
  map_structure::TarnelNode renamed;
  renamed.transformation_convergence_status = true;
  renamed.neighbors[b] = node.neighbors[a];

  struct Case {
    const char* name;
    const map_structure::TarnelNode* other;
    bool equal;
  };
  for (const Case& c : {Case{"another map pointer", &other_map, true},
                        Case{"one bit of one coefficient", &last_bit, false},
                        Case{"convergence flag", &flag, false},
                        Case{"one more neighbour", &more, false},
                        Case{"another neighbour", &renamed, false}}) {
    // Both argument orders are checked, because a loop over one node's neighbours alone would miss
    // an extra neighbour in the other.
    EXPECT_EQ(TarnelNodesEqual(node, *c.other), c.equal) << c.name;
    EXPECT_EQ(TarnelNodesEqual(*c.other, node), c.equal) << c.name;
  }
}

// --- The merge cycle -------------------------------------------------------------------------

TEST(NeedToMergeMapsTest, AsksWhileTheActiveMapIsLooseOrUnsettled) {
  struct Case {
    const char* name;
    int num_maps;
    // Odometry links from map k - 1 to map k for these k.
    std::vector<int> linked;
    bool unconverged;
    bool need;
  };
  // In the last row maps 1 and 2 are linked to each other but not to base map 0. The active map
  // has an edge, yet no path to the base, so a merge is still needed.
  for (const Case& c : {Case{"one map", 1, {}, false, false},
                        Case{"linked", 2, {1}, false, false},
                        Case{"unlinked", 2, {}, false, true},
                        Case{"linked but unconverged", 2, {1}, true, true},
                        Case{"a map outside the base component", 3, {2}, false, true}}) {
    MultiMapManager manager(CreateMultiMapManagerConfig(1, false), {},
                            visual_inertial_optimization::CreateMapLandmarkConfigFromFlags(),
                            nullptr);
    MultiMapManagerPeer peer(&manager);
    std::vector<MapPtr> maps;
    for (int k = 0; k < c.num_maps; ++k) {
      maps.push_back(MapWithKeyframes(1));
      // The link must be registered before the map is added. Linked indices start at 1, so maps[k
      // - 1] exists.
      if (std::count(c.linked.begin(), c.linked.end(), k) != 0) {
        manager.AddTimeBasedTransformation(maps[k - 1]->GetId(), maps[k]->GetId(), Transformation());
      }
      manager.AddTarnel(maps[k]);
    }
    // A link marks the new node as converged, so this case has to clear the flag by hand.
    if (c.unconverged) peer.graph().at(maps.back()->GetId()).transformation_convergence_status = false;
    EXPECT_EQ(manager.NeedToMergeMaps(), c.need) << c.name;
  }
}

TEST(MergeMapsTest, TheQueryBudgetStopsTheActiveMapForGood) {
  struct Case {
    int num_keyframes;
    int num_queries;
  };
  // With three older maps, 9 keyframes need 3 * 9 = 27 queries and all are made. 34 keyframes
  // would need 3 * 34 = 102, and the attempt is given up before the first query instead of being
  // cut short part way.
  for (const Case& c : {Case{9, 27}, Case{34, 0}}) {
    SCOPED_TRACE(c.num_keyframes);
    MergeHarness h;
    // Seeds 11 to 13 differ from the active map's seed 7, so no query succeeds. This test counts
    // queries and does not depend on a merge result.
    for (int k = 0; k < 3; ++k) h.manager.AddTarnel(MapWithKeyframes(2, 11 + k));
    const MapPtr active = MapWithKeyframes(c.num_keyframes);
    h.manager.AddTarnel(active);
    android_stand_in::ScopedLogCapture capture;
    h.Merge();
    EXPECT_EQ(h.localizers.size(), 3u);
    EXPECT_EQ(h.NumQueries(), c.num_queries);
    const bool aborted = c.num_queries == 0;
    EXPECT_EQ(testing::LoggedExactly(&capture, kInfo, "Abort merging due to large number of queries."),
              aborted);
    // The rest concerns a map that has been given up on, so the case within the budget ends here.
    if (!aborted) continue;

    // Later attempts on this map stop at once, even with new keyframes.
    for (const auto& [id, keyframe] : active->keyframes()) keyframe->timestamp += 100.0;
    h.Merge();
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kInfo,
        "Abort merging since we won't query from this Tarnel anymore: " + Text(active->GetId())));
    EXPECT_EQ(h.NumQueries(), 0);

    // Another active map starts afresh: 4 localizers x 2 keyframes.
    h.manager.AddTarnel(MapWithKeyframes(2, 21));
    // The map that was given up on is now one of the four older maps. It still gets a localizer
    // and can be queried against; the ban covers queries from it. The total was 0 until now, so 4
    // * 2 = 8 is this merge's own count.
    h.Merge();
    EXPECT_EQ(h.NumQueries(), 8);
  }
}

TEST(MergeMapsTest, OnlyKeyframesNewerThanTheLastQueryAreQueried) {
  MergeHarness h;
  h.manager.AddTarnel(MapWithKeyframes(2, 11));
  const MapPtr active = MapWithKeyframes(4);
  h.manager.AddTarnel(active);
  h.Merge();
  EXPECT_EQ(h.NumQueries(), 4);
  double newest = 0.0;
  for (const auto& [id, keyframe] : active->keyframes()) newest = std::max(newest, keyframe->timestamp);
  // The mark is set to the newest keyframe's own timestamp, even though the maps show different
  // worlds: what counts is that the keyframes were queried, not that they were localized.
  EXPECT_EQ(h.peer.last_query_timestamp(), newest);

  android_stand_in::ScopedLogCapture capture;
  h.Merge();
  EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo,
                                     "Abort merging since no new keyframe added in the active map."));
  EXPECT_EQ(h.NumQueries(), 4);

  // One keyframe moves past the last query, one only up to it.
  auto it = active->keyframes().begin();
  // The test for new keyframes is strict. The keyframe at newest + 0.5 is queried and the one at
  // exactly newest is not, so the running total goes from 4 to 5.
  it->second->timestamp = newest + 0.5;
  (++it)->second->timestamp = newest;
  h.Merge();
  EXPECT_EQ(h.NumQueries(), 5);
  EXPECT_EQ(h.peer.last_query_timestamp(), newest + 0.5);
}

TEST(IsTransformationConvergedTest, SettledWithinTwentyCentimetresAndTwoDegrees) {
  const generic::UniqueId a = MapWithKeyframes(1)->GetId();
  const generic::UniqueId b = MapWithKeyframes(1)->GetId();
  const Transformation T = Pose(0.8, Eigen::Vector3d(3.0, -1.0, 0.5));
  const map_structure::TransformationMap previous = {{a, T}};
  struct Case {
    const char* name;
    map_structure::TransformationMap current;
    bool converged;
    bool warned;
  };
  // The translation limit is 0.2 m, or 0.04 squared: 0.199 gives 0.039601 and passes, 0.201 gives
  // 0.040401 and fails. When the sets of neighbours differ there is no difference to measure, so
  // the answer is false without a warning.
  const Case cases[] = {
      {"same", {{a, T}}, true, false},
      {"0.199 m", {{a, Perturbed(T, 0.199, 0.0)}}, true, false},
      {"0.201 m", {{a, Perturbed(T, 0.201, 0.0)}}, false, true},
      {"1.9 degrees", {{a, Perturbed(T, 0.0, 1.9)}}, true, false},
      {"2.1 degrees", {{a, Perturbed(T, 0.0, 2.1)}}, false, true},
      {"one more neighbour", {{a, T}, {b, T}}, false, false},
      {"another neighbour", {{b, T}}, false, false},
  };
  for (const Case& c : cases) {
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(MultiMapManagerPeer::IsTransformationConverged(previous, c.current), c.converged)
        << c.name;
    EXPECT_EQ(capture.Contains(kWarning,
                               "The difference between last two merge result transformations is "
                               "too large: "),
              c.warned)
        << c.name;
    EXPECT_EQ(capture.Contains(kWarning, "Delta translation norm squared is: "), c.warned)
        << c.name;
  }
}

TEST(MergeMapsTest, TwoMapsMergeAndAMapStoredMeanwhileKeepsItsEdges) {
  MergeHarness h;
  const MapPtr db = WithCovariances(DatabaseMap().map);
  const MapPtr active = WithCovariances(QueryMap().map);
  // A copy taken before the merge, to be compared with the live map at the end.
  const map_structure::Map active_before(*active);
  h.manager.AddTarnel(db);
  h.manager.AddTarnel(active);
  ASSERT_TRUE(h.manager.NeedToMergeMaps());

  // The database map's localizer holds the merge in its first query while the processing
  // thread stores the next map.
  absl::Notification querying;
  absl::Notification stored;
  class BlockingLocalizer : public WorldLocalizer {
   public:
    BlockingLocalizer(absl::Notification* querying, absl::Notification* stored)
        : querying_(querying), stored_(stored) {}
    localization::QueryResult Query(const loop_closure::ProjectedImage& entry,
                                    const localization::QueryOptions& options) override {
      // Only the first query blocks. num_queries is still 0 until the base class has handled it,
      // and an absl::Notification may be notified just once, so a later query must not get in
      // here. For the same reason the test has a single older map and so a single such localizer.
      if (num_queries == 0) {
        querying_->Notify();
        stored_->WaitForNotification();
      }
      return WorldLocalizer::Query(entry, options);
    }

   private:
    absl::Notification* querying_;
    absl::Notification* stored_;
  };
  // Replaces the harness's factory before the first merge asks for a localizer.
  h.manager.SetLocalizerFactoryForTesting([&](const loop_closure::LoopDetectorInitOptions&) {
    auto localizer = std::make_shared<BlockingLocalizer>(&querying, &stored);
    h.localizers.push_back(localizer);
    return localizer;
  });
  std::vector<MapPtr> changed;
  std::thread publisher([&] { h.manager.MergeMaps({}, &changed); });
  // From here the merge is known to be inside a query. The calls below must return in that state:
  // if the merge kept the manager's lock while querying, stored would not be notified and both
  // threads would wait for each other.
  querying.WaitForNotification();
  const MapPtr next = MapWithKeyframes(3);
  const Transformation active_T_next = Pose(0.2, Eigen::Vector3d(0.5, 0.0, 0.0));
  h.manager.AddTimeBasedTransformation(active->GetId(), next->GetId(), active_T_next);
  h.manager.AddTarnel(next);
  stored.Notify();
  publisher.join();

  // Both changed nodes are reported: the active map and the database map.
  ASSERT_EQ(changed.size(), 2u);
  // The order of the reported maps is left open. The map stored meanwhile is not among them,
  // although its node is new.
  EXPECT_TRUE((changed[0] == active && changed[1] == db) ||
              (changed[0] == db && changed[1] == active));
  const map_structure::TarnelGraph& graph = h.peer.graph();
  const map_structure::TarnelNode& active_node = graph.at(active->GetId());
  EXPECT_EQ(active_node.tarnel, active);
  ASSERT_EQ(active_node.neighbors.size(), 2u);
  double p_error = 0.0, theta_error = 0.0;
  // The edge to the database map is active_T_db. The database map lies in the world frame, so this
  // should equal the offset with which the query map was built.
  geometry_toolbox::ErrorBetweenTwoTransformation(active_node.neighbors.at(db->GetId()),
                                                  QueryFrameTruth(), &p_error, &theta_error);
  EXPECT_LT(p_error, 0.02);
  EXPECT_LT(theta_error, 0.2 * kPi / 180.0);
  // The merge started from a graph without the next map. Writing the active node back whole from
  // that state would drop this edge, so the result has to be combined with what was stored in
  // between.
  EXPECT_TRUE(active_node.neighbors.at(next->GetId()).T().isApprox(active_T_next.T(), 1e-12));
  EXPECT_EQ(graph.at(next->GetId()).neighbors.at(active->GetId()).T(), active_T_next.Inverse().T());
  EXPECT_EQ(graph.at(db->GetId()).neighbors.size(), 1u);
  // A first merge has nothing to compare with: unconverged.
  EXPECT_FALSE(active_node.transformation_convergence_status);

  // Every map is now expressed in the base (database) map.
  for (const MapPtr& map : {db, active, next}) {
    EXPECT_TRUE(h.manager.IsTarnelConnectedWithBaseTarnel(map->GetId()));
  }
  Transformation base_T_next;
  ASSERT_TRUE(h.manager.GetTransformationToBaseMap(next->GetId(), &base_T_next));
  // The path runs from the base over the active map: the inverse of active_T_db gives db_T_active,
  // and active_T_next completes it. The tolerance allows for rounding in the chained product.
  EXPECT_TRUE(base_T_next.T().isApprox(
      (active_node.neighbors.at(db->GetId()).Inverse() * active_T_next).T(), 1e-12));
  // Without the full optimisation the live map is never written.
  multi_map_merging::merge_testing::ExpectSameMap(*active, active_before);
  Transformation unused;
  EXPECT_FALSE(active->GetEcefToTarnel(&unused));
}

TEST(MergeMapsTest, KeyframesRemovedSinceTheLastAttemptLoseTheirResultsAndConstraints) {
  MergeHarness h;
  const MapPtr db = WithCovariances(DatabaseMap().map);
  const MapPtr active = WithCovariances(QueryMap().map);
  h.manager.AddTarnel(db);
  h.manager.AddTarnel(active);
  ASSERT_EQ(h.Merge().size(), 2u);

  // The sparsifier drops two queried keyframes; a newer keyframe arrives.
  std::vector<map_structure::DPtr<map_structure::Keyframe>> keyframes;
  for (const auto& [id, keyframe] : active->keyframes()) keyframes.push_back(keyframe);
  // Sorted by time, since the map's own iteration order need not follow it. This makes back() the
  // newest keyframe and keeps the removed ones, at positions 1 and 2, apart from it.
  std::sort(keyframes.begin(), keyframes.end(),
            [](const auto& a, const auto& b) { return a->timestamp < b->timestamp; });
  const std::vector<generic::UniqueId> removed = {keyframes[1].GetId(), keyframes[2].GetId()};
  // Counted before the removal, because the expected log line has to name the exact numbers
  // dropped.
  size_t num_results = 0;
  for (const auto& [id, results] : h.peer.query_results()) {
    for (const auto& result : results) {
      num_results += std::count(removed.begin(), removed.end(), result.keyframe_id);
    }
  }
  size_t num_constraints = 0;
  for (const auto& [pair, constraints] : h.peer.constraints()) {
    for (const auto& constraint : constraints.keypoint_constraints) {
      num_constraints += std::count(removed.begin(), removed.end(), constraint.keyframe_id);
    }
  }
  // Without these two checks the test could pass with nothing to drop.
  ASSERT_GT(num_results, 0u);
  ASSERT_GT(num_constraints, 0u);
  for (const generic::UniqueId& id : removed) active->RemoveKeyframe(id, true);
  // Moves the newest keyframe past the last query time. Otherwise the attempt would end for want
  // of new keyframes.
  keyframes.back()->timestamp += 1.0;

  android_stand_in::ScopedLogCapture capture;
  h.Merge();
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kInfo,
      "Dropped " + std::to_string(num_results) + " query results and " +
          std::to_string(num_constraints) +
          " constraints of keyframes no longer in the active map."));
  for (const auto& [id, results] : h.peer.query_results()) {
    for (const auto& result : results) EXPECT_TRUE(active->HasKeyframe(result.keyframe_id));
  }
  for (const auto& [pair, constraints] : h.peer.constraints()) {
    for (const auto& constraint : constraints.keypoint_constraints) {
      EXPECT_TRUE(active->HasKeyframe(constraint.keyframe_id));
    }
  }
  // The remaining results and constraints still merge the maps.
  EXPECT_EQ(h.peer.graph().at(active->GetId()).neighbors.size(), 1u);
}

TEST(UpdateActiveTarnelTest, CopiesSharedKeyframesAndValidLandmarksOnly) {
  const MapPtr live = MapWithKeyframes(5);
  map_structure::Map source(*live);
  // The live map gained a keyframe and the source lost one while the merge ran.
  const map_structure::Map live_before(*live);
  std::vector<map_structure::DPtr<map_structure::Keyframe>> keyframes;
  for (const auto& [id, keyframe] : source.keyframes()) keyframes.push_back(keyframe);
  std::sort(keyframes.begin(), keyframes.end(),
            [](const auto& a, const auto& b) { return a->timestamp < b->timestamp; });
  // The newest keyframe stays in the live map alone and stands for one that arrived after the copy
  // was made.
  const generic::UniqueId only_live = keyframes.back().GetId();
  source.RemoveKeyframe(only_live, true);

  // Moves the source's poses and points away from the live ones, so that a skipped copy shows up
  // as a difference.
  const Transformation shift = Pose(0.1, Eigen::Vector3d(0.2, 0.1, 0.0));
  for (const auto& [id, keyframe] : source.keyframes()) {
    keyframe->G_T_I = shift * keyframe->G_T_I;
    keyframe->bw_v_ba.setConstant(0.25);
  }
  generic::UniqueId invalid_id;
  for (const auto& landmark : source.point_landmarks()) {
    landmark->G_point = shift * landmark->G_point;
    // The first landmark is moved like the others but marked invalid, so its live position must
    // stay as it was. The rest are set valid explicitly, so the outcome does not hang on how the
    // generator left them.
    if (!invalid_id.IsValid()) {
      invalid_id = landmark.GetId();
      landmark->is_valid = false;
    } else {
      landmark->is_valid = true;
    }
  }
  const Transformation ecef_T_tarnel = Pose(0.7, Eigen::Vector3d(1e6, 2e6, 3e6));
  source.SetEcefToTarnel(ecef_T_tarnel);

  MultiMapManagerPeer::UpdateActiveTarnel(source, live.get());
  for (const auto& [id, keyframe] : live->keyframes()) {
    if (id == only_live) {
      EXPECT_EQ(keyframe->G_T_I.T(), live_before.GetKeyframe(id)->G_T_I.T());
      continue;
    }
    EXPECT_EQ(keyframe->G_T_I.T(), source.GetKeyframe(id)->G_T_I.T());
    EXPECT_EQ(keyframe->bw_v_ba, source.GetKeyframe(id)->bw_v_ba);
  }
  for (const auto& landmark : live->point_landmarks()) {
    // A landmark that the source does not hold has no value to compare with.
    if (!source.HasPointLandmark(landmark.GetId())) continue;
    const Eigen::Vector3d expected = landmark.GetId() == invalid_id
                                         ? live_before.GetPointLandmark(landmark.GetId())->G_point
                                         : source.GetPointLandmark(landmark.GetId())->G_point;
    EXPECT_EQ(landmark->G_point, expected);
  }
  Transformation ecef_T_live;
  ASSERT_TRUE(live->GetEcefToTarnel(&ecef_T_live));
  EXPECT_EQ(ecef_T_live.T(), ecef_T_tarnel.T());

  for (const auto& landmark : live->point_landmarks()) {
    // The invalid landmark is left out because it is skipped by the copy; the flag has to sit on
    // landmarks that would really be updated for the check to fire.
    if (landmark.GetId() != invalid_id) landmark->is_inverse_depth = true;
  }
  EXPECT_DEATH(MultiMapManagerPeer::UpdateActiveTarnel(source, live.get()),
               "Check failed: !update_landmark->is_inverse_depth Currently Multi-map does not "
               "support inverse depth.");
  EXPECT_DEATH(MultiMapManagerPeer::UpdateActiveTarnel(source, nullptr),
               "'dest_map' Must be non NULL");
}

TEST(MergeMapsTest, TheFullOptimisationWritesTheLiveActiveMap) {
  MultiMapManagerConfig config = MergeConfig();
  config.perform_full_multimap_optimization = true;
  MergeHarness h(config);
  // The visual stage of the full optimisation projects through field-of-view models.
  map_structure::map_testing::SyntheticMapOptions db_options;
  db_options.first_time = 1.0;
  db_options.num_keyframes = 8;
  db_options.points_center_time = multi_map_merging::merge_testing::kPointsCenterTime;
  db_options.field_of_view_cameras = true;
  // Copied after the shared settings are filled in, so both maps see the same points through the
  // same kind of camera; only times, keyframe count and map frame differ.
  map_structure::map_testing::SyntheticMapOptions query_options = db_options;
  query_options.first_time = 2.0;
  query_options.keyframe_interval = 0.4;
  query_options.num_keyframes = 10;
  query_options.map_T_world = QueryFrameTruth();
  const MapPtr db = WithCovariances(map_structure::map_testing::BuildSyntheticMap(db_options).map);
  const MapPtr active =
      WithCovariances(map_structure::map_testing::BuildSyntheticMap(query_options).map);
  h.manager.AddTarnel(db);
  h.manager.AddTarnel(active);
  ASSERT_EQ(h.Merge().size(), 2u);
  Transformation ecef_T_active;
  // Neither map was given an earth-centred pose here, so its presence on the live active map shows
  // that the optimised copy was written back. The merge without full optimisation leaves it unset.
  EXPECT_TRUE(active->GetEcefToTarnel(&ecef_T_active));
}

}  // namespace
}  // namespace visual_inertial_wls
