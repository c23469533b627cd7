/*
 * Keeps a database of keyframe images and finds the stored keyframes that look like a query image.
 * Adding an entry stores a copy of the image, registers its keyframe, hands the descriptors to the
 * search index and records which keyframe owns each number the index gives out. A query goes the
 * other way: the index returns descriptor numbers, the table turns them into keyframes, and the
 * matches are grouped by keyframe id. Index and table must therefore agree on the numbering, which
 * the checks here enforce as entries are added.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/loop_closure_backend.h"

#include <cmath>

#include "base/generic/map_util.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"

namespace localization {

// Expects a number of at least 0; NNToKeyframeMatches stops at -1 before it gets here. A number
// skipped between two blocks yields -1.
int LoopClosureBackendData::GetKeyframeIndexForDescriptor(int descriptor_index) const {
  CHECK(descriptor_index < static_cast<int>(descriptor_index_to_keyframe_index_.size()));
  return descriptor_index_to_keyframe_index_[descriptor_index];
}

// Returns a reference to the stored list, which AddDescriptorIndices extends, so copy it before
// adding descriptors while walking over it.
const std::vector<int>& LoopClosureBackendData::GetDescriptorIndicesForKeyframe(
    int keyframe_index) const {
  CHECK(keyframe_index >= 0);
  CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
  return keyframe_data_[keyframe_index].indices;
}

// Gives the numbers from descriptor_offset up to, but not including, descriptor_offset + count to
// one keyframe. With a table of 4, an offset of 6 and a count of 2, the table grows to 8: 4 and 5
// stay -1, while 6 and 7 get the keyframe.
void LoopClosureBackendData::AddDescriptorIndices(int descriptor_offset, int keyframe_index,
                                                  int count) {
  CHECK(keyframe_index >= 0);
  CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
  const int final_size = descriptor_offset + count;
  if (static_cast<int>(descriptor_index_to_keyframe_index_.size()) < final_size) {
    descriptor_index_to_keyframe_index_.resize(final_size, -1);
  }
  for (int j = descriptor_offset; j < final_size; ++j) {
    descriptor_index_to_keyframe_index_[j] = keyframe_index;
    keyframe_data_[keyframe_index].indices.push_back(j);
  }
  // The new block must end exactly where the table ends. With a table of 8, a block from 2 to 4
  // would end at 5 and fail, so blocks have to arrive in rising order.
  CHECK(static_cast<int>(descriptor_index_to_keyframe_index_.size()) == final_size);
  // Counts real descriptors only, so with gaps it is smaller than the table.
  num_descriptors_ += count;
}

void LoopClosureBackendData::ClearDerived() {
  descriptor_index_to_keyframe_index_.clear();
  num_descriptors_ = 0;
}

// Checks that every descriptor listed under a keyframe points back to it. Table entries of -1 are
// in no list and are not visited.
void LoopClosureBackendData::CheckConsistency() const {
  for (int kf_idx = 0; kf_idx < static_cast<int>(keyframe_data_.size()); ++kf_idx) {
    for (const int descr_idx : keyframe_data_[kf_idx].indices) {
      CHECK(GetKeyframeIndexForDescriptor(descr_idx) == kf_idx);
    }
  }
}

LoopClosureBackend::~LoopClosureBackend() = default;

void LoopClosureBackend::ClearDatabase() { database_.clear(); }

void LoopClosureBackend::AddEntry(const loop_closure::ProjectedImage& entry,
                                  const geometry_toolbox::TypedTransformation<double>& G_T_C) {
  CHECK(entry.keyframe_id.IsValid());
  // The key is the keyframe id alone, so a second camera of the same keyframe also counts as a
  // duplicate.
  CHECK(database_.count(entry.keyframe_id) == 0u) << "Duplicate entry.";
  auto it = database_.emplace(
      entry.keyframe_id,
      DatabaseEntry{std::make_unique<loop_closure::ProjectedImage>(entry), G_T_C, {}});
  CHECK_NOTNULL(it.first->second.projected_image.get());
  DatabaseEntry& stored_entry = it.first->second;
  // From here on the descriptors are read from the stored copy, not from the argument. Whatever
  // the index keeps pointing to then lives as long as the database entry, not just as long as the
  // call.
  const loop_closure::ProjectedImage& projected_image = *stored_entry.projected_image;
  const int kf = backend_data_.AddKeyframe({entry.keyframe_id, entry.camera_index}, G_T_C,
                                           {entry.timestamp, entry.dataset_id});
  CHECK(index_interface_ != nullptr);
  int db_descriptor_offset = -1;
  int n = 0;
  // An image carries its descriptors either as float columns or in compressed form. In both cases
  // there must be one landmark entry per descriptor.
  if (projected_image.compressed_descriptors.first.empty()) {
    CHECK(projected_image.projected_descriptors.cols() ==
          static_cast<int>(projected_image.landmarks.size()));
    n = static_cast<int>(projected_image.projected_descriptors.cols());
    if (n == 0) {
      LOG(WARNING) << "No descriptors for entry " << entry.keyframe_id
                   << " camera: " << entry.camera_index;
      // The entry and its keyframe stay registered; there is just nothing to index, so no
      // descriptor numbers are assigned.
      return;
    }
    db_descriptor_offset = index_interface_->WrapDescriptors(
        projected_image.projected_descriptors, projected_image.gravity_rectified_orientations);
  } else {
    CHECK(static_cast<int>(projected_image.compressed_descriptors.first.size()) ==
          static_cast<int>(projected_image.landmarks.size()));
    n = static_cast<int>(projected_image.compressed_descriptors.first.size());
    const Eigen::VectorXf& o = projected_image.gravity_rectified_orientations;
    // The bytes are kept in the database entry, not in a local variable, so they outlast this call
    // together with the compressed descriptors.
    stored_entry.orientation_bytes =
        QuantizeOrientations(std::vector<float>(o.data(), o.data() + o.size()));
    db_descriptor_offset = AddQuantizedDescriptorsToIndex(
        index_interface_.get(), options_->matching_engine_options.projected_descriptor_dimensions(),
        projected_image.compressed_descriptors, stored_entry.orientation_bytes);
  }
  CHECK(db_descriptor_offset >= 0);
  backend_data_.AddDescriptorIndices(db_descriptor_offset, kf, n);
}

// Old matches are cleared before the search. The number of neighbours asked for depends on both
// the configured value and how many descriptors are stored.
void LoopClosureBackend::GetNearestKeyframeMatches(const loop_closure::ProjectedImage& entry,
                                                   KeyframeMatches* matches) const {
  CHECK_NOTNULL(matches);
  matches->clear();
  CheckQuery(entry);
  CHECK(options_.get()) << "Backend not initialized.";
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  SearchIndex(entry,
              GetNumNeighbors(options_->matching_engine_options.num_neighbors(),
                              backend_data_.num_descriptors()),
              &indices, &distances);
  NNToKeyframeMatches(entry, indices, distances, matches,
                      options_->verification_options.min_match_image_time_difference);
}

// Each column belongs to one query descriptor and each row to a neighbour rank. Results are added
// to the map without clearing it.
void LoopClosureBackend::NNToKeyframeMatches(const loop_closure::ProjectedImage& entry,
                                             const Eigen::MatrixXi& indices,
                                             const Eigen::MatrixXf& distances_sq,
                                             KeyframeMatches* keyframe_matches,
                                             double min_time_difference) const {
  CHECK_NOTNULL(keyframe_matches);
  keyframe_matches->reserve(indices.cols());
  CHECK(options_ != nullptr);
  CHECK(indices.cols() == entry.measurements_normalized.cols());
  CHECK(indices.cols() == distances_sq.cols());
  const double radius = options_->matching_engine_options.knn_max_radius();
  // The distances are squared, so the radius is squared too: a radius of 2 gives 4, and a distance
  // of exactly 4 is still accepted.
  const float r2 = static_cast<float>(radius * radius);
  for (Eigen::Index i = 0; i < indices.cols(); ++i) {
    CHECK(i < static_cast<Eigen::Index>(entry.keyframe_feature_indices.size()));
    const int p = entry.keyframe_feature_indices[i];
    for (Eigen::Index c = 0; c < indices.rows(); ++c) {
      const int d = indices(c, i);
      const float e = distances_sq(c, i);
      // Ends the column instead of skipping one row, which relies on neighbours being sorted from
      // near to far. The isfinite test is needed for NaN, since a comparison with NaN is false and
      // would let it through.
      if (e > r2 || d == -1 || !std::isfinite(e)) break;
      const int kf = backend_data_.GetKeyframeIndexForDescriptor(d);
      const generic::UniqueId& id = backend_data_.GetKeyframeCameraId(kf).keyframe_id;
      const KeyframeInfo& info = backend_data_.GetKeyframeInfo(kf);
      // Skips keyframes of the same dataset taken too close to the query. With a limit of 1 s and
      // a query at 10 s, 9.5 s is skipped and 11 s is kept. Keyframes without a valid dataset are
      // not skipped. Later rows may belong to other keyframes, so the loop goes on, and the rank c
      // still counts the skipped rows.
      if (info.dataset_id.IsValid() && std::abs(entry.timestamp - info.time) < min_time_difference &&
          entry.dataset_id == info.dataset_id) {
        continue;
      }
      (*keyframe_matches)[id].push_back(
          KeyframeMatch{p, e, static_cast<int>(c), d, id});
    }
  }
}

// The id must be in the database; an unknown one ends the process, so there is no empty result to
// handle.
const LoopClosureBackend::DatabaseEntry& LoopClosureBackend::GetEntry(
    const generic::UniqueId& keyframe_id) const {
  return generic::GetValueOrDie(database_, keyframe_id);
}

}  // namespace localization
