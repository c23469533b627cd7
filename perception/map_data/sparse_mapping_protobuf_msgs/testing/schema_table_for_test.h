#ifndef PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_SCHEMA_TABLE_FOR_TEST_H_
#define PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_SCHEMA_TABLE_FOR_TEST_H_

// The map schema as its field tables list it, written down independently of the .proto files so
// that tests can check the generated code against it.

#include <utility>
#include <vector>

namespace sparse_mapping_protobuf_msgs {
namespace schema_table {

enum Label { kOptional, kRequired, kRepeated };

struct Field {
  const char* name;
  int number;
  // A scalar type ("double", "uint32", "fixed64", "bytes", ...), or a message or enum name
  // relative to the package ("Camera.CameraType"), or a full name outside it.
  const char* type;
  Label label;
  bool packed;
  const char* default_value;  // "" when the field declares no default
};

struct Message {
  const char* name;  // relative to the package; nested types as "Outer.Inner"
  std::vector<Field> fields;  // in declaration order
};

struct Enum {
  const char* name;
  std::vector<std::pair<const char*, int>> values;
};

struct File {
  const char* name;  // file name without folder and extension
  std::vector<const char*> imports;
  std::vector<const char*> messages;  // top-level, in order
  std::vector<const char*> enums;     // top-level
};

const std::vector<File>& Files();
const std::vector<Message>& Messages();  // the package's messages and the two matrix messages
const std::vector<Enum>& Enums();

const Message* FindMessage(const char* name);
const Enum* FindEnum(const char* name);

}  // namespace schema_table
}  // namespace sparse_mapping_protobuf_msgs

#endif  // PERCEPTION_MAP_DATA_SPARSE_MAPPING_PROTOBUF_MSGS_TESTING_SCHEMA_TABLE_FOR_TEST_H_
