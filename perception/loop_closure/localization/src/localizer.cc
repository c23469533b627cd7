/*
 * Matches a query image against a map of keyframes and landmarks held by a back end. Init chooses
 * the back end and has to run before the calls that reach it. Query either searches the whole
 * database, searches near a prior pose, or also projects nearby landmarks into the image to track
 * the map, and FilterStructureMatches packs the matches into groups. One reader/writer mutex
 * guards options and back end: public methods take it, while the private helpers expect the caller
 * to hold it, since it must not be requested twice by one thread.
 */
#include "perception/loop_closure/localization/include/localization/localizer.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Eigen/Core"
#include "base/generic/files.h"
#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/keypoint_neighborhood_search.h"
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"
#include "perception/loop_closure/localization/include/localization/vote_filters.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/external_localization_backend.h"

namespace localization {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;

// The prior query has no distance constant beside these two, because the caller supplies that
// limit in QueryOptions::max_distance.
constexpr int kPriorQueryNumKeyframes = 10;
constexpr double kPriorQueryMaxAngleDegrees = 60.0;
constexpr int kTrackingNumKeyframes = 20;
constexpr double kTrackingMaxDistanceMeters = 5.0;
constexpr double kTrackingMaxAngleDegrees = 60.0;
// A budget for one tracking call over all its keyframes, counting just the landmarks that project
// inside the image.
constexpr int kTrackingMaxLandmarks = 201;
// Both the starting value of a record and a strict upper bound: a descriptor distance of exactly
// 32 is not a match.
constexpr float kNoMatchDistance = 32.0f;
// A keypoint whose best distance falls below this keeps its landmark, and later candidates are not
// compared with it.
constexpr float kSettledDistance = 8.0f;
constexpr double kTrackingMinInlierRatio = 0.25;
// About 10 degrees.
constexpr double kTrackingMaxRotationRadians = 0.174533;

// Best landmark so far for one query keypoint. The indices are meaningful once distance has
// dropped below kNoMatchDistance; until then they stay -1.
struct BestMapTrackingMatch {
  float distance = kNoMatchDistance;
  int keyframe_index = -1;
  int landmark_index = -1;
  int descriptor_index = -1;
  bool settled = false;
};

// Expects the scalar part last, in q(3). The absolute value makes q and -q, which are the same
// rotation, give the same angle, so the result lies between 0 and pi. The clamp matters because
// rounding can push the scalar just above 1, where acos returns NaN. For example, a scalar of
// 0.9962 gives about 0.174, or 10 degrees.
double RotationAngle(const Eigen::Vector4d& q) {
  const double w = std::min(1.0, std::abs(q(3)));
  const double angle = 2.0 * std::acos(w);
  return angle < 1e-4 ? 0.0 : angle;
}

}  // namespace

// Stores the options alone; there is no back end until Init.
Localizer::Localizer(const loop_closure::LoopDetectorInitOptions& options) : options_(options) {}

Localizer::~Localizer() = default;

// The Eigen allocator gives the shared block the alignment that fixed-size Eigen members may need,
// which plain make_shared need not provide.
std::shared_ptr<Localizer> Localizer::Create(const loop_closure::LoopDetectorInitOptions& options) {
  return std::allocate_shared<Localizer>(Eigen::aligned_allocator<Localizer>(), options);
}

// Returns a copy made under the lock, so a concurrent Init cannot change it while it is being
// read.
loop_closure::LoopDetectorInitOptions Localizer::GetOptions() const {
  generic::ReaderLock lock(&mutex_);
  return options_;
}

// Replaces the back end, so keyframes and landmarks added earlier are gone afterwards. The
// exclusive lock is held until the new back end has loaded, which keeps queries from seeing it
// half ready. The new back end stays in place even when its Init returns false. A matches file
// that is named but does not exist is fatal.
bool Localizer::Init(const loop_closure::LoopClosureFileProvider* lc_file_provider) {
  CHECK_NOTNULL(lc_file_provider);
  generic::WriterLock lock(&mutex_);
  std::unique_ptr<LocalizationBackendBase> backend;
  if (!options_.precomputed_matches_file.empty()) {
    CHECK(generic::FileExists(options_.precomputed_matches_file));
    backend = std::make_unique<ExternalLocalizationBackend>();
  } else {
    backend = std::make_unique<LocalizationBackend>();
  }
  backend_ = std::move(backend);
  return backend_->Init(options_, *lc_file_provider);
}

