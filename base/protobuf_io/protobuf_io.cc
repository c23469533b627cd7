/*
 * Opens a file in binary mode and hands the stream to the message's own parser, turning either
 * kind of failure into one logged error and a false return.
 */
#include "base/protobuf_io/protobuf_io.h"

#include <fstream>

#include "base/logging/logging.h"

namespace protobuf_io {

bool ReadBinaryProtoFromFile(const std::string& path, google::protobuf::MessageLite* message) {
  CHECK_NOTNULL(message);
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << "Couldn't open " << path << " for reading.";
    return false;
  }
  const bool parsed = message->ParseFromIstream(&file);
  file.close();
  if (!parsed) {
    LOG(ERROR) << "Failed to parse protobuf from file: " << path;
    return false;
  }
  return true;
}

}  // namespace protobuf_io
