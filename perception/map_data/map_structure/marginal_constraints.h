#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_MARGINAL_CONSTRAINTS_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_MARGINAL_CONSTRAINTS_H_

// Linear priors left by marginalisation that tie two keyframes and one landmark, and their
// container, indexed by landmark and by keyframe. A constraint is held once in the insertion-order
// list, once under its landmark and once under each of its keyframes (all shared).

#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_structure/dptr.h"

namespace map_structure {

class Keyframe;
class PointLandmark;
class PointLandmarkContainer;

struct MarginalLandmarkKeyframePairConstraint {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using MatrixA = Eigen::Matrix<double, 33, 33>;
  using VectorB = Eigen::Matrix<double, 33, 1>;
  // Start pose (7), start speed/bias (9), end pose (7), end speed/bias (9), landmark (3).
  using StateEstimate = Eigen::Matrix<double, 35, 1>;

  DPtr<Keyframe> start_keyframe;
  DPtr<Keyframe> end_keyframe;
  DPtr<PointLandmark> landmark;
  MatrixA A;
  VectorB b;
  StateEstimate state_estimate;
};

class MarginalConstraintContainer {
 public:
  using ConstraintPtr = std::shared_ptr<MarginalLandmarkKeyframePairConstraint>;
  using KeyframeMap =
      std::unordered_map<generic::UniqueId, DPtr<Keyframe>, generic::UniqueIdHash>;

  void Add(const DPtr<Keyframe>& start_keyframe, const DPtr<Keyframe>& end_keyframe,
           const DPtr<PointLandmark>& landmark,
           const MarginalLandmarkKeyframePairConstraint::MatrixA& A,
           const MarginalLandmarkKeyframePairConstraint::VectorB& b,
           const MarginalLandmarkKeyframePairConstraint::StateEstimate& state_estimate);
  bool IsLandmarkUnconstrained(const generic::UniqueId& landmark_id) const;
  const std::vector<ConstraintPtr>& constraints() const { return constraints_; }
  const std::vector<ConstraintPtr>* ConstraintsOfLandmark(const generic::UniqueId& id) const;

  // The same constraints rebuilt against another map's keyframes and landmarks (fatal when one
  // is missing there).
  MarginalConstraintContainer CopyForMap(const PointLandmarkContainer& landmarks,
                                         const KeyframeMap& keyframe_map) const;
  // Moves the constraints of `source_landmark_id` onto `sink_landmark`.
  void ReplaceLandmark(const DPtr<PointLandmark>& sink_landmark,
                       const generic::UniqueId& source_landmark_id);

 private:
  std::vector<ConstraintPtr> constraints_;
  std::unordered_map<generic::UniqueId, std::vector<ConstraintPtr>, generic::UniqueIdHash>
      by_landmark_;
  std::unordered_map<generic::UniqueId, std::vector<ConstraintPtr>, generic::UniqueIdHash>
      by_keyframe_;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_MARGINAL_CONSTRAINTS_H_