bool Localizer::Init(const loop_closure::LoopDetectorInitOptions& options,
                     const loop_closure::LoopClosureFileProvider* lc_file_provider) {
  {
    // Held in its own scope because the other Init takes the same mutex, and asking for it while
    // still holding it would block.
    generic::WriterLock lock(&mutex_);
    options_ = options;
  }
  return Init(lc_file_provider);
}

// Takes no lock, so the caller must already hold mutex_: shared for reading, exclusive for
// changing. It hands out a mutable reference even from const methods, so the compiler does not
// enforce this.
LocalizationBackendBase& Localizer::Backend() const {
  CHECK(backend_ != nullptr) << "The localizer is used before Init.";
  return *backend_;
}

QueryResult Localizer::Query(const loop_closure::ProjectedImage& entry,
                             const QueryOptions& query_options) {
  QueryResult result;
  // Leaves before the lock and before the checks below, so an empty image gives an empty result
  // even with tracking requested and no prior.
  if (entry.projected_descriptors.cols() == 0) return result;
  // Held for the whole query. The helpers below must not lock again, because a second shared
  // request can wait behind a queued writer that is itself waiting for this one.
  generic::ReaderLock lock(&mutex_);
  if (query_options.track_map) {
    // An identity pose stands for "no prior", and tracking cannot work without one.
    CHECK(!query_options.G_T_C.IsIdentity());
    QueryWithMapTracking(entry, query_options, &result);
  } else if (!query_options.G_T_C.IsIdentity()) {
    QueryWithPrior(entry, query_options, &result);
  } else {
    map_transport::StructureMatches structure_matches;
    Backend().GetStructureMatches(entry, &structure_matches);
    // Required by the filter but not reported on this path.
    std::vector<map_transport::StructureMatches> components;
    FilterStructureMatches(entry, structure_matches,
                           options_.matching_engine_options.vote_filter_type(), &result.matches,
                           &components);
  }
  return result;
}

// Searches just the keyframes near the prior pose. Expects mutex_ to be held by the caller.
void Localizer::QueryWithPrior(const loop_closure::ProjectedImage& entry,
                               const QueryOptions& query_options, QueryResult* result) const {
  result->matches.clear();
  if (entry.projected_descriptors.cols() == 0) return;
  std::vector<loop_closure::KeyframeCameraId> nearby;
  Backend().Data().keyframe_spatial_index().GetNearbyKeyframes(
      query_options.G_T_C, kPriorQueryNumKeyframes, &nearby, query_options.max_distance,
      kPriorQueryMaxAngleDegrees);
  // Counts the keyframes selected by pose, whether or not they go on to yield matches.
  result->num_matched_keyframes = static_cast<int32_t>(nearby.size());
  // Leaves matches without any group. When keyframes are nearby but nothing matches, the caller
  // gets one group that is empty instead.
  if (nearby.empty()) return;
  map_transport::StructureMatches structure_matches;
  Backend().GetStructureMatchesLocal(
      entry, nearby, &structure_matches,
      options_.verification_options.min_match_image_time_difference);
  std::vector<map_transport::StructureMatches> components;
  // The configured vote filter is not used here; the local matches go into one group as they are.
  FilterStructureMatches(entry, structure_matches, loop_closure::kNoFilter, &result->matches,
                         &components);
}

