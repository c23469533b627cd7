/*
 * Merges the active map into the graph of older maps and keeps the outcome only if the
 * optimisation moves it little from a first alignment. Query results are pooled per older map,
 * filtered into one relative pose each and reconciled through the edges the graph already has.
 * Those poses then spread along the graph to give the optimisation its starting values. The steps
 * run in that fixed order, each feeding the next. The caller's stores outlive a single attempt, so
 * later attempts can build on earlier evidence.
 */
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"

#include <cmath>
#include <deque>
#include <unordered_set>
#include <utility>

#include "base/generic/map_util.h"
#include "base/geometry_toolbox/transformation_helpers.h"
#include "base/logging/logging.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/multi_map_optimization.h"

namespace multi_map_merging {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr double kRadiansToDegrees = 57.29577951308232;
// Largest accepted change between pre-alignment and optimisation.
constexpr double kMaxDeltaTranslationSquared = 4.0;  // m^2
// The comparison is strict, so a change of exactly 10 degrees, or of exactly 2 m, still passes.
constexpr double kMaxDeltaAngleDegrees = 10.0;

// Angle in radians within [0, pi]. The vector part's norm is proportional to sin(angle/2) and the
// scalar part, stored last, to cos(angle/2). Since q and -q are the same rotation, the absolute
// value picks the shorter turn: a norm of 0.0872 with a scalar of -0.9962 gives 10 degrees, not
// 350. atan2 also keeps its precision for tiny angles, where an arc cosine of the scalar would
// lose it.
double RotationAngle(const Transformation& T) {
  const Eigen::Vector4d& q = T.quaternion();
  return 2.0 * std::atan2(q.head<3>().norm(), std::abs(q[3]));
}

}  // namespace

