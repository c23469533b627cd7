// The generated schema against the field tables: descriptors, and the exact bytes of a message
// with every field set, built by a small encoder of our own from the tables alone.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/CompactTarnel.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/TarnelCloudProcessing.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/TarnelConstructionLoopClosures.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/TarnelUpdate.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/testing/schema_table_for_test.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/testing/wire_format_for_test.h"

namespace sparse_mapping_protobuf_msgs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
namespace st = schema_table;

// Files are registered in the pool under the path they were compiled with, so this prefix has to
// match that import path exactly.
constexpr char kFolder[] = "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/";

// `rfind(prefix, 0) == 0` is a starts-with test. "Keypoint" becomes
// "sparse_mapping_protobuf_msgs.Keypoint", while a name that begins with "eigen_proto." is already
// complete.
std::string FullName(const std::string& type) {
  return type.rfind("eigen_proto.", 0) == 0 ? type : "sparse_mapping_protobuf_msgs." + type;
}

std::string FilePath(const std::string& file) {
  return file == "Eigen" ? "base/eigen_proto/proto/eigen_proto/Eigen.proto"
                         : kFolder + file + ".proto";
}

const Descriptor* FindDescriptor(const std::string& type) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(FullName(type));
}

// --- descriptors ----------------------------------------------------------------------------

const char* TypeName(const FieldDescriptor* f) {
  // Null for messages and enums, since type_name() says just "message" or "enum" for them;
  // FieldsMatchTheTables then compares the full name of the referenced type.
  return f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_ENUM
             ? nullptr
             : f->type_name();
}

// Gives the default the way the tables spell it. A field without a default written in the schema
// yields an empty text, not "0", so an added or dropped `[default = 0]` is noticed.
std::string DefaultAsString(const FieldDescriptor* f) {
  if (!f->has_default_value()) return "";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      char text[32];
      // %g drops trailing zeros: a default of 1.0 reads "1", and the table has to use that form.
      std::snprintf(text, sizeof(text), "%g", f->default_value_double());
      return text;
    }
    case FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    default: return "?";
  }
}

TEST(SchemaWireTest, FilesHaveTheirPackageSyntaxOptionsImportsAndTypes) {
  // Pins the number of table rows, so a file cannot drop out of the table unnoticed.
  ASSERT_EQ(st::Files().size(), 26u);
  for (const auto& file : st::Files()) {
    SCOPED_TRACE(file.name);
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(FilePath(file.name));
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "sparse_mapping_protobuf_msgs");
    google::protobuf::FileDescriptorProto proto;
    fd->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "");  // proto2 leaves the syntax field empty
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_TRUE(fd->options().has_optimize_for());
    EXPECT_EQ(fd->options().optimize_for(), google::protobuf::FileOptions::SPEED);
    // Imports are compared as sets, without regard to their order, whereas messages and enums are
    // compared by position.
    std::set<std::string> imports, expected_imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.insert(fd->dependency(i)->name());
    for (const char* i : file.imports) expected_imports.insert(FilePath(i));
    EXPECT_EQ(imports, expected_imports);
    // The counts are asserted and not just expected, as the loops index both sides by the same i.
    ASSERT_EQ(fd->message_type_count(), static_cast<int>(file.messages.size()));
    for (size_t i = 0; i < file.messages.size(); ++i) {
      EXPECT_EQ(fd->message_type(i)->name(), file.messages[i]);
    }
    ASSERT_EQ(fd->enum_type_count(), static_cast<int>(file.enums.size()));
    for (size_t i = 0; i < file.enums.size(); ++i) EXPECT_EQ(fd->enum_type(i)->name(), file.enums[i]);
  }
}

// Adds a message and, depth first, the messages nested in it; full_name() includes the outer
// message, so equal inner names stay apart.
void CollectMessages(const Descriptor* d, std::set<std::string>* names) {
  names->insert(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), names);
}

