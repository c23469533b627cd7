/*
 * Finds the device profile that best fits an Android build fingerprint and reads it as a
 * text-format protobuf. The fingerprint is cut into model, board and release, the directory is
 * listed, and file names built from those parts are tried from most to least specific. The first
 * name present is the one loaded; if it cannot be read or parsed, the load fails without trying a
 * more general one. The listing and path helpers at the end keep no state.
 */
#include "perception/calibration/device_profile_database/device_profile_database.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <google/protobuf/text_format.h>

#include "base/logging/logging.h"

namespace {

// Keeps empty pieces.
std::vector<std::string> Split(const std::string& text, char separator) {
  // N separators give N + 1 pieces, so the result is never empty and its first element can be read
  // without a check.
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

namespace calibration {

// For "a/m/b:7.1.2/x" the model is m, the board b, the major release 7 and the minor release 1;
// the third release number is dropped.
bool GetDeviceProfileDataFromBuildFingerprint(const std::string& fingerprint, std::string* model,
                                              std::string* board, std::string* major_release,
                                              std::string* minor_release) {
  CHECK_NOTNULL(model);
  CHECK_NOTNULL(board);
  CHECK_NOTNULL(major_release);
  CHECK_NOTNULL(minor_release);
  // Cleared before any check, so a false return leaves empty strings rather than values from an
  // earlier call.
  model->clear();
  board->clear();
  major_release->clear();
  minor_release->clear();
  const std::vector<std::string> fields = Split(fingerprint, '/');
  if (fields.size() < 3) return false;
  const std::vector<std::string> device_and_release = Split(fields[2], ':');
  // Exactly one colon is required in the third field, with something after it.
  if (device_and_release.size() != 2 || device_and_release[1].empty()) return false;
  const std::vector<std::string> release = Split(device_and_release[1], '.');
  *model = fields[1];
  *board = device_and_release[0];
  *major_release = release[0];
  // A release such as "9" has no second part, and the minor release stays empty.
  if (release.size() >= 2) *minor_release = release[1];
  return true;
}

// The output full_filename is written only on success; the proto should be read only after a true
// return.
bool LoadDeviceProfileFromProtoDirectory(const std::string& directory,
                                         const std::string& fingerprint,
                                         brenvik::DeviceProfileProto* device_profile_proto,
                                         std::string* full_filename) {
  CHECK_NOTNULL(device_profile_proto);
  CHECK_NOTNULL(full_filename);
  std::string model, board, major_release, minor_release;
  if (!GetDeviceProfileDataFromBuildFingerprint(fingerprint, &model, &board, &major_release,
                                                &minor_release)) {
    return false;
  }
  std::vector<std::string> files;
  if (!generic::GetFiles(directory, &files)) return false;
  std::vector<std::string> kept;
  // Every candidate name below contains the board, so this filter cannot lose a match.
  for (const std::string& name : files) {
    if (name.find(board) != std::string::npos) kept.push_back(name);
  }
  if (kept.empty()) return false;

  const std::string prefix = "device_profile_";
  const std::string release = major_release + "." + minor_release;
  // Names with the model come before those without, and within each group the full release comes
  // before the major one and then none. For m, b and 7.1 the list runs from
  // device_profile_m_slash_b_colon_7.1.proto down to device_profile_b.proto.
  const std::string candidates[] = {
      prefix + model + "_slash_" + board + "_colon_" + release + ".proto",
      prefix + model + "_slash_" + board + "_colon_" + major_release + ".proto",
      prefix + model + "_slash_" + board + ".proto",
      prefix + board + "_colon_" + release + ".proto",
      prefix + board + "_colon_" + major_release + ".proto",
      prefix + board + ".proto",
  };
  const std::string* winner = nullptr;
  // Candidates form the outer loop because their order is the priority. With the loops swapped,
  // the order of the directory listing, which is unspecified, would choose the profile.
  for (const std::string& candidate : candidates) {
    for (const std::string& name : kept) {
      if (name == candidate) {
        winner = &candidate;
        break;
      }
    }
    if (winner != nullptr) break;
  }
  if (winner == nullptr) {
    LOG(ERROR) << "Device profile for " << fingerprint << " does not exist in " << directory;
    return false;
  }

  const std::string path = file::JoinPath(directory, *winner);
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) {
    LOG(ERROR) << "Could not open device profile at " << path;
    return false;
  }
  std::stringstream buffer;
  buffer << stream.rdbuf();
  const std::string text = buffer.str();
  // Empty text can parse successfully as a message with default values, so it has to be refused
  // here.
  if (text.empty()) {
    LOG(ERROR) << "Device profile from " << path << " is empty.";
    return false;
  }
  if (!google::protobuf::TextFormat::ParseFromString(text, device_profile_proto)) {
    LOG(ERROR) << "Could not parse device profile at " << path;
    return false;
  }
  *full_filename = path;
  return true;
}

}  // namespace calibration

namespace generic {
namespace internal {

bool IsFileOrLink(const std::string& directory, const std::string& name, unsigned char d_type) {
  if (d_type == DT_UNKNOWN) {
    // Some file systems leave the type out of the listing.
    struct stat status;
    // lstat looks at the link itself, matching DT_LNK below: a link counts whatever it points to,
    // even if the target is gone.
    if (lstat((directory + "/" + name).c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) || S_ISLNK(status.st_mode);
  }
  return d_type == DT_REG || d_type == DT_LNK;
}

}  // namespace internal

// Returns bare names without the directory, in no particular order; after a failure the list is
// empty.
bool GetFiles(const std::string& directory, std::vector<std::string>* files) {
  CHECK_NOTNULL(files);
  files->clear();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    LOG(ERROR) << "Could not open " << directory << "  errno:" << std::strerror(errno);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The lstat inside IsFileOrLink may set errno; without restoring it, a normal end of the
    // listing could look like a read error.
    const int saved = errno;
    if (internal::IsFileOrLink(directory, name, entry->d_type)) files->push_back(name);
    errno = saved;
  }
  // Copied before closedir, which may overwrite errno.
  const int error = errno;
  closedir(dir);
  if (error != 0) {
    LOG(ERROR) << "Error reading directory entry from " << directory << " errno:" << error
               << " message:" << std::strerror(error);
    files->clear();
    return false;
  }
  return true;
}

}  // namespace generic

namespace file {

// Puts one slash at the seam: "a" and "b", "a/" and "b", or "a/" and "/b" all give "a/b". If one
// side is empty the other is returned as it is, with no slash added.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  const bool a_slash = a.back() == '/';
  const bool b_slash = b.front() == '/';
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (a_slash || b_slash) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

}  // namespace file
