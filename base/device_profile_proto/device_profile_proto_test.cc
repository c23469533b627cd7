// The device profile is the one format that crosses between the libraries and that profile
// files hold as text, so names, numbers and wire forms are pinned here.

#include <string>

#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace brenvik {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Taking unsigned char lets bytes above 0x7F, such as 0xF0, stand in the braces without a
// narrowing error. The length comes from the list, so zero bytes inside the data are kept.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// The tests rely on what is left out here as much as on what is set. Camera 0 uses the fov
// distortion and camera 1 the opencv one, so both members of the oneof are read. There is no
// camera_indexes entry for key 0, no accelerometer timestamp alignment in the IMU, and no p in the
// last calibration. The IMU's map key 100 is the number of IMU_0.
constexpr char kProfile[] = R"pb(
  cameras {
    key: 0
    value {
      rolling_shutter_readout_time_nanoseconds: 33000000
      rolling_shutter_direction: POS_Y_READOUT
      camera_timestamp_alignment_nanoseconds: -1500
      width: 640
      height: 480
      focal_length { x: 500 y: 501 }
      principal_point { x: 320 y: 240 }
      distortion_fov { w: 0.92 }
      cutoff_angle_radians: 1.5
      exposure_timestamp_meaning: END_OF_EXPOSURE
      frame_rate: FRAME_RATE_30_FPS
    }
  }
  cameras {
    key: 1
    value {
      width: 1920
      height: 1080
      focal_length { x: 1500 y: 1500 }
      principal_point { x: 960 y: 540 }
      distortion_opencv { k1: 0.1 k2: -0.2 k3: 0.01 p1: 0.001 p2: -0.002 }
      frame_rate: FRAME_RATE_60_FPS
    }
  }
  camera_indexes { key: 1 value: 2 }
  imus {
    key: 100
    value {
      gyro_scale { x: 1 y: 1 z: 1 }
      accel_scale { x: 1 y: 1 z: 1 }
      gyro_q_accel { w: 1 x: 0 y: 0 z: 0 }
      gyro_noise_sigma: 0.001
      accel_bias_sigma: 0.0002
      default_gyro_bias { x: 0.01 y: -0.02 z: 0.03 }
      g_sensitivity { rows: 3 cols: 3 data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ] }
      gyro_timestamp_alignment_nanoseconds: 250
      gyro_type: GYROSCOPE_UNCALIBRATED
    }
  }
  extrinsic_calibrations {
    frame_a_id: IMU_0
    frame_b_id: CAMERA_ID_MOTION_TRACKING_PRIMARY
    a_t_b {
      p { x: 0.01 y: -0.02 z: 0.003 }
      q { w: 0 x: 1 y: 0 z: 0 }
    }
  }
  extrinsic_calibrations {
    frame_a_id: IMU_0
    frame_b_id: CAMERA_ID_COLOR_PRIMARY
    a_t_b { p { x: 0.02 } q { w: 1 } }
  }
  extrinsic_calibrations {
    frame_a_id: IMU_0
    frame_b_id: ANDROID_FRAME
    a_t_b { q { w: 1 } }
  }
  extrinsic_calibrations {
    frame_a_id: ANDROID_FRAME
    frame_b_id: OPENGL
    a_t_b { q { w: 0 x: 1 } }
  }
)pb";

// Reads values from the parsed text first, then sends the message through binary and text in a
// chain, so a field lost in either conversion shows up in a comparison with the first parse.
TEST(DeviceProfileProtoTest, TextProfileParsesAndRoundTrips) {
  DeviceProfileProto profile;
  ASSERT_TRUE(TextFormat::ParseFromString(kProfile, &profile));

  // This has to be an ASSERT: at() on a protobuf map ends the process when the key is absent,
  // which would take the remaining tests with it.
  ASSERT_EQ(profile.cameras().size(), 2u);
  const CameraModelProto& cam0 = profile.cameras().at(0);
  // The case accessor tells which member of the oneof is set; reading the other member would just
  // return defaults.
  EXPECT_EQ(cam0.distortion_case(), CameraModelProto::kDistortionFov);
  // Exact comparison works because the field is a double, so the parsed text and the literal round
  // to the same value.
  EXPECT_EQ(cam0.distortion_fov().w(), 0.92);
  EXPECT_EQ(cam0.rolling_shutter_direction(), CameraModelProto::POS_Y_READOUT);
  EXPECT_EQ(cam0.camera_timestamp_alignment_nanoseconds(), -1500);
  EXPECT_EQ(profile.cameras().at(1).distortion_opencv().k3(), 0.01);
  EXPECT_EQ(profile.cameras().at(1).frame_rate(), CameraModelProto::FRAME_RATE_60_FPS);
  // count() is used because the key is expected to be absent. Camera 0 exists in cameras but has
  // no index entry: the two maps are filled independently.
  EXPECT_EQ(profile.camera_indexes().count(0), 0u);
  EXPECT_EQ(profile.camera_indexes().at(1), 2);
  // The map key is a plain integer, so the enumerator converts to 100 and finds the entry written
  // as key: 100.
  const ImuModelProto& imu = profile.imus().at(DeviceProfileProto::IMU_0);
  EXPECT_EQ(imu.g_sensitivity().data_size(), 9);
  EXPECT_EQ(imu.gyro_type(), ImuModelProto::GYROSCOPE_UNCALIBRATED);
  // The gyroscope alignment is set to 250 while the accelerometer one is omitted. An omitted field
  // must stay absent, so that a reader can tell it from an alignment of zero.
  EXPECT_FALSE(imu.has_accel_timestamp_alignment_nanoseconds());
  ASSERT_EQ(profile.extrinsic_calibrations_size(), 4);
  // Repeated fields keep the order of the text, so index 3 is the ANDROID_FRAME to OPENGL entry.
  const auto& opengl = profile.extrinsic_calibrations(3);
  EXPECT_EQ(opengl.frame_a_id(), DeviceProfileProto::ANDROID_FRAME);
  EXPECT_EQ(opengl.frame_b_id(), DeviceProfileProto::OPENGL);
  EXPECT_EQ(opengl.a_t_b().q().x(), 1);
  // Only q was given, and setting one part of the transformation must not make the other present.
  EXPECT_FALSE(opengl.a_t_b().has_p());

  // Binary, as between the libraries, and text, as in profile files.
  DeviceProfileProto from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(profile.SerializeAsString()));
  // The messages are compared field by field, not as bytes, because protobuf does not fix the
  // order in which map entries are serialized.
  EXPECT_TRUE(MessageDifferencer::Equals(profile, from_binary));
  std::string text;
  // Printing the copy that came from binary, not the first message, makes the last comparison
  // cover both conversions.
  ASSERT_TRUE(TextFormat::PrintToString(from_binary, &text));
  DeviceProfileProto from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(profile, from_text));
}