// Guards the other tests, which walk the tables: a message added to a schema file without a table
// row would otherwise go untested.
TEST(SchemaWireTest, TheTablesHoldEveryMessageOfThePackage) {
  std::set<std::string> in_files, in_tables;
  for (const auto& file : st::Files()) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(FilePath(file.name));
    ASSERT_NE(fd, nullptr) << file.name;
    for (int i = 0; i < fd->message_type_count(); ++i) CollectMessages(fd->message_type(i), &in_files);
  }
  for (const auto& message : st::Messages()) {
    // Table rows from eigen_proto are skipped because the files walked above are those of this
    // package.
    if (FullName(message.name).rfind("sparse_mapping_protobuf_msgs.", 0) == 0) {
      in_tables.insert(FullName(message.name));
    }
  }
  EXPECT_EQ(in_files, in_tables);
}

TEST(SchemaWireTest, FieldsMatchTheTables) {
  for (const auto& message : st::Messages()) {
    SCOPED_TRACE(message.name);
    const Descriptor* d = FindDescriptor(message.name);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->field_count(), static_cast<int>(message.fields.size()));
    for (size_t i = 0; i < message.fields.size(); ++i) {
      const st::Field& field = message.fields[i];
      SCOPED_TRACE(field.name);
      const FieldDescriptor* f = d->field(i);  // declaration order
      EXPECT_EQ(f->name(), field.name);
      EXPECT_EQ(f->number(), field.number);
      if (TypeName(f) != nullptr) {
        EXPECT_STREQ(TypeName(f), field.type);
      } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        EXPECT_EQ(f->message_type()->full_name(), FullName(field.type));
      } else {
        EXPECT_EQ(f->enum_type()->full_name(), FullName(field.type));
      }
      const auto label = field.label == st::kRequired   ? FieldDescriptor::LABEL_REQUIRED
                         : field.label == st::kRepeated ? FieldDescriptor::LABEL_REPEATED
                                                        : FieldDescriptor::LABEL_OPTIONAL;
      EXPECT_EQ(f->label(), label);
      EXPECT_EQ(f->is_packed(), field.packed);
      EXPECT_EQ(DefaultAsString(f), field.default_value);
    }
  }
  for (const auto& e : st::Enums()) {
    SCOPED_TRACE(e.name);
    const auto* d = DescriptorPool::generated_pool()->FindEnumTypeByName(FullName(e.name));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
    // Order matters too: in proto2 the first value of an enum is its implicit default.
    for (size_t i = 0; i < e.values.size(); ++i) {
      EXPECT_EQ(d->value(i)->name(), e.values[i].first);
      EXPECT_EQ(d->value(i)->number(), e.values[i].second);
    }
  }
  // The table comparison above does not look at `deprecated`, so it is checked by hand on this
  // message.
  const Descriptor* keypoint = FindDescriptor("Keypoint");
  EXPECT_TRUE(keypoint->FindFieldByName("sigma_weight_int")->options().deprecated());
  EXPECT_TRUE(keypoint->FindFieldByName("is_processed")->options().deprecated());
  EXPECT_FALSE(keypoint->FindFieldByName("sigma_weight_float")->options().deprecated());
}

// --- values, filled through reflection and encoded by hand -----------------------------------

struct Node;
// One value in the form the encoder needs. The field's type decides which member is used: `bits`
// for numbers, bools and enums, `text` for strings and bytes, `node` for messages.
struct Value {
  uint64_t bits = 0;  // numbers: two's complement, or the IEEE bits of a double or float
  std::string text;
  // A shared_ptr can be declared while Node is still incomplete, which breaks the cycle of Node,
  // FieldValue and Value.
  std::shared_ptr<Node> node;
};
struct FieldValue {
  // Borrowed from the tables, which have to outlive the tree.
  const st::Field* field;
  std::vector<Value> values;  // one for singular fields, two for repeated ones
};
struct Node {
  const st::Message* message;
  std::vector<FieldValue> fields;
};

