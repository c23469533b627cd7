/*
 * Formats the timing table as text, one row per tag. Printing first collects the statistics of
 * every tag, because the time format depends on the largest total among them, and only then writes
 * the rows.
 */
#include "base/sm_timing/timing.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <vector>

namespace statistics {

Timing& Timing::Instance() {
  // Built on the first call and shared by all later ones; the language makes this initialization
  // thread-safe.
  static Timing instance;
  return instance;
}

std::string Timing::SecondsToTimeString(int kind, double seconds) {
  char buffer[256];
  if (kind == 0) {
    std::snprintf(buffer, sizeof(buffer), "%9.6f", seconds);
  } else if (kind == 1) {
    const int minutes = static_cast<int>(seconds / 60);
    std::snprintf(buffer, sizeof(buffer), "%2d:%09.6f", minutes, std::fmod(seconds, 60));
  } else {
    const int hours = static_cast<int>(seconds / 3600);
    // For 3725 seconds: 1 hour, 62 whole minutes reduced to 2, and 5 seconds left over, giving "
    // 1:02:05.000000".
    const int minutes = static_cast<int>(seconds / 60) % 60;
    std::snprintf(buffer, sizeof(buffer), "%2d:%02d:%09.6f", hours, minutes,
                  std::fmod(seconds, 60));
  }
  return buffer;
}

std::string Timing::Print() {
  size_t width = 0;
  const auto tags = table_.SortedTags(/*enabled_only=*/false, &width);
  if (tags.empty()) return std::string();
  std::vector<TimingStats> stats;
  double largest_total = 0.0;
  for (const auto& tag : tags) {
    stats.push_back(GetStats(tag.second));
    largest_total = std::max(largest_total, stats.back().total);
  }
  // One format for the whole table keeps the columns aligned: a single total of 61.5 puts even
  // half-second rows in minutes.
  const int kind = largest_total >= 3600.0 ? 2 : largest_total >= 60.0 ? 1 : 0;
  auto time = [kind](double seconds) { return SecondsToTimeString(kind, seconds); };

  std::ostringstream out;
  out << "SM Timing\n" << "-----------\n";
  for (size_t i = 0; i < tags.size(); ++i) {
    const TimingStats& s = stats[i];
    out << std::left << std::setw(width) << tags[i].first << "\t";
    out << std::right << std::setw(7) << s.num_samples << "\t";
    // A tag without samples shows just its zero count.
    if (s.num_samples >= 1) {
      out << time(s.total) << "\t" << "(" << time(s.mean) << " +- " << time(std::sqrt(s.variance))
          << ")\t" << "[" << time(s.min) << "," << time(s.max) << "]";
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace statistics
