#ifndef REPLAY_SESSION_REPLAY_PROFILE_BYTES_H_
#define REPLAY_SESSION_REPLAY_PROFILE_BYTES_H_

// A text-format device profile turned into the serialized bytes the calibration resolver hands
// the runtime, without generated message code: the schema files are compiled at run time into a
// private descriptor pool, so nothing is registered in the generated pool that a loaded
// libveltro_c shares with this process.
//
//   std::string bytes;
//   util::Status s = replay::DeviceProfileBytes(sequence.profile_text, "device_profile.proto",
//                                               VELTRO_SOURCE_DIR, &bytes);
//
// `schema_root` is the folder the schema imports are relative to (the repository root). Errors
// name `source` and the line of the text, or the schema file that failed.

#include <string>

#include "util/task/status.h"

namespace replay {

util::Status DeviceProfileBytes(const std::string& text, const std::string& source,
                                const std::string& schema_root, std::string* bytes);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_PROFILE_BYTES_H_
