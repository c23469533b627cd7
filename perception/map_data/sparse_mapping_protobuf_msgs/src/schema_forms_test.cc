// Sizes, packed and unpacked forms, defaults and values the schema does not know.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags/commandlineflags.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/CompactTarnel.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationSummaryMap.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/SmMeasurement.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/TarnelUpdate.pb.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/testing/wire_format_for_test.h"

// The flag is defined in map_file_flags.cc; linking this test fails unless that definition is
// linked in as well.
DECLARE_string(load_map);

namespace sparse_mapping_protobuf_msgs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Creates an empty message from its name without the package, e.g. "Camera", so that the tables
// below can name types as text. The pool knows the types whose generated code is linked into the
// test. The caller owns the result.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "sparse_mapping_protobuf_msgs." + name);
  EXPECT_NE(d, nullptr) << name;
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

using wire::Tag;
using wire::Varint;

TEST(SchemaFormsTest, HeaderSizeDependsOnlyOnWhichFieldsAreSet) {
  // Fixed-width fields keep the size independent of the value: 1 tag byte + 4 for the version and
  // 1 + 8 for footer_pos give 14, and localization_map_pos adds another 1 + 8 for 23. As varints,
  // 0 and the 64-bit maximum would differ in length.
  for (const uint64_t value : {uint64_t{0}, uint64_t{1} << 40, ~uint64_t{0}}) {
    TarnelHeader header;
    header.set_version(static_cast<uint32_t>(value));
    header.set_footer_pos(value);
    EXPECT_EQ(header.SerializeAsString().size(), 14u);
    EXPECT_EQ(header.localization_map_pos(), 0u);
    // Setting it to 0 also adds its nine bytes, because proto2 records that a field was set and
    // not just its value.
    header.set_localization_map_pos(value);
    EXPECT_EQ(header.SerializeAsString().size(), 23u);
  }
  TarnelHeader header;
  header.set_version(3);
  EXPECT_FALSE(header.IsInitialized());  // footer_pos is required
  header.set_footer_pos(0);
  EXPECT_TRUE(header.IsInitialized());
}

TEST(SchemaFormsTest, EmptySummaryMapIsZeroBytesAndInitialized) {
  LocalizationSummaryMap map;
  EXPECT_EQ(map.ByteSizeLong(), 0u);
  EXPECT_EQ(map.SerializeAsString(), "");
  EXPECT_TRUE(map.IsInitialized());
  // Calling a mutable_ accessor is enough to mark the sub-message as set. Each empty one is
  // written as a tag and a zero length, so presence survives the round trip. Both being present
  // also shows that the two are not alternatives of a oneof.
  map.mutable_uncompressed_map();
  map.mutable_pq_compressed_map();
  LocalizationSummaryMap parsed;
  ASSERT_TRUE(parsed.ParseFromString(map.SerializeAsString()));
  EXPECT_TRUE(parsed.has_uncompressed_map() && parsed.has_pq_compressed_map());
}

