/*
 * Builds, edits, copies and tears down the graph of keyframes and landmarks. The Add methods check
 * and store handles, and links are then made between ids already stored: cameras and IMUs must go
 * in before the keyframes that use them, keyframes and landmarks before their observations.
 * Lookups by id go through the Get methods, which abort on an unknown id, so no link is left
 * pointing at nothing. Removals follow a landmark's reference list or a keyframe's tables to find
 * the other side of each observation.
 */
#include "perception/map_data/map_structure/map.h"

#include <chrono>
#include <utility>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/logging/logging.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"

namespace map_structure {

// Replaces the handle but not the identity: the ids must match, and operator== compares ids, so
// the reference still equals what it equalled before. The map's copy constructor uses this to move
// references to the cloned keyframes.
void ConstraintRef::UpdateKeyframe(const DPtr<Keyframe>& keyframe) {
  CHECK(keyframe_.GetId() == keyframe.GetId())
      << "Updating keyframe is only allowed using a keyframe object with "
      << "the same Id";
  keyframe_ = keyframe;
}

// Takes the most recently freed slot, or appends one if none is free. With slots 0 to 2 in use,
// erasing the landmark in slot 1 sends the next insert to slot 1 and the one after it to slot 3.
// The id must not be present yet: its old slot would end up neither indexed nor free.
void PointLandmarkContainer::Insert(const DPtr<PointLandmark>& landmark) {
  size_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
    slots_[slot] = landmark;
  } else {
    slot = slots_.size();
    slots_.push_back(landmark);
  }
  index_[landmark.GetId()] = slot;
}

void PointLandmarkContainer::Erase(const generic::UniqueId& id) {
  const auto iter = index_.find(id);
  if (iter == index_.end()) {
    LOG(WARNING) << "Point landmark " << id << " does not exist in the map.";
    return;
  }
  // The slot number is read from the index entry, so it has to be saved before that entry is
  // erased.
  free_slots_.push_back(iter->second);
  index_.erase(iter);
}

// The reference points into the slot vector, so a later Insert may invalidate it or put another
// landmark behind it. Copy the handle to keep it across changes.
const DPtr<PointLandmark>& PointLandmarkContainer::Get(const generic::UniqueId& id) const {
  const auto iter = index_.find(id);
  CHECK(iter != index_.end()) << "Point landmark " << id << " is not in the map.";
  return slots_[iter->second];
}

// Emptying the slots also lets go of erased landmarks whose handles were still waiting for reuse.
void PointLandmarkContainer::Clear() {
  index_.clear();
  slots_.clear();
  free_slots_.clear();
}

Map::Map() : descriptor_type_(FLAGS_quarlo_feature_descriptor) {
  CHECK(engine_data::IsValidFeatureDescriptor(descriptor_type_))
      << "Invalid feature descriptor type: " << descriptor_type_;
  id_ = NewMapId();
  // Integer division drops the fraction: 1234567 microseconds since the epoch become 1234
  // milliseconds.
  date_ms_ = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() /
             1000;
}

