#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_PLANE_DETECTION_TEST_SCENE_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_PLANE_DETECTION_TEST_SCENE_H_

// A room for plane detection's tests and its users' tests: floor, table top, ceiling and clutter
// as landmark records of a known device trajectory, and helpers to read the planes found.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/engine_data/landmarks_and_planes.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/plane_detection/plane_detection_with_nodes/testing/fake_pose_manager.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"
#include "perception/plane_detection/plane_utility/polygon_intersection.h"

namespace plane_detection_with_nodes {
namespace testing_scene {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using testing_util::FakePoseManager;

inline Transformation Yaw(double angle,
                          const Eigen::Vector3d& p = Eigen::Vector3d::Zero()) {
  // JPL quaternion of a rotation about z (the sign convention does not matter to the tests).
  return Transformation(Eigen::Vector4d(0, 0, std::sin(angle / 2), std::cos(angle / 2)), p);
}

struct ScenePoint {
  Eigen::Vector3d W_p;
  int32_t id;
  double quality = 1e-4;
};
using Scene = std::vector<ScenePoint>;

// Points on a grid over [x0, x1] x [y0, y1] at height z (world), both ends included.
inline void AddPatch(Scene* scene, double x0, double x1, double y0, double y1, double z,
                     double spacing, const Transformation& W_T_patch = Transformation()) {
  const int nx = static_cast<int>(std::round((x1 - x0) / spacing));
  const int ny = static_cast<int>(std::round((y1 - y0) / spacing));
  for (int i = 0; i <= nx; ++i) {
    for (int j = 0; j <= ny; ++j) {
      const Eigen::Vector3d p(x0 + (x1 - x0) * i / nx, y0 + (y1 - y0) * j / ny, z);
      scene->push_back({W_T_patch * p, static_cast<int32_t>(scene->size())});
    }
  }
}

// Drives a manager with landmark records of a known device trajectory. The scene is given in
// the world frame W of the pose graph; the odometry's world frame differs from it by
// W_T_odometry_world; records carry the landmarks in camera 0's frame.
class Rig {
 public:
  using Trajectory = std::function<Transformation(double)>;

  Rig(Trajectory W_T_device, const Transformation& device_T_camera,
      const Transformation& W_T_odometry_world = Transformation())
      : W_T_device_(std::move(W_T_device)),
        device_T_camera_(device_T_camera),
        W_T_odometry_world_(W_T_odometry_world),
        pose_manager_([this](double t) {
          return W_T_odometry_world_.Inverse() * W_T_device_(t);
        }),
        manager_(device_T_camera, &pose_manager_) {
    pose_manager_.world_T_odometry_world = W_T_odometry_world;
    manager_.EnablePlaneDetection();
    manager_.OnWorldPoseNodeChanged(pose_manager_.odometry_world());
    if (!W_T_odometry_world.IsIdentity()) manager_.OnWorldPoseNodeChanged(pose_manager_.world());
  }

  std::shared_ptr<engine_data::EstimatedLandmarks> Record(double t, Scene scene,
                                                         double sigma = 0.0,
                                                         bool wrong_composition = false) {
    auto record = std::make_shared<engine_data::EstimatedLandmarks>();
    record->timestamp = t;
    record->G_T_I = W_T_odometry_world_.Inverse() * W_T_device_(t);
    record->I_T_C_vector.push_back(device_T_camera_);
    const Transformation C_T_W = wrong_composition
                                     ? (device_T_camera_ * W_T_device_(t)).Inverse()
                                     : (W_T_device_(t) * device_T_camera_).Inverse();
    std::normal_distribution<double> noise(0.0, sigma);
    std::sort(scene.begin(), scene.end(),
              [](const ScenePoint& a, const ScenePoint& b) { return a.id < b.id; });
    for (const ScenePoint& point : scene) {
      Eigen::Vector3d W_p = point.W_p;
      if (sigma > 0) W_p += Eigen::Vector3d(noise(rng_), noise(rng_), noise(rng_));
      engine_data::EstimatedLandmark landmark;
      const Eigen::Vector3d C_p = C_T_W * W_p;
      std::copy(C_p.data(), C_p.data() + 3, landmark.position);
      landmark.quality = point.quality;
      landmark.landmark_id = point.id;
      record->landmarks.push_back(landmark);
    }
    return record;
  }

  void Feed(double t, const Scene& scene, double sigma = 0.0, bool wrong = false) {
    manager_.ProcessEstimatedLandmarks(Record(t, scene, sigma, wrong));
  }

  // The planes reported now (false when there are none).
  bool Planes(engine_data::EstimatedPlanes* planes) {
    *planes = engine_data::EstimatedPlanes();
    return manager_.GetPlanes(planes);
  }

  PlaneDetectionManager& manager() { return manager_; }
  FakePoseManager& pose_manager() { return pose_manager_; }

