/*
 * Draws the trajectory picture with cairo as two panels, each pairing a pixel box with the data
 * ranges it shows. The coordinates of both trajectories are split into plain vectors, their joint
 * extent is padded into ranges, and axes and curves then place themselves through the same panel
 * mapping. The ranges have to be final before anything is drawn, because ticks and curves read
 * them separately. The returned status is that of the PNG write at the end.
 */
#include "replay/session_replay/trajectory_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace replay {
namespace {

struct Range {
  double lo = 0.0, hi = 1.0;
  void Cover(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// A panel maps data (x, y) into a pixel box, y up.
struct Panel {
  double left, top, width, height;
  Range x, y;
  // Divides by the width of the range, which therefore must not be zero; the ranges used here all
  // come from Padded with a positive minimum.
  double PixelX(double v) const { return left + (v - x.lo) / (x.hi - x.lo) * width; }
  // Cairo's y grows downwards, so the offset is taken from the bottom edge: y.lo lands on top +
  // height and y.hi on top.
  double PixelY(double v) const { return top + height - (v - y.lo) / (y.hi - y.lo) * height; }
};

Range RangeOf(const std::vector<double>& values) {
  // Starts from the first value, not from the default 0 to 1, which would pull zero into the range
  // of data lying far from it. No values give 0 to 1.
  Range r{values.empty() ? 0.0 : values.front(), values.empty() ? 1.0 : values.front()};
  for (double v : values) r.Cover(v);
  return r;
}

// Widens a range to at least `minimum` and pads it by 5 %.
Range Padded(Range r, double minimum) {
  const double mid = 0.5 * (r.lo + r.hi);
  // Flat data keeps a usable width: lo = hi = 2 with minimum 0.1 gives half = 0.0525 and the range
  // 1.9475 to 2.0525.
  const double half = 0.5 * std::max(r.hi - r.lo, minimum) * 1.05;
  return {mid - half, mid + half};
}

// 1, 2 or 5 times a power of ten, giving about five ticks over the range.
double TickStep(const Range& r) {
  // The range has to be wider than zero, or the logarithm below has no finite result.
  const double raw = (r.hi - r.lo) / 5.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when even 5 * power is too small: for 0 to 4.2, raw is 0.84 and power 0.1, so the step
  // becomes 1.
  return 10.0 * power;
}

std::string TickLabel(double v, double step) {
  char buffer[32];
  // One decimal per power of ten below 1: step 0.05 has floor(log10) = -2 and gets two decimals,
  // step 2 gets none.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
  // Adding the step again and again can leave a tick slightly off zero; it is snapped to 0.0 so
  // that the label does not read -0.0.
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, std::abs(v) < 0.5 * step * 1e-6 ? 0.0 : v);
  return buffer;
}

void DrawAxes(cairo_t* cr, const Panel& p, const std::string& x_label, const std::string& y_label,
              const std::string& title) {
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, p.left, p.top, p.width, p.height);
  cairo_stroke(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  cairo_text_extents_t ext;
  const double sx = TickStep(p.x);
  // Begins at the first multiple of the step inside the range, so labels are round: lo = 0.13 with
  // step 0.2 starts at 0.2.
  for (double v = std::ceil(p.x.lo / sx) * sx; v <= p.x.hi; v += sx) {
    const double px = p.PixelX(v);
    cairo_move_to(cr, px, p.top + p.height);
    cairo_line_to(cr, px, p.top + p.height + 5);
    cairo_stroke(cr);
    const std::string label = TickLabel(v, sx);
    cairo_text_extents(cr, label.c_str(), &ext);
    cairo_move_to(cr, px - ext.width / 2, p.top + p.height + 19);
    cairo_show_text(cr, label.c_str());
  }
  const double sy = TickStep(p.y);
  for (double v = std::ceil(p.y.lo / sy) * sy; v <= p.y.hi; v += sy) {
    const double py = p.PixelY(v);
    cairo_move_to(cr, p.left - 5, py);
    cairo_line_to(cr, p.left, py);
    cairo_stroke(cr);
    const std::string label = TickLabel(v, sy);
    cairo_text_extents(cr, label.c_str(), &ext);
    cairo_move_to(cr, p.left - 8 - ext.width, py + ext.height / 2);
    cairo_show_text(cr, label.c_str());
  }
  cairo_text_extents(cr, x_label.c_str(), &ext);
  cairo_move_to(cr, p.left + p.width / 2 - ext.width / 2, p.top + p.height + 38);
  cairo_show_text(cr, x_label.c_str());
  // The position is set in unrotated pixels and the text then runs upwards from it, hence half its
  // width is added to the middle. Restoring afterwards keeps the rotation away from the title.
  cairo_save(cr);
  cairo_text_extents(cr, y_label.c_str(), &ext);
  cairo_move_to(cr, p.left - 52, p.top + p.height / 2 + ext.width / 2);
  cairo_rotate(cr, -M_PI / 2);
  cairo_show_text(cr, y_label.c_str());
  cairo_restore(cr);
  cairo_set_font_size(cr, 14);
  cairo_move_to(cr, p.left, p.top - 10);
  cairo_show_text(cr, title.c_str());
}

void DrawCurve(cairo_t* cr, const Panel& p, const std::vector<double>& xs,
               const std::vector<double>& ys, PlotColour colour) {
  // An empty truth ends here, also in the height panel, where times_s still has entries.
  if (xs.empty() || ys.size() != xs.size()) return;
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
  cairo_set_line_width(cr, 2.0);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, p.PixelX(xs[0]), p.PixelY(ys[0]));
  for (size_t i = 1; i < xs.size(); ++i) cairo_line_to(cr, p.PixelX(xs[i]), p.PixelY(ys[i]));
  // A path of one point would stroke nothing, so a single sample becomes a line one pixel long.
  if (xs.size() == 1) cairo_line_to(cr, p.PixelX(xs[0]) + 1, p.PixelY(ys[0]));
  cairo_stroke(cr);
}

void DrawLegend(cairo_t* cr, double x, double y, const char* text, PlotColour colour) {
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
  cairo_rectangle(cr, x, y - 9, 20, 8);
  cairo_fill(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 12);
  cairo_move_to(cr, x + 26, y);
  cairo_show_text(cr, text);
}

std::vector<double> Coordinate(const PositionVector& v, int axis) {
  std::vector<double> out;
  out.reserve(v.size());
  for (const Eigen::Vector3d& p : v) out.push_back(p(axis));
  return out;
}

}  // namespace