bool MapMerge(const visual_inertial_wls::MultiMapManagerConfig& config,
              const visual_inertial_optimization::WlsOptions& wls_options,
              const visual_inertial_optimization::MapLandmarkConfig& map_landmark_config,
              const generic::UniqueId& active_tarnel_id, int num_cameras_to_use,
              const KeyframeList& keyframes,
              const visual_inertial_optimization::DistortionTables& distortion_tables,
              const loop_closure::LoopClosureFileProvider* lc_file_provider,
              const LocalizerMap& loop_detectors, QueryResultStore* all_query_results_ptr,
              ConstraintStore* constraints_ptr, map_structure::TarnelGraph* tarnel_graph_ptr) {
  CHECK_NOTNULL(constraints_ptr);
  CHECK_NOTNULL(tarnel_graph_ptr);
  CHECK(active_tarnel_id.IsValid());
  map_structure::TarnelGraph& tarnel_graph = *tarnel_graph_ptr;
  // Every map in the graph but the active one needs a localizer, so three nodes call for two
  // localizers. Only the counts are compared here; QueryTarnel checks that the active map is not
  // among the keys.
  CHECK_EQ(loop_detectors.size() + 1u, tarnel_graph.size());

  QueryInformation query_information;
  PrepareQuery(config.loop_detector_options, lc_file_provider, active_tarnel_id, keyframes,
               num_cameras_to_use, &query_information);
  TransformationInformationList transformation_information;
  // Holds this attempt's constraints only. QueryTarnel clears its outputs, so passing the caller's
  // store directly would wipe what earlier attempts gathered.
  ConstraintStore new_constraints;
  QueryTarnel(tarnel_graph, query_information, config, loop_detectors, all_query_results_ptr,
              &transformation_information, &new_constraints);
  // No older map was localised against. Up to here the graph has only been read, so returning
  // needs no cleanup.
  if (new_constraints.empty()) {
    LOG(WARNING) << "Active Tarnel does not have loop-closure constraints with previous Tarnels.";
    return false;
  }
  for (const auto& [pair, pair_constraints] : new_constraints) {
    // Creates an empty entry for a pair seen for the first time; otherwise the new constraints
    // join those of earlier attempts.
    TarnelPairConstraints& stored = (*constraints_ptr)[pair];
    stored.keypoint_constraints.insert(stored.keypoint_constraints.end(),
                                       pair_constraints.keypoint_constraints.begin(),
                                       pair_constraints.keypoint_constraints.end());
    stored.landmark_merges.insert(stored.landmark_merges.end(),
                                  pair_constraints.landmark_merges.begin(),
                                  pair_constraints.landmark_merges.end());
  }

  TransformationInformationList average_transformations;
  ComputeAverageTransformations(tarnel_graph, transformation_information,
                                &average_transformations);
  map_structure::TransformationMap transformations_to_active_tarnel;
  FindSubgraph(active_tarnel_id, tarnel_graph, average_transformations,
               &transformations_to_active_tarnel);
  // The active map is its own reference frame, hence the identity. It is added after FindSubgraph
  // because that call clears the map first. The CHECK below also catches a leftover edge from an
  // older map to the active one, since the walk would then have reached the active map already.
  const auto iterator_bool =
      transformations_to_active_tarnel.emplace(active_tarnel_id, Transformation());
  CHECK(iterator_bool.second);

  // Only maps that survived the averaging count as directly related. A map whose sample was
  // dropped is absent here, although its constraints stay in the store.
  std::vector<generic::UniqueId> directly_related_tarnel_ids;
  directly_related_tarnel_ids.reserve(average_transformations.size());
  for (const TransformationInformation& information : average_transformations) {
    directly_related_tarnel_ids.push_back(information.tarnel_id);
  }
  // A copy, because the optimisation takes a mutable pointer while config is const.
  visual_inertial_optimization::CeresConfig ceres_config = config.solver_options;
  ceres::Solver::Summary summary;
  // Works on the constraints of all attempts, not just this one's. It also has to write the active
  // map's edges into the graph: FindSubgraph has checked that there were none, and the loop below
  // reads them back.
  if (!visual_inertial_optimization::RunMultiMapOptimization(
          active_tarnel_id, config.perform_full_multimap_optimization, wls_options,
          map_landmark_config, config.multi_map_optimization_options, /*num_iterations=*/1,
          distortion_tables, directly_related_tarnel_ids, transformations_to_active_tarnel,
          *constraints_ptr, tarnel_graph_ptr, &ceres_config, &summary)) {
    LOG(ERROR) << "The merging optimization problem is not solved.";
    return false;
  }

  map_structure::TarnelNode& active_node = generic::GetValueOrDie(tarnel_graph, active_tarnel_id);
  for (const generic::UniqueId& tarnel_id : directly_related_tarnel_ids) {
    const Transformation& optimized = generic::GetValueOrDie(active_node.neighbors, tarnel_id);
    const Transformation& pre_aligned =
        generic::GetValueOrDie(transformations_to_active_tarnel, tarnel_id);
    // Both factors are active_T_tarnel, so delta is the change expressed in the older map's own
    // frame. Without rotation, a pre-alignment at x = 5 m and an optimised x = 6 m give a delta of
    // 1 m.
    const Transformation delta = pre_aligned.Inverse() * optimized;
    const double delta_translation_squared = delta.translation().squaredNorm();
    const double delta_angle_degrees = RotationAngle(delta) * kRadiansToDegrees;
    // One map beyond either limit refuses the whole merge. Maps that were reached only through
    // other maps are not compared.
    if (delta_translation_squared > kMaxDeltaTranslationSquared ||
        delta_angle_degrees > kMaxDeltaAngleDegrees) {
      LOG(INFO) << "Tarnel ID: " << tarnel_id;
      LOG(INFO) << "The difference between pre-aligned and optimized transformation is too large: "
                << delta;
      LOG(WARNING) << "Delta translation norm squared is: " << delta_translation_squared
                   << " Delta angle in degree is: " << delta_angle_degrees << "\n\n";
      // An edge is stored at both of its ends. The reverse edges must go first, because the active
      // map's own list is what names the neighbours to visit.
      for (const auto& neighbor : active_node.neighbors) {
        auto node_it = tarnel_graph.find(neighbor.first);
        if (node_it != tarnel_graph.end()) node_it->second.neighbors.erase(active_tarnel_id);
      }
      // This destroys the element that `optimized` refers to, so that reference must not be used
      // afterwards.
      active_node.neighbors.clear();
      return false;
    }
  }
  return true;
}

