#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_LANDMARK_TEST_WORLDS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_LANDMARK_TEST_WORLDS_H_

// Test worlds for the landmark code: small hand-made maps with exact keypoints, and the synthetic
// map stripped of its landmarks (feature id = world-point index) with the truth kept aside.

#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "testing/synthetic_imu_parameters.h"
#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/testing/map_testing.h"

namespace visual_inertial_optimization {
namespace testing_worlds {

using map_structure::Camera;
using map_structure::ConstraintRef;
using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::Map;
using map_structure::PointLandmark;
using Transformation = geometry_toolbox::TypedTransformation<double>;

// Ids from fixed seeds, so that runs repeat; called before the first id of a test is drawn.
inline bool FixIds() {
  FLAGS_unique_id_use_random_seed = false;
  return true;
}

inline generic::UniqueId NewId() {
  FixIds();
  return generic::UniqueIdGenerator::Instance()->Generate();
}

inline Transformation Translation(double x, double y, double z) {
  return Transformation(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(x, y, z));
}

// A keypoint of a hand-made keyframe.
struct Feature {
  Eigen::Vector2d pixel;
  int32_t feature_id;
};

// Pinhole cameras (500, 500, 320, 240; 640 x 480) with the given extrinsics and keyframes added
// with their tables.
class MiniWorld {
 public:
  explicit MiniWorld(const std::vector<Transformation>& I_T_C = {Transformation()})
      : map((FixIds(), std::make_shared<Map>())) {
    imu_ = DPtr<imu_toolbox::LinearImuModel>(NewId(), std::make_shared<imu_toolbox::LinearImuModel>());
    map->AddImu(imu_);
    const camera_models::PinholeModel<double> model(640, 480, Eigen::Vector4d(500, 500, 320, 240));
    for (size_t c = 0; c < I_T_C.size(); ++c) {
      cameras.emplace_back(NewId(), std::make_shared<Camera>(model, static_cast<int32_t>(c), I_T_C[c]));
      map->AddCamera(cameras.back());
    }
  }

  // `features[c]` is the table of camera c.
  DPtr<Keyframe> AddKeyframe(double timestamp, const Transformation& G_T_I,
                             const std::vector<std::vector<Feature>>& features) {
    auto keyframe = std::make_shared<Keyframe>();
    keyframe->timestamp = timestamp;
    keyframe->G_T_I = G_T_I;
    keyframe->imu = DPtr<imu_toolbox::LinearImuModel>(imu_.GetId());
    for (size_t c = 0; c < cameras.size(); ++c) {
      keyframe->AddCamera(DPtr<Camera>(cameras[c].GetId()), Eigen::Vector3d(0, 0, -1));
      map_structure::KeypointVector keypoints;
      std::vector<int32_t> ids;
      const std::vector<Feature> none;
      for (const Feature& feature : c < features.size() ? features[c] : none) {
        map_structure::Keypoint keypoint = map_structure::Keypoint::Zero();
        keypoint.head<2>() = feature.pixel.cast<float>();
        keypoints.push_back(keypoint);
        ids.push_back(feature.feature_id);
      }
      const size_t n = keypoints.size();
      engine_data::BinaryFeatureStore descriptors(32, static_cast<int>(n));
      descriptors.Resize(static_cast<int>(n));
      keyframe->GetVisualConstraints(c) = map_structure::VisualConstraints(
          std::move(keypoints), std::move(descriptors), std::move(ids),
          std::vector<DPtr<PointLandmark>>(n), std::vector<float>(n, 1.0f));
    }
    keyframes.emplace_back(NewId(), keyframe);
    map->AddKeyframe(keyframes.back());
    return keyframes.back();
  }

  // The exact pixel of a global point in camera c of a keyframe pose.
  Eigen::Vector2d Pixel(const Transformation& G_T_I, size_t c, const Eigen::Vector3d& G_point) const {
    const Eigen::Vector3d C_p = (G_T_I * cameras[c]->I_T_C).Inverse() * G_point;
    return Eigen::Vector2d(500 * C_p.x() / C_p.z() + 320, 500 * C_p.y() / C_p.z() + 240);
  }

  std::shared_ptr<Map> map;
  std::vector<DPtr<Camera>> cameras;
  std::vector<DPtr<Keyframe>> keyframes;

