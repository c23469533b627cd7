#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_H_

// Keeps the growing map bounded: after a full window, the IMU samples between the window's
// leading kept keyframes become linear constraints, and the marked run of keyframes with the
// landmarks seen only from it becomes one generalized VI constraint between the keyframes on
// either side of the run. The run then leaves the map.
//
//   MapSparsifier sparsifier(config, param, provider, cameras, imu, models, map);
//   if (strategy.IsWindowFull()) {
//     sparsifier.Sparsify(false, false, strategy, &associator, &kfs, &landmarks, &split);
//     strategy.ResetToLastKeyframe();
//   }
//
// Runs on the mapping thread; takes the map's mutex while it changes the map.

#include <memory>
#include <vector>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_optimization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/marginalization_strategy.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

class MapSparsifier {
 public:
  MapSparsifier(const MapSparsifierConfig& config, LandmarkParam landmark_param,
                const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
                const std::vector<map_structure::DPtr<map_structure::Camera>>& cameras,
                const map_structure::DPtr<imu_toolbox::LinearImuModel>& imu,
                const CameraModelLookup& camera_models, std::shared_ptr<map_structure::Map> map);

  void SetMap(std::shared_ptr<map_structure::Map> map);

  // `reset` only converts the window's IMU samples; `skip` (or a disabled configuration) only
  // refreshes the calibration. Otherwise the window's single marked run leaves the map; the
  // removed keyframes are returned in window order.
  void Sparsify(bool skip, bool reset, const MarginalizationStrategy& marginalization_strategy,
                LandmarkAssociator* landmark_associator, KeyframeVector* marginalized_keyframes,
                std::vector<generic::UniqueId>* marginalized_landmark_ids,
                std::vector<generic::UniqueId>* split_landmark_ids);

 private:
  void SparsifyWindow(bool reset, const MarginalizationStrategy& marginalization_strategy,
                      LandmarkAssociator* landmark_associator,
                      KeyframeVector* marginalized_keyframes,
                      std::vector<generic::UniqueId>* marginalized_landmark_ids,
                      std::vector<generic::UniqueId>* split_landmark_ids);
  void MarginalizeRun(const map_structure::DPtr<map_structure::Keyframe>& begin_kf,
                      const map_structure::DPtr<map_structure::Keyframe>& end_kf,
                      LandmarkAssociator* landmark_associator,
                      std::vector<generic::UniqueId>* marginalized_landmark_ids,
                      std::vector<generic::UniqueId>* split_landmark_ids);

  MapSparsifierConfig config_;
  LandmarkParam landmark_param_;
  std::shared_ptr<map_structure::Map> map_;
  MapSparsifierOptimization optimization_;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_H_