// Runs the whole-database search and map tracking side by side. The groups in result->matches come
// from the whole-database search alone, while the tracking outcome goes to debug_information.
// Expects mutex_ to be held by the caller.
void Localizer::QueryWithMapTracking(const loop_closure::ProjectedImage& entry,
                                     const QueryOptions& query_options,
                                     QueryResult* result) const {
  QueryDebugInformation& debug = result->debug_information;
  debug.query_keyframe_id = entry.keyframe_id;
  debug.num_query_descriptors = static_cast<int32_t>(entry.projected_descriptors.cols());
  debug.map_tracking_succeeded = false;
  Backend().GetStructureMatches(entry, &debug.nn_structure_matches);
  // Calls the variant without locking, since Query already holds the shared lock.
  const bool tracked =
      TrackMapLocked(entry, query_options.G_T_C, &debug.num_potentially_visible_points,
                     &debug.visible_landmarks, &debug.structure_matches);
  if (tracked) {
    // At least 1, because tracking reports true just when it has matches, so the ratio below never
    // divides by zero.
    const int n = static_cast<int>(debug.structure_matches.size());
    Eigen::Matrix3Xd map_points(3, n);
    Eigen::Matrix2Xd image_points(2, n);
    for (int i = 0; i < n; ++i) {
      const map_transport::StructureMatch& match = debug.structure_matches[i];
      map_points.col(i) = Backend().Data().GetLandmarkPosition(match.landmark_index);
      // A match names the keypoint by its index in the source keyframe, not by its column here, so
      // it is mapped back before measurements are read. In the tests column 0 is keypoint 10.
      const int projected_image_index = entry.GetProjectedImageIndex(match.keypoint_index);
      CHECK(projected_image_index != -1);
      image_points.col(i) = entry.measurements_normalized.col(projected_image_index);
    }
    Eigen::Matrix<double, 3, 4> C_T_G;
    std::vector<int> inliers;
    map_transport::StructureMatches inlier_matches;
    if (RunP3PRansac(image_points, map_points,
                     options_.verification_options.ransac_structure_matching,
                     /*use_fixed_number_of_iterations=*/true, &C_T_G, &inliers)) {
      const Pose C_T_G_pose(C_T_G);
      // The prior G_T_C times the estimated C_T_G is the identity when the two poses agree, so the
      // angle of the product is their difference in rotation. Translation is not compared.
      const double angle = RotationAngle((query_options.G_T_C * C_T_G_pose).quaternion());
      // The cast keeps 5 of 16 at 0.3125 instead of an integer zero. The comparison is strict, so
      // 4 of 16, exactly 0.25, does not succeed.
      debug.map_tracking_succeeded =
          static_cast<double>(inliers.size()) / n > kTrackingMinInlierRatio &&
          angle < kTrackingMaxRotationRadians;
      // Inliers are kept even when the ratio or the angle rules out success. If RANSAC finds no
      // pose, the list ends up empty.
      for (int i : inliers) inlier_matches.push_back(debug.structure_matches[i]);
    }
    debug.structure_matches = std::move(inlier_matches);
  } else {
    debug.structure_matches.clear();
  }
  FilterStructureMatches(entry, debug.nn_structure_matches,
                         options_.matching_engine_options.vote_filter_type(), &result->matches,
                         &debug.components);
}

// Locking entry point for callers outside Query; the work is in TrackMapLocked.
bool Localizer::TrackMap(const loop_closure::ProjectedImage& entry,
                         const geometry_toolbox::TypedTransformation<double>& G_T_C,
                         int32_t* num_potentially_visible_points,
                         std::vector<int32_t>* visible_landmarks,
                         map_transport::StructureMatches* structure_matches) {
  generic::ReaderLock lock(&mutex_);
  return TrackMapLocked(entry, G_T_C, num_potentially_visible_points, visible_landmarks,
                        structure_matches);
}