util::Status DrawTrajectoryPng(const std::string& path, const std::vector<double>& times_s,
                               const PositionVector& estimated, const PositionVector& truth) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  const std::vector<double> ex = Coordinate(estimated, 0), ey = Coordinate(estimated, 1),
                            ez = Coordinate(estimated, 2);
  const std::vector<double> tx = Coordinate(truth, 0), ty = Coordinate(truth, 1),
                            tz = Coordinate(truth, 2);
  std::vector<double> all_x = ex, all_y = ey, all_z = ez;
  all_x.insert(all_x.end(), tx.begin(), tx.end());
  all_y.insert(all_y.end(), ty.begin(), ty.end());
  all_z.insert(all_z.end(), tz.begin(), tz.end());

  // Top view with equal scales on both axes.
  Panel top{80, 50, 480, 440, Padded(RangeOf(all_x), 0.1), Padded(RangeOf(all_y), 0.1)};
  // The coarser scale wins, so both ranges still fit. With x 4.2 m wide and y 2.1 m, the scales
  // are 4.2 / 480 = 0.00875 and 2.1 / 440 = 0.00477; y then grows about its centre to 0.00875 *
  // 440 = 3.85 m.
  const double metres_per_pixel = std::max((top.x.hi - top.x.lo) / top.width,
                                           (top.y.hi - top.y.lo) / top.height);
  const double cx = 0.5 * (top.x.lo + top.x.hi), cy = 0.5 * (top.y.lo + top.y.hi);
  top.x = {cx - 0.5 * metres_per_pixel * top.width, cx + 0.5 * metres_per_pixel * top.width};
  top.y = {cy - 0.5 * metres_per_pixel * top.height, cy + 0.5 * metres_per_pixel * top.height};
  Panel height{680, 50, 480, 440, Padded(RangeOf(times_s), 0.1), Padded(RangeOf(all_z), 0.1)};

  const char* what = truth.empty() ? "estimate (engine world)" : "estimate, aligned (SE(3))";
  DrawAxes(cr, top, "x [m]", "y [m]", "Top view");
  DrawAxes(cr, height, "t [s]", "z [m]", "Height over time");
  // Truth goes first, so the estimate stays visible where the two coincide.
  DrawCurve(cr, top, tx, ty, kTruthColour);
  DrawCurve(cr, top, ex, ey, kEstimateColour);
  DrawCurve(cr, height, times_s, tz, kTruthColour);
  DrawCurve(cr, height, times_s, ez, kEstimateColour);
  DrawLegend(cr, 80, 20, what, kEstimateColour);
  if (!truth.empty()) DrawLegend(cr, 330, 20, "ground truth", kTruthColour);

  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return util::UnavailableError(path + ": " + cairo_status_to_string(status));
  }
  return util::OkStatus();
}

void ReleasePlotFontCaches() {
  // Cairo's caches hold fontconfig objects, so they have to go before fontconfig itself is shut
  // down.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace replay