// Repeated scalars are written packed or one tag per element as the schema says, and read in
// either form.
TEST(SchemaFormsTest, RepeatedScalarsAreWrittenInTheirFormAndReadInBoth) {
  // `packed` is the form the serializer must choose; the parser has to accept the other one too.
  const struct {
    const char* message;
    const char* field;
    bool packed;
  } kCases[] = {
      {"PQCompressedResiduals", "word_indices", true},
      {"CompressedFeatureMeasurements", "ids", true},
      {"CompressedKeyframe", "feature_landmark_index", true},
      {"CompressedKeyframe", "camera_index", false},
      {"CompressedFeatureMeasurements", "laplacian_minima", false},
      {"UncompressedLocalizationSummaryMap", "observation_to_observer_indices", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    std::unique_ptr<Message> message = NewMessage(c.message);
    const FieldDescriptor* f = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    const bool is_bool = f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL;
    // 1, 300 and 70000 need one, two and three varint bytes, so the packed length (6 bytes) cannot
    // be confused with the element count (3). The 0 in the middle of the bool values shows that
    // false elements are written as well.
    const std::vector<uint64_t> values = is_bool ? std::vector<uint64_t>{1, 0, 1}
                                                 : std::vector<uint64_t>{1, 300, 70000};
    const auto* r = message->GetReflection();
    std::string packed_body, unpacked;
    for (const uint64_t v : values) {
      // The accessor must match the field's C++ type, as reflection treats a mismatch as a fatal
      // error; a row with another type than these three needs its own case.
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(message.get(), f, v != 0); break;
        case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(message.get(), f, static_cast<int32_t>(v)); break;
        default: r->AddUInt32(message.get(), f, static_cast<uint32_t>(v)); break;
      }
      packed_body += Varint(v);
      // Wire type 0 is a varint: the unpacked form repeats the tag before each element, while the
      // packed form below has one tag of wire type 2 and a byte count.
      unpacked += Tag(f->number(), 0) + Varint(v);
    }
    const std::string packed = Tag(f->number(), 2) + Varint(packed_body.size()) + packed_body;
    const std::string canonical = message->SerializeAsString();
    EXPECT_EQ(canonical, c.packed ? packed : unpacked);
    for (const std::string& form : {packed, unpacked}) {
      std::unique_ptr<Message> parsed = NewMessage(c.message);
      ASSERT_TRUE(parsed->ParseFromString(form));
      EXPECT_EQ(parsed->SerializeAsString(), canonical);
    }
  }
}

// A default stands while the field is unset and comes back when it is cleared; an explicit value,
// also 0 or the default itself, is kept and written.
TEST(SchemaFormsTest, DefaultsAndExplicitValues) {
  // The values are whole numbers in int64_t so that one table can serve floating-point, integer,
  // bool and enum fields. The fixed_point_quantization_level rows cover both an explicit value
  // equal to the default and an explicit 0.
  const struct {
    const char* message;
    const char* field;
    int64_t default_value;  // enums: the number
    int64_t explicit_value;
  } kCases[] = {
      {"PoseConstraint", "switchable_constraint_weight", 1, 0},
      {"CompressedRealValuedData", "fixed_point_quantization_level", 65536, 65536},
      {"CompressedRealValuedData", "fixed_point_quantization_level", 65536, 0},
      {"InvertedMultiIndexQuantizer", "num_descriptor_dimensions", 10, 0},
      {"UncompressedLocalizationSummaryMap", "projected_descriptor_dimensions", 10, 0},
      {"PQCompressedLocalizationSummaryMap", "projected_descriptor_dimensions", 10, 0},
      {"LKCompressedLocalizationSummaryMap", "projected_descriptor_dimensions", 10, 0},
      {"Camera", "type", 1, 4},
      {"TarnelUpdate", "type", 1, 13},
      {"TarnelFooter", "feature_descriptor", 2, 5},
      {"TarnelFooter", "allow_user_data_collection", 0, 0},
      {"TarnelMetadata", "segment_type", 0, 3},
      {"TarnelMetadata", "segment_version", 0, 3100},
      {"TarnelMetadata", "descriptor_type", 2, 3},
      {"TarnelInformation", "is_merged", 0, 0},
      {"PointLandmark", "is_valid", 0, 0},
      {"CompressedPoseConstraint", "switchable_constraint_weight", 0, 0},
      {"ImuIntrinsicsState", "gyro_noise_sigma", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    std::unique_ptr<Message> m = NewMessage(c.message);
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    const auto* r = m->GetReflection();
    // Reads the field as int64_t; a fractional default would be cut to its whole part, so a row
    // with one does not fit this table. Types without a case fail the test, so a new type needs a
    // branch here and in `set`.
    auto get = [&](const Message& msg) -> int64_t {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE: return static_cast<int64_t>(r->GetDouble(msg, f));
        case FieldDescriptor::CPPTYPE_FLOAT: return static_cast<int64_t>(r->GetFloat(msg, f));
        case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(msg, f);
        case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(msg, f);
        case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(msg, f);
        case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(msg, f);
        default: ADD_FAILURE(); return -1;
      }
    };
    auto set = [&](Message* msg, int64_t v) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(msg, f, static_cast<double>(v)); break;
        case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(msg, f, static_cast<float>(v)); break;
        case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(msg, f, static_cast<int32_t>(v)); break;
        case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(msg, f, static_cast<uint32_t>(v)); break;
        case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(msg, f, v != 0); break;
        case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(msg, f, static_cast<int>(v)); break;
        default: ADD_FAILURE();
      }
    };
    EXPECT_FALSE(r->HasField(*m, f));
    EXPECT_EQ(get(*m), c.default_value);
    EXPECT_EQ(get(*google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                  m->GetDescriptor())),
              c.default_value);  // the default instance

    set(m.get(), c.explicit_value);
    // The partial calls are needed since rows such as Camera.type leave other required fields
    // unset, which the strict parse would reject.
    const std::string bytes = m->SerializePartialAsString();
    // An explicit 0 or default still produces bytes; otherwise presence would be lost on the way.
    EXPECT_FALSE(bytes.empty());
    std::unique_ptr<Message> parsed = NewMessage(c.message);
    ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
    EXPECT_TRUE(r->HasField(*parsed, f));
    EXPECT_EQ(get(*parsed), c.explicit_value);

    // ClearField resets one field and, after it has been set again, Clear() resets the whole
    // message; both must bring back the schema default rather than zero.
    r->ClearField(parsed.get(), f);
    EXPECT_FALSE(r->HasField(*parsed, f));
    EXPECT_EQ(get(*parsed), c.default_value);
    set(parsed.get(), c.explicit_value);
    parsed->Clear();
    EXPECT_EQ(get(*parsed), c.default_value);
  }
}

