/*
 * Builds each frame of tracks in three steps: live tracks are projected to the new time and end
 * when that fails, empty grid cells are then seeded with new points, and noise is finally added to
 * copies of the exact pixels. The map of tracks carries exact world points from call to call, so
 * noise never feeds into later frames. Random numbers come from a generator made afresh from the
 * seed state and the frame counter, which each call advances.
 */
#include "testing/track_emulator.h"

#include <algorithm>
#include <vector>

#include "base/logging/logging.h"
#include "testing/synthetic/random.h"

namespace testing_odometry {

TrackEmulator::TrackEmulator(const replay::SyntheticScene& scene,
                             const TrackEmulatorOptions& options)
    : scene_(scene), options_(options), noise_state_(replay::Hash(options.seed, 0x7ac5)) {
  CHECK_GT(options.grid_columns, 0);
  CHECK_GT(options.grid_rows, 0);
}

std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> TrackEmulator::NextFrame(
    int64_t t_ns) {
  const replay::Lens& lens = scene_.lens();
  const int width = lens.width(), height = lens.height();
  const double cell_width = static_cast<double>(width) / options_.grid_columns;
  const double cell_height = static_cast<double>(height) / options_.grid_rows;
  replay::SplitMix random(replay::Hash(noise_state_, frame_index_++));

  std::vector<int> ids;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> pixels;
  std::vector<bool> occupied(options_.grid_columns * options_.grid_rows, false);
  auto cell_of = [&](const Eigen::Vector2d& p) {
    // The clamp keeps border pixels inside the grid: with width 640 and 8 columns, x = 640 gives 8
    // and is put in column 7.
    const int col = std::min(options_.grid_columns - 1, std::max(0, int(p.x() / cell_width)));
    const int row = std::min(options_.grid_rows - 1, std::max(0, int(p.y() / cell_height)));
    return row * options_.grid_columns + col;
  };

  for (auto& entry : tracks_) {
    Track& track = entry.second;
    // Ended tracks stay in the map so that Landmark still finds them, and are passed over here so
    // that their ids never return.
    if (!track.live) continue;
    Eigen::Vector2d pixel;
    if (!scene_.Project(t_ns, track.G_point, &pixel)) {
      track.live = false;
      continue;
    }
    ids.push_back(entry.first);
    pixels.push_back(pixel);
    occupied[cell_of(pixel)] = true;
  }
  for (int cell = 0; cell < static_cast<int>(occupied.size()); ++cell) {
    if (occupied[cell]) continue;
    // The draw stays 10 % of a cell away from its edges: with cells 80 pixels wide, column 2 gives
    // x from 168 to 232.
    const Eigen::Vector2d pixel(
        (cell % options_.grid_columns + 0.1 + 0.8 * random.Uniform()) * cell_width,
        (cell / options_.grid_columns + 0.1 + 0.8 * random.Uniform()) * cell_height);
    const replay::PixelHit hit = scene_.PixelQuery(t_ns, pixel);
    if (!hit.hit) continue;
    Eigen::Vector2d reprojected;
    // An id is taken only once the point projects, so ids run without gaps from 0.
    if (!scene_.Project(t_ns, hit.G_point, &reprojected)) continue;
    tracks_[next_id_] = Track{hit.G_point, true};
    ids.push_back(next_id_++);
    pixels.push_back(reprojected);
  }

  auto frame = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  engine_data::FeatureMeasurements& features = frame->feature_measurements[0];
  features.timestamp = replay::NanosecondsToSeconds(t_ns);
  features.frame_index = frame_index_ - 1;
  const int n = static_cast<int>(ids.size());
  features.feature_ids.assign(ids.begin(), ids.end());
  features.scales.assign(n, 1.0f);
  features.measurements.resize(2, n);
  engine_data::UndistortedFeatureMeasurements undistorted(n);
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector2d noisy =
        pixels[i] + options_.pixel_sigma * Eigen::Vector2d(random.Gaussian(), random.Gaussian());
    features.measurements.col(i) = noisy;
    Eigen::Vector3d ray;
    // The division by z needs a ray in front of the camera; otherwise the pixel is kept but not
    // marked valid here.
    if (lens.PixelToRay(noisy, &ray) && ray.z() > 0.0) {
      undistorted.undistorted_measurements.col(i) = ray.head<2>() / ray.z();
      undistorted.valid_undistorted_measurements[i] = 1;
    }
  }
  frame->undistorted_feature_measurements[0] = std::move(undistorted);
  return frame;
}

const Eigen::Vector3d& TrackEmulator::Landmark(int feature_id) const {
  const auto it = tracks_.find(feature_id);
  CHECK(it != tracks_.end()) << "unknown track " << feature_id;
  return it->second.G_point;
}

}  // namespace testing_odometry