// Projects the landmarks of nearby keyframes into the image, compares each with the keypoints
// around its projection, and keeps the closest landmark per keypoint. Expects mutex_ to be held.
// The count and visible_landmarks are reset, but structure_matches is appended to, so pass it
// empty for the return value to mean that this call found matches.
bool Localizer::TrackMapLocked(const loop_closure::ProjectedImage& entry,
                               const geometry_toolbox::TypedTransformation<double>& G_T_C,
                               int32_t* num_potentially_visible_points,
                               std::vector<int32_t>* visible_landmarks,
                               map_transport::StructureMatches* structure_matches) const {
  CHECK_NOTNULL(num_potentially_visible_points);
  CHECK_NOTNULL(visible_landmarks);
  CHECK_NOTNULL(structure_matches);
  // An all-zero field of view would leave no room for a projection and make the search radius
  // zero.
  CHECK(entry.horizontal_fov_normalized.norm() != 0.0);
  CHECK(entry.vertical_fov_normalized.norm() != 0.0);
  // Column j must describe the same keypoint in both matrices, since the loops below use one index
  // for both.
  CHECK(entry.measurements_normalized.cols() == entry.projected_descriptors.cols());
  const double x_lo = entry.horizontal_fov_normalized(0), x_hi = entry.horizontal_fov_normalized(1);
  const double y_lo = entry.vertical_fov_normalized(0), y_hi = entry.vertical_fov_normalized(1);

  *num_potentially_visible_points = 0;
  visible_landmarks->clear();
  const int num_measurements = static_cast<int>(entry.measurements_normalized.cols());
  if (num_measurements == 0) return false;

  const LocalizationBackendBase& backend = Backend();
  const LocalizationBackendData& data = backend.Data();
  std::vector<loop_closure::KeyframeCameraId> nearby;
  Backend().Data().keyframe_spatial_index().GetNearbyKeyframes(
      G_T_C, kTrackingNumKeyframes, &nearby, kTrackingMaxDistanceMeters, kTrackingMaxAngleDegrees);
  if (nearby.empty()) return false;

  std::vector<BestMapTrackingMatch> best(num_measurements);
  // Holds landmarks that were rejected as well. The projection depends on the landmark and the
  // prior, not on the keyframe, so testing one again would give the same answer.
  std::unordered_set<int> visited;
  const Pose C_T_G = G_T_C.Inverse();

  std::unique_ptr<KeypointNeighborhoodSearchInterface> nn_keypoint_search =
      CreateKeypointNeighborhoodSearch(
          KeypointNeighborhoodSearchTypeFromName(FLAGS_map_tracking_keypoint_nn_search_function));
  CHECK(nn_keypoint_search);
  // Built once and reused for all keyframes. The y range comes before the x range; with a square
  // field of view, a swap would go unnoticed.
  nn_keypoint_search->BuildDatabase(entry.measurements_normalized, {y_lo, y_hi}, {x_lo, x_hi});
  CHECK(nn_keypoint_search->GetNumDatabaseEntries() == num_measurements);

  // In normalised image units, three two-hundredths of the vertical extent: for y from -1 to 1 it
  // is 3 * 2 / 200 = 0.03.
  const double radius = 3.0 * (y_hi - y_lo) / 200.0;
  int num_added = 0;
  std::vector<std::vector<int32_t>> nearby_keypoint_indices_vector;
  for (const loop_closure::KeyframeCameraId& keyframe_camera_id : nearby) {
    const int keyframe_index =
        generic::GetValueOrDie(data.keyframe_spatial_index().keyframe_map(), keyframe_camera_id);
    const std::vector<int>& landmark_indices = data.GetLandmarkIndicesForKeyframe(keyframe_index);
    // Sized for the case that all landmarks are visible; just the leading columns get filled.
    Eigen::Matrix2Xd points(2, landmark_indices.size());
    std::vector<int> used_landmarks_keyframe;
    for (const int landmark_index : landmark_indices) {
      CHECK(landmark_index >= 0);
      // The budget runs across keyframes in the order given. With 150 landmarks in the first and
      // 100 in the second, the second adds 51 and later keyframes add none.
      if (num_added >= kTrackingMaxLandmarks) break;
      if (!visited.insert(landmark_index).second) continue;
      const Eigen::Vector3d p = C_T_G * data.GetLandmarkPosition(landmark_index);
      // Drops points behind the camera or almost in its plane before the division by z.
      if (p.z() < 0.001) continue;
      const double u = p.x() / p.z(), v = p.y() / p.z();
      // Half-open on both axes: the lower border is inside, the upper one outside. Written as a
      // negated test so that a NaN coordinate is rejected too.
      if (!(x_lo <= u && u < x_hi && y_lo <= v && v < y_hi)) continue;
      // The size before push_back is the next free column, which keeps column k paired with
      // used_landmarks_keyframe[k].
      points.col(used_landmarks_keyframe.size()) = Eigen::Vector2d(u, v);
      used_landmarks_keyframe.push_back(landmark_index);
      ++num_added;
    }
    visible_landmarks->insert(visible_landmarks->end(), used_landmarks_keyframe.begin(),
                              used_landmarks_keyframe.end());
    // Cuts off the columns that were never written; their contents are undefined and could produce
    // false neighbours.
    const Eigen::Matrix2Xd used_points = points.leftCols(used_landmarks_keyframe.size());
    nn_keypoint_search->FindNearbyKeypoints(used_points, radius, &nearby_keypoint_indices_vector);
    for (size_t k = 0; k < used_landmarks_keyframe.size(); ++k) {
      const int landmark_index = used_landmarks_keyframe[k];
      for (const int32_t m : nearby_keypoint_indices_vector[k]) {
        BestMapTrackingMatch& record = best[m];
        // Makes the result depend on keyframe order: a first landmark at distance 7.24 is kept
        // even if a later one would be at distance 1.
        if (record.settled) continue;
        const std::vector<int>& landmark_descr_indices =
            data.GetDescriptorIndicesForLandmark(landmark_index);
        CHECK(!landmark_descr_indices.empty());
        // Compares one descriptor per landmark, the middle one of its list: index 0 of 1, 1 of 2,
        // 1 of 3.
        const int d = landmark_descr_indices[landmark_descr_indices.size() / 2];
        const float s = backend.index_interface()->GetDistance(
            entry.projected_descriptors.col(m), d);
        // Strict, so on equal distances the earlier landmark stays.
        if (s < record.distance) {
          record = {s, keyframe_index, landmark_index, d, s < kSettledDistance};
        }
      }
    }
  }
  *num_potentially_visible_points = static_cast<int32_t>(visible_landmarks->size());

  // Emits matches in keypoint order. Records are independent of each other, so two keypoints may
  // name the same landmark.
  for (int j = 0; j < num_measurements; ++j) {
    const BestMapTrackingMatch& record = best[j];
    if (!(record.distance < kNoMatchDistance)) continue;
    map_transport::StructureMatch match;
    // Translates the column into the source keypoint index, which QueryWithMapTracking reverses
    // before RANSAC.
    match.keypoint_index = entry.keyframe_feature_indices[j];
    match.distance = record.distance;
    match.neighbor_rank = 1;
    match.descriptor_index = record.descriptor_index;
    // The keyframe through which the landmark was first visited in this call, not the full set of
    // its observers.
    match.keyframe_indices = {record.keyframe_index};
    match.landmark_index = record.landmark_index;
    structure_matches->push_back(std::move(match));
  }
  return !structure_matches->empty();
}

