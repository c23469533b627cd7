#ifndef BASE_ENGINE_DATA_GRAPH_DATA_H_
#define BASE_ENGINE_DATA_GRAPH_DATA_H_

// Display data: a fixed-capacity ring of 3D line segments, and a circular plot series.
//
//   engine_data::GraphData lines;                 // keeps the newest 10000 segments
//   lines.AddSegment(camera_p, landmark_p, 51, 130, 236);
//   engine_data::GraphPlotData plot;              // capacity from the plot_zoom flag
//   plot.AddValue({t, value});

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"

DECLARE_bool(plot_zoom);

namespace engine_data {

struct GraphData {
  static constexpr int64_t kCapacity = 10000;

  // Stores the segment in the next slot (overwriting the oldest once full) without colour and
  // widens the bounding box by both points.
  void AddSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end);
  // The same, with an RGB colour for the slot.
  void AddSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end, uint8_t red,
                  uint8_t green, uint8_t blue);

  int64_t write_index = 0;  // next slot
  int64_t count = 0;        // filled slots, at most kCapacity
  // Bounding box of everything ever added; inverted (empty) until the first segment.
  Eigen::Vector3d min_corner = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector3d max_corner = Eigen::Vector3d::Constant(std::numeric_limits<double>::lowest());
  // Per slot: start x, y, z, end x, y, z.
  std::vector<float> segments = std::vector<float>(6 * kCapacity, 0.0f);
  std::vector<uint8_t> has_color = std::vector<uint8_t>(kCapacity, 0);
  Eigen::Matrix<uint8_t, 3, Eigen::Dynamic> colors =
      Eigen::Matrix<uint8_t, 3, Eigen::Dynamic>::Zero(3, kCapacity);
};

struct GraphPlotData {
  // Capacity 30 when the plot_zoom flag is set, else 500.
  GraphPlotData();

  // Stores (write_index / capacity, value clamped to the float range) at write_index and
  // advances it circularly. The sample's second member is the value.
  void AddValue(const std::pair<double, double>& sample);

  int32_t write_index = 0;
  int32_t count = 0;
  int32_t capacity;
  std::vector<float> points;  // 2 × capacity: x, y per slot
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_GRAPH_DATA_H_
