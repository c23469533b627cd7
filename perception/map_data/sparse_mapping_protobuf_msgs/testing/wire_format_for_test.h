#ifndef PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_WIRE_FORMAT_FOR_TEST_H_
#define PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_WIRE_FORMAT_FOR_TEST_H_

// protobuf's wire format written by hand, so that tests can build bytes without the library
// whose output they check.

#include <cstdint>
#include <string>

namespace sparse_mapping_protobuf_msgs {
namespace wire {

enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Little-endian, `bytes` of them.
inline std::string Fixed(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

inline std::string Tag(int number, int wire_type) {
  return Varint(static_cast<uint64_t>(number) << 3 | wire_type);
}

// A length-delimited field: tag, length, body.
inline std::string LengthDelimited(int number, const std::string& body) {
  return Tag(number, kLengthDelimited) + Varint(body.size()) + body;
}

}  // namespace wire
}  // namespace sparse_mapping_protobuf_msgs

#endif  // PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_WIRE_FORMAT_FOR_TEST_H_
