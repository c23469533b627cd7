/*
 * Writes line segments into a ring of slots, with the coloured overload building on the plain one.
 */
#include "base/engine_data/graph_data.h"

namespace engine_data {

void GraphData::AddSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end) {
  float* slot = &segments[6 * write_index];
  for (int i = 0; i < 3; ++i) {
    slot[i] = static_cast<float>(start[i]);
    slot[3 + i] = static_cast<float>(end[i]);
  }
  // A reused slot may still carry the colour flag of the segment it replaces.
  has_color[write_index] = 0;
  min_corner = min_corner.cwiseMin(start).cwiseMin(end);
  max_corner = max_corner.cwiseMax(start).cwiseMax(end);
  write_index = (write_index + 1) % kCapacity;
  if (count < kCapacity) ++count;
}

void GraphData::AddSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end,
                           uint8_t red, uint8_t green, uint8_t blue) {
  AddSegment(start, end);
  // The call above has already advanced write_index, so step back one; adding kCapacity first
  // turns 0 into 9999, not -1.
  const int64_t slot = (write_index + kCapacity - 1) % kCapacity;
  colors(0, slot) = red;
  colors(1, slot) = green;
  colors(2, slot) = blue;
  has_color[slot] = 1;
}

}  // namespace engine_data
