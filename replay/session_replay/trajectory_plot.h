#ifndef REPLAY_SESSION_REPLAY_TRAJECTORY_PLOT_H_
#define REPLAY_SESSION_REPLAY_TRAJECTORY_PLOT_H_

// The replay's trajectory picture: on the left the top view (x, y), on the right the height (z)
// over time, the estimate against the ground truth, axes in metres and seconds.
//
//   util::Status s = replay::DrawTrajectoryPng("replay_out/trajectory.png", times_s, aligned,
//                                              truth);
//
// The curves are drawn without antialiasing, so every curve pixel carries exactly its colour.
// `truth` may be empty (a folder without ground truth); otherwise it pairs with `estimated`.

#include <cstdint>
#include <string>
#include <vector>

#include "replay/evaluation/trajectory_figures.h"
#include "util/task/status.h"

namespace replay {

struct PlotColour {
  uint8_t r, g, b;
};
constexpr PlotColour kEstimateColour{214, 39, 40};
constexpr PlotColour kTruthColour{31, 119, 180};
constexpr int kPlotWidth = 1200;
constexpr int kPlotHeight = 560;

util::Status DrawTrajectoryPng(const std::string& path, const std::vector<double>& times_s,
                               const PositionVector& estimated, const PositionVector& truth);

// Frees the font caches that drawing fills for the life of the process, so that a leak check at
// exit sees only the program's own allocations. No plot may be drawn at the same time.
void ReleasePlotFontCaches();

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_TRAJECTORY_PLOT_H_
