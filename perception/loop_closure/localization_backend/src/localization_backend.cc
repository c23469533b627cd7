/*
 * Stores images as searchable descriptors and turns a query image into matches with map landmarks.
 * Adding an image registers its keyframe in backend_data_, puts its descriptors into
 * index_interface_ and then records which landmark and keyframe each descriptor number belongs to;
 * a summary map fills both in one go. A query runs the other way: the index returns descriptor
 * numbers, which ConvertNNToStructureMatches traces to landmarks and their observing keyframes.
 * Both sides must therefore number descriptors alike, and options_ and index_interface_ must be
 * set before data is added.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/commandlineflags/commandlineflags.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/gravity_aligned_orientations.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

DEFINE_bool(use_constant_space_relocalization, false,
            "Whether to use constant-space relocalization mode, which keeps loaded map fixed and "
            "only keeps a constant number of loop closure keyframes in the map at a time.");
DEFINE_string(projected_descriptors_file, "",
              "Filename of binary matrix file containing already projected descriptors");

namespace localization {
namespace {

std::vector<float> ToFloats(const Eigen::VectorXf& v) {
  return std::vector<float>(v.data(), v.data() + v.size());
}

}  // namespace

LocalizationBackendBase::~LocalizationBackendBase() = default;

void LocalizationBackendBase::ClearDatabase() { compressed_image_storage_.clear(); }

// Marks landmarks invalid. Their descriptors stay in the index and can still be found;
// ConvertNNToStructureMatches drops them through IsLandmarkValid.
void LocalizationBackendBase::RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) {
  backend_data_.RemoveLandmarks(landmark_ids);
}

void LocalizationBackendBase::UpdateLandmarks(
    const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
    const map_structure::Map& map) {
  backend_data_.UpdateLandmarks(landmark_ids, map);
}

// Landmarks go in before the image because AddDescriptorObservations aborts on a landmark that has
// no record yet. Just the two counts are compared here, not the ids.
void LocalizationBackendBase::AddProjectedImageWithLandmarks(
    const loop_closure::ProjectedImage& entry,
    const geometry_toolbox::TypedTransformation<double>& G_T_C,
    const LandmarkPositions& landmarks) {
  CHECK(entry.landmarks.size() == landmarks.size());
  for (const auto& landmark : landmarks) {
    backend_data_.AddOrUpdateLandmark(landmark.first, landmark.second);
  }
  AddProjectedImage(entry, G_T_C);
}

int LocalizationBackendBase::NumNeighbors() const {
  return GetNumNeighbors(options_->matching_engine_options.num_neighbors(),
                         backend_data_.num_descriptors());
}

void LocalizationBackendBase::AddProjectedImage(
    const loop_closure::ProjectedImage& entry,
    const geometry_toolbox::TypedTransformation<double>& G_T_C) {
  CHECK(entry.keyframe_id.IsValid());
  CHECK(options_.get()) << "Backend not initialized.";
  // The keyframe is registered before the descriptors are looked at, so an entry without
  // descriptors still leaves a keyframe behind, one with no landmarks.
  const int keyframe_index = backend_data_.AddKeyframe({entry.keyframe_id, entry.camera_index},
                                                       G_T_C, {entry.timestamp, entry.dataset_id});
  CHECK(index_interface_ != nullptr);
  int db_descriptor_offset = -1;
  if (!entry.compressed_descriptors.first.empty()) {
    CHECK(static_cast<int>(entry.compressed_descriptors.first.size()) ==
          static_cast<int>(entry.landmarks.size()));
    auto block = std::make_unique<CompressedBlock>();
    block->descriptors = entry.compressed_descriptors;
    block->orientation_bytes = QuantizeOrientations(ToFloats(entry.gravity_rectified_orientations));
    // The block moves into storage first, so the references passed to the index point at data this
    // object owns and not at a local that ends with the call.
    compressed_image_storage_.push_back(std::move(block));
    const CompressedBlock& stored = *compressed_image_storage_.back();
    db_descriptor_offset = AddQuantizedDescriptorsToIndex(
        index_interface_.get(), options_->matching_engine_options.projected_descriptor_dimensions(),
        stored.descriptors, stored.orientation_bytes);
  } else {
    CHECK(entry.projected_descriptors.cols() == static_cast<int>(entry.landmarks.size()));
    if (entry.projected_descriptors.cols() == 0) {
      LOG(WARNING) << "No descriptors for entry " << entry.keyframe_id
                   << " camera: " << entry.camera_index;
      return;
    }
    // The index may take the matrices over; the back end keeps no use for them.
    Eigen::MatrixXf descriptors = entry.projected_descriptors;
    Eigen::VectorXf orientations = entry.gravity_rectified_orientations;
    db_descriptor_offset = index_interface_->AddDescriptors(descriptors, orientations);
  }
  CHECK(!entry.landmarks.empty());
  CHECK(db_descriptor_offset >= 0);
  // Descriptor i of the entry has the number offset + i: with offset 100 and three landmarks,
  // records 100 to 102 are written.
  backend_data_.AddDescriptorObservations(db_descriptor_offset, keyframe_index,
                                          entry.keyframe_feature_indices, entry.landmarks);
}

void LocalizationBackendBase::LoadSummaryMap(
    const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map_ptr) {
  CHECK(summary_map_ptr);
  // Summary keyframes are numbered from 0 and must get the same numbers in the spatial index,
  // which therefore has to be empty.
  CHECK(backend_data_.NumEntries() == 0u)
      << "Loading a localization map into a previously filled localization "
      << "backend is not supported.";
  const map_structure::LocalizationSummaryMap& summary_map = *summary_map_ptr;
  const bool compressed = summary_map.compressed_descriptors.second.cols() > 0;
  // Returns before backend_data_ is touched, so another map can still be loaded afterwards.
  if (!compressed && summary_map.projected_descriptors().cols() == 0) {
    LOG(WARNING) << "Skipping over empty localization summary map.";
    return;
  }
  // Has to come first: it sets the descriptor count against which the sizes below are checked.
  backend_data_.LoadFromSummaryMap(summary_map_ptr);
  const int num_descriptors = backend_data_.num_descriptors();
  if (!compressed) {
    CHECK(num_descriptors == summary_map.projected_descriptors().cols());
    Eigen::VectorXf orientations;
    ComputeGravityAlignedKeypointOrientations(summary_map, &orientations);
    // The shared map is const and AddDescriptors may take the matrix over, hence the copy. Column
    // order matters, since landmark_constraints refer to descriptors by number.
    Eigen::MatrixXf descriptors = summary_map.projected_descriptors();
    index_interface_->AddDescriptors(descriptors, orientations);
    return;
  }
  auto block = std::make_unique<CompressedBlock>();
  if (summary_map.compression_type() ==
      map_structure::LocalizationSummaryMap::LKCompressed) {
    CHECK(summary_map.gravity_rectified_keypoint_orientations.size() == num_descriptors);
    // The map carries the orientation bytes already; they only change container here.
    const Eigen::VectorXf& bytes = summary_map.gravity_rectified_keypoint_orientations;
    block->orientation_bytes.resize(bytes.size());
    for (Eigen::Index i = 0; i < bytes.size(); ++i) {
      // The cast drops a fraction and needs values from 0 to 255; 17.0 becomes 17.
      block->orientation_bytes[i] = static_cast<uint8_t>(bytes(i));
    }
  } else {
    Eigen::VectorXf orientations;
    ComputeGravityAlignedKeypointOrientations(summary_map, &orientations);
    summary_orientation_bytes_ = QuantizeOrientations(ToFloats(orientations));
    block->orientation_bytes = summary_orientation_bytes_;
  }
  CHECK(num_descriptors == summary_map.compressed_descriptors.first.rows());
  const Eigen::VectorXi& words = summary_map.compressed_descriptors.first;
  block->descriptors.first.assign(words.data(), words.data() + words.size());
  block->descriptors.second = summary_map.compressed_descriptors.second;
  compressed_image_storage_.push_back(std::move(block));
  const CompressedBlock& stored = *compressed_image_storage_.back();
  AddQuantizedDescriptorsToIndex(index_interface_.get(),
                                 options_->matching_engine_options.projected_descriptor_dimensions(),
                                 stored.descriptors, stored.orientation_bytes);
}

size_t LocalizationBackendBase::SizeInBytes() const {
  return backend_data_.SizeInBytes() +
         (index_interface_ != nullptr ? index_interface_->SizeInBytes() : 0);
}

// Searches the whole index, then filters. In indices and distances a column is a query feature and
// a row a neighbour rank. The time window comes from the verification options, whereas the local
// variant gets it from its caller.
void LocalizationBackend::GetStructureMatches(const loop_closure::ProjectedImage& entry,
                                              map_transport::StructureMatches* matches) const {
  CHECK_NOTNULL(matches);
  matches->clear();
  CheckQuery(entry);
  CHECK(options_.get());
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  SearchIndex(entry, NumNeighbors(), &indices, &distances);
  ConvertNNToStructureMatches(entry, indices, distances, matches,
                              options_->verification_options.min_match_image_time_difference);
}

// Searches just the descriptors of landmarks seen by the given keyframes and takes one neighbour
// per query feature. A landmark's descriptors from other keyframes take part too. An empty
// keyframe list aborts; a query without measurements, or keyframes that yield no candidates, give
// an empty result.
void LocalizationBackend::GetStructureMatchesLocal(
    const loop_closure::ProjectedImage& entry,
    const std::vector<loop_closure::KeyframeCameraId>& nearby_keyframes,
    map_transport::StructureMatches* matches, double min_time_difference) const {
  CHECK_NOTNULL(matches);
  CHECK(!nearby_keyframes.empty());
  matches->clear();
  if (entry.measurements_normalized.cols() == 0) {
    LOG(WARNING) << "No descriptors for query: " << entry.keyframe_id;
    return;
  }
  CHECK(entry.projected_descriptors.cols() != 0);
  CHECK(entry.gravity_rectified_orientations.size() == 0 ||
        entry.gravity_rectified_orientations.size() == entry.projected_descriptors.cols());
  std::vector<int> candidates;
  // The 30 per keyframe sets the initial capacity and is no limit; the vector grows if needed.
  candidates.reserve(30 * nearby_keyframes.size());
  for (const loop_closure::KeyframeCameraId& id : nearby_keyframes) {
    for (const int lm_idx : backend_data_.GetLandmarkIndicesForKeyframe(id)) {
      CHECK(!backend_data_.GetDescriptorIndicesForLandmark(lm_idx).empty());
      const std::vector<int>& descriptors = backend_data_.GetDescriptorIndicesForLandmark(lm_idx);
      candidates.insert(candidates.end(), descriptors.begin(), descriptors.end());
    }
  }
  if (candidates.empty()) {
    LOG(WARNING) << "Obtained no DB descriptor indices for " << nearby_keyframes.size()
                 << " nearby keyframes.";
    return;
  }
  // A landmark seen by two of the keyframes contributes its descriptors twice; sorting brings
  // equal numbers together but keeps them.
  std::sort(candidates.begin(), candidates.end());
  const Eigen::Index n = entry.projected_descriptors.cols();
  Eigen::MatrixXi indices(1, n);
  Eigen::MatrixXf distances(1, n);
  index_interface_->GetNNearestNeighborsInSubset(entry.projected_descriptors,
                                                 entry.gravity_rectified_orientations, 1,
                                                 candidates, &indices, &distances);
  ConvertNNToStructureMatches(entry, indices, distances, matches, min_time_difference);
}

// Appends at most one match per pair of keypoint and landmark, using the best ranked descriptor of
// that landmark. Within a keypoint the matches are ordered by landmark index and not by distance.
void LocalizationBackend::ConvertNNToStructureMatches(
    const loop_closure::ProjectedImage& entry, const Eigen::MatrixXi& indices,
    const Eigen::MatrixXf& distances_sq, map_transport::StructureMatches* structure_matches,
    double min_time_difference) const {
  CHECK_NOTNULL(structure_matches);
  structure_matches->reserve(structure_matches->size() + indices.cols());
  CHECK(options_ != nullptr);
  CHECK(indices.cols() == entry.measurements_normalized.cols());
  CHECK(indices.cols() == distances_sq.cols());
  const double radius = options_->matching_engine_options.knn_max_radius();
  // The distances are squares, so the radius is squared once: a radius of 0.5 gives a limit of
  // 0.25.
  const float r2 = static_cast<float>(radius * radius);
  std::vector<std::pair<int, int>> landmark_ranks;
  // Each neighbour leads through three records far apart in a large map (descriptor, landmark,
  // its observers): they are fetched a few keypoints ahead, one step every two keypoints.
  const auto prefetch = [&](Eigen::Index column, int step) {
    if (column >= indices.cols()) return;
    for (Eigen::Index r = 0; r < indices.rows(); ++r) {
      const float e = distances_sq(r, column);
      if (e > r2 || indices(r, column) == -1 || !std::isfinite(e)) break;
      backend_data_.PrefetchDescriptor(indices(r, column), step);
    }
  };
  for (Eigen::Index j = 0; j < indices.cols(); ++j) {
    // Column 6 has its descriptor record fetched at j = 0, its landmark at j = 2 and the observer
    // list at j = 4, and is used at j = 6. Each step reads what the one before fetched, so the
    // order matters for speed; the results do not depend on it.
    prefetch(j + 6, 0);
    prefetch(j + 4, 1);
    prefetch(j + 2, 2);
    const int project_image_index = static_cast<int>(j);
    CHECK(project_image_index >= 0);
    CHECK(project_image_index < static_cast<int>(entry.keyframe_feature_indices.size()));
    const int keypoint = entry.keyframe_feature_indices[project_image_index];
    landmark_ranks.clear();
    for (Eigen::Index r = 0; r < indices.rows(); ++r) {
      const int d = indices(r, j);
      const float e = distances_sq(r, j);
      // Stopping at the first failure relies on neighbours sorted by distance, with unused slots
      // at the end. The isfinite test is needed for NaN, for which e > r2 is false.
      if (e > r2 || d == -1 || !std::isfinite(e)) break;
      const int l = backend_data_.GetLandmarkIndexForDescriptor(d);
      // A descriptor without a landmark is skipped, yet r keeps counting, so the stored rank is
      // still the row in indices.
      if (l >= 0) landmark_ranks.emplace_back(l, static_cast<int>(r));
    }
    // Stable by landmark, in place: a keypoint has a handful of neighbours, and std::stable_sort
    // would take a buffer from the heap for each.
    for (size_t i = 1; i < landmark_ranks.size(); ++i) {
      const std::pair<int, int> moved = landmark_ranks[i];
      size_t k = i;
      // The strict comparison leaves equal landmarks in rank order: (7,0), (3,1), (7,2) becomes
      // (3,1), (7,0), (7,2). The unique step then keeps (3,1) and (7,0), the best rank for each
      // landmark.
      for (; k > 0 && moved.first < landmark_ranks[k - 1].first; --k) {
        landmark_ranks[k] = landmark_ranks[k - 1];
      }
      landmark_ranks[k] = moved;
    }
    landmark_ranks.erase(std::unique(landmark_ranks.begin(), landmark_ranks.end(),
                                     [](const std::pair<int, int>& a,
                                        const std::pair<int, int>& b) {
                                       return a.first == b.first;
                                     }),
                         landmark_ranks.end());
    for (const std::pair<int, int>& landmark_rank : landmark_ranks) {
      const int l = landmark_rank.first;
      const int r = landmark_rank.second;
      if (!backend_data_.IsLandmarkValid(l)) continue;
      const std::vector<int>& keyframes = backend_data_.GetKeyframeIndicesForLandmark(l);
      std::vector<int32_t> observers;
      observers.reserve(keyframes.size());
      for (const int kf : keyframes) {
        const KeyframeInfo& info = backend_data_.GetKeyframeInfo(kf);
        // With a window of 10 and a query at time 100, a keyframe of the same dataset at 95 is
        // left out and one at 90 is kept, as the comparison is strict. An invalid dataset id turns
        // the time test off.
        if (info.dataset_id.IsValid() &&
            std::abs(entry.timestamp - info.time) < min_time_difference &&
            info.dataset_id == entry.dataset_id) {
          continue;
        }
        observers.push_back(kf);
      }
      // A landmark seen solely by excluded keyframes, or by none, gives no match.
      if (observers.empty()) continue;
      map_transport::StructureMatch match;
      match.keypoint_index = keypoint;
      // This is the squared distance, so it compares with r2 and not with the radius.
      match.distance = distances_sq(r, j);
      match.neighbor_rank = r;
      match.descriptor_index = indices(r, j);
      match.keyframe_indices = std::move(observers);
      match.landmark_index = l;
      structure_matches->push_back(std::move(match));
    }
  }
}

}  // namespace localization