// A number the schema does not define, or an enum value outside its enum, is kept among the
// unknown fields, leaves the field unset and is written again.
TEST(SchemaFormsTest, UnknownValuesAreKeptAndWrittenAgain) {
  // Field 2 holds a message of 6 bytes: a tag, a length and the four characters.
  const std::string id = Tag(2, 2) + Varint(6) + Tag(1, 2) + Varint(4) + "abcd";
  // Two nested messages of doubles, each double taking a tag byte and 8 bytes: three give 27 and
  // four give 36. With a tag and a length byte for each message, the whole is 67 bytes.
  const std::string transformation =
      Tag(1, 2) + Varint(27) + Tag(1, 1) + std::string(8, '\0') + Tag(2, 1) +
      std::string(8, '\0') + Tag(3, 1) + std::string(8, '\0') + Tag(2, 2) + Varint(36) +
      Tag(1, 1) + std::string(8, '\0') + Tag(2, 1) + std::string(8, '\0') + Tag(3, 1) +
      std::string(8, '\0') + Tag(4, 1) + std::string(8, '\0');
  // A camera with every required field but `type`.
  const std::string camera_rest =
      id + Tag(3, 0) + Varint(640) + Tag(4, 0) + Varint(480) + Tag(5, 2) +
      Varint(transformation.size()) + transformation;
  // The unknown `type` stands at the end of the camera bytes although its number is the lowest:
  // known fields are written in number order and unknown ones after them, so another order would
  // not come back byte for byte. `initialized` is false where the unset field is a required one.
  const struct {
    const char* message;
    int field;           // the number whose value is not known
    std::string bytes;   // what is parsed and written back (unknown values go last)
    bool initialized;
  } kCases[] = {
      {"Camera", 1, camera_rest + Tag(1, 0) + Varint(0), false},
      {"Camera", 1, camera_rest + Tag(1, 0) + Varint(5), false},
      {"TarnelUpdate", 1, Tag(1, 0) + Varint(0), false},
      {"TarnelUpdate", 1, Tag(1, 0) + Varint(14), false},
      {"TarnelMetadata", 2, Tag(2, 0) + Varint(1004), true},
      {"TarnelMetadata", 1, Tag(1, 0) + Varint(4), true},
      {"TarnelFooter", 2, Tag(2, 0) + Varint(1), true},
      {"SmMeasurement", 2, Tag(1, 1) + std::string(8, '\0') + Tag(2, 0) + Varint(77), true},
      {"DescriptorProjectionMatrix", 2, Tag(2, 0) + Varint(6), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.message) + " field " + std::to_string(c.field));
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_TRUE(m->ParsePartialFromString(c.bytes));
    // Null when the number itself is not in the schema; then there is no field whose presence
    // could be asked.
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByNumber(c.field);
    if (f != nullptr) EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    // Counts the unknown fields of this message alone; those inside sub-messages belong to their
    // own sets.
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(m->IsInitialized(), c.initialized);
    EXPECT_EQ(m->SerializePartialAsString(), c.bytes);
    std::unique_ptr<Message> strict = NewMessage(c.message);
    // The strict parse reads the same bytes but returns false when a required field is unset, so
    // an unknown value in a required enum makes the whole message fail there.
    EXPECT_EQ(strict->ParseFromString(c.bytes), c.initialized);
  }
  DescriptorProjectionMatrix projection;
  ASSERT_TRUE(projection.ParseFromString(Tag(2, 0) + Varint(6)));
  // The 6 under number 2 must not be taken for the version.
  EXPECT_EQ(projection.version(), 0);
}