// Older maps are handled independently: a failure against one is logged and skipped, so the
// outputs may hold fewer entries than there are localizers, even none. Their order follows the
// hash map's iteration and must not be relied on.
void QueryTarnel(const map_structure::TarnelGraph& tarnel_graph,
                 const QueryInformation& query_information,
                 const visual_inertial_wls::MultiMapManagerConfig& config,
                 const LocalizerMap& loop_detectors, QueryResultStore* all_query_results_ptr,
                 TransformationInformationList* transformation_information_vec,
                 ConstraintStore* constraints) {
  CHECK_NOTNULL(all_query_results_ptr);
  CHECK_NOTNULL(transformation_information_vec);
  CHECK_NOTNULL(constraints);
  const generic::UniqueId& query_tarnel_id = query_information.map_id;
  // The active map must not be matched with itself, or it would enter the list of its own older
  // maps.
  CHECK_EQ(loop_detectors.count(query_tarnel_id), 0u);
  transformation_information_vec->clear();
  constraints->clear();
  for (const auto& [tarnel_id, localizer] : loop_detectors) {
    QueryResults new_results;
    BatchQuery(*localizer, config.loop_detector_options.verification_options, query_information,
               &new_results);
    // The store is keyed by the older map alone, and all pooled results are attributed to
    // query_tarnel_id below, so one store must serve a single active map. Pooling before the
    // filter lets an attempt without new matches succeed on earlier ones.
    QueryResults& all_results = (*all_query_results_ptr)[tarnel_id];
    all_results.insert(all_results.end(), new_results.begin(), new_results.end());

    QueryStatistics statistics;
    statistics.num_query_results = static_cast<int64_t>(new_results.size());
    Transformation tarnel_db_T_tarnel_query;
    std::vector<int> inlier_indices;
    // The inlier indices refer to all_results, not to new_results, which is why the same vector
    // goes to GetKeypointConstraints.
    if (!FilterTarnelQueryResultsAndComputePreAlignment(
            all_results, config.min_num_cross_tarnel_constraints, &tarnel_db_T_tarnel_query,
            &inlier_indices, &statistics, config.threshold_position_meters,
            config.threshold_orientation_radians)) {
      LOG(WARNING) << "Tarnel " << query_tarnel_id << " could not be localized against: "
                   << tarnel_id << " due to inconsistent or not enough matches.";
      continue;
    }
    const map_structure::TarnelNode& db_node = generic::GetValueOrDie(tarnel_graph, tarnel_id);
    CHECK(db_node.tarnel != nullptr);
    TarnelPairConstraints pair_constraints;
    GetKeypointConstraints(*db_node.tarnel, query_tarnel_id, all_results, inlier_indices,
                           &pair_constraints.keypoint_constraints);
    LOG(INFO) << "Tarnel " << query_tarnel_id << " successfully localized against Tarnel "
              << tarnel_id << " with relative offset: " << tarnel_db_T_tarnel_query;
    TransformationInformation information;
    information.tarnel_id = tarnel_id;
    // The filter yields tarnel_T_active; averaging and FindSubgraph compose with the opposite
    // direction.
    information.transformation = tarnel_db_T_tarnel_query.Inverse();
    transformation_information_vec->push_back(information);
    constraints->emplace(MakeTarnelIdPair(query_tarnel_id, tarnel_id),
                         std::move(pair_constraints));
  }
}