// Works in two passes: first every object is cloned, then every handle inside the clones is looked
// up by id in the new containers. The second pass needs the first to be complete, because links
// may point to any keyframe or landmark, and it relies on clones keeping their ids. The mutex and
// condition variable are not copied; the new map has its own.
Map::Map(const Map& other)
    : datasets_(other.datasets_),
      id_(other.id_),
      update_count_(other.update_count_),
      map_type_(other.map_type_),
      date_ms_(other.date_ms_),
      descriptor_type_(other.descriptor_type_),
      marginalized_keyframes_(other.marginalized_keyframes_) {
  if (other.ecef_T_tarnel_) {
    ecef_T_tarnel_ =
        std::make_unique<geometry_toolbox::TypedTransformation<double>>(*other.ecef_T_tarnel_);
  }
  for (const auto& [id, keyframe] : other.keyframes_) keyframes_[id] = DeepCopy(keyframe);
  for (const auto& [id, camera] : other.cameras_) cameras_[id] = DeepCopy(camera);
  for (const auto& [id, imu] : other.imus_) imus_[id] = DeepCopy(imu);
  // Iteration covers indexed landmarks only and the new container starts empty, so the copy is
  // packed without free slots and slot numbers can differ from the source.
  for (const auto& landmark : other.point_landmarks_) point_landmarks_.Insert(DeepCopy(landmark));
  if (other.localization_summary_map_) {
    localization_summary_map_ =
        std::make_shared<LocalizationSummaryMap>(*other.localization_summary_map_);
  }
  // Needs the landmark and keyframe containers already filled, as it receives the new ones.
  marginal_constraints_ = other.marginal_constraints_.CopyForMap(point_landmarks_, keyframes_);

  for (auto& [id, keyframe] : keyframes_) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      keyframe->SetCamera(GetCamera(keyframe->GetCamera(c).GetId()), c);
    }
    keyframe->imu = GetImu(keyframe->imu.GetId());
    // An invalid id means that the chain ends here, and looking it up would be fatal.
    if (keyframe->imu_constraint.end_keyframe.GetId().IsValid()) {
      keyframe->imu_constraint.end_keyframe = GetKeyframe(keyframe->imu_constraint.end_keyframe.GetId());
    }
    if (keyframe->incoming_imu_constraint.GetId().IsValid()) {
      keyframe->incoming_imu_constraint = GetKeyframe(keyframe->incoming_imu_constraint.GetId());
    }
    if (keyframe->generalized_vi_constraint) {
      keyframe->generalized_vi_constraint->end_keyframe =
          GetKeyframe(keyframe->generalized_vi_constraint->end_keyframe.GetId());
    }
    if (keyframe->incoming_generalized_vi_constraint.GetId().IsValid()) {
      keyframe->incoming_generalized_vi_constraint =
          GetKeyframe(keyframe->incoming_generalized_vi_constraint.GetId());
    }
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      VisualConstraints& table = keyframe->GetVisualConstraints(c);
      for (size_t i = 0; i < table.Size(); ++i) {
        const generic::UniqueId landmark_id = table.GetPointLandmark(i).GetId();
        // Keypoints without a landmark have an invalid id and are left as they are.
        if (landmark_id.IsValid()) table.SetPointLandmark(i, GetPointLandmark(landmark_id));
      }
    }
  }
  // The tables now point to cloned landmarks, but the references inside those landmarks still hold
  // the source map's keyframes until this loop swaps them.
  for (const auto& landmark : point_landmarks_) {
    for (ConstraintRef& ref : landmark->incoming_visual_constraints) {
      if (ref.GetKeyframe().GetId().IsValid()) {
        ref.UpdateKeyframe(GetKeyframe(ref.GetKeyframe().GetId()));
      }
    }
  }
}

Map::~Map() {
  // Keyframes and landmarks hold each other: break the cycles before dropping them.
  for (auto& [id, keyframe] : keyframes_) {
    // The links can only be reached through a resident handle.
    if (!keyframe.IsResident()) continue;
    keyframe->imu_constraint.end_keyframe.Reset();
    if (keyframe->generalized_vi_constraint) {
      keyframe->generalized_vi_constraint->end_keyframe.Reset();
      keyframe->generalized_vi_constraint.reset();
    }
    keyframe->incoming_generalized_vi_constraint.Reset();
    keyframe->incoming_imu_constraint.Reset();
  }
  for (const auto& landmark : point_landmarks_) {
    // Clearing the landmark side is enough to break these cycles: the tables still hold landmarks,
    // but the landmarks no longer hold keyframes.
    if (landmark.IsResident()) landmark->incoming_visual_constraints.clear();
  }
  cameras_.clear();
  datasets_.clear();
  imus_.clear();
  keyframes_.clear();
  point_landmarks_.Clear();
  localization_summary_map_.reset();
}

void Map::SetEcefToTarnel(const geometry_toolbox::TypedTransformation<double>& ecef_T_tarnel) {
  ecef_T_tarnel_ = std::make_unique<geometry_toolbox::TypedTransformation<double>>(ecef_T_tarnel);
}

