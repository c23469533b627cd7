/*
 * Turns a map and an optional relocalization result into line graphs, point clouds, 2D point lists
 * and statistics for display. UpdateFromMap replaces the graphs, clouds and statistics with new
 * objects, then fills them from the keyframes, the relocalization, the newest keyframe's chain,
 * the pose covariance and the landmarks. Relocalization drawing relies on the structure graph
 * having been created earlier in the same call. Results are held through shared pointers, so a
 * copy taken before an update keeps its old data.
 */
#include "perception/map_data/map_transport/map_gl_data.h"

#include <cmath>
#include <cstring>

#include <Eigen/Eigenvalues>

#include "base/logging/logging.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace map_transport {
namespace {

using Vector4fVector = std::vector<Eigen::Vector4f, Eigen::aligned_allocator<Eigen::Vector4f>>;

// Copies element by element into the cloud's own storage, which is first sized to the number of
// points; an empty input gives an empty cloud.
void FillCloud(const Vector4fVector& points, engine_data::PointCloud* cloud) {
  cloud->Reallocate(static_cast<uint32_t>(points.size()));
  for (size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 4; ++k) cloud->points[i][k] = points[i][k];
  }
}

}  // namespace

// Before C++17, static constexpr members need a definition outside the class once a reference is
// bound to them, as AddRelocalization does with its colours.
constexpr MapGlData::Color MapGlData::kDefaultKeyframeColor;
constexpr MapGlData::Color MapGlData::kInlierColor;
constexpr MapGlData::Color MapGlData::kOutlierColor;

// Draws a line from the prior camera position to each matched landmark, coloured by verdict, and
// sorts the 2D points into inlier and outlier lists. The structure graph must already exist. The
// lists are flat, with x and y in turn, so 3 inliers with measurements add 6 floats.
void MapGlData::AddRelocalization(const StructureBasedRelocalizationData& data) {
  // New lists rather than appending to the old ones, which published copies share.
  inlier_measurements = std::make_shared<std::vector<float>>();
  inlier_back_projections = std::make_shared<std::vector<float>>();
  outlier_measurements = std::make_shared<std::vector<float>>();
  outlier_back_projections = std::make_shared<std::vector<float>>();
  for (const StructureBasedRelocalizationData::CameraData& structure_data : data.camera_data) {
    // Column j of the landmarks and entry j of the verdicts describe the same match, so the counts
    // must agree before the loop indexes both.
    CHECK(structure_data.G_p_landmarks.cols() == static_cast<int>(structure_data.inlier.size()))
        << "structure_data.G_p_landmarks.cols() == static_cast<int>(structure_data.inlier.size())";
    const int num_matches = static_cast<int>(structure_data.inlier.size());
    // Records without back-projections (the relocalisation's own leave them empty) still show
    // their measured keypoints by verdict.
    const bool has_back_projections =
        structure_data.landmark_back_projections.cols() == num_matches;
    // Measurements are optional as well: a column count that differs from the number of matches
    // leaves them out, while the lines are still drawn.
    const bool has_measurements = structure_data.distorted_measurements.cols() == num_matches;
    for (int j = 0; j < num_matches; ++j) {
      const bool inlier = structure_data.inlier[j] != 0;
      const Color& color = inlier ? kInlierColor : kOutlierColor;
      structure_graph->AddSegment(structure_data.G_p_C_prior, structure_data.G_p_landmarks.col(j),
                                  color[0], color[1], color[2]);
      if (has_measurements) {
        std::vector<float>& measurements = inlier ? *inlier_measurements : *outlier_measurements;
        measurements.push_back(static_cast<float>(structure_data.distorted_measurements(0, j)));
        measurements.push_back(static_cast<float>(structure_data.distorted_measurements(1, j)));
      }
      if (has_back_projections) {
        std::vector<float>& back_projections =
            inlier ? *inlier_back_projections : *outlier_back_projections;
        back_projections.push_back(
            static_cast<float>(structure_data.landmark_back_projections(0, j)));
        back_projections.push_back(
            static_cast<float>(structure_data.landmark_back_projections(1, j)));
      }
    }
  }
}

void MapGlData::UpdateFromMap(const map_structure::Map& map, bool color_keyframes,
                              bool draw_all_imu_constraints) {
  // With no colours given, keyframe links fall back to kDefaultKeyframeColor when color_keyframes
  // is set.
  UpdateFromMap(map, color_keyframes, draw_all_imu_constraints, KeyframeColors());
}