// Every field gets a value of its own: `seed` counts across the whole tree.
Value MakeValue(const st::Field& field, int* seed) {
  const int s = ++*seed;
  const std::string type = field.type;
  Value v;
  if (type == "double") {
    const double d = s + 0.5;
    std::memcpy(&v.bits, &d, 8);
  } else if (type == "float") {
    const float f = s + 0.25f;
    uint32_t b;
    std::memcpy(&b, &f, 4);
    v.bits = b;
  } else if (type == "int32") {
    // Odd seeds give negative values. The sign extension to 64 bits matters: protobuf writes a
    // negative int32 as a ten-byte varint, so seed 1 gives -7 with all upper bits set.
    v.bits = static_cast<uint64_t>(static_cast<int64_t>(s % 2 ? -7 * s : 7 * s));
  } else if (type == "int64") {
    // Shifting by 33 leaves the low 32 bits zero, so a value cut to 32 bits would show up as 0.
    v.bits = static_cast<uint64_t>((s % 2 ? -1 : 1) * (static_cast<int64_t>(s) << 33));
  } else if (type == "uint32") {
    v.bits = static_cast<uint32_t>(s) * 100003u;
  } else if (type == "uint64") {
    v.bits = (uint64_t{1} << 63) | static_cast<uint64_t>(s);
  } else if (type == "fixed32") {
    // The bytes differ so that their order shows: seed 4 gives 0x01020304, written as 04 03 02 01.
    v.bits = 0x01020300u + static_cast<uint32_t>(s);
  } else if (type == "fixed64") {
    v.bits = 0x0102030405060700ull + static_cast<uint64_t>(s);
  } else if (type == "bool") {
    v.bits = s % 2;
  } else if (type == "string") {
    v.text = "text" + std::to_string(s);
  } else if (type == "bytes") {
    // The explicit length 2 keeps the leading zero byte, which would otherwise end the literal;
    // 0xff is not valid UTF-8, which a bytes field has to carry all the same.
    v.text = std::string("\0\xff", 2) + std::to_string(s);
  } else if (const st::Enum* e = st::FindEnum(field.type)) {
    // Picks by position in the table, not by number: with three values, seed 4 takes the second.
    v.bits = static_cast<uint64_t>(static_cast<int64_t>(e->values[s % e->values.size()].second));
  } else {
    const st::Message* m = st::FindMessage(field.type);
    EXPECT_NE(m, nullptr) << field.type;
    v.node = std::make_shared<Node>();
    v.node->message = m;
    // Fields are filled recursively without a depth limit, so a message type that contains itself,
    // even indirectly, would never end here.
    for (const auto& f : m->fields) {
      FieldValue fv{&f, {}};
      const int n = f.label == st::kRepeated ? 2 : 1;
      for (int i = 0; i < n; ++i) fv.values.push_back(MakeValue(f, seed));
      v.node->fields.push_back(std::move(fv));
    }
  }
  return v;
}

Node MakeTree(const st::Message& message, int* seed) {
  // Makes the message itself look like a field so that MakeValue can build it. The tree keeps no
  // pointer to this local field; it is read for its type.
  const st::Field root{"", 0, message.name, st::kOptional, false, ""};
  return *MakeValue(root, seed).node;
}

// Sets in `message` what `node` holds, through reflection, descending into sub-messages. Fields
// are found by number, so a number in the tables that the schema lacks stops this call with a
// failure.
void Fill(const Node& node, Message* message) {
  const Reflection* r = message->GetReflection();
  for (const auto& fv : node.fields) {
    const FieldDescriptor* f = message->GetDescriptor()->FindFieldByNumber(fv.field->number);
    ASSERT_NE(f, nullptr) << fv.field->name;
    for (const Value& v : fv.values) {
      const bool rep = f->is_repeated();
      double d;
      float fl;
      std::memcpy(&d, &v.bits, 8);
      const uint32_t low = static_cast<uint32_t>(v.bits);
      std::memcpy(&fl, &low, 4);
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(message, f, d) : r->SetDouble(message, f, d);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(message, f, fl) : r->SetFloat(message, f, fl);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(message, f, static_cast<int32_t>(v.bits))
              : r->SetInt32(message, f, static_cast<int32_t>(v.bits));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(message, f, static_cast<int64_t>(v.bits))
              : r->SetInt64(message, f, static_cast<int64_t>(v.bits));
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(message, f, low) : r->SetUInt32(message, f, low);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(message, f, v.bits) : r->SetUInt64(message, f, v.bits);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(message, f, v.bits != 0) : r->SetBool(message, f, v.bits != 0);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          rep ? r->AddEnumValue(message, f, static_cast<int>(v.bits))
              : r->SetEnumValue(message, f, static_cast<int>(v.bits));
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          rep ? r->AddString(message, f, v.text) : r->SetString(message, f, v.text);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The sub-message belongs to its parent; fetching it also marks it as set, even when it
          // has no fields to fill.
          Fill(*v.node, rep ? r->AddMessage(message, f) : r->MutableMessage(message, f));
          break;
      }
    }
  }
}

