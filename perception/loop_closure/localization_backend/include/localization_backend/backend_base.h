#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_BASE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_BASE_H_

// What every relocalisation back end shares: per-keyframe records with the keyframe spatial
// index (BackendDataBase), and the owned descriptor index with a private copy of the options
// (BackendBase<Data>).
//
//   localization::LoopClosureBackend backend;
//   backend.Init(options, file_provider);   // empties, copies options, creates the index
//   backend.AddEntry(projected_image, G_T_C);
//
// Keyframe index i names entry i of the records and of the spatial index. Back ends have no lock:
// their owner serialises writers against readers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_helpers.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/keyframe_spatial_index.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

namespace localization {

struct KeyframeInfo {
  double time = 0.0;             // seconds
  generic::UniqueId dataset_id;  // may be invalid
};

struct KeyframeData {
  loop_closure::KeyframeCameraId keyframe_camera_id;
  KeyframeInfo info;
  // Descriptor indices (loop closure) or landmark indices (localization) of the keyframe.
  std::vector<int> indices;
};

using KeyframeCameraSpatialIndex =
    KeyframeSpatialIndex<loop_closure::KeyframeCameraId, loop_closure::KeyframeCameraIdHash>;

class BackendDataBase {
 public:
  BackendDataBase() = default;
  virtual ~BackendDataBase() = default;

  virtual size_t SizeInBytes() const;
  virtual void ClearDerived() = 0;
  virtual void CheckConsistency() const = 0;

  // The keyframe index; a known id keeps its index and record.
  int AddKeyframe(const loop_closure::KeyframeCameraId& id,
                  const geometry_toolbox::TypedTransformation<double>& pose,
                  const KeyframeInfo& info);
  const loop_closure::KeyframeCameraId& GetKeyframeCameraId(int keyframe_index) const;
  const KeyframeInfo& GetKeyframeInfo(int keyframe_index) const;
  size_t NumEntries() const { return keyframe_data_.size(); }
  void Clear();

  KeyframeCameraSpatialIndex& keyframe_spatial_index() { return keyframe_spatial_index_; }
  const KeyframeCameraSpatialIndex& keyframe_spatial_index() const {
    return keyframe_spatial_index_;
  }

 protected:
  int64_t id_seed_ = 42;
  std::vector<KeyframeData> keyframe_data_;
  KeyframeCameraSpatialIndex keyframe_spatial_index_;
};

template <typename T>
class BackendBase {
 public:
  BackendBase() = default;
  virtual ~BackendBase() = default;
  BackendBase(const BackendBase&) = delete;
  BackendBase& operator=(const BackendBase&) = delete;

  // Empties the back end, keeps a copy of `options` and creates the index they select; false when
  // no index was created.
  virtual bool Init(const loop_closure::LoopDetectorInitOptions& options,
                    const loop_closure::LoopClosureFileProvider& file_provider) {
    ClearBackend();
    options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(options);
    index_interface_ = CreateIndexInterface(*options_, file_provider);
    LOG(INFO) << "LC-backend initialized.";
    return index_interface_ != nullptr;
  }
  virtual void ClearDatabase() = 0;

  // Empties everything but keeps the options and the index kind.
  void ClearBackend() {
    ClearDatabase();
    backend_data_.Clear();
    if (index_interface_ != nullptr) index_interface_->Clear();
  }

  const T& Data() const { return backend_data_; }
  T& Data() { return backend_data_; }
  IndexInterface* index_interface() const { return index_interface_.get(); }

 protected:
  // A whole-image query needs one orientation per descriptor column.
  static void CheckQuery(const loop_closure::ProjectedImage& entry) {
    CHECK(entry.projected_descriptors.cols() != 0);
    CHECK(entry.gravity_rectified_orientations.size() == entry.projected_descriptors.cols());
  }
  // The k nearest database descriptors of every query column (k x columns).
  void SearchIndex(const loop_closure::ProjectedImage& entry, int k, Eigen::MatrixXi* indices,
                   Eigen::MatrixXf* distances) const {
    indices->resize(k, entry.projected_descriptors.cols());
    distances->resize(k, entry.projected_descriptors.cols());
    index_interface_->GetNNearestNeighbors(entry.projected_descriptors,
                                           entry.gravity_rectified_orientations, k, indices,
                                           distances);
  }

  T backend_data_;
  std::unique_ptr<IndexInterface> index_interface_;
  std::unique_ptr<loop_closure::LoopDetectorInitOptions> options_;
};

// The product-quantised index of `index` for N = `dimensions` (10 or 16), fatal when `index` is of
// another kind or N is unsupported. Returns AddQuantizedDescriptors' first index.
int AddQuantizedDescriptorsToIndex(
    IndexInterface* index, int dimensions,
    const std::pair<std::vector<int32_t>, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>&
        compressed_descriptors,
    const std::vector<uint8_t>& orientation_bytes);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_BACKEND_BASE_H_
