#ifndef TESTING_SEQUENCE_TEXT_PROFILE_H_
#define TESTING_SEQUENCE_TEXT_PROFILE_H_

// The device profile of a sequence folder in protobuf text format, written and read without the
// message library: a process that loads a shipped library must not link generated message code.
//
//   replay::SequenceCalibration calibration = ...;
//   std::string text = replay::DeviceProfileText(calibration);
//   replay::SequenceCalibration back;
//   util::Status s = replay::ParseDeviceProfileText(text, "device_profile.proto", &back);
//
// Only the fields a replay needs are read back (camera intrinsics and timing, IMU sigmas, scales
// and misalignments, extrinsics); unknown fields are skipped. Every number read must be finite, integers must fit
// their field before they are converted, and the IMU's noise and bias sigmas must be positive (a
// profile without noise describes no real IMU); errors name the source and the line.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/sequence/calibration.h"
#include "util/task/status.h"

namespace replay {

// One field of a text-format message: a scalar (`value` holds its text) or a message.
struct TextNode {
  std::string name;
  std::string value;
  int line = 0;  // of the field's name, 1-based
  bool is_message = false;
  std::vector<TextNode> children;

  // The first child of that name, or null.
  const TextNode* Find(const std::string& child) const;
  std::vector<const TextNode*> FindAll(const std::string& child) const;
};

// Parses text-format syntax (fields, nested messages in {} or <>, comments) into a tree. Errors
// name `source` and the line.
util::Status ParseTextFormat(const std::string& text, const std::string& source, TextNode* root);

std::string DeviceProfileText(const SequenceCalibration& calibration);

util::Status ParseDeviceProfileText(const std::string& text, const std::string& source,
                                    SequenceCalibration* calibration);

}  // namespace replay

#endif  // TESTING_SEQUENCE_TEXT_PROFILE_H_
