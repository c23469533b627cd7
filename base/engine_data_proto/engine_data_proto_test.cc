/*
 * Pins how the generated protocol buffer messages behave on the wire and in memory, so a changed
 * field number, type or packing fails here. Expected bytes are built by hand from field tags and
 * little-endian doubles, then compared with serialised messages. Further tests cover packed input,
 * required fields inside nested messages, enum values the schema does not know and repeated keys.
 */
#include <cstring>
#include <memory>
#include <string>

#include "base/engine_data_proto/proto/engine_data_proto/FeatureMeasurements.pb.h"
#include "base/engine_data_proto/proto/engine_data_proto/ImuMeasurement.pb.h"
#include "base/engine_data_proto/proto/engine_data_proto/LocalizationGroundTruthResult.pb.h"
#include "base/engine_data_proto/proto/engine_data_proto/StampedTransformBuffer.pb.h"
#include "base/engine_data_proto/proto/engine_data_proto/Vector2d.pb.h"
#include "gtest/gtest.h"

namespace engine_data_proto {
namespace {

// The length comes from the iterators, so zero bytes survive; unsigned char lets values above
// 0x7F, such as 0xB2, stand in the braces without narrowing.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Tag byte followed by the little-endian double.
std::string Fixed64(unsigned char tag, double v) {
  char raw[8];
  std::memcpy(raw, &v, 8);
  return std::string(1, static_cast<char>(tag)) + std::string(raw, 8);
}

TEST(EngineDataProtoTest, AllFilesAreRegistered) {
  const char* files[] = {"Vector2d", "Vector3d", "Vector4d", "Quaternion", "Transformation",
                         "UniqueId", "Covariance", "EigenProtos", "StampedTransform",
                         "StampedTransformBuffer", "StampedVelocity", "StampedVelocityBuffer",
                         "StampedStatus", "Measurement", "ImuMeasurement", "BaroMeasurement",
                         "FeatureMeasurements", "DatasetMetaData",
                         "LocalizationGroundTruthResult"};
  for (const char* f : files) {
    const std::string name = std::string("base/engine_data_proto/proto/engine_data_proto/") + f +
                             ".proto";
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name), nullptr)
        << name;
  }
}

