/*
 * Test helpers that make scratch folders, load one sequence shared by the process, and count
 * threads and open files from /proc; setup failures abort instead of returning.
 */
#include "replay/session_replay/test_support.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

namespace replay {
namespace {

int CountEntries(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

std::string TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// The first call's folder decides the sequence; later calls ignore their argument. The object is
// never deleted, so the reference stays valid until exit.
const Sequence& DefaultSequence(const std::string& folder) {
  static const Sequence* sequence = [&folder] {
    util::StatusOr<Sequence> read = ReadSequence(folder);
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.status().error_message().c_str());
      std::abort();
    }
    return new Sequence(std::move(read).ValueOrDie());
  }();
  return *sequence;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }
int OpenFileCount() { return CountEntries("/proc/self/fd"); }

}  // namespace replay
