#ifndef PERCEPTION_MAP_DATA_MAP_TRANSPORT_MAP_GL_DATA_H_
#define PERCEPTION_MAP_DATA_MAP_TRANSPORT_MAP_GL_DATA_H_

// map_transport::MapGlData: ready-to-draw data of one map (keyframe trajectory as segments and
// points, valid landmarks, trajectory statistics, an optional 3-sigma ellipse, the rays and
// keypoints of a relocalisation). A value whose members are shared pointers: copies share the
// pointees, and UpdateFromMap replaces them with new objects, so a published copy never changes
// afterwards.
//
//   map_transport::MapGlData data;
//   data.UpdateFromMap(map, /*color_keyframes=*/false, /*draw_all_imu_constraints=*/true);
//   publisher.Publish(data);

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/graph_data.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/point_cloud.h"
#include "base/generic/unique_id.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace map_transport {

class StructureBasedRelocalizationData;

class MapGlData {
 public:
  using Color = std::array<uint8_t, 3>;
  using KeyframeColors = std::unordered_map<generic::UniqueId, Color, generic::UniqueIdHash>;
  using Matrix6d = Eigen::Matrix<double, 6, 6>;

  static constexpr Color kDefaultKeyframeColor = {200, 180, 100};
  static constexpr Color kInlierColor = {51, 130, 236};
  static constexpr Color kOutlierColor = {236, 130, 51};

  // Reads the map (its holder keeps it locked) and this record's own position, covariance,
  // mode flags and relocalisation. A relocalisation gives one ray per match of every camera,
  // from the camera's prior position to the landmark, coloured by verdict, and new lists of the
  // matches' measured pixels and (where the record has them) landmark back-projections, split
  // into inliers and outliers.
  void UpdateFromMap(const map_structure::Map& map, bool color_keyframes,
                     bool draw_all_imu_constraints, const KeyframeColors& keyframe_colors);
  void UpdateFromMap(const map_structure::Map& map, bool color_keyframes,
                     bool draw_all_imu_constraints);

  int32_t kind = 1;
  std::shared_ptr<Eigen::Vector3d> position;
  // Rows and columns 3 and 4 are the x and y position.
  std::shared_ptr<Matrix6d> pose_covariance;
  std::shared_ptr<engine_data::BundleAdjustmentData> statistics;
  std::shared_ptr<engine_data::GraphData> structure_graph;
  std::shared_ptr<engine_data::GraphData> origin_graph;
  std::shared_ptr<engine_data::GraphData> keyframe_graph;
  std::shared_ptr<std::vector<float>> latest_keyframe_xy;
  std::shared_ptr<std::vector<float>> uncertainty_ellipse;
  std::shared_ptr<void> extra_data;
  std::shared_ptr<engine_data::PointCloud> landmark_cloud;
  std::shared_ptr<engine_data::PointCloud> keyframe_cloud;
  std::shared_ptr<std::vector<float>> inlier_measurements;
  std::shared_ptr<std::vector<float>> inlier_back_projections;
  std::shared_ptr<std::vector<float>> outlier_measurements;
  std::shared_ptr<std::vector<float>> outlier_back_projections;
  std::shared_ptr<const StructureBasedRelocalizationData> relocalization_data;
  bool first_mode_flag = false;
  bool second_mode_flag = false;

 private:
  void AddRelocalization(const StructureBasedRelocalizationData& data);
};

}  // namespace map_transport

#endif  // PERCEPTION_MAP_DATA_MAP_TRANSPORT_MAP_GL_DATA_H_