// Splits matches into groups and gives the same split to components, in the same order. Expects
// mutex_ to be held, since the filters need the number of entries in the back end.
void Localizer::FilterStructureMatches(
    const loop_closure::ProjectedImage& entry,
    const map_transport::StructureMatches& structure_matches,
    loop_closure::VoteFilterType vote_filter_type, std::vector<StructureMatchGroup>* matches,
    std::vector<map_transport::StructureMatches>* components) const {
  CHECK_NOTNULL(matches);
  CHECK_NOTNULL(components);
  const loop_closure::KeyframeCameraId query_id{entry.keyframe_id, entry.camera_index};
  if (vote_filter_type == loop_closure::kNoFilter) {
    // This path adds exactly one group, even when there are no matches, so matches has to start
    // empty for that group to be the sole one.
    CHECK(matches->empty());
    StructureMatchGroup group;
    group.query_keyframe_camera_id = query_id;
    group.structure_matches = structure_matches;
    matches->push_back(std::move(group));
    components->push_back(structure_matches);
    return;
  }
  const loop_closure::LoopDetectorOptionsVerification& verification = options_.verification_options;
  const int min_num_points = verification.ransac_structure_matching.min_num_points;
  std::unique_ptr<VoteToStructureMatchFilter> filter;
  if (vote_filter_type == loop_closure::kLargeComponentBasedFilter) {
    filter = std::make_unique<LargeComponentBasedFilter>(min_num_points);
  } else if (vote_filter_type == loop_closure::kCovisibilityGraphBasedFilter) {
    filter = std::make_unique<CovisibilityGraphBasedFilter>(
        verification.max_num_covisibility_components, min_num_points,
        verification.covisibility_graph_fraction_of_keyframes);
  }
  // Reached with null for a filter type not handled above, which is therefore fatal.
  CHECK(filter != nullptr);
  *components = filter->Filter(static_cast<int>(Backend().Data().NumEntries()), structure_matches);
  for (const map_transport::StructureMatches& component : *components) {
    StructureMatchGroup group;
    group.query_keyframe_camera_id = query_id;
    group.structure_matches = component;
    matches->push_back(std::move(group));
  }
}