void MapGlData::UpdateFromMap(const map_structure::Map& map, bool color_keyframes,
                              bool draw_all_imu_constraints,
                              const KeyframeColors& keyframe_colors) {
  // New objects instead of clearing the old ones, so holders of the earlier pointers do not see a
  // half-filled update.
  structure_graph = std::make_shared<engine_data::GraphData>();
  origin_graph = std::make_shared<engine_data::GraphData>();
  keyframe_graph = std::make_shared<engine_data::GraphData>();
  statistics = std::make_shared<engine_data::BundleAdjustmentData>();
  landmark_cloud = std::make_shared<engine_data::PointCloud>();
  keyframe_cloud = std::make_shared<engine_data::PointCloud>();
  statistics->number_of_keyframes = map.GetNumKeyframes();

  Vector4fVector sparse_map_poses_points(map.GetNumKeyframes());
  size_t keyframe_num = 0;
  map_structure::DPtr<map_structure::Keyframe> newest;
  // Start value for the search for the latest timestamp. In an empty map nothing replaces it, and
  // newest stays unset, which the IsResident tests below rely on.
  double newest_time = -1.0;
  for (const auto& [id, keyframe] : map.keyframes()) {
    if (keyframe->timestamp > newest_time) {
      newest_time = keyframe->timestamp;
      newest = keyframe;
    }
    const Eigen::Vector3d G_p_I = keyframe->G_T_I.translation();
    // A link is drawn if either argument or the keyframe's own flag asks for it, and only when the
    // next keyframe is resident, since its position is read.
    if ((color_keyframes || draw_all_imu_constraints || keyframe->draw_imu_constraint) &&
        keyframe->imu_constraint.end_keyframe.IsResident()) {
      const Eigen::Vector3d G_p_next = keyframe->imu_constraint.end_keyframe->G_T_I.translation();
      if (color_keyframes) {
        const auto color_it = keyframe_colors.find(id);
        const Color color =
            color_it == keyframe_colors.end() ? kDefaultKeyframeColor : color_it->second;
        keyframe_graph->AddSegment(G_p_I, G_p_next, color[0], color[1], color[2]);
      } else {
        keyframe_graph->AddSegment(G_p_I, G_p_next);
      }
    }
    // Guards the write below, as the vector was sized from GetNumKeyframes() before the loop.
    CHECK_LT(keyframe_num, sparse_map_poses_points.size());
    // The fourth component is 0 for keyframes, while landmarks get 1 further down.
    sparse_map_poses_points[keyframe_num] << G_p_I.cast<float>(), 0.0f;
    ++keyframe_num;
  }
  sparse_map_poses_points.resize(keyframe_num);
  FillCloud(sparse_map_poses_points, keyframe_cloud.get());

  // Has to follow the creation of structure_graph above, to which it adds its segments.
  if (relocalization_data) AddRelocalization(*relocalization_data);

  statistics->trajectory_length = 0.0;
  if (newest.IsResident()) {
    map_structure::DPtr<map_structure::Keyframe> keyframe = newest;
    // Walks back from the newest keyframe along the IMU links and stops at the first keyframe
    // without a resident predecessor, so keyframes of unconnected trajectories do not count.
    // Positions 0, 1 and 3 along a line give 2 + 1 = 3.
    while (keyframe->incoming_imu_constraint.IsResident()) {
      const map_structure::DPtr<map_structure::Keyframe> previous =
          keyframe->incoming_imu_constraint;
      statistics->trajectory_length +=
          (keyframe->G_T_I.translation() - previous->G_T_I.translation()).norm();
      keyframe = previous;
    }
  }
  // Adds a zero-length segment at the origin so that the graph is not empty.
  if (origin_graph->count == 0) {
    origin_graph->AddSegment(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  }
  if (newest.IsResident()) {
    const Eigen::Vector3d G_p_I = newest->G_T_I.translation();
    latest_keyframe_xy = std::make_shared<std::vector<float>>(
        std::vector<float>{static_cast<float>(G_p_I.x()), static_cast<float>(G_p_I.y())});
    // Straight-line distance from the origin of the map frame, in contrast to the path length
    // summed above.
    statistics->distance_from_origin = G_p_I.norm();
    statistics->time_span = newest->timestamp;
    for (int i = 0; i < 3; ++i) statistics->newest_keyframe_position[i] = G_p_I[i];
  }
  // The ellipse needs both the centre and the covariance; with one missing it is not recomputed.
  if (position && pose_covariance) {
    uncertainty_ellipse = std::make_shared<std::vector<float>>();
    uncertainty_ellipse->reserve(362);
    // The position part of the covariance starts at row and column 3, so this 2 x 2 block covers x
    // and y.
    const Eigen::Matrix2d C = pose_covariance->block<2, 2>(3, 3);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(C);
    Eigen::Matrix2d A;
    // Each eigenvector is scaled by the square root of its eigenvalue, giving the one-sigma half
    // axes. For a covariance of diag(0.04, 0.01) these are 0.2 along x and 0.1 along y, and the
    // factor 3.0 below draws half axes of 0.6 and 0.3.
    A.col(0) = solver.eigenvectors().col(0) * std::sqrt(solver.eigenvalues()(0));
    A.col(1) = solver.eigenvectors().col(1) * std::sqrt(solver.eigenvalues()(1));
    // Includes both 0 and 360 degrees, so the last of the 361 points meets the first and closes
    // the curve.
    for (int degrees = 0; degrees <= 360; ++degrees) {
      const double theta = degrees * M_PI / 180.0;
      const Eigen::Vector2d p =
          position->head<2>() + 3.0 * A * Eigen::Vector2d(std::cos(theta), std::sin(theta));
      uncertainty_ellipse->push_back(static_cast<float>(p.x()));
      uncertainty_ellipse->push_back(static_cast<float>(p.y()));
    }
  }
  if (map.GetNumPointLandmarks() > 0) {
    Vector4fVector points;
    for (const auto& landmark_dptr : map.point_landmarks()) {
      CHECK(landmark_dptr.IsResident());
      // Invalid landmarks are neither drawn nor counted, so the count of good landmarks grows with
      // each point put in the cloud.
      if (!landmark_dptr->is_valid) continue;
      Eigen::Vector4f point;
      point << landmark_dptr->G_point.cast<float>(), 1.0f;
      points.push_back(point);
      ++statistics->number_of_good_landmarks;
    }
    FillCloud(points, landmark_cloud.get());
  }
  statistics->mapping_state = first_mode_flag ? (second_mode_flag ? 4 : 3) : (second_mode_flag ? 2 : 4);
}

}  // namespace map_transport
