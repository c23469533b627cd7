/*
 * Test helpers for scratch folders, a process-wide sequence, a copy of a sequence with uniform
 * images, and a view of the process's own threads and descriptors. The counts and thread names go
 * through one directory lister over /proc/self. TempFolder and DefaultSequence abort on failure,
 * while WriteFlatGreyCopy returns a status.
 */
#include "replay/session_replay/testing/test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "testing/sequence/csv.h"

namespace replay {
namespace {

// The names in a folder but "." and ".."; false when it cannot be read.
bool ListEntries(const std::string& path, std::vector<std::string>* names) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

// Returns -1 for an unreadable folder, which keeps it apart from an empty one, 0.
int CountEntries(const char* path) {
  std::vector<std::string> names;
  return ListEntries(path, &names) ? static_cast<int>(names.size()) : -1;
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

const Sequence& DefaultSequence(const std::string& folder) {
  // Runs once per process, whatever folder later calls name.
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

util::Status WriteFlatGreyCopy(const Sequence& sequence, const std::string& folder) {
  // mkdir fails on an existing folder, so the target must be new and its parent present.
  if (mkdir(folder.c_str(), 0755) != 0 || mkdir((folder + "/cam0").c_str(), 0755) != 0) {
    return util::UnavailableError(folder + ": cannot create");
  }
  for (const char* name : {"imu.csv", "device_profile.proto", "groundtruth.csv"}) {
    std::string text;
    util::Status s = ReadWholeFile(sequence.folder + "/" + name, &text);
    if (s.ok()) s = WriteTextFile(folder + "/" + name, text);
    if (!s.ok()) return s;
  }
  const CameraCalibration* camera = sequence.calibration.Camera(kFrameCamera0);
  GrayImage grey;
  grey.width = camera->width;
  grey.height = camera->height;
  grey.pixels.assign(static_cast<size_t>(grey.width) * grey.height, 128);
  for (const Frame& frame : sequence.frames) {
    util::Status s =
        WriteGrayPng(folder + "/cam0/" + std::to_string(frame.t_ns) + ".png", grey);
    if (!s.ok()) return s;
  }
  return util::OkStatus();
}

int ThreadCount() { return CountEntries("/proc/self/task"); }

std::vector<std::string> ThreadNames() {
  std::vector<std::string> tasks, names;
  ListEntries("/proc/self/task", &tasks);
  for (const std::string& task : tasks) {
    // A thread may end after the listing; its name then stays empty but still takes a place in the
    // result.
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  // Sorted so that two snapshots compare equal whatever order the threads were listed in.
  std::sort(names.begin(), names.end());
  return names;
}
// The listing itself holds one descriptor open, which is counted too, so compare two counts rather
// than reading one alone.
int OpenFileCount() { return CountEntries("/proc/self/fd"); }

}  // namespace replay