// Stored profiles hold the names and serialized ones the numbers, so changing either breaks data
// that already exists. A new enumerator needs a row in this table and a higher count below.
TEST(DeviceProfileProtoTest, ExtrinsicsIdsValues) {
  const auto* ids = DeviceProfileProto::ExtrinsicsIds_descriptor();
  const struct {
    const char* name;
    int number;
  } expected[] = {
      {"CAMERA_ID_MOTION_TRACKING_PRIMARY", 0}, {"CAMERA_ID_COLOR_PRIMARY", 1},
      {"CAMERA_ID_IR", 2},                      {"CAMERA_ID_DEPTH", 3},
      {"CAMERA_ID_MOTION_TRACKING_SECONDARY", 4}, {"GLOBAL_UNITY", 31},
      {"ANDROID_FRAME", 40},                    {"UNITY", 41},
      {"OPENGL", 42},                           {"IMU_0", 100},
  };
  // Guards the loop: value(i) must not be called past the last enumerator, and an added one fails
  // here even if the first ten still match.
  ASSERT_EQ(ids->value_count(), 10);
  for (int i = 0; i < 10; ++i) {
    // The descriptor lists values in the order of their declaration, so the rows must follow that
    // order.
    EXPECT_EQ(ids->value(i)->name(), expected[i].name);
    EXPECT_EQ(ids->value(i)->number(), expected[i].number);
  }
  // 9 falls in the gap between 4 and 31, which makes it a usable unknown identifier for the next
  // test.
  EXPECT_FALSE(DeviceProfileProto_ExtrinsicsIds_IsValid(9));
}

// An identifier outside the enum (9 here) is kept among the unknown fields, reads as absent,
// and is written out again.
TEST(DeviceProfileProtoTest, UnknownExtrinsicsIdIsKept) {
  // 0x09 is the identifier outside the enum, and 0x64 is 100, the number of IMU_0.
  const std::string bytes = Bytes({0x22, 0x04, 0x08, 0x09, 0x10, 0x64});
  DeviceProfileProto profile;
  ASSERT_TRUE(profile.ParseFromString(bytes));
  const auto& e = profile.extrinsic_calibrations(0);
  EXPECT_FALSE(e.has_frame_a_id());
  // The getter of an absent enum field returns the default, here the enumerator numbered 0. A
  // caller that skips has_frame_a_id() would therefore take the unknown frame for the primary
  // motion tracking camera.
  EXPECT_EQ(e.frame_a_id(), DeviceProfileProto::CAMERA_ID_MOTION_TRACKING_PRIMARY);
  EXPECT_EQ(e.frame_b_id(), DeviceProfileProto::IMU_0);
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field(0).varint(), 9u);
  // Known fields first, then the unknown ones.
  EXPECT_EQ(profile.SerializeAsString(), Bytes({0x22, 0x04, 0x10, 0x64, 0x08, 0x09}));

  // The same rule in another message: 7 is no known gyroscope type, so parsing succeeds but the
  // field stays absent.
  ImuModelProto imu;
  ASSERT_TRUE(imu.ParseFromString(Bytes({0x80, 0x01, 0x07})));  // gyro_type = 7
  EXPECT_FALSE(imu.has_gyro_type());
}

// A duplicate key is not a parse error. Entries are applied in input order, so 5 replaces 2.
TEST(DeviceProfileProtoTest, RepeatedMapKeyKeepsTheLastEntry) {
  DeviceProfileProto profile;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "camera_indexes { key: 1 value: 2 } camera_indexes { key: 1 value: 5 }", &profile));
  EXPECT_EQ(profile.camera_indexes().at(1), 5);
}

// Linear-algebra messages: the quaternion's scalar goes first on the wire.
TEST(LinearAlgebraProtoTest, WireForms) {
  // The scalar is set last but comes first in the expected bytes, since the order follows the
  // field numbers and not the calls. The zeros are set explicitly, which makes them present and
  // therefore written.
  QuaternionProto q;
  q.set_x(0);
  q.set_y(0);
  q.set_z(0);
  q.set_w(1);
  TransformationProto t;
  t.mutable_p()->set_z(1);
  // Calling the mutable accessor is enough to make q present, so it is written as an empty
  // submessage, the closing 0x12, 0x00. In p only z was set, so x and y take no bytes.
  t.mutable_q();
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"quaternion w first", q.SerializeAsString(),
       Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x11, 0, 0, 0, 0, 0, 0, 0, 0,  //
              0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"transformation", t.SerializeAsString(),
       Bytes({0x0A, 0x09, 0x19, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x12, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

}  // namespace
}  // namespace brenvik