TEST(EngineDataProtoTest, WireForms) {
  Vector4dProto v4;
  // Both messages get the same values, but fields are written by number: a tag is field number * 8
  // + wire type, so 0x09 is field 1 as a 64-bit value and 0x21 is field 4. The w of 1 thus leads
  // in Vector4d and comes last in the quaternion.
  v4.set_w(1);
  v4.set_x(2);
  v4.set_y(3);
  v4.set_z(4);
  QuaternionProto q;
  q.set_w(1);
  q.set_x(2);
  q.set_y(3);
  q.set_z(4);
  CovarianceProto cov;
  MeasurementProto measurement;
  for (double d : {1.0, 2.0, 3.0}) {
    cov.add_cov(d);
    measurement.add_measurement(d);
  }
  FeatureMeasurementsProto features;
  for (int id : {1, 2, 3}) features.add_feature_ids(id);
  for (bool b : {true, false, true}) features.add_feature_laplacian_minimum(b);
  LocalizationGroundTruthQueryResult result;
  result.set_have_map_keyframe_nearby(true);
  result.set_num_visible_points(1);
  // Taking the mutable pointer marks the field as present, so it is written with length 0; its
  // missing w is why this message needs the partial serialiser. Fields 23, 15 and 22 are set in
  // that order but go out as 15, 22, 23.
  result.mutable_ecef_q_c_ground_truth();  // field 22, empty
  LocalizationGroundTruthQueryResult explicit_default;
  // Presence counts, not the value: -1 is also the default, yet setting it puts field 14 on the
  // wire.
  explicit_default.set_distance_since_last_localization(-1);

  const std::string triple = Fixed64(0x11, 1) + Fixed64(0x11, 2) + Fixed64(0x11, 3);
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"Vector4d w first", v4.SerializePartialAsString(),
       Fixed64(0x09, 1) + Fixed64(0x11, 2) + Fixed64(0x19, 3) + Fixed64(0x21, 4)},
      {"Quaternion w last", q.SerializePartialAsString(),
       Fixed64(0x09, 2) + Fixed64(0x11, 3) + Fixed64(0x19, 4) + Fixed64(0x21, 1)},
      {"covariance unpacked", cov.SerializeAsString(), triple},
      {"measurement unpacked", measurement.SerializeAsString(), triple},
      {"feature arrays packed", features.SerializeAsString(),
       Bytes({0x2A, 0x03, 0x01, 0x02, 0x03, 0x5A, 0x03, 0x01, 0x00, 0x01})},
      {"field 23 after field 22", result.SerializePartialAsString(),
       Fixed64(0x79, 1) + Bytes({0xB2, 0x01, 0x00, 0xB8, 0x01, 0x01})},
      {"explicit -1 is written", explicit_default.SerializeAsString(), Fixed64(0x71, -1)},
      {"empty stamped transform", StampedTransformProto().SerializeAsString(), ""},
      {"fresh query result", LocalizationGroundTruthQueryResult().SerializeAsString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(EngineDataProtoTest, PackedRepeatedDoublesParseLikeUnpacked) {
  // Packed form: 0x12 is field 2 with a length, 0x18 is 24 bytes for three doubles, and substr(1)
  // drops the tag that Fixed64 puts first. Protobuf parsers accept either form for a repeated
  // number.
  const std::string packed = Bytes({0x12, 0x18}) + Fixed64(0, 1).substr(1) +
                             Fixed64(0, 2).substr(1) + Fixed64(0, 3).substr(1);
  CovarianceProto cov;
  ASSERT_TRUE(cov.ParseFromString(packed));
  ASSERT_EQ(cov.cov_size(), 3);
  EXPECT_EQ(cov.cov(2), 3);
  MeasurementProto measurement;
  ASSERT_TRUE(measurement.ParseFromString(packed));
  EXPECT_EQ(measurement.measurement_size(), 3);
}

TEST(EngineDataProtoTest, Initialization) {
  // A zero that has been set counts as present, so orientation.w is the single gap in this
  // message.
  TransformationProto no_w;
  no_w.mutable_position()->set_x(0);
  no_w.mutable_position()->set_y(0);
  no_w.mutable_position()->set_z(0);
  no_w.mutable_orientation()->set_x(0);
  no_w.mutable_orientation()->set_y(0);
  no_w.mutable_orientation()->set_z(0);
  TransformationProto complete = no_w;
  complete.mutable_orientation()->set_w(1);
  StampedTransformProto stamped;
  *stamped.mutable_base_t_target() = no_w;
  StampedTransformBufferProto buffer;
  *buffer.add_stamped_transforms() = StampedTransformProto();
  *buffer.add_stamped_transforms() = stamped;
  Vector2dProto only_y;
  only_y.set_y(1);
  IdInterface no_data;
  IdInterface empty_data;
  empty_data.set_data("");
  FeatureMeasurementsProto features;
  features.add_current_measurements()->set_x(1);
  features.mutable_current_measurements(0)->set_y(2);
  features.add_current_measurements()->set_x(3);
  ImuMeasurementProto imu;
  imu.set_timestamp(1);
  LocalizationGroundTruthSummary summary;
  summary.add_query_result();
  // The first, empty result is fine because an absent quaternion is not checked; asking for the
  // mutable one here creates it, and then its w is required.
  auto* q = summary.add_query_result()->mutable_ecef_q_c_result();
  q->set_x(0);
  q->set_y(0);
  q->set_z(0);

  const struct {
    const char* name;
    // Message is abstract, so rows hold references. The temporary in the empty-transform row lives
    // as long as the array, since brace initialisation binds it directly.
    const google::protobuf::Message& message;
    bool initialized;
  } cases[] = {
      {"transformation without orientation.w", no_w, false},
      {"complete transformation", complete, true},
      {"stamped transform holding it", stamped, false},
      {"buffer holding it", buffer, false},
      {"empty stamped transform", StampedTransformProto(), true},
      {"Vector2d with only y", only_y, true},
      {"IdInterface without data", no_data, false},
      {"IdInterface with empty data", empty_data, true},
      {"second point lacks y", features, false},
      {"IMU sample with only a timestamp", imu, true},
      {"second query result lacks w", summary, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.IsInitialized(), c.initialized) << c.name;

  // Parsing bytes of an uninitialized message as a complete one fails.
  TransformationProto parsed;
  // These bytes are well formed; the parse fails on the missing w alone, which the partial parse
  // does not check.
  EXPECT_FALSE(parsed.ParseFromString(no_w.SerializePartialAsString()));
  EXPECT_TRUE(parsed.ParsePartialFromString(no_w.SerializePartialAsString()));
  EXPECT_EQ(imu.accel().sensor_type(), MeasurementProto::Generic);
}

TEST(EngineDataProtoTest, EnumDefaultsAndUnknownValues) {
  MeasurementProto m;
  EXPECT_FALSE(m.has_sensor_type());
  EXPECT_EQ(m.sensor_type(), MeasurementProto::Generic);
  m.set_sensor_type(MeasurementProto::Pressure);
  m.Clear();
  EXPECT_EQ(m.sensor_type(), MeasurementProto::Generic);

  // A value outside the enum stays among the unknown fields and survives a round trip.
  const struct {
    const char* name;
    google::protobuf::Message* message;
    // 0x18 is field 3 and 0x48 is field 9, both as varints; the second byte is the enum number.
    std::string bytes;
  } cases[] = {
      {"sensor_type 7", new MeasurementProto, Bytes({0x18, 0x07})},
      {"result_type 5", new LocalizationGroundTruthQueryResult, Bytes({0x48, 0x05})},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> owned(c.message);
    ASSERT_TRUE(c.message->ParseFromString(c.bytes)) << c.name;
    EXPECT_EQ(c.message->GetReflection()->GetUnknownFields(*c.message).field_count(), 1) << c.name;
    EXPECT_EQ(c.message->SerializeAsString(), c.bytes) << c.name;
  }
  MeasurementProto seven;
  ASSERT_TRUE(seven.ParseFromString(Bytes({0x18, 0x07})));
  // The unknown number does not count as a set field, so the getter falls back to the default and
  // only the unknown fields tell that something arrived.
  EXPECT_FALSE(seven.has_sensor_type());
  EXPECT_EQ(seven.sensor_type(), MeasurementProto::Generic);

  LocalizationGroundTruthQueryResult r;
  EXPECT_EQ(r.result_type(), LocalizationGroundTruthQueryResult::NOT_QUERIED);
  EXPECT_EQ(r.distance_since_last_localization(), -1);
  // The getter's -1 is the schema default, so the has_ call is what tells an unset distance from
  // one set to -1.
  EXPECT_FALSE(r.has_distance_since_last_localization());
  EXPECT_FALSE(r.true_condition_state() || r.predicted_condition_state() ||
               r.have_map_keyframe_nearby());
}

TEST(EngineDataProtoTest, DuplicateParameterKeysSurviveInOrder) {
  LocalizationGroundTruthSummary summary;
  // The parameters are a repeated list of entries and not a protobuf map, which would keep just
  // one value for the key.
  for (const char* v : {"a", "b"}) {
    auto* e = summary.add_parameter_values();
    e->set_key("k");
    e->set_value(v);
  }
  LocalizationGroundTruthSummary back;
  ASSERT_TRUE(back.ParseFromString(summary.SerializeAsString()));
  ASSERT_EQ(back.parameter_values_size(), 2);
  EXPECT_EQ(back.parameter_values(0).value(), "a");
  EXPECT_EQ(back.parameter_values(1).value(), "b");
}

}  // namespace
}  // namespace engine_data_proto
