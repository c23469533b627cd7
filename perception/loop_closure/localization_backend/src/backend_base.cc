/*
 * Keeps one record per keyframe beside a spatial index of their poses, and hands precompressed
 * descriptors to a product-quantised index. The number the spatial index returns on insertion is
 * also the record's position in keyframe_data_, so the two containers must grow and be emptied
 * together. The free functions at the end turn a runtime dimension count into the template
 * argument of the index class.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_base.h"

#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"

namespace localization {

size_t BackendDataBase::SizeInBytes() const {
  size_t bytes = sizeof(keyframe_data_);
  for (const KeyframeData& data : keyframe_data_) {
    bytes += sizeof(KeyframeData) + data.indices.capacity() * sizeof(int);
  }
  return bytes + keyframe_spatial_index_.SizeInBytes() + sizeof(id_seed_);
}

int BackendDataBase::AddKeyframe(const loop_closure::KeyframeCameraId& id,
                                 const geometry_toolbox::TypedTransformation<double>& pose,
                                 const KeyframeInfo& info) {
  const std::pair<int, bool> inserted = keyframe_spatial_index_.Insert(id, pose);
  // A record is appended just when the spatial index reports a new entry; otherwise `info` is
  // dropped and the index Insert gave is returned. The CHECK stops the process if positions in the
  // two containers drift apart.
  if (inserted.second) {
    keyframe_data_.push_back(KeyframeData{id, info, {}});
    CHECK(keyframe_data_.size() == keyframe_spatial_index_.NumEntries());
  }
  return inserted.first;
}

const loop_closure::KeyframeCameraId& BackendDataBase::GetKeyframeCameraId(
    int keyframe_index) const {
  CHECK(keyframe_index >= 0);
  CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
  return keyframe_data_[keyframe_index].keyframe_camera_id;
}

const KeyframeInfo& BackendDataBase::GetKeyframeInfo(int keyframe_index) const {
  CHECK(keyframe_index >= 0);
  CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
  return keyframe_data_[keyframe_index].info;
}

void BackendDataBase::Clear() {
  // Runs first, while the keyframe records and the spatial index are still filled.
  ClearDerived();
  keyframe_data_.clear();
  keyframe_spatial_index_.Clear();
}

namespace {

template <int N>
int AddQuantized(
    IndexInterface* index,
    const std::pair<std::vector<int32_t>, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>&
        compressed_descriptors,
    const std::vector<uint8_t>& orientation_bytes) {
  // The cast also gives null for a product-quantised index built with another N, so `dimensions`
  // must match the one the index was created with.
  auto* pq_index = dynamic_cast<InvertedMultiProductQuantizationIndexInterface<N>*>(index);
  CHECK(pq_index != nullptr) << "Compressed maps can only be loaded when an "
                             << "inverted multi-index with product quantization is used.";
  return pq_index->AddQuantizedDescriptors(compressed_descriptors, orientation_bytes);
}

}  // namespace

int AddQuantizedDescriptorsToIndex(
    IndexInterface* index, int dimensions,
    const std::pair<std::vector<int32_t>, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>&
        compressed_descriptors,
    const std::vector<uint8_t>& orientation_bytes) {
  switch (dimensions) {
    case 16:
      return AddQuantized<16>(index, compressed_descriptors, orientation_bytes);
    case 10:
      return AddQuantized<10>(index, compressed_descriptors, orientation_bytes);
    default:
      LOG(FATAL) << "No InvertedMultiProductQuantizationIndexInterface "
                 << "instantiation for " << dimensions << " descriptor dimensions";
  }
  return -1;
}

}  // namespace localization
