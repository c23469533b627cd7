#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_H_

// map_structure::Map: the sparse visual-inertial map. It owns cameras, IMUs, datasets, keyframes
// and point landmarks, keeps both directions of every observation and every chain link
// consistent, and deep-copies itself. It takes no lock: holders serialise access through
// `mutex()`.
//
//   Map map;
//   map.AddCamera(camera); map.AddImu(imu); map.AddKeyframe(keyframe);
//   DPtr<PointLandmark> landmark = Map::NewPointLandmark();
//   map.AddPointLandmark(landmark);
//   map.AddVisualConstraint(keyframe.GetId(), 0, 12, landmark.GetId());
//
// Invariants: every stored handle is resident with its key as id; keyframe K's table of camera c
// holds landmark L at index i exactly when L's incoming_visual_constraints holds (K, c, i); a
// landmark without observations leaves the map unless it comes from a summary map.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/image2.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"
#include "perception/map_data/map_structure/camera.h"
#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/localization_summary_map.h"
#include "perception/map_data/map_structure/marginal_constraints.h"

namespace map_structure {

// One observation of a landmark: keypoint `constraint_index` of camera `camera_index` of a
// keyframe.
class ConstraintRef {
 public:
  ConstraintRef() = default;
  ConstraintRef(const DPtr<Keyframe>& keyframe, size_t camera_index, size_t constraint_index)
      : keyframe_(keyframe), camera_index(camera_index), constraint_index(constraint_index) {}

  const DPtr<Keyframe>& GetKeyframe() const { return keyframe_; }
  size_t GetCameraIndex() const { return camera_index; }
  size_t GetConstraintIndex() const { return constraint_index; }
  void UpdateKeyframe(const DPtr<Keyframe>& keyframe);

  bool operator==(const ConstraintRef& other) const {
    return keyframe_.GetId() == other.keyframe_.GetId() && camera_index == other.camera_index &&
           constraint_index == other.constraint_index;
  }

 private:
  DPtr<Keyframe> keyframe_;
  uint64_t camera_index = 0;
  uint64_t constraint_index = 0;
};

class PointLandmark {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Vector3d G_point = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::Vector3d inverse_depth_point = Eigen::Vector3d::Zero();
  std::vector<ConstraintRef> incoming_visual_constraints;
  engine_data::KeyframeId base_frame_id;
  int64_t base_camera_index = -1;
  bool is_inverse_depth = false;
  bool is_valid = false;
  bool is_from_localization_summary_map = false;
};

// Landmarks in reusable slots, so that creating and removing landmarks does not move others.
// An erased landmark's slot keeps its handle until the slot is reused.
class PointLandmarkContainer {
 public:
  using Index = std::unordered_map<generic::UniqueId, size_t, generic::UniqueIdHash>;

  class ConstIterator {
   public:
    ConstIterator(const PointLandmarkContainer* container, Index::const_iterator it)
        : container_(container), it_(it) {}
    const DPtr<PointLandmark>& operator*() const { return container_->slots_[it_->second]; }
    const DPtr<PointLandmark>* operator->() const { return &**this; }
    ConstIterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const ConstIterator& other) const { return it_ != other.it_; }
    bool operator==(const ConstIterator& other) const { return it_ == other.it_; }

   private:
    const PointLandmarkContainer* container_;
    Index::const_iterator it_;
  };

  void Insert(const DPtr<PointLandmark>& landmark);
  // Logs a WARNING and changes nothing for an unknown id.
  void Erase(const generic::UniqueId& id);
  // Fatal for an unknown id.
  const DPtr<PointLandmark>& Get(const generic::UniqueId& id) const;
  bool Has(const generic::UniqueId& id) const { return index_.count(id) != 0; }
  size_t Size() const { return index_.size(); }
  const Index& index() const { return index_; }
  const DPtr<PointLandmark>& Slot(size_t slot) const { return slots_[slot]; }
  size_t NumSlots() const { return slots_.size(); }
  void Clear();

  ConstIterator begin() const { return ConstIterator(this, index_.begin()); }
  ConstIterator end() const { return ConstIterator(this, index_.end()); }

 private:
  Index index_;
  std::vector<DPtr<PointLandmark>> slots_;
  std::vector<size_t> free_slots_;
};

class Map {
 public:
  using CameraMap = std::unordered_map<generic::UniqueId, DPtr<Camera>, generic::UniqueIdHash>;
  using ImuMap = std::unordered_map<generic::UniqueId, DPtr<imu_toolbox::LinearImuModel>,
                                    generic::UniqueIdHash>;
  using KeyframeMap =
      std::unordered_map<generic::UniqueId, DPtr<Keyframe>, generic::UniqueIdHash>;

  Map();
  // Deep copy: same id, every keyframe, camera, IMU and landmark cloned and re-linked.
  Map(const Map& other);
  Map& operator=(const Map&) = delete;
  ~Map();

  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& condition_variable() const { return condition_variable_; }

