#ifndef BASE_PROTOBUF_IO_PROTOBUF_IO_H_
#define BASE_PROTOBUF_IO_PROTOBUF_IO_H_

// Reading a file that holds exactly one message in binary wire format.
//
//   loop_closure::DescriptorProjectionMatrix matrix;
//   if (!protobuf_io::ReadBinaryProtoFromFile(path, &matrix)) return false;  // already logged

#include <string>

#include "google/protobuf/message_lite.h"

namespace protobuf_io {

// True when the whole file parsed into `message`. A file that cannot be opened logs
// "Couldn't open <path> for reading." and leaves `message` untouched; bytes that do not parse
// (malformed, truncated, required fields missing) log "Failed to parse protobuf from file: <path>"
// and leave whatever the parser had filled. `message` must not be null.
bool ReadBinaryProtoFromFile(const std::string& path, google::protobuf::MessageLite* message);

}  // namespace protobuf_io

#endif  // BASE_PROTOBUF_IO_PROTOBUF_IO_H_