// Returns false and leaves the output untouched when no transformation has been set; a null output
// pointer is fatal.
bool Map::GetEcefToTarnel(geometry_toolbox::TypedTransformation<double>* ecef_T_tarnel) const {
  CHECK_NOTNULL(ecef_T_tarnel);
  if (!ecef_T_tarnel_) return false;
  *ecef_T_tarnel = *ecef_T_tarnel_;
  return true;
}

void Map::AddCamera(const DPtr<Camera>& camera) {
  CHECK(camera.IsResident()) << ": Camera pointer is null.";
  CHECK(cameras_.find(camera.GetId()) == cameras_.end()) << ": Redundant camera.";
  cameras_[camera.GetId()] = camera;
}

void Map::AddImu(const DPtr<imu_toolbox::LinearImuModel>& imu) {
  CHECK(imu.IsResident()) << ": Imu pointer is null.";
  CHECK(imus_.find(imu.GetId()) == imus_.end()) << ": Redundant imu.";
  imus_[imu.GetId()] = imu;
}

void Map::AddDataset(const engine_data::DatasetId& dataset_id) {
  CHECK(datasets_.find(dataset_id) == datasets_.end()) << ": Redundant dataset.";
  datasets_.insert(dataset_id);
}

// Accepts only a bare keyframe, because links written by a caller would lack their other side. Its
// cameras and IMU must already be in the map, as they are looked up by id.
void Map::AddKeyframe(const DPtr<Keyframe>& keyframe) {
  CHECK(keyframe.IsResident()) << ": Keyframe pointer is null.";
  CHECK(keyframes_.find(keyframe.GetId()) == keyframes_.end()) << ": Redundant keyframe.";
  CHECK(!(keyframe->incoming_imu_constraint.IsResident()))
      << ": Incoming IMU constraint not empty!";
  CHECK(!(keyframe->incoming_generalized_vi_constraint.IsResident()))
      << ": Incoming generalized VI constraint not empty!";
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    for (const auto& visual_constraints_view : keyframe->GetVisualConstraints(c)) {
      CHECK(!visual_constraints_view.GetLandmark().GetId().IsValid())
          << ": visual_constraints.point_landmarks ID not empty!";
      CHECK(!visual_constraints_view.GetLandmark().IsResident())
          << ": visual_constraints.point_landmarks pointer not empty!";
    }
  }
  CHECK(!(keyframe->imu_constraint.end_keyframe.IsResident()))
      << ": IMU constraint keyframe not empty!";
  CHECK(keyframe->imu_constraint.imu_measurements.empty())
      << ": IMU constraint measurements not empty!";
  CHECK(!(keyframe->generalized_vi_constraint)) << ": Generalized VI constraint not empty!";
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    // The keyframe may carry its own camera objects with matching ids. Pointing it to the stored
    // ones makes all keyframes of the map share one object per camera; the IMU below is treated
    // the same way.
    keyframe->SetCamera(GetCamera(keyframe->GetCamera(c).GetId()), c);
  }
  keyframe->imu = GetImu(keyframe->imu.GetId());
  keyframes_[keyframe.GetId()] = keyframe;
}

void Map::AddPointLandmark(const DPtr<PointLandmark>& point_landmark) {
  CHECK(point_landmark.IsResident()) << ": Point landmark pointer is null";
  CHECK(!point_landmarks_.Has(point_landmark.GetId())) << ": Redundant point landmark.";
  // A reference present here would have no matching entry in a keyframe table of this map.
  CHECK(point_landmark->incoming_visual_constraints.empty())
      << ": Visual constraint references not empty!";
  point_landmarks_.Insert(point_landmark);
}

DPtr<PointLandmark> Map::NewPointLandmark() {
  return DPtr<PointLandmark>(NewPointLandmarkId(), std::make_shared<PointLandmark>());
}

DPtr<Camera> Map::GetCamera(const generic::UniqueId& id) const {
  const auto cam_it = cameras_.find(id);
  CHECK(cam_it != cameras_.end()) << "Map does not have a camera with id " << id;
  return cam_it->second;
}