// Like the other methods that change the map, takes the exclusive lock and so waits for running
// queries to finish.
void Localizer::AddProjectedImageWithLandmarks(
    const loop_closure::ProjectedImage& entry,
    const geometry_toolbox::TypedTransformation<double>& G_T_C,
    const LandmarkPositions& landmarks) {
  generic::WriterLock lock(&mutex_);
  Backend().AddProjectedImageWithLandmarks(entry, G_T_C, landmarks);
}

void Localizer::RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) {
  generic::WriterLock lock(&mutex_);
  Backend().RemoveLandmarks(landmark_ids);
}

void Localizer::UpdateLandmarks(
    const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
    const map_structure::Map& map) {
  generic::WriterLock lock(&mutex_);
  Backend().UpdateLandmarks(landmark_ids, map);
}

void Localizer::LoadSummaryMap(
    const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map) {
  // A null map is fatal, and is caught before the lock is taken.
  CHECK(summary_map);
  generic::WriterLock lock(&mutex_);
  Backend().LoadSummaryMap(summary_map);
}

void Localizer::ProjectDescriptors(
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected_descriptors) const {
  generic::ReaderLock lock(&mutex_);
  CHECK_NOTNULL(Backend().index_interface());
  Backend().index_interface()->ProjectDescriptors(descriptors, projected_descriptors);
}

// Empties the back end but keeps it, so images can be added again without another Init.
void Localizer::Clear() {
  generic::WriterLock lock(&mutex_);
  Backend().ClearBackend();
}

int Localizer::GetNumKeyframes() {
  generic::ReaderLock lock(&mutex_);
  return static_cast<int>(Backend().Data().NumEntries());
}

Eigen::Vector3d Localizer::GetLandmarkPosition(int landmark_index) {
  generic::ReaderLock lock(&mutex_);
  return Backend().Data().GetLandmarkPosition(landmark_index);
}

// For a landmark loaded from a summary map the entries are NaN, so test for that before using the
// matrix.
Eigen::Matrix3d Localizer::GetLandmarkCovariance(int landmark_index) {
  generic::ReaderLock lock(&mutex_);
  return Backend().Data().GetLandmarkCovariance(landmark_index);
}

std::pair<loop_closure::KeyframeCameraId, int32_t> Localizer::GetObservation(
    int descriptor_index) {
  generic::ReaderLock lock(&mutex_);
  const LocalizationBackendData::Observation observation =
      Backend().Data().GetObservation(descriptor_index);
  return {{observation.keyframe_id, observation.camera_index}, observation.keypoint_index};
}

// Returns a pointer to the stored pose, not a copy. The lock is released on return, so the pointer
// should not be used while Init, Clear or another writer may run. An index out of range is fatal.
const geometry_toolbox::TypedTransformation<double>* Localizer::GetKeyframePose(
    int keyframe_index) {
  generic::ReaderLock lock(&mutex_);
  return &Backend().Data().keyframe_spatial_index().GetPose(keyframe_index);
}

bool Localizer::HasLandmarkIndex(int landmark_index) {
  generic::ReaderLock lock(&mutex_);
  return Backend().Data().HasLandmarkIndex(landmark_index);
}

generic::UniqueId Localizer::GetLandmarkId(int landmark_index) {
  generic::ReaderLock lock(&mutex_);
  return Backend().Data().GetLandmarkId(landmark_index);
}

// The key is keyframe and camera together, so another camera of a known keyframe is not found.
bool Localizer::HasKeyframe(const loop_closure::KeyframeCameraId& keyframe_camera_id) {
  generic::ReaderLock lock(&mutex_);
  return Backend().Data().keyframe_spatial_index().keyframe_map().count(keyframe_camera_id) > 0;
}

}  // namespace localization
