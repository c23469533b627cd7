/*
 * Answers file-type questions through stat, cuts base names, and lists directories into a caller's
 * vector that it then sorts as a whole. The numeric order pairs each path with its last digit run
 * and sorts on that text, so no number is parsed and a long run cannot overflow. Nothing is kept
 * between calls.
 */
#include "base/generic/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/logging/logging.h"

namespace generic {

namespace {

bool StatMode(const std::string& path, mode_t* mode) {
  struct stat st;
  // On failure *mode stays unwritten, so callers test the result before they read it. A dangling
  // link fails here like a missing path.
  if (stat(path.c_str(), &st) != 0) return false;
  *mode = st.st_mode;
  return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last run of decimal digits in `text`; empty when it has none.
std::string LastNumber(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(text[end - 1]))) --end;
  // Without a digit both ends reach 0 and the result is empty. In "run_42/abc.p" the run is [4,
  // 6), giving "42".
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  return text.substr(begin, end - begin);
}

// Larger number first: a longer run is larger, runs of one length compare digit by digit.
bool NumberGreater(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

// The whole file-type field is compared: a socket or a device is neither a file nor a directory.
bool FileExists(const std::string& path) {
  mode_t mode;
  return StatMode(path, &mode) && S_ISREG(mode);
}

bool DirectoryExists(const std::string& path) {
  mode_t mode;
  return StatMode(path, &mode) && S_ISDIR(mode);
}

std::string GetBasename(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

int ListFilesWithSuffix(const std::vector<std::string>& directories, bool lexicographic,
                        const std::string& suffix, std::vector<std::string>* files) {
  CHECK_NOTNULL(files);
  for (const std::string& directory : directories) {
    DIR* d = opendir(directory.c_str());
    // Leaves before the sort below, so paths already appended stay in listing order.
    if (d == nullptr) throw std::logic_error(directory + " results in d == nullptr");
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;  // ".", ".." and hidden entries
      if (!EndsWith(name, suffix)) continue;
      files->push_back(directory + "/" + name);
    }
    closedir(d);
  }
  if (lexicographic) {
    std::sort(files->begin(), files->end());
  } else {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(files->size());
    // std::move is only a cast here: LastNumber reads the text before the pair's constructor takes
    // it, whatever the order of the arguments.
    for (std::string& file : *files) keyed.emplace_back(LastNumber(file), std::move(file));
    // The empty key is the shortest, which puts texts without digits last.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return NumberGreater(a.first, b.first); });
    for (size_t i = 0; i < keyed.size(); ++i) (*files)[i] = std::move(keyed[i].second);
  }
  return 0;
}

void LogPerLine(std::istream* stream) {
  CHECK_NOTNULL(stream);
  std::string line;
  while (std::getline(*stream, line)) {
    LOG(INFO) << line;
  }
}

}  // namespace generic
