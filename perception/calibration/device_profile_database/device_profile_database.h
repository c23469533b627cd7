#ifndef PERCEPTION_CALIBRATION_DEVICE_PROFILE_DATABASE_DEVICE_PROFILE_DATABASE_H_
#define PERCEPTION_CALIBRATION_DEVICE_PROFILE_DATABASE_DEVICE_PROFILE_DATABASE_H_

// Finds the text-format device profile that describes a device, given a directory of profiles and
// the device's Android build fingerprint (brand/product/device:release/id/incremental:type/tags).
//
//   brenvik::DeviceProfileProto profile;
//   std::string path;
//   if (calibration::LoadDeviceProfileFromProtoDirectory(dir, fingerprint, &profile, &path)) ...
//
// A profile file is named "device_profile_" + product "_slash_" device "_colon_" release ".proto",
// or a shorter variant; the most specific name present wins. Failures are logged and reported by
// the result; nothing throws.

#include <string>
#include <string_view>
#include <vector>

#include "base/device_profile_proto/proto/device_profile.pb.h"

namespace calibration {

// model: the product (second "/" field); board: the device (third field, before ":");
// major/minor_release: the first two "." pieces of the release after that ":". False, with the
// outputs cleared, for a fingerprint of another shape.
bool GetDeviceProfileDataFromBuildFingerprint(const std::string& fingerprint, std::string* model,
                                              std::string* board, std::string* major_release,
                                              std::string* minor_release);

// On success the message holds the parsed profile and full_filename its path; on failure
// full_filename is unchanged. A winner that cannot be read or parsed is not replaced by a
// lower-ranked name.
bool LoadDeviceProfileFromProtoDirectory(const std::string& directory,
                                         const std::string& fingerprint,
                                         brenvik::DeviceProfileProto* device_profile_proto,
                                         std::string* full_filename);

}  // namespace calibration

namespace generic {

// The names of the directory's regular files and symbolic links, in listing order. Entries whose
// type the listing leaves unknown are looked up with lstat.
bool GetFiles(const std::string& directory, std::vector<std::string>* files);

namespace internal {
// Whether a listed entry of that dirent type counts; DT_UNKNOWN is resolved with lstat.
bool IsFileOrLink(const std::string& directory, const std::string& name, unsigned char d_type);
}  // namespace internal

}  // namespace generic

namespace file {

// a and b with exactly one "/" between them; an empty part gives the other.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace file

#endif  // PERCEPTION_CALIBRATION_DEVICE_PROFILE_DATABASE_DEVICE_PROFILE_DATABASE_H_