DPtr<imu_toolbox::LinearImuModel> Map::GetImu(const generic::UniqueId& id) const {
  const auto imu_it = imus_.find(id);
  CHECK(imu_it != imus_.end()) << "Map does not have an IMU with id " << id;
  return imu_it->second;
}

DPtr<Keyframe> Map::GetKeyframe(const generic::UniqueId& id) const {
  const auto keyframe = keyframes_.find(id);
  CHECK(keyframe != keyframes_.end()) << "Keyframe " << id << " is not in the map.";
  return keyframe->second;
}

// Returns the handle by value, so it stays usable when the container reallocates or reuses the
// slot.
DPtr<PointLandmark> Map::GetPointLandmark(const generic::UniqueId& id) const {
  return point_landmarks_.Get(id);
}

// Both ids are resolved before anything is written, so an unknown one aborts without a one-sided
// link. Samples already stored on the start keyframe are replaced, not extended.
void Map::AddImuConstraint(const generic::UniqueId& start_id, const generic::UniqueId& end_id,
                           const engine_data::ImuMeasurementVector& imu_measurements) {
  DPtr<Keyframe> start = GetKeyframe(start_id);
  DPtr<Keyframe> end = GetKeyframe(end_id);
  start->imu_constraint.end_keyframe = end;
  start->imu_constraint.imu_measurements = imu_measurements;
  end->incoming_imu_constraint = start;
}

void Map::AddGeneralizedVIConstraint(const generic::UniqueId& start_id,
                                     const generic::UniqueId& end_id,
                                     const Eigen::Matrix<double, 32, 1>& state_estimate,
                                     const Eigen::Matrix<double, 30, 1>& b,
                                     const Eigen::Matrix<double, 30, 30>& A) {
  DPtr<Keyframe> start = GetKeyframe(start_id);
  DPtr<Keyframe> end = GetKeyframe(end_id);
  // The constraint is filled completely before it is moved into the start keyframe, where it
  // replaces and frees an earlier one.
  auto constraint = std::make_unique<GeneralizedVIConstraint>();
  constraint->end_keyframe = end;
  constraint->state_estimate = state_estimate;
  constraint->b = b;
  constraint->A = A;
  start->generalized_vi_constraint = std::move(constraint);
  end->incoming_generalized_vi_constraint = start;
}

// Records the id only; the keyframe keeps its place and its links. Marking an id twice is fatal.
void Map::MarkKeyframeAsMarginalized(const generic::UniqueId& keyframe_id) {
  CHECK(GetKeyframe(keyframe_id).IsResident()) << ": Keyframe pointer is null.";
  CHECK(marginalized_keyframes_.find(keyframe_id) == marginalized_keyframes_.end())
      << ": Keyframe " << keyframe_id << " has already been marginalized.";
  marginalized_keyframes_.insert(keyframe_id);
}

void Map::AddVisualConstraint(const generic::UniqueId& keyframe_id, size_t camera_index,
                              size_t keypoint_index, const generic::UniqueId& landmark_id) {
  DPtr<Keyframe> keyframe = GetKeyframe(keyframe_id);
  DPtr<PointLandmark> landmark = GetPointLandmark(landmark_id);
  CHECK_GT(keyframe->GetVisualConstraints(camera_index).Size(), keypoint_index)
      << "Keypoint index is larger than the number of "
      << "visual_constraint.point_landmarks.";
  VisualConstraints& table = keyframe->GetVisualConstraints(camera_index);
  const DPtr<PointLandmark> previous = table.GetPointLandmark(keypoint_index);
  // A keypoint holds one landmark at a time. The old one is unlinked through the full removal, so
  // its back reference goes too, and it may leave the map if too few observations remain.
  if (previous.IsResident()) {
    RemoveVisualConstraint(ConstraintRef(keyframe, camera_index, keypoint_index), previous);
  }
  table.SetPointLandmark(keypoint_index, landmark);
  landmark->incoming_visual_constraints.emplace_back(keyframe, camera_index, keypoint_index);
}

