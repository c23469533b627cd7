/*
 * Pins the protobuf annotation schema of the vimbrat and logs_proto packages: option numbers,
 * names and types, defaults, required fields and enum values. One test looks the options up by
 * reflection in the pool of generated descriptors, and another feeds hand-encoded bytes to the
 * parser and reads the same options through their typed identifiers. The rest work on ordinary
 * messages and enums of the two packages. The tests share only that pool, which generated code
 * fills, so they can run in any order. A failure means that stored bytes or existing annotations
 * could be read differently.
 */
#include <string>

#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "storage/vimbrat/annotations/proto/semantic_annotations.pb.h"

namespace vimbrat {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Takes unsigned char because a value such as 0xA0 would be a narrowing error in a list of signed
// char. Building from the iterator range keeps the full length, even if a byte is zero.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// An extension number is unique only within the message it extends, so each case is keyed by the
// pair. For example, 21596320 appears three times, on field, message and file options, and names a
// different option each time.
TEST(AnnotationsTest, EveryCustomOptionResolvesByExtendeeAndNumber) {
  const Descriptor* field = google::protobuf::FieldOptions::descriptor();
  const Descriptor* message = google::protobuf::MessageOptions::descriptor();
  const Descriptor* file = google::protobuf::FileOptions::descriptor();
  constexpr auto kEnum = FieldDescriptor::CPPTYPE_ENUM;
  constexpr auto kMessage = FieldDescriptor::CPPTYPE_MESSAGE;
  constexpr auto kBool = FieldDescriptor::CPPTYPE_BOOL;
  constexpr auto kString = FieldDescriptor::CPPTYPE_STRING;
  constexpr auto kInt32 = FieldDescriptor::CPPTYPE_INT32;
  const struct {
    const Descriptor* extendee;
    int number;
    const char* full_name;
    FieldDescriptor::CppType type;
    bool repeated;
  } cases[] = {
      {field, 40075780, "vimbrat.semantic_type", kEnum, false},
      {field, 40270992, "vimbrat.qualifier", kMessage, false},
      {field, 69646961, "vimbrat.location_qualifier", kMessage, false},
      {field, 40093572, "vimbrat.field_details", kMessage, false},
      {field, 40221563, "vimbrat.data_format", kEnum, false},
      {field, 40223876, "vimbrat.retention", kMessage, true},
      {message, 41149386, "vimbrat.msg_semantic_type", kEnum, false},
      {message, 41551199, "vimbrat.msg_qualifier", kMessage, false},
      {message, 69646961, "vimbrat.msg_location_qualifier", kMessage, false},
      {message, 41744383, "vimbrat.msg_details", kMessage, false},
      {message, 41909987, "vimbrat.msg_retention", kMessage, true},
      {file, 43601160, "vimbrat.file_vetted_for_vimbrat_annotations", kBool, false},
      {file, 71304954, "vimbrat.file_vetting_status", kString, false},
      {field, 21713708, "logs_proto.id_type", kEnum, false},
      {field, 21623477, "logs_proto.temp_logs_only", kBool, false},
      {field, 23459630, "logs_proto.is_private_log", kBool, false},
      {field, 21596320, "logs_proto.not_logged_in_drovane", kBool, false},
      {field, 26652850, "logs_proto.is_encrypted", kBool, false},
      {field, 53697879, "logs_proto.max_recursion_depth", kInt32, false},
      {field, 56871503, "logs_proto.drovane_filter_override_approved_by_logs_access", kString,
       false},
      {message, 21713708, "logs_proto.msg_id_type", kEnum, false},
      {message, 21623477, "logs_proto.msg_temp_logs_only", kBool, false},
      {message, 21596320, "logs_proto.msg_not_logged_in_drovane", kBool, false},
      {message, 21467048, "logs_proto.msg_details", kMessage, false},
      {message, 26652850, "logs_proto.field_encryption_key_name", kString, false},
      {file, 21596320, "logs_proto.file_not_used_for_logging_except_enums", kBool, false},
      {file, 28993747, "logs_proto.file_vetted_for_logs_annotations", kBool, false},
  };
  // The extendee descriptors above come from generated classes and so belong to this same pool.
  // The lookup goes by descriptor pointer, and one from another pool would not match.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    const FieldDescriptor* ext = pool->FindExtensionByNumber(c.extendee, c.number);
    // Has to be fatal, as the lines below dereference ext.
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), c.full_name);
    EXPECT_EQ(ext->cpp_type(), c.type);
    EXPECT_EQ(ext->is_repeated(), c.repeated);
  }
  // Both packages declare a MessageDetails, and the table only shows that each option holds some
  // message. Within one pool a type has a single descriptor, so comparing pointers tells the two
  // apart. The unchecked dereference relies on the loop above having found both numbers.
  EXPECT_EQ(pool->FindMessageTypeByName("logs_proto.MessageDetails"),
            pool->FindExtensionByNumber(message, 21467048)->message_type());
  EXPECT_EQ(pool->FindMessageTypeByName("vimbrat.MessageDetails"),
            pool->FindExtensionByNumber(message, 41744383)->message_type());
}