 private:
  Trajectory W_T_device_;
  Transformation device_T_camera_;
  Transformation W_T_odometry_world_;
  FakePoseManager pose_manager_;
  PlaneDetectionManager manager_;
  std::mt19937 rng_{17};
};

// A device hovering 1 m above the origin, its (identical) camera looking straight down.
inline Transformation Hover(double) {
  return Transformation(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0, 0, 1));
}

inline std::vector<const engine_data::EstimatedPlane*> OwnPlanes(
    const engine_data::EstimatedPlanes& p) {
  std::vector<const engine_data::EstimatedPlane*> out;
  for (const auto& plane : p.planes) {
    if (plane.subsumed_by == -1) out.push_back(&plane);
  }
  return out;
}

inline double Height(const engine_data::EstimatedPlane& plane) {
  return -plane.plane_pose.translation().z();
}

// The boundary polygon mapped back to W (x-y).
inline plane_utility::Polygon WorldPolygon(const engine_data::EstimatedPlane& plane) {
  plane_utility::Polygon out;
  for (const auto& v : plane.P_boundary_polygon) {
    out.push_back((plane.plane_pose * Eigen::Vector3d(v.x(), v.y(), 0.0)).head<2>());
  }
  return out;
}

// Distance by which p lies outside a convex polygon of either orientation (0 inside).
inline double Outside(const plane_utility::Polygon& polygon, const Eigen::Vector2d& p) {
  const double sign = plane_utility::SignedArea(polygon) >= 0 ? 1.0 : -1.0;
  double worst = 0.0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Eigen::Vector2d a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    const Eigen::Vector2d e = (b - a).normalized();
    const double cross = e.x() * (p - a).y() - e.y() * (p - a).x();
    worst = std::max(worst, -sign * cross);
  }
  return worst;
}

// ---------------------------------------------------------------------------------------------
// The scene: floor, table top, ceiling, clutter.

struct RoomScene {
  Scene all;
  Scene floor, table, ceiling;
};

inline RoomScene MakeRoom(double table_yaw, bool outliers) {
  RoomScene room;
  Scene& s = room.all;
  auto take = [&s](size_t from) { return Scene(s.begin() + from, s.end()); };
  size_t start = s.size();
  AddPatch(&s, -3, 3, -3, 3, -1.4, 0.3);
  room.floor = take(start);
  start = s.size();
  AddPatch(&s, -0.6, 0.6, -0.4, 0.4, -0.65, 0.1, Yaw(table_yaw, Eigen::Vector3d(1.0, 0.5, 0)));
  room.table = take(start);
  start = s.size();
  AddPatch(&s, -2, 2, -2, 2, 1.2, 0.3);
  room.ceiling = take(start);
  // A 6 m row of points along one line, and a small patch far away.
  for (int i = 0; i <= 40; ++i) {
    s.push_back({Eigen::Vector3d(-3 + 0.15 * i, 2.5, -0.275), static_cast<int32_t>(s.size())});
  }
  AddPatch(&s, 25, 25.3, -0.15, 0.15, -0.9, 0.075);
  // Uncertain landmarks never take part, however flat.
  start = s.size();
  AddPatch(&s, -2, 2, -2, 2, -2.0, 0.4);
  for (size_t i = start; i < s.size(); ++i) s[i].quality = 5e-4;
  if (outliers) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> xy(-3, 3), z(-3, 5);
    for (int i = 0; i < 40; ++i) {
      s.push_back({Eigen::Vector3d(xy(rng), xy(rng), z(rng)), static_cast<int32_t>(s.size())});
    }
  }
  return room;
}

// The device walks a small circle 0.1 m above W's origin, the camera pitched down and forward.
inline Transformation Walk(double t) {
  const Transformation yaw = Yaw(0.3 * t, Eigen::Vector3d(0.2 * std::cos(t), 0.2 * std::sin(t), 0.1));
  return yaw;
}
const Transformation kDeviceTCamera(Eigen::Vector4d(0.92388, 0, 0, 0.382683),  // x turned by 135 deg
                                    Eigen::Vector3d(0.05, 0.01, -0.02));
const Transformation kWTOdometryWorld = Yaw(0.35, Eigen::Vector3d(0.3, -0.2, 0.1));

// Points 0.25 m apart over a rectangle at `height` below the device's frame origin (W z = -height).
inline Scene Patch(double x0, double x1, double y0, double y1, double height,
                   int32_t first_id = 0) {
  Scene s;
  AddPatch(&s, x0, x1, y0, y1, -height, 0.25);
  for (auto& p : s) p.id += first_id;
  return s;
}

// Mature planes on 2 m squares around the given x, in order of their ids.
inline void MakeMaturePlanes(Rig* rig, const std::vector<double>& centers, double* t) {
  for (size_t i = 0; i < centers.size(); ++i) {
    const Scene patch = Patch(centers[i] - 1, centers[i] + 1, -1, 1, 1.0, 1000 * i);
    rig->Feed(*t, patch);
    rig->Feed(*t + 0.01, patch);
    *t += 0.1;
  }
}

}  // namespace testing_scene
}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_TESTING_PLANE_DETECTION_TEST_SCENE_H_