  const generic::UniqueId& GetId() const { return id_; }
  int32_t GetUpdateCount() const { return update_count_; }
  void IncrementUpdateCount() { ++update_count_; }
  int32_t GetMapType() const { return map_type_; }
  void SetMapType(int32_t map_type) { map_type_ = map_type; }
  int64_t GetDateMs() const { return date_ms_; }
  const std::string& GetDescriptorType() const { return descriptor_type_; }
  void SetEcefToTarnel(const geometry_toolbox::TypedTransformation<double>& ecef_T_tarnel);
  bool GetEcefToTarnel(geometry_toolbox::TypedTransformation<double>* ecef_T_tarnel) const;
  const std::shared_ptr<LocalizationSummaryMap>& GetLocalizationSummaryMap() const {
    return localization_summary_map_;
  }
  void SetLocalizationSummaryMap(std::shared_ptr<LocalizationSummaryMap> summary_map) {
    localization_summary_map_ = std::move(summary_map);
  }

  size_t GetNumCameras() const { return cameras_.size(); }
  size_t GetNumImus() const { return imus_.size(); }
  size_t GetNumKeyframes() const { return keyframes_.size(); }
  size_t GetNumPointLandmarks() const { return point_landmarks_.Size(); }
  size_t GetNumMarginalizedKeyframes() const { return marginalized_keyframes_.size(); }
  bool HasKeyframe(const generic::UniqueId& id) const { return keyframes_.count(id) != 0; }
  bool HasPointLandmark(const generic::UniqueId& id) const { return point_landmarks_.Has(id); }
  bool HasCamera(const generic::UniqueId& id) const { return cameras_.count(id) != 0; }
  bool IsKeyframeMarginalized(const generic::UniqueId& id) const {
    return marginalized_keyframes_.count(id) != 0;
  }

  const KeyframeMap& keyframes() const { return keyframes_; }
  const PointLandmarkContainer& point_landmarks() const { return point_landmarks_; }
  const CameraMap& cameras() const { return cameras_; }
  const ImuMap& imus() const { return imus_; }
  const std::set<engine_data::DatasetId>& datasets() const { return datasets_; }

  void AddCamera(const DPtr<Camera>& camera);
  void AddImu(const DPtr<imu_toolbox::LinearImuModel>& imu);
  void AddDataset(const engine_data::DatasetId& dataset_id);
  void AddKeyframe(const DPtr<Keyframe>& keyframe);
  void AddPointLandmark(const DPtr<PointLandmark>& point_landmark);
  // A fresh landmark with a new id; not added to any map.
  static DPtr<PointLandmark> NewPointLandmark();

  DPtr<Camera> GetCamera(const generic::UniqueId& id) const;
  DPtr<imu_toolbox::LinearImuModel> GetImu(const generic::UniqueId& id) const;
  DPtr<Keyframe> GetKeyframe(const generic::UniqueId& id) const;
  DPtr<PointLandmark> GetPointLandmark(const generic::UniqueId& id) const;

  void AddImuConstraint(const generic::UniqueId& start_id, const generic::UniqueId& end_id,
                        const engine_data::ImuMeasurementVector& imu_measurements);
  void AddGeneralizedVIConstraint(const generic::UniqueId& start_id,
                                  const generic::UniqueId& end_id,
                                  const Eigen::Matrix<double, 32, 1>& state_estimate,
                                  const Eigen::Matrix<double, 30, 1>& b,
                                  const Eigen::Matrix<double, 30, 30>& A);
  void MarkKeyframeAsMarginalized(const generic::UniqueId& keyframe_id);
  void AddVisualConstraint(const generic::UniqueId& keyframe_id, size_t camera_index,
                           size_t keypoint_index, const generic::UniqueId& landmark_id);
  MarginalConstraintContainer& GetMarginalConstraints() { return marginal_constraints_; }
  const MarginalConstraintContainer& GetMarginalConstraints() const {
    return marginal_constraints_;
  }

  // Unlinks observation R from L; a landmark left with one observation loses it too, and one
  // left with none leaves the map (unless it comes from a summary map). Nothing happens when L is
  // not in the map.
  // Both are taken by value: callers often pass an element of the landmark's own list.
  void RemoveVisualConstraint(ConstraintRef constraint_ref, DPtr<PointLandmark> landmark);
  void RemovePointLandmark(const generic::UniqueId& landmark_id);
  // With `merge_imu_constraints` the chain P -> K -> N becomes P -> N with K's samples appended
  // to P's.
  void RemoveKeyframe(const generic::UniqueId& keyframe_id, bool merge_imu_constraints);
  // Moves every observation of the source onto the sink and removes the source.
  void MergeLandmarks(const DPtr<PointLandmark>& sink_landmark,
                      const DPtr<PointLandmark>& source_landmark);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable condition_variable_;
  CameraMap cameras_;
  std::set<engine_data::DatasetId> datasets_;
  KeyframeMap keyframes_;
  PointLandmarkContainer point_landmarks_;
  ImuMap imus_;
  generic::UniqueId id_;
  int32_t update_count_ = 0;
  int32_t map_type_ = 0;
  int64_t date_ms_ = 0;
  std::unique_ptr<geometry_toolbox::TypedTransformation<double>> ecef_T_tarnel_;
  std::string descriptor_type_;
  std::shared_ptr<LocalizationSummaryMap> localization_summary_map_;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> marginalized_keyframes_;
  MarginalConstraintContainer marginal_constraints_;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_H_
