#ifndef TESTING_TRACK_EMULATOR_H_
#define TESTING_TRACK_EMULATOR_H_

// Feature tracks of camera 0 of a synthetic scene, from the scene's exact geometry instead of a
// feature detector: what a perfect front end with Gaussian pixel noise would deliver.
//
//   replay::SyntheticScene scene(options);
//   testing_odometry::TrackEmulator tracks(scene, testing_odometry::TrackEmulatorOptions());
//   for (int64_t t_ns : scene.FrameTimes()) {
//     std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> frame = tracks.NextFrame(t_ns);
//     ...
//   }
//   Eigen::Vector3d G_point = tracks.Landmark(feature_id);   // the track's true world point
//
// A track is a world point on the room's surfaces. It is observed at every frame where it
// projects into the image unoccluded and ends at the first frame where it does not; an ended id
// never comes back. Frames must be asked for in increasing time. New tracks start in the cells of
// a grid over the image that hold no live track, at the surface behind a random pixel of the cell.

#include <cstdint>
#include <map>
#include <memory>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "testing/synthetic/generator.h"

namespace testing_odometry {

struct TrackEmulatorOptions {
  double pixel_sigma = 0.8;  // pixels, per axis
  int grid_columns = 8;
  int grid_rows = 6;
  uint64_t seed = 1;
};

class TrackEmulator {
 public:
  // `scene` must outlive the emulator.
  TrackEmulator(const replay::SyntheticScene& scene, const TrackEmulatorOptions& options);

  // Camera 0's tracks at t_ns: ids, noisy pixels, scales 1, and the undistorted (normalised)
  // coordinates of the noisy pixels.
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> NextFrame(int64_t t_ns);

  // The true world point of a track (live or ended); dies for an unknown id.
  const Eigen::Vector3d& Landmark(int feature_id) const;
  int number_of_tracks() const { return next_id_; }

 private:
  struct Track {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d G_point;
    bool live;
  };

  const replay::SyntheticScene& scene_;
  TrackEmulatorOptions options_;
  std::map<int, Track, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Track>>>
      tracks_;
  int next_id_ = 0;
  int frame_index_ = 0;
  uint64_t noise_state_;
};

}  // namespace testing_odometry

#endif  // TESTING_TRACK_EMULATOR_H_