 private:
  DPtr<imu_toolbox::LinearImuModel> imu_;
};

// Observations of a track, by feature id, in keyframe order then camera order.
using Tracks = std::map<int32_t, std::vector<ConstraintRef>>;

inline Tracks CollectTracks(const std::vector<DPtr<Keyframe>>& keyframes, size_t num_cameras) {
  Tracks tracks;
  for (const DPtr<Keyframe>& keyframe : keyframes) {
    for (size_t c = 0; c < num_cameras; ++c) {
      const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(c);
      for (size_t j = 0; j < table.Size(); ++j) {
        tracks[table.GetFeatureId(j)].emplace_back(keyframe, c, j);
      }
    }
  }
  return tracks;
}

// The synthetic map without landmarks: feature id f is world point f; `truth` holds the points
// seen at least twice.
struct StrippedSyntheticMap {
  map_structure::map_testing::SyntheticMap built;
  std::unordered_map<int32_t, Eigen::Vector3d> truth;
};

inline StrippedSyntheticMap BuildStrippedSyntheticMap(
    const map_structure::map_testing::SyntheticMapOptions& options) {
  StrippedSyntheticMap out;
  out.built = map_structure::map_testing::BuildSyntheticMap(options);
  std::vector<generic::UniqueId> ids;
  for (const DPtr<PointLandmark>& landmark : out.built.map->point_landmarks()) {
    const ConstraintRef& first = landmark->incoming_visual_constraints.front();
    const int32_t feature_id = first.GetKeyframe()
                                   ->GetVisualConstraints(first.GetCameraIndex())
                                   .GetFeatureId(first.GetConstraintIndex());
    out.truth[feature_id] = landmark->G_point;
    ids.push_back(landmark.GetId());
  }
  for (const generic::UniqueId& id : ids) out.built.map->RemovePointLandmark(id);
  return out;
}

// Replaces every keypoint of every table by `change(keyframe index, camera, old pixel)`.
template <typename Change>
void RewriteKeypoints(const std::vector<DPtr<Keyframe>>& keyframes, Change change) {
  for (size_t k = 0; k < keyframes.size(); ++k) {
    for (size_t c = 0; c < keyframes[k]->GetNumCameras(); ++c) {
      map_structure::VisualConstraints& table = keyframes[k]->GetVisualConstraints(c);
      map_structure::KeypointVector keypoints = table.keypoints();
      for (size_t j = 0; j < keypoints.size(); ++j) {
        const Eigen::Vector2d pixel = keypoints[j].head<2>().cast<double>();
        keypoints[j].head<2>() = change(k, c, table.GetFeatureId(j), pixel).template cast<float>();
      }
      table = map_structure::VisualConstraints(std::move(keypoints), table.descriptors(),
                                               table.feature_ids(), table.point_landmarks(),
                                               table.sigma_weights());
    }
  }
}

// An undistortion table that knows the exact normalised point behind each stored (float)
// keypoint, so that tests can separate the triangulation's accuracy from keypoint rounding.
class ExactUndistortion : public geometry_toolbox::UndistortionLUTBase {
 public:
  void Add(const Eigen::Vector2d& stored_pixel, const Eigen::Vector2d& normalized) {
    table_[{stored_pixel.x(), stored_pixel.y()}] = normalized;
  }
  bool Undistort(const Eigen::Vector2d& distorted_point,
                 Eigen::Vector2d* undistorted_point) const override {
    const auto it = table_.find({distorted_point.x(), distorted_point.y()});
    if (it == table_.end()) return false;
    *undistorted_point = it->second;
    return true;
  }

 private:
  std::map<std::pair<double, double>, Eigen::Vector2d> table_;
};

// A noise-free integrator with closed-form propagation and gravity 9.81 m/s^2 along -z.
inline imu_integrator::ImuIntegrator ExactImuIntegrator() {
  const imu_integrator::ImuIntegratorParameters parameters =
      testing_util::IntegratorParametersFor(replay::NoiseParameters(), 9.81);
  return imu_integrator::ImuIntegrator(parameters);
}

// The texts of the captured lines of one priority, without their "file:line " prefix and final
// newline.
inline std::vector<std::string> Messages(android_stand_in::ScopedLogCapture* capture,
                                         int priority) {
  std::vector<std::string> messages;
  for (const auto& entry : capture->Entries()) {
    if (entry.priority != priority) continue;
    std::string text = entry.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    messages.push_back(text.substr(text.find(' ') + 1));
  }
  return messages;
}

// The same for INFO lines.
inline std::vector<std::string> InfoMessages(android_stand_in::ScopedLogCapture* capture) {
  return Messages(capture, 4);
}

}  // namespace testing_worlds
}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_LANDMARK_TEST_WORLDS_H_