// Maps are grouped by graph connection. The first pending map of a group serves as the local level
// ll, every member gives an estimate of the one unknown they share, ll_T_active, and the members'
// poses are rebuilt from the averaged estimate. The result therefore agrees with the graph's own
// relative transformations inside a group.
void ComputeAverageTransformations(const map_structure::TarnelGraph& tarnel_graph,
                                   const TransformationInformationList& transformation_information,
                                   TransformationInformationList* average_transformations) {
  CHECK_NOTNULL(average_transformations);
  average_transformations->clear();
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> pending;
  for (const TransformationInformation& information : transformation_information) {
    pending.insert(information.tarnel_id);
  }
  while (!pending.empty()) {
    generic::UniqueId local_level_id;
    geometry_toolbox::TransformationVector ll_T_tarnel_samples;
    TransformationInformationList transformations_samples;
    for (const TransformationInformation& information : transformation_information) {
      if (pending.count(information.tarnel_id) == 0) continue;
      CHECK_EQ(ll_T_tarnel_samples.size(), transformations_samples.size());
      Transformation ll_T_tarnel;
      // The first pending record founds the group and its ll_T_tarnel stays the identity. Each
      // pass thus removes at least one id from pending, which is what ends the outer loop.
      if (ll_T_tarnel_samples.empty()) {
        local_level_id = information.tarnel_id;
      } else if (!map_structure::GetRelativeTransformation(local_level_id, information.tarnel_id,
                                                            tarnel_graph, &ll_T_tarnel)) {
        // Not connected to this local level: the id stays pending and is sampled in a later pass.
        continue;
      }
      ll_T_tarnel_samples.push_back(ll_T_tarnel);
      transformations_samples.push_back(information);
      pending.erase(information.tarnel_id);
    }
    CHECK(!ll_T_tarnel_samples.empty());
    // A lone map has nothing to be averaged with, so its transformation passes through unchanged.
    if (ll_T_tarnel_samples.size() == 1u) {
      average_transformations->push_back(transformations_samples.front());
      continue;
    }
    // Each sample estimates ll_T_active.
    geometry_toolbox::TransformationVector ll_T_active_samples;
    // ll_T_active = ll_T_tarnel * tarnel_T_active. With translations along x only, ll = b,
    // active_T_b = 1, active_T_c = 5 and b_T_c = 4, b gives 0 - 1 = -1 and c gives 4 - 5 = -1, so
    // the two samples agree.
    for (size_t k = 0; k < ll_T_tarnel_samples.size(); ++k) {
      ll_T_active_samples.push_back(ll_T_tarnel_samples[k] *
                                    transformations_samples[k].transformation.Inverse());
    }
    constexpr int kIterations = 40;
    // A fixed seed keeps the outcome repeatable for the same samples in the same order.
    constexpr int kSeed = 42;
    constexpr double kAngleThresholdRadians = 0.174;
    constexpr double kPositionThresholdMeters = 2.0;
    Transformation ll_T_active;
    std::vector<int> inliers;
    geometry_toolbox::RobustAverageTransformations(ll_T_active_samples, kIterations, kSeed,
                                                   &ll_T_active, &inliers,
                                                   kAngleThresholdRadians,
                                                   kPositionThresholdMeters);
    // This only logs; the inliers are used either way. One outlier among 2 samples is reported (1
    // < 1.8), one among 11 is not (10 >= 9.9).
    if (static_cast<double>(inliers.size()) < 0.9 * ll_T_active_samples.size()) {
      LOG(ERROR) << "ll_T_tarnel samples to compute the transformation for the "
                 << "query map are not consistent.";
      const std::unordered_set<int> inlier_set(inliers.begin(), inliers.end());
      for (size_t k = 0; k < ll_T_active_samples.size(); ++k) {
        LOG(ERROR) << "\t " << (inlier_set.count(static_cast<int>(k)) ? "inlier" : "outlier")
                   << " " << ll_T_active_samples[k];
      }
    }
    const Transformation active_T_ll = ll_T_active.Inverse();
    // Outliers left pending when they were sampled, so they are not retried and simply drop out of
    // the result.
    for (const int k : inliers) {
      TransformationInformation averaged;
      averaged.tarnel_id = transformations_samples[k].tarnel_id;
      averaged.transformation = active_T_ll * ll_T_tarnel_samples[k];
      average_transformations->push_back(averaged);
    }
  }
}

void FindSubgraph(const generic::UniqueId& active_tarnel_id,
                  const map_structure::TarnelGraph& tarnel_graph,
                  const TransformationInformationList& average_transformations,
                  map_structure::TransformationMap* transformations_to_active_tarnel) {
  CHECK_NOTNULL(transformations_to_active_tarnel);
  transformations_to_active_tarnel->clear();
  const map_structure::TarnelNode& tarnel_node =
      generic::GetValueOrDie(tarnel_graph, active_tarnel_id);
  // Edges left from an earlier attempt would compete with the new pre-alignment, so the active map
  // has to be unlinked before it is merged again.
  CHECK(tarnel_node.neighbors.empty());
  std::deque<std::pair<generic::UniqueId, Transformation>,
             Eigen::aligned_allocator<std::pair<generic::UniqueId, Transformation>>>
      queue;
  // All averaged maps are queued before any neighbour, so each keeps its averaged pose even when
  // it can also be reached through another map.
  for (const TransformationInformation& information : average_transformations) {
    queue.emplace_back(information.tarnel_id, information.transformation);
  }
  while (!queue.empty()) {
    // Copied by value because pop_front destroys the element.
    const auto [tarnel_id, active_T_tarnel] = queue.front();
    queue.pop_front();
    // A map can be queued by several neighbours before its turn comes; the first entry taken out
    // sets its pose. This test also ends the walk on graphs with cycles.
    if (transformations_to_active_tarnel->count(tarnel_id) != 0) continue;
    (*transformations_to_active_tarnel)[tarnel_id] = active_T_tarnel;
    for (const auto& [neighbor_id, tarnel_T_neighbor] :
         generic::GetValueOrDie(tarnel_graph, tarnel_id).neighbors) {
      if (transformations_to_active_tarnel->count(neighbor_id) != 0) continue;
      // active_T_neighbor by chaining: with translations only, active_T_tarnel = 2 m and
      // tarnel_T_neighbor = 3 m put the neighbour at 5 m.
      queue.emplace_back(neighbor_id, active_T_tarnel * tarnel_T_neighbor);
    }
  }
}

}  // namespace multi_map_merging