// The runtime's own parser knows the extensions: their bytes do not end up as unknown fields.
TEST(AnnotationsTest, OptionBytesParseIntoRegisteredExtensions) {
  // A tag is the field number times 8 plus the wire type, written as a varint with the low 7 bits
  // first. For semantic_type, 40075780 * 8 + 0 = 320606240, which gives A0 A0 F0 98 01. The value
  // FC 11 is 124 + 17 * 128 = 2300.
  google::protobuf::FieldOptions field;
  // semantic_type (40075780) = ST_SESSION_ID (2300); is_encrypted (26652850) = true.
  ASSERT_TRUE(field.ParseFromString(Bytes({0xA0, 0xA0, 0xF0, 0x98, 0x01, 0xFC, 0x11,  //
                                           0x90, 0x8B, 0xD6, 0x65, 0x01})));
  EXPECT_EQ(field.GetExtension(semantic_type), ST_SESSION_ID);
  EXPECT_TRUE(field.GetExtension(logs_proto::is_encrypted));
  // Parsing also succeeds for unregistered numbers, which are merely set aside, so the successful
  // parse above does not prove registration. This count does.
  EXPECT_EQ(field.unknown_fields().field_count(), 0);
  // Only the wire type differs from the tag of is_encrypted: 2 (length-delimited) in place of 0
  // turns the first byte 0x90 into 0x92. A length of 1 and the character follow.
  google::protobuf::MessageOptions message;
  // field_encryption_key_name (26652850) = "k": the same number as a string on this extendee.
  ASSERT_TRUE(message.ParseFromString(Bytes({0x92, 0x8B, 0xD6, 0x65, 0x01, 'k'})));
  EXPECT_EQ(message.GetExtension(logs_proto::field_encryption_key_name), "k");
}

// Reading an unset field gives its declared default without marking it present, so nothing is
// serialized. A changed default would therefore alter the meaning of messages already stored.
TEST(AnnotationsTest, DefaultsAndRequiredFields) {
  RetentionSpec policy;
  EXPECT_EQ(policy.desired_retention(), RT_DEFAULT);
  EXPECT_EQ(policy.context(), "*");
  EXPECT_FALSE(policy.has_desired_retention() || policy.has_context());
  EXPECT_EQ(policy.SerializeAsString(), "");

  logs_proto::MessageDetails details;
  details.add_may_appear_in()->set_source_type("s");
  // Setting source_type is not enough, because log_type is required. The check descends into
  // repeated children, so one incomplete entry makes the whole parent uninitialized.
  EXPECT_FALSE(details.may_appear_in(0).IsInitialized());
  EXPECT_FALSE(details.IsInitialized());
  details.mutable_may_appear_in(0)->set_log_type("l");
  EXPECT_TRUE(details.IsInitialized());
}

// A number outside the enum is kept among the unknown fields; both encodings are read, the
// unpacked one is written.
TEST(AnnotationsTest, ClosedEnums) {
  // Both rows carry 1234 and then 2100 in field 1. D2 09 is 82 + 9 * 128 = 1234, and B4 10 is 52 +
  // 16 * 128 = 2100. Unpacked, the tag 08 precedes each value; packed, 0A opens one block of 04
  // bytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unpacked", Bytes({0x08, 0xD2, 0x09, 0x08, 0xB4, 0x10})},  // 1234, ST_TIMESTAMP
      {"packed", Bytes({0x0A, 0x04, 0xD2, 0x09, 0xB4, 0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldDetails details;
    ASSERT_TRUE(details.ParseFromString(c.bytes));
    // Fatal, since the next line indexes the element. A size of 1 also shows that the unknown
    // number left no placeholder in the list.
    ASSERT_EQ(details.semantic_type_size(), 1);
    EXPECT_EQ(details.semantic_type(0), ST_TIMESTAMP);
    ASSERT_EQ(details.unknown_fields().field_count(), 1);
    EXPECT_EQ(details.unknown_fields().field(0).varint(), 1234u);
    // Known values first, unpacked, then the kept number.
    EXPECT_EQ(details.SerializeAsString(), Bytes({0x08, 0xB4, 0x10, 0x08, 0xD2, 0x09}));
  }
  // Validity means being declared, not lying within a range: 1210 is refused although 1202 and
  // 2500 are both SemanticType values.
  const struct {
    const char* name;
    bool (*is_valid)(int);
    int number;
    bool valid;
  } values[] = {
      {"DataFormat 7", DataFormat_IsValid, 7, true},
      {"DataFormat 8", DataFormat_IsValid, 8, false},
      {"DataFormat -1", DataFormat_IsValid, -1, false},
      {"SemanticType 1101", SemanticType_IsValid, 1101, false},
      {"SemanticType 1210", SemanticType_IsValid, 1210, false},
      {"SemanticType 2500", SemanticType_IsValid, 2500, true},
      {"IdentifierType 17", logs_proto::IdentifierType_IsValid, 17, false},
      {"IdentifierType 207", logs_proto::IdentifierType_IsValid, 207, true},
  };
  for (const auto& v : values) EXPECT_EQ(v.is_valid(v.number), v.valid) << v.name;
  // The counts catch a value added or removed that the samples above would miss, so any such
  // change to the enums has to update them.
  EXPECT_EQ(SemanticType_descriptor()->value_count(), 64);
  EXPECT_EQ(logs_proto::IdentifierType_descriptor()->value_count(), 45);
  // Declared out of numeric order.
  EXPECT_EQ(SemanticType_descriptor()->value(23)->number(), 1202);
  // The argument of value() is the position in the declaration, not the enum number, so moving an
  // entry breaks this check even if every number stays the same.
  EXPECT_EQ(logs_proto::IdentifierType_descriptor()->value(6)->number(), 15);
}

}  // namespace
}  // namespace vimbrat
