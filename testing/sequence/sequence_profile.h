#ifndef TESTING_SEQUENCE_SEQUENCE_PROFILE_H_
#define TESTING_SEQUENCE_SEQUENCE_PROFILE_H_

// A sequence's device profile as the message the runtime reads, for tests and tools that link the
// message schemas (never in a process that loads a shipped library).
//
//   brenvik::DeviceProfileProto profile;
//   util::Status s = replay::DeviceProfileOf(sequence, &profile);

#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "testing/sequence/sequence.h"
#include "util/task/status.h"

namespace replay {

util::Status DeviceProfileOf(const Sequence& sequence, brenvik::DeviceProfileProto* profile);

}  // namespace replay

#endif  // TESTING_SEQUENCE_SEQUENCE_PROFILE_H_
