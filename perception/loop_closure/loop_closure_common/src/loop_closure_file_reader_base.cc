/*
 * Takes a version number from the last non-empty piece between underscores, once the text from the
 * last dot on is cut off; -1 means no number was found.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace loop_closure {

int ExtractVersionNumberFromFilename(const std::string& filename) {
  const std::string stem = filename.substr(0, filename.rfind('.'));
  std::string last;
  size_t begin = 0;
  while (begin <= stem.size()) {
    size_t end = stem.find('_', begin);
    if (end == std::string::npos) end = stem.size();
    // Skipping empty pieces makes m_16_6__.p yield 6.
    if (end > begin) last = stem.substr(begin, end - begin);
    begin = end + 1;
  }
  if (last.empty()) return -1;
  const char* text = last.c_str();
  char* stop = nullptr;
  const long value = std::strtol(text, &stop, 10);  // NOLINT(runtime/int): strtol's own type.
  if (stop == text) return -1;
  return static_cast<int>(value);
}

}  // namespace loop_closure
