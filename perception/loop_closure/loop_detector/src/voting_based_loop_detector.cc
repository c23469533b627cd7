/*
 * Finds stored keyframes that show the same place as a query image. The backend's votes give a
 * shortlist, whose members are then matched descriptor by descriptor against the query and kept
 * only if geometry and gravity agree. Changes to the database take the writer lock, while searches
 * and descriptor projection share the reader lock. Init must have succeeded before Find is called,
 * or a check ends the process.
 */
#include "perception/loop_closure/loop_detector/include/loop_detector/voting_based_loop_detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometric_verification.h"

namespace loop_closure {
namespace {

// An exclusive limit on the squared distance: 5.9 passes, 6.0 does not. It corresponds to a
// distance of about 2.45.
constexpr float kMaxDirectMatchDistanceSquared = 6.0f;

// Translates a column of the projected image into the feature's index in its keyframe, and dies on
// a column outside the table instead of reading past it.
int32_t KeyframeFeatureIndex(const ProjectedImage& image, int project_image_index) {
  CHECK(project_image_index >= 0);
  CHECK(project_image_index < static_cast<int>(image.keyframe_feature_indices.size()));
  return image.keyframe_feature_indices[project_image_index];
}

}  // namespace

VotingBasedLoopDetector::VotingBasedLoopDetector() = default;
VotingBasedLoopDetector::~VotingBasedLoopDetector() = default;

bool VotingBasedLoopDetector::Init(const LoopDetectorInitOptions& options,
                                   const LoopClosureFileProvider& lc_file_provider) {
  generic::WriterLock lock(&mutex_);
  // The copy is stored even when the backend then fails, so a non-null options_ only shows that
  // Init was called; initialized_ tells whether it worked. Find checks both.
  options_ = std::make_unique<LoopDetectorInitOptions>(options);
  initialized_ = backend_.Init(*options_, lc_file_provider);
  return initialized_;
}

void VotingBasedLoopDetector::Clear() {
  generic::WriterLock lock(&mutex_);
  // options_ and initialized_ keep their values; only the backend is emptied.
  backend_.ClearBackend();
}

void VotingBasedLoopDetector::Insert(const ProjectedImage& projected_image,
                                     const geometry_toolbox::TypedTransformation<double>& G_T_C) {
  generic::WriterLock lock(&mutex_);
  backend_.AddEntry(projected_image, G_T_C);
}

void VotingBasedLoopDetector::ProjectDescriptors(const DescriptorRefs& descriptors,
                                                 Eigen::MatrixXf* projected) const {
  generic::ReaderLock lock(&mutex_);
  CHECK_NOTNULL(backend_.index_interface());
  backend_.index_interface()->ProjectDescriptors(descriptors, projected);
}

// Candidates are tried in order of votes and the search stops once enough are verified, so the
// results are not ranked by geometric quality. They are appended to matches, and entries already
// there count towards max_matches; pass an empty vector and a max_matches of at least 1 to have it
// act as the cap.
void VotingBasedLoopDetector::Find(loop_detector::GeometryVerifier* verifier,
                                   const ProjectedImage& query, int max_matches,
                                   std::vector<ImageToImageMatch>* matches) {
  CHECK_NOTNULL(matches);
  CHECK_NOTNULL(verifier);
  // Held until the return, because the references to stored images used below rely on no writer
  // changing the backend meanwhile.
  generic::ReaderLock lock(&mutex_);
  CHECK(options_ != nullptr);
  const LoopDetectorOptionsVerification& verification = options_->verification_options;

  localization::KeyframeMatches keyframe_matches;
  backend_.GetNearestKeyframeMatches(query, &keyframe_matches);

  // Most-voted keyframes far enough from the query in time.
  const double min_time_difference = verification.min_match_image_time_difference;
  std::vector<std::pair<int, generic::UniqueId>> candidates;
  for (const auto& entry : keyframe_matches) {
    const ProjectedImage& stored = *backend_.GetEntry(entry.first).projected_image;
    // The gap counts in both directions. With a minimum of 10, a stored image 9 away is skipped
    // and one exactly 10 away stays.
    if (std::abs(stored.timestamp - query.timestamp) < min_time_difference) continue;
    candidates.emplace_back(static_cast<int>(entry.second.size()), entry.first);
  }
  // The shortlist exceeds max_matches because verification may reject some: 1 gives 4 and 3 gives
  // 6, or fewer when there are not that many candidates.
  const size_t k = std::min(candidates.size(), static_cast<size_t>(std::max(4, 2 * max_matches)));
  // Only the first k entries end up ordered, which suffices as the rest are cut off next. The
  // order among equal votes is unspecified.
  std::partial_sort(candidates.begin(), candidates.begin() + k, candidates.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  candidates.resize(k);

  // Queries share the lock: each matches against an index of its own.
  CHECK(initialized_);
  localization::kd_tree_index::KDTreeIndex direct_matching_index(
      options_->matching_engine_options);
  direct_matching_index.Clear();
  direct_matching_index.WrapDescriptorsAndGravityRectifiedOrientations(
      query.projected_descriptors, query.gravity_rectified_orientations);
  // The refresh must follow the wrapping and precede the first search. The index holds the query's
  // descriptors, so it is built once and serves all candidates.
  direct_matching_index.RefreshIndex();
  for (const auto& candidate_entry : candidates) {
    const ProjectedImage& candidate = *backend_.GetEntry(candidate_entry.second).projected_image;
    CHECK(candidate.measurements_normalized.cols() == candidate.projected_descriptors.cols())
        << "map_measurements_normalized.cols() == result.projected_descriptors.cols()";
    ImageToImageMatch match;
    match.query_keyframe_id = query.keyframe_id;
    match.query_camera_index = query.camera_index;
    match.match_keyframe_id = candidate.keyframe_id;
    match.match_camera_index = candidate.camera_index;
    // A stored image of the query's own keyframe that passes the time filter is fatal here, so
    // query a keyframe before inserting it.
    CHECK(match.query_keyframe_id != match.match_keyframe_id);

    Eigen::MatrixXi indices;
    Eigen::MatrixXf distances;
    const int num_columns = static_cast<int>(candidate.projected_descriptors.cols());
    indices.resize(1, num_columns);
    distances.resize(1, num_columns);
    if (num_columns > 0 && query.projected_descriptors.cols() > 0) {
      direct_matching_index.GetNNearestNeighbors(candidate.projected_descriptors,
                                                 candidate.gravity_rectified_orientations, 1,
                                                 &indices, &distances);
    }
    // The query test is repeated because the search is skipped for an empty query, which leaves
    // indices and distances uninitialised. Each candidate column yields at most one match, but
    // several may share a query feature.
    for (int c = 0; c < num_columns && query.projected_descriptors.cols() > 0; ++c) {
      const int q = indices(0, c);
      const float d = distances(0, c);
      if (q == -1 || !std::isfinite(d) || !(d < kMaxDirectMatchDistanceSquared)) continue;
      // The candidate comes first and the query second, both in the keyframe feature indices and
      // in the columns after them.
      match.direct_matches.push_back(
          {KeyframeFeatureIndex(candidate, c), KeyframeFeatureIndex(query, q), c, q});
    }

    std::vector<int> inliers;
    // Verify must run first: it fills match.map_q_query, which the gravity check compares with the
    // two images' gravity directions.
    if (verifier->Verify(verification, match.direct_matches, query, candidate, &match.map_p_query,
                         &match.map_q_query, &match.covariance, &inliers) &&
        loop_detector::CheckGravityConsistency(candidate.C_gravity, query.C_gravity,
                                               match.map_q_query,
                                               verification.gravity_direction_threshold_degrees)) {
      // The inliers are positions in direct_matches, so they have to be resolved before match is
      // moved away.
      for (const int i : inliers) match.inlier_matches.push_back(match.direct_matches[i]);
      matches->push_back(std::move(match));
      if (static_cast<int>(matches->size()) >= max_matches) break;
    }
  }
}

}  // namespace loop_closure