TEST(SchemaFormsTest, RequiredFieldsInsideSetSubMessages) {
  VisualConstraint constraint;
  constraint.mutable_keyframe_id()->set_data("a");
  constraint.mutable_point_landmark_id()->set_data("b");
  constraint.set_keypoint_index(~uint64_t{0});
  VisualConstraint parsed;
  ASSERT_TRUE(parsed.ParseFromString(constraint.SerializeAsString()));
  EXPECT_EQ(parsed.keypoint_index(), ~uint64_t{0});

  CompressedKeyframe keyframe;
  EXPECT_TRUE(keyframe.IsInitialized());
  // Required fields count once their sub-message is set; until then the sub-message is not looked
  // into.
  keyframe.mutable_pose_constraint();  // set without S_T_E
  EXPECT_FALSE(keyframe.IsInitialized());

  TarnelUpdate update;
  update.set_type(TarnelUpdate::ADD_KEYFRAME);
  // ADD_KEYFRAME without a keyframe passes: the schema does not tie the type to the sub-message
  // that goes with it.
  EXPECT_TRUE(update.IsInitialized());
  Keyframe* k = update.mutable_keyframe();
  // Required means set, not filled: an empty string satisfies the check.
  for (auto* id : {k->mutable_id(), k->mutable_camera_id(), k->mutable_trajectory_id()}) id->set_data("");
  k->set_timestamp(1);
  for (auto* v : {k->mutable_g_t_i()->mutable_position(), k->mutable_c_gravity()}) {
    v->set_x(0), v->set_y(0), v->set_z(0);
  }
  auto* q = k->mutable_g_t_i()->mutable_orientation();
  q->set_x(0), q->set_y(0), q->set_z(0), q->set_w(1);
  EXPECT_FALSE(update.IsInitialized());  // no dataset yet
  k->mutable_dataset()->mutable_id()->set_data("");
  k->mutable_dataset()->set_timestamp(0);
  EXPECT_TRUE(update.IsInitialized());
}

TEST(SchemaFormsTest, LoadMapFlagIsRegisteredEmpty) { EXPECT_EQ(FLAGS_load_map, ""); }

}  // namespace
}  // namespace sparse_mapping_protobuf_msgs