void Map::RemoveVisualConstraint(ConstraintRef constraint_ref, DPtr<PointLandmark> landmark) {
  if (!HasPointLandmark(landmark.GetId())) return;
  std::vector<ConstraintRef>& refs = landmark->incoming_visual_constraints;
  auto ref_it = refs.begin();
  while (ref_it != refs.end() && !(*ref_it == constraint_ref)) ++ref_it;
  // LOG(FATAL) ends the program, so the erase below never receives the end iterator.
  if (ref_it == refs.end()) {
    LOG(FATAL) << "Constraint does not exist in point landmark - Keyframe: "
               << constraint_ref.GetKeyframe().GetId()
               << " Feature: " << constraint_ref.GetConstraintIndex();
  }
  refs.erase(ref_it);
  DPtr<Keyframe> keyframe = GetKeyframe(constraint_ref.GetKeyframe().GetId());
  const size_t camera_index = constraint_ref.GetCameraIndex();
  CHECK_GT(keyframe->GetVisualConstraints(camera_index).Size(),
           constraint_ref.GetConstraintIndex());
  VisualConstraints& table = keyframe->GetVisualConstraints(camera_index);
  // The table entry must name the same landmark; resetting it otherwise would cut an observation
  // that belongs to another one.
  if (table.GetPointLandmark(constraint_ref.GetConstraintIndex()).GetId() != landmark.GetId()) {
    LOG(FATAL) << "Constraint does not exist in Keyframe - Keyframe: " << keyframe.GetId()
               << " Feature: " << constraint_ref.GetConstraintIndex();
  }
  table.ResetPointLandmark(constraint_ref.GetConstraintIndex());
  // One observation is not kept. With two references, removing the first leaves one, the nested
  // call removes that, finds the list empty and erases the landmark. With three, two remain and
  // neither branch runs. The reference is copied first because the nested call erases it from the
  // list.
  if (refs.size() == 1) {
    const ConstraintRef last = refs.front();
    RemoveVisualConstraint(last, landmark);
  } else if (refs.empty() && !landmark->is_from_localization_summary_map) {
    point_landmarks_.Erase(landmark.GetId());
  }
}

void Map::RemovePointLandmark(const generic::UniqueId& landmark_id) {
  if (!point_landmarks_.Has(landmark_id)) {
    LOG(WARNING) << "Point landmark " << landmark_id << " does not exist in the map.";
    return;
  }
  // This copy keeps the landmark alive while the tables that hold it are reset.
  const DPtr<PointLandmark> landmark = point_landmarks_.Get(landmark_id);
  for (const ConstraintRef& ref : landmark->incoming_visual_constraints) {
    ref.GetKeyframe()->GetVisualConstraints(ref.GetCameraIndex())
        .ResetPointLandmark(ref.GetConstraintIndex());
  }
  // The erased slot keeps its handle until reuse, so references left in the landmark would keep
  // their keyframes alive.
  landmark->incoming_visual_constraints.clear();
  point_landmarks_.Erase(landmark_id);
}