// The independent encoder: protobuf's wire format from the tables alone.
using wire::WireType;
using wire::kVarint;
using wire::kFixed64;
using wire::kFixed32;
using wire::kLengthDelimited;

// An unlisted type name falls through to length-delimited, which suits string, bytes and messages.
// A further scalar such as sint32 would need an entry here and in MakeValue.
WireType WireTypeOf(const std::string& type) {
  if (type == "double" || type == "fixed64") return kFixed64;
  if (type == "float" || type == "fixed32") return kFixed32;
  if (type == "int32" || type == "int64" || type == "uint32" || type == "uint64" ||
      type == "bool" || st::FindEnum(type.c_str()) != nullptr) {
    return kVarint;
  }
  return kLengthDelimited;
}

std::string Encode(const Node& node);

// The payload of one value, without its tag.
std::string Payload(const st::Field& field, const Value& v) {
  std::string out;
  switch (WireTypeOf(field.type)) {
    case kVarint: out = wire::Varint(v.bits); break;
    case kFixed64: out = wire::Fixed(v.bits, 8); break;
    case kFixed32: out = wire::Fixed(v.bits, 4); break;
    case kLengthDelimited: {
      // Messages and text look the same on the wire: a byte count, then the body. The nested body
      // has to be encoded first, since its length precedes it.
      const std::string body = v.node ? Encode(*v.node) : v.text;
      out = wire::Varint(body.size()) + body;
      break;
    }
  }
  return out;
}

std::string Encode(const Node& node) {
  std::vector<const FieldValue*> by_number;
  for (const auto& fv : node.fields) by_number.push_back(&fv);
  // The tables are in declaration order, but the C++ serializer writes by field number. Numbers
  // are unique within a message, so ties cannot occur.
  std::sort(by_number.begin(), by_number.end(), [](const FieldValue* a, const FieldValue* b) {
    return a->field->number < b->field->number;
  });
  std::string out;
  for (const FieldValue* fv : by_number) {
    const st::Field& f = *fv->field;
    // Packed elements share one tag and length, and their payloads follow without tags of their
    // own. Otherwise each element carries the tag, and a singular field is the case of one
    // element.
    if (f.packed) {
      std::string body;
      for (const Value& v : fv->values) body += Payload(f, v);
      out += wire::LengthDelimited(f.number, body);
    } else {
      for (const Value& v : fv->values) {
        out += wire::Tag(f.number, WireTypeOf(f.type));
        out += Payload(f, v);
      }
    }
  }
  return out;
}

TEST(SchemaWireTest, EveryMessageFilledFieldByFieldSerializesToTheTablesBytes) {
  for (const auto& message : st::Messages()) {
    SCOPED_TRACE(message.name);
    const Descriptor* d = FindDescriptor(message.name);
    ASSERT_NE(d, nullptr);
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr);
    // Restarting the seed makes the values independent of the messages that come earlier in the
    // table.
    int seed = 0;
    const Node tree = MakeTree(message, &seed);
    std::unique_ptr<Message> filled(prototype->New());
    Fill(tree, filled.get());
    ASSERT_TRUE(filled->IsInitialized()) << filled->InitializationErrorString();

    const std::string bytes = filled->SerializeAsString();
    // Compares protobuf's bytes with ones computed without the generated code, so a wrong number,
    // wire type or packing in the schema makes them differ.
    EXPECT_EQ(bytes, Encode(tree));
    std::unique_ptr<Message> parsed(prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*filled, *parsed));
    // A field the parser could not place would land here instead of failing the parse.
    EXPECT_TRUE(parsed->GetReflection()->GetUnknownFields(*parsed).empty());
  }
}

}  // namespace
}  // namespace sparse_mapping_protobuf_msgs
