#ifndef TESTING_REVISIT_WORLD_H_
#define TESTING_REVISIT_WORLD_H_

// A world for relocalisation and loop-closure tests: the 8 x 6 x 3 m room of the synthetic
// sequences with textured points on its walls and on furniture standing in it, and a camera going round the room in laps of
// 30 s, so that every place is seen again more than 10 s later. A second session goes round with
// another phase under another dataset id.
//
//   testing::RevisitWorld world(testing::RevisitWorldOptions{});
//   std::vector<testing::RevisitFrame> lap = world.Session(0, /*first_lap=*/0, /*laps=*/1);
//   const loop_closure::ProjectedImage& image = lap[3].image;   // <= 800 columns
//   // image.landmarks[c] is the true landmark of column c; lap[3].G_T_C the camera pose.
//
// Each world point has a 64-byte descriptor from the encoder trainer's descriptor model; every
// sighting flips its bits the more, the further the viewing direction is from the wall's normal,
// and reports the point's own orientation (already gravity-rectified) with a little noise.
// Images are projected with encoders trained on the same model.

#include <cstdint>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace testing {

struct RevisitWorldOptions {
  uint64_t seed = 45;
  int num_points = 3000;
  // Points in groups of four that share descriptor and orientation, scattered through the room.
  bool repeated_texture = false;
  double lap_seconds = 30.0;
  double frame_interval_seconds = 0.5;
  double radius = 1.5;  // of the camera's circle about the room's centre
  double pixel_noise = 0.5;  // at f = 500
};

struct RevisitFrame {
  double time = 0.0;  // seconds since the session's start
  geometry_toolbox::TypedTransformation<double> G_T_C;
  loop_closure::ProjectedImage image;
  std::vector<uint8_t> descriptor_bytes;  // 64 per column: the sightings' binary descriptors
};

class RevisitWorld {
 public:
  explicit RevisitWorld(const RevisitWorldOptions& options);

  // Frames of `laps` laps from lap `first_lap` on; session 0 or 1 (another phase and dataset).
  std::vector<RevisitFrame> Session(int session, int first_lap, int laps) const;
  // The camera's pose at any time of a session (seconds since its start).
  geometry_toolbox::TypedTransformation<double> CameraPose(int session, double time) const;
  const loop_closure::encoder_trainer::Encoders& encoders() const { return encoders_; }
  const Eigen::Matrix3Xd& points() const { return points_; }
  generic::UniqueId LandmarkId(int point) const;
  Eigen::Vector3d LandmarkPosition(const generic::UniqueId& id) const;
  generic::UniqueId DatasetId(int session) const;
  // A map of the frames as keyframes (one pinhole camera, 800 x 600, f = 500, camera = device)
  // whose keypoints carry the sightings' descriptors and observe the true landmarks (ids of
  // LandmarkId, covariance 1e-4 I), for the map-side paths (keyframe projection, landmark updates).
  std::shared_ptr<map_structure::Map> BuildMap(const std::vector<RevisitFrame>& frames) const;
  // The binary descriptors projected with the world's encoders, as a descriptor projection.
  loop_closure::DescriptorProjectionFunction ProjectionFunction() const;
  // Share of a's landmarks that b sees too.
  static double Overlap(const loop_closure::ProjectedImage& a,
                        const loop_closure::ProjectedImage& b);

 private:
  void CameraPose(int session, double time, Eigen::Matrix3d* G_R_C, Eigen::Vector3d* G_p_C) const;
  RevisitFrame MakeFrame(int session, int index, double time) const;

  RevisitWorldOptions options_;
  Eigen::Matrix3Xd points_;
  Eigen::Matrix3Xd normals_;
  std::vector<uint8_t> descriptors_;  // 64 bytes per point
  std::vector<float> orientations_;
  loop_closure::encoder_trainer::Encoders encoders_;
};

}  // namespace testing

#endif  // TESTING_REVISIT_WORLD_H_