void Map::RemoveKeyframe(const generic::UniqueId& keyframe_id, bool merge_imu_constraints) {
  const auto keyframe = keyframes_.find(keyframe_id);
  CHECK(keyframe != keyframes_.end());
  // Holds the keyframe past its erasure from the map, since its tables and links are read
  // throughout.
  const DPtr<Keyframe> removed = keyframe->second;
  for (size_t c = 0; c < removed->GetNumCameras(); ++c) {
    for (const auto& observation : removed->GetVisualConstraints(c)) {
      const DPtr<PointLandmark> landmark = observation.GetLandmark();
      if (!landmark.IsResident()) continue;
      std::vector<ConstraintRef>& incoming_visual_constraints =
          landmark->incoming_visual_constraints;
      if (incoming_visual_constraints.empty()) {
        CHECK(landmark->is_from_localization_summary_map);
        continue;
      }
      // Matches on the keyframe id alone, whichever camera or keypoint the reference names. If two
      // cameras of this keyframe see the landmark, each of the two table entries takes out one
      // reference, so none is left after the loops.
      auto constraint_it = incoming_visual_constraints.begin();
      while (constraint_it != incoming_visual_constraints.end() &&
             constraint_it->GetKeyframe().GetId() != keyframe_id) {
        ++constraint_it;
      }
      CHECK(constraint_it != incoming_visual_constraints.end());
      incoming_visual_constraints.erase(constraint_it);
      // A landmark left with one observation stays here, unlike in RemoveVisualConstraint. The
      // list is already empty when RemovePointLandmark runs, so it resets no table entry and the
      // table being iterated is not changed.
      if (incoming_visual_constraints.empty() && !landmark->is_from_localization_summary_map) {
        RemovePointLandmark(landmark.GetId());
      }
    }
  }

  const DPtr<Keyframe> previous = removed->incoming_imu_constraint;
  const DPtr<Keyframe> next = removed->imu_constraint.end_keyframe;
  // Bridging needs a neighbour on both sides; at either end of the chain the remaining neighbour
  // just loses its link.
  const bool link = merge_imu_constraints && previous.IsResident() && next.IsResident();
  if (previous.IsResident()) {
    if (link) {
      previous->imu_constraint.end_keyframe = next;
      engine_data::ImuMeasurementVector& samples = previous->imu_constraint.imu_measurements;
      const engine_data::ImuMeasurementVector& appended = removed->imu_constraint.imu_measurements;
      auto first = appended.begin();
      // Adjacent intervals may share their boundary sample, which must not appear twice.
      // Timestamps 10, 20, 30 followed by 30, 40 become 10, 20, 30, 40.
      if (!samples.empty() && first != appended.end() &&
          samples.back().timestamp == first->timestamp) {
        ++first;
      }
      samples.insert(samples.end(), first, appended.end());
    } else {
      previous->imu_constraint.end_keyframe.Reset();
    }
  }
  if (next.IsResident()) {
    if (link) {
      next->incoming_imu_constraint = previous;
    } else {
      next->incoming_imu_constraint.Reset();
    }
  }
  // A caller may still hold the removed keyframe, which should not keep its former neighbours
  // alive through these links.
  removed->incoming_imu_constraint.Reset();
  removed->imu_constraint.end_keyframe.Reset();
  keyframes_.erase(keyframe_id);
}

void Map::MergeLandmarks(const DPtr<PointLandmark>& sink_landmark,
                         const DPtr<PointLandmark>& source_landmark) {
  CHECK(sink_landmark != source_landmark) << "A landmark can not be merged with itself.";
  CHECK(HasPointLandmark(sink_landmark.GetId()));
  CHECK(HasPointLandmark(source_landmark.GetId()));
  // The merge edits objects through the passed handles, so a separate object with the same id
  // would be changed while the map's own stayed as it was.
  CHECK_EQ(sink_landmark.Get(), GetPointLandmark(sink_landmark.GetId()).Get())
      << "sink_landmark does not point to the data inside the map.";
  CHECK_EQ(source_landmark.Get(), GetPointLandmark(source_landmark.GetId()).Get())
      << "source_landmark does not point to the data inside the map.";
  // Each reference is added to the sink and its table entry re-pointed, keeping both directions in
  // step: a sink with three observations and a source with two gives five.
  for (const ConstraintRef& ref : source_landmark->incoming_visual_constraints) {
    sink_landmark->incoming_visual_constraints.push_back(ref);
    ref.GetKeyframe()->GetVisualConstraints(ref.GetCameraIndex())
        .SetPointLandmark(ref.GetConstraintIndex(), sink_landmark);
  }
  // Erases straight from the container, because RemovePointLandmark would follow the source's
  // references and reset the table entries that now hold the sink.
  point_landmarks_.Erase(source_landmark.GetId());
  marginal_constraints_.ReplaceLandmark(sink_landmark, source_landmark.GetId());
}

}  // namespace map_structure
