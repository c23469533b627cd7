/*
 * Formats the enabled entries of a statistics table as text and gives the process one shared
 * instance. A collector turns its tag into a handle once, enables that entry, and then passes its
 * samples on by handle. The printout takes the sorted tags first and then reads each figure under
 * a lock of its own.
 */
#include "base/statistics/statistics.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/commandlineflags/commandlineflags.h"

DEFINE_string(evaluation_log_directory, "", "The directory to log data to.");

namespace statistics {

Statistics& Statistics::Instance() {
  // Built on the first call; threads that arrive together wait for the one initialisation.
  static Statistics instance;
  return instance;
}

std::string Statistics::Print() {
  size_t width = 0;
  const auto tags = table_.SortedTags(/*enabled_only=*/true, &width);
  if (tags.empty()) return std::string();
  std::ostringstream out;
  out << "Statistics\n";
  out << std::left << std::setw(width) << "-----------";
  out << std::right << std::setw(7) << "#\t";
  out << "Hz\t" << "(avg     +- std    )\t" << "[min,max]\n";
  for (const auto& [tag, handle] : tags) {
    out << std::left << std::setw(width) << tag << "\t";
    const int64_t count = GetNumSamples(handle);
    out << std::right << std::setw(7) << count << "\t";
    // Without samples the row ends after the count, since minimum and maximum still hold their
    // extreme start values.
    if (count != 0) {
      out << GetHz(handle) << "\t" << "(" << GetMean(handle) << " +- "
          << std::sqrt(GetVariance(handle)) << ")\t" << "[" << GetMin(handle) << ","
          << GetMax(handle) << "]";
    }
    out << "\n";
  }
  return out.str();
}

StatsCollector::StatsCollector(const std::string& tag)
    : handle_(Statistics::Instance().GetHandle(tag)) {
  Statistics::Instance().SetEnabled(handle_, true);
}

void StatsCollector::AddSample(double value) { Statistics::Instance().AddSample(handle_, value); }

}  // namespace statistics
