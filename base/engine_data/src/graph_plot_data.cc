/*
 * Stores plot samples in a fixed-size ring of x, y float pairs, with the capacity chosen by a flag
 * at construction.
 */
#include <algorithm>
#include <limits>

#include "base/engine_data/graph_data.h"

DEFINE_bool(plot_zoom, false,
            "Do you want the data plots to be zoomed in. This setting is good for analyzing "
            "timings etc.");

namespace engine_data {

GraphPlotData::GraphPlotData()
    : capacity(FLAGS_plot_zoom ? 30 : 500), points(2 * static_cast<size_t>(capacity), 0.0f) {}

void GraphPlotData::AddValue(const std::pair<double, double>& sample) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // x comes from the slot and stays below 1; sample.first is not used.
  points[2 * write_index] = static_cast<float>(write_index) / static_cast<float>(capacity);
  // A NaN sample ends up as the lowest float.
  points[2 * write_index + 1] =
      static_cast<float>(std::min(kFloatMax, std::max(-kFloatMax, sample.second)));
  write_index = (write_index + 1) % capacity;
  if (count < capacity) ++count;
}

}  // namespace engine_data
