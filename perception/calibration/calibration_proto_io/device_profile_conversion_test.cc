/*
 * Runs camera models, IMU models, whole calibration records and profile messages through the
 * converters in both directions and compares the results, mostly with exact equality. Models come
 * from one shared factory, and the larger tests start from one full record or one valid camera
 * message that they then alter. Refusals are checked in two ways: by the false or null result, and
 * by the text captured from the log at a given Android priority, where 6 is ERROR and 5 is WARN.
 * The last test feeds randomly altered bytes to the reader and checks the rotations that come out.
 */
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"

#include <random>
#include <set>
#include <tuple>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"

namespace calibration {
namespace {

using brenvik::CameraModelProto;
using brenvik::DeviceProfileProto;
using Config = brenvik::QuarloCalibrationConfig<double>;

// The factory is created on first use and deliberately stays allocated, so no destructor runs at
// exit while something might still refer to it.
const camera_models::CameraModelFactory<double>& Factory() {
  static const auto* factory = new camera_models::CameraModelFactory<double>();
  return *factory;
}

// Takes params by value because Eigen::Map needs a writable pointer and only views the vector,
// which lives until this function returns. Every model gets the size 640 x 480, whatever principal
// point the parameters carry.
std::unique_ptr<camera_models::CameraModel<double>> Model(const std::string& key,
                                                          std::vector<double> params) {
  return Factory().BuildCameraModel(
      key, Eigen::Map<Eigen::VectorXd>(params.data(), params.size()), 640, 480);
}

TEST(DeviceProfileConversionTest, CameraToMessageAndBack) {
  // The two focal lengths and the two principal point coordinates differ, so a swap of x and y on
  // either side of the conversion would show.
  auto fov = Model("calibu_fu_fv_u0_v0_w", {250, 251, 320.5, 240.5, 0.9});
  fov->set_shutter_readout_time(0.033);
  fov->set_rolling_shutter_direction(camera_models::kVertical);
  CameraModelProto proto;
  ASSERT_TRUE(BuildCameraProtoFromModel(*fov, &proto));
  EXPECT_EQ(proto.width(), 640);
  EXPECT_EQ(proto.focal_length().y(), 251);
  EXPECT_EQ(proto.principal_point().x(), 320.5);
  EXPECT_EQ(proto.distortion_fov().w(), 0.9);
  // The model holds seconds and the message whole nanoseconds: 0.033 s times 1e9 gives 33000000.
  EXPECT_EQ(proto.rolling_shutter_readout_time_nanoseconds(), 33000000);
  EXPECT_EQ(proto.rolling_shutter_direction(), CameraModelProto::POS_Y_READOUT);
  // No cutoff angle was enabled on this model, so the field must stay absent instead of being
  // written with a default.
  EXPECT_FALSE(proto.has_cutoff_angle_radians());
  auto back = BuildCameraModelFromProto<double>(proto, Factory());
  ASSERT_NE(back, nullptr);
  // Tolerance 0.0 demands the very same values. The readout time is compared separately on the
  // next line, and must survive the trip through integer nanoseconds without changing the double.
  EXPECT_TRUE(back->IsEqual(*fov, 0.0));
  EXPECT_EQ(back->shutter_readout_time(), 0.033);

  // 9.999e-7 s is 999.9 ns, so rounding to nearest would give 1000 here and truncation gives 999.
  // The message from the first conversion is reused, so the writer also has to replace the old
  // 33000000.
  fov->set_shutter_readout_time(9.999e-7);
  ASSERT_TRUE(BuildCameraProtoFromModel(*fov, &proto));
  EXPECT_EQ(proto.rolling_shutter_readout_time_nanoseconds(), 999);  // truncated

  // The parameter order follows the key, with k3 after p1 and p2. The values 1 to 5 are all
  // different, so a coefficient stored in the wrong field fails the comparison.
  auto cv = Model("ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3", {500, 500, 320, 240, 1, 2, 3, 4, 5});
  CameraModelProto cv_proto;
  ASSERT_TRUE(BuildCameraProtoFromModel(*cv, &cv_proto));
  EXPECT_EQ(std::make_tuple(cv_proto.distortion_opencv().k1(), cv_proto.distortion_opencv().k2(),
                            cv_proto.distortion_opencv().p1(), cv_proto.distortion_opencv().p2(),
                            cv_proto.distortion_opencv().k3()),
            std::make_tuple(1.0, 2.0, 3.0, 4.0, 5.0));
  EXPECT_TRUE(BuildCameraModelFromProto<double>(cv_proto, Factory())->IsEqual(*cv, 0.0));
}

// The refusal depends on the distortion type alone: the parameter counts match the keys, and the
// log must name the key that could not be written.
TEST(DeviceProfileConversionTest, CamerasWithoutAMessageForm) {
  for (const auto& [key, params] :
       std::vector<std::pair<std::string, std::vector<double>>>{
           {"pinhole_fu_fv_u0_v0", {500, 500, 320, 240}},
           {"calibu_fu_fv_u0_v0_k1_k2", {500, 500, 320, 240, 0.1, 0.01}},
           {"calibu_fu_fv_u0_v0_w_k1", {500, 500, 320, 240, 0.9, 0.01}}}) {
    SCOPED_TRACE(key);
    // A new capture for each key, so that a message logged for one model is not credited to the
    // next.
    android_stand_in::ScopedLogCapture capture;
    CameraModelProto proto;
    EXPECT_FALSE(BuildCameraProtoFromModel(*Model(key, params), &proto));
    EXPECT_TRUE(capture.Contains(6, "Cannot output camera model with unknown distortion type " + key));
  }
}

// A message that builds a model as it stands, with no rolling shutter fields. The tests below
// change one thing at a time in a copy, so a refusal can be traced to that change.
CameraModelProto FovProto() {
  CameraModelProto proto;
  proto.set_width(640);
  proto.set_height(480);
  proto.mutable_focal_length()->set_x(500);
  proto.mutable_focal_length()->set_y(500);
  proto.mutable_principal_point()->set_x(320);
  proto.mutable_principal_point()->set_y(240);
  proto.mutable_distortion_fov()->set_w(0.9);
  proto.set_frame_rate(CameraModelProto::FRAME_RATE_30_FPS);
  return proto;
}

TEST(DeviceProfileConversionTest, CameraMessagesThatBuildNothing) {
  struct Case {
    const char* name;
    // Applied to a fresh FovProto for each case, so the changes do not add up from one case to the
    // next.
    std::function<void(CameraModelProto*)> damage;
    const char* message;
  };
  // One nanosecond is enough to count as a rolling shutter, which makes the direction mandatory.
  // The last three cases pass the shutter and distortion checks and fail in the construction of
  // the model, hence their shared message.
  const std::vector<Case> cases = {
      {"readout without direction", [](CameraModelProto* p) { p->set_rolling_shutter_readout_time_nanoseconds(1); },
       "Rolling shutter defined, but rolling shutter direction is not"},
      {"x readout",
       [](CameraModelProto* p) {
         p->set_rolling_shutter_readout_time_nanoseconds(1);
         p->set_rolling_shutter_direction(CameraModelProto::NEG_X_READOUT);
       },
       "Rolling shutter direction currently unsupported"},
      {"no distortion", [](CameraModelProto* p) { p->clear_distortion_fov(); },
       "Some unhandled distortion type has been passed in"},
      {"no focal length", [](CameraModelProto* p) { p->clear_focal_length(); },
       "Error constructing camera model of type 'calibu_fu_fv_u0_v0_w'. Returning null cam."},
      {"infinite focal length",
       [](CameraModelProto* p) { p->mutable_focal_length()->set_x(1.0 / 0.0); },
       "Error constructing camera model of type 'calibu_fu_fv_u0_v0_w'. Returning null cam."},
      {"no size", [](CameraModelProto* p) { p->clear_width(); },
       "Error constructing camera model of type 'calibu_fu_fv_u0_v0_w'. Returning null cam."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    CameraModelProto proto = FovProto();
    c.damage(&proto);
    EXPECT_EQ(BuildCameraModelFromProto<double>(proto, Factory()), nullptr);
    EXPECT_TRUE(capture.Contains(6, c.message));
  }
  // Readout 0 builds a global-shutter camera whatever the direction says.
  CameraModelProto zero = FovProto();
  // Setting 0 explicitly differs from leaving the field out, and unlike the 1 ns case above it
  // must not ask for a direction.
  zero.set_rolling_shutter_readout_time_nanoseconds(0);
  auto model = BuildCameraModelFromProto<double>(zero, Factory());
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->has_rolling_shutter());
  // A readout that does not fit in nanoseconds is not written.
  model->set_shutter_readout_time(1e300);
  // 1e300 s would be 1e309 ns, beyond even the largest double of about 1.8e308. Converting such a
  // value to an integer type is undefined in C++, so the range has to be checked before the cast.
  CameraModelProto out;
  EXPECT_FALSE(BuildCameraProtoFromModel(*model, &out));
}

TEST(DeviceProfileConversionTest, ImuMessages) {
  imu_toolbox::LinearImuModel model;
  brenvik::ImuModelProto proto;
  // Six values agree with 2 x 3, so the matrix is consistent in itself but is not the 3 x 3 the
  // model uses. That is accepted with a true result, and the sensitivity is switched off.
  proto.mutable_g_sensitivity()->set_rows(2);
  proto.mutable_g_sensitivity()->set_cols(3);
  for (int i = 0; i < 6; ++i) proto.mutable_g_sensitivity()->add_data(i);
  // Enabled beforehand, so the later check proves that the reader turned it off and did not merely
  // leave a default alone.
  model.set_g_sensitivity_enabled(true);
  EXPECT_TRUE(BuildImuModelFromProto(proto, &model));
  EXPECT_FALSE(model.g_sensitivity_enabled());
  // Absent scales and rotation keep the defaults.
  EXPECT_EQ(model.gyro_scale(), Eigen::Vector3d::Ones());
  // Quaternions are held as x, y, z, w, so this is the identity rotation.
  EXPECT_EQ(model.gyro_q_accel(), Eigen::Vector4d(0, 0, 0, 1));
  // With rows raised to 3 the matrix needs 9 values, but 6 plus the 2 added here make 8. A count
  // that contradicts the stated size is an error, unlike the consistent 2 x 3 above.
  proto.mutable_g_sensitivity()->set_rows(3);
  proto.mutable_g_sensitivity()->add_data(6);
  proto.mutable_g_sensitivity()->add_data(7);  // 8 values for 3 x 3
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(BuildImuModelFromProto(proto, &model));
  EXPECT_TRUE(capture.Contains(6, "g_sensitivity specified, but contains errors."));
  brenvik::ImuModelProto zero_rotation;
  // The mutable accessor alone makes the sub-message present with all components 0. A present
  // rotation of length zero cannot be normalized and is refused, while an absent one keeps the
  // identity.
  zero_rotation.mutable_gyro_q_accel();
  EXPECT_FALSE(BuildImuModelFromProto(zero_rotation, &model));
  brenvik::ImuModelProto zero_scale;
  // Setting x makes the scale present and leaves y and z at 0, so two zero axes cause the refusal.
  zero_scale.mutable_accel_scale()->set_x(1);
  EXPECT_FALSE(BuildImuModelFromProto(zero_scale, &model));
}

// A configuration with every kind of item.
Config FullConfig() {
  Config config;
  auto fov = Model("calibu_fu_fv_u0_v0_w", {250, 251, 320.5, 240.5, 0.9});
  fov->set_shutter_readout_time(0.033);
  fov->set_rolling_shutter_direction(camera_models::kVertical);
  fov->set_cutoff_angle(true, 1.4);
  // The pointer is moved into the map, so fov is null from here on and its shutter and cutoff
  // settings have to be made before this line.
  config.id_to_camera[0] = std::move(fov);
  config.id_to_camera[1] = Model("calibu_fu_fv_u0_v0_k1_k2_k3", {1000, 1001, 640, 360, 0.1, -0.02, 0.003});
  // Camera 0 has index 2, which the profile stores in camera_indexes. Camera 1 below has -1, which
  // produces no entry there and must still come back as -1. Its other number is negative to check
  // that the sign survives.
  config.id_to_camera_hal_parameters[0] = {2, 1234, brenvik::CameraHalParameters::kEndOfExposure,
                                           brenvik::CameraHalParameters::k60Fps};
  config.id_to_camera_hal_parameters[1] = {-1, -5, brenvik::CameraHalParameters::kBeginningOfExposure,
                                           brenvik::CameraHalParameters::k30Fps};
  imu_toolbox::LinearImuModel imu;
  imu.set_gyro_scale(Eigen::Vector3d(1.01, 0.99, 1.0));
  imu.set_accel_misalignment(Eigen::Vector3d(0.01, 0.0, -0.02));
  imu.set_gyro_q_accel(Eigen::Vector4d(0.01, 0.0, 0.0, 1.0).normalized());
  imu.set_gyro_noise_sigma(1e-4);
  imu.set_accel_bias_sigma(3e-4);
  imu.set_g_sensitivity_matrix(Eigen::Matrix3d::Identity() * 0.001);
  imu.set_g_sensitivity_enabled(true);
  config.id_to_imu.emplace(100, imu);
  config.id_to_imu_hal_parameters[100] = {10, -20, brenvik::ImuHalParameters::kUncalibratedGyro};
  // These coefficients are not of unit length, since their squares sum to 0.95. The round trip
  // therefore compares against the quaternion the transformation reports, not against these
  // literals.
  config.a_T_b_map[100].emplace(0, geometry_toolbox::TypedTransformation<double>(
                                       Eigen::Vector4d(0.1, 0.2, 0.3, 0.9), Eigen::Vector3d(0.01, 0.02, 0.03)));
  config.a_T_b_map[100].emplace(1, geometry_toolbox::TypedTransformation<double>(
                                       Eigen::Vector4d(0, 0.7, 0, 0.7), Eigen::Vector3d(-0.01, 0, 0)));
  config.a_T_b_map[100].emplace(40, geometry_toolbox::TypedTransformation<double>());
  // A row whose first frame is 40, so the record also holds a transform that does not start at the
  // IMU.
  config.a_T_b_map[40].emplace(42, geometry_toolbox::TypedTransformation<double>(
                                       Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero()));
  return config;
}

TEST(DeviceProfileConversionTest, RecordRoundTrip) {
  const Config config = FullConfig();
  DeviceProfileProto profile;
  ASSERT_TRUE(BuildDeviceProfileProtoFromCalibrationConfig(config, &profile));
  EXPECT_EQ(profile.camera_indexes().at(0), 2);
  // Absence is the only trace of the index -1 in the message, and the reader has to restore it
  // from that.
  EXPECT_EQ(profile.camera_indexes().count(1), 0u);
  Config back;
  ASSERT_TRUE(BuildCalibrationConfigFromDeviceProfileProto(profile, Factory(), &back));
  for (int id : {0, 1}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(back.id_to_camera.at(id)->IsEqual(*config.id_to_camera.at(id), 0.0));
    EXPECT_EQ(back.id_to_camera.at(id)->shutter_readout_time(),
              config.id_to_camera.at(id)->shutter_readout_time());
    EXPECT_EQ(back.id_to_camera_hal_parameters.at(id), config.id_to_camera_hal_parameters.at(id));
  }
  const auto& a = back.id_to_imu.at(100);
  const auto& b = config.id_to_imu.at(100);
  EXPECT_EQ(a.gyro_scale(), b.gyro_scale());
  EXPECT_EQ(a.accel_misalignment(), b.accel_misalignment());
  EXPECT_EQ(a.gyro_q_accel(), b.gyro_q_accel());
  EXPECT_EQ(a.gyro_noise_sigma(), b.gyro_noise_sigma());
  EXPECT_EQ(a.accel_bias_sigma(), b.accel_bias_sigma());
  EXPECT_EQ(a.g_sensitivity_matrix(), b.g_sensitivity_matrix());
  EXPECT_TRUE(a.g_sensitivity_enabled());
  EXPECT_EQ(back.id_to_imu_hal_parameters.at(100), config.id_to_imu_hal_parameters.at(100));
  for (const auto& row : config.a_T_b_map) {
    for (const auto& entry : row.second) {
      const auto& got = back.a_T_b_map.at(row.first).at(entry.first);
      // The rotation may differ in the last digits, as renormalizing can cause, while the
      // translation is passed through and must be equal.
      EXPECT_TRUE(got.quaternion().isApprox(entry.second.quaternion(), 1e-15));
      EXPECT_EQ(got.translation(), entry.second.translation());
    }
  }
}

// Collects each extrinsic as its serialized bytes, so two profiles can be compared without regard
// to the order in which the entries were written.
std::set<std::string> ExtrinsicTexts(const DeviceProfileProto& profile) {
  std::set<std::string> texts;
  for (const auto& e : profile.extrinsic_calibrations()) texts.insert(e.SerializeAsString());
  return texts;
}

TEST(DeviceProfileConversionTest, TextProfileRoundTrip) {
  DeviceProfileProto text_profile;
  // The text spells out even the zero fields, because the result is later compared byte for byte
  // with what the writer produces.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
    cameras { key: 0 value { width: 640 height: 480 focal_length { x: 500 y: 501 }
      principal_point { x: 320 y: 240 } distortion_fov { w: 0.92 }
      rolling_shutter_readout_time_nanoseconds: 30000000 rolling_shutter_direction: POS_Y_READOUT
      camera_timestamp_alignment_nanoseconds: 0 exposure_timestamp_meaning: BEGINNING_OF_EXPOSURE
      frame_rate: FRAME_RATE_30_FPS } }
    camera_indexes { key: 0 value: 3 }
    imus { key: 100 value { gyro_scale { x: 1 y: 1 z: 1 } gyro_misalignment { x: 0 y: 0 z: 0 }
      accel_scale { x: 1 y: 1 z: 1 } accel_misalignment { x: 0 y: 0 z: 0 }
      gyro_q_accel { w: 1 x: 0 y: 0 z: 0 } gyro_noise_sigma: 0.001 gyro_bias_sigma: 0.0001
      accel_noise_sigma: 0.01 accel_bias_sigma: 0.001 default_gyro_bias { x: 0 y: 0 z: 0 }
      default_accel_bias { x: 0 y: 0 z: 0 } gyro_timestamp_alignment_nanoseconds: 0
      accel_timestamp_alignment_nanoseconds: 0 gyro_type: GYROSCOPE_CALIBRATED } }
    extrinsic_calibrations { frame_a_id: IMU_0 frame_b_id: CAMERA_ID_MOTION_TRACKING_PRIMARY
      a_t_b { p { x: 0.1 y: 0 z: 0 } q { w: 1 x: 0 y: 0 z: 0 } } }
    extrinsic_calibrations { frame_a_id: IMU_0 frame_b_id: ANDROID_FRAME
      a_t_b { p { x: 0 y: 0 z: 0 } q { w: 0 x: 0 y: 0 z: 1 } } }
  )", &text_profile));
  Config config;
  ASSERT_TRUE(BuildCalibrationConfigFromDeviceProfileProto(text_profile, Factory(), &config));
  DeviceProfileProto back;
  ASSERT_TRUE(BuildDeviceProfileProtoFromCalibrationConfig(config, &back));
  // Comparing bytes also covers field presence: whatever the text leaves out, such as the cutoff
  // angle, must not appear after the trip.
  EXPECT_EQ(back.cameras().at(0).SerializeAsString(), text_profile.cameras().at(0).SerializeAsString());
  EXPECT_EQ(back.imus().at(100).SerializeAsString(), text_profile.imus().at(100).SerializeAsString());
  EXPECT_EQ(back.camera_indexes().at(0), 3);
  EXPECT_EQ(ExtrinsicTexts(back), ExtrinsicTexts(text_profile));
}

TEST(DeviceProfileConversionTest, ProfileIdsAndFrames) {
  Config config = FullConfig();
  // These four frames are accepted by the writer but leave under other ids, as the expected
  // multiset below shows. Frame 7 is the one that makes the result false.
  for (int frame : {20, 21, 22, 43}) {
    config.a_T_b_map[100].emplace(frame, geometry_toolbox::TypedTransformation<double>());
  }
  config.a_T_b_map[100].emplace(7, geometry_toolbox::TypedTransformation<double>());
  // Stays active to the end of the test, so it collects messages from both the write and the read.
  android_stand_in::ScopedLogCapture capture;
  DeviceProfileProto profile;
  EXPECT_FALSE(BuildDeviceProfileProtoFromCalibrationConfig(config, &profile));
  EXPECT_TRUE(capture.Contains(6, "Extrinsics has invalid id 7"));
  std::multiset<int> written;
  for (const auto& e : profile.extrinsic_calibrations()) {
    // Leaves out the transform from 40 to 42, which belongs to another row.
    if (e.frame_a_id() == 100) written.insert(e.frame_b_id());
  }
  // Frames 0, 1 and 40 come from the full record; the four added ones turn into 40, 41, 42 and 42.
  // Several record frames can share one profile id, hence a multiset. The refused frame 7 does not
  // stop the others.
  EXPECT_EQ(written, (std::multiset<int>{0, 1, 40, 40, 41, 42, 42}));

  DeviceProfileProto bad;
  // Valid messages under keys that name no camera, so the key alone is the reason for refusal.
  // Camera 0 is added without a frame rate, and IMU key 0 with an empty message.
  for (int key : {7, 5, -1}) (*bad.mutable_cameras())[key] = FovProto();
  (*bad.mutable_cameras())[0] = FovProto();
  (*bad.mutable_cameras())[0].clear_frame_rate();
  (*bad.mutable_imus())[0];
  Config read;
  EXPECT_FALSE(BuildCalibrationConfigFromDeviceProfileProto(bad, Factory(), &read));
  for (int key : {7, 5, -1}) {
    EXPECT_TRUE(capture.Contains(6, "Camera id " + std::to_string(key) + " not associated with a camera type."));
  }
  EXPECT_TRUE(capture.Contains(6, "IMU id 0 is not associated with IMU id"));
  // A missing frame rate is only a warning: the camera is kept and 30 fps is assumed.
  EXPECT_TRUE(capture.Contains(5, "Camera id 0 frame rate not set."));
  EXPECT_EQ(read.id_to_camera_hal_parameters.at(0).frame_rate, brenvik::CameraHalParameters::k30Fps);
  EXPECT_EQ(read.id_to_camera.size(), 1u);
}

TEST(DeviceProfileConversionTest, BrokenExtrinsicsAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The log uses numeric ids, so IMU_0 appears as 100 and ANDROID_FRAME as 40. In the last case
  // the transform itself is complete, but the profile holds no camera 1 for it to refer to.
  const std::vector<Case> cases = {
      {"no frame a", "extrinsic_calibrations { frame_b_id: CAMERA_ID_MOTION_TRACKING_PRIMARY "
                     "a_t_b { q { w: 1 } } }", "Extrinsics without both frame ids."},
      {"no a_t_b", "extrinsic_calibrations { frame_a_id: IMU_0 frame_b_id: ANDROID_FRAME }",
       "Extrinsics between 100 and 40 have no rotation."},
      {"no rotation", "extrinsic_calibrations { frame_a_id: IMU_0 frame_b_id: ANDROID_FRAME "
                      "a_t_b { p { x: 1 } } }", "Extrinsics between 100 and 40 have no rotation."},
      {"camera missing", "extrinsic_calibrations { frame_a_id: IMU_0 frame_b_id: CAMERA_ID_COLOR_PRIMARY "
                         "a_t_b { q { w: 1 } } }", "No camera of type 1 though appears in extrinsics."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProfileProto profile;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, &profile));
    android_stand_in::ScopedLogCapture capture;
    Config config;
    EXPECT_FALSE(BuildCalibrationConfigFromDeviceProfileProto(profile, Factory(), &config));
    EXPECT_TRUE(capture.Contains(6, c.message));
  }
  // Frame 9 on the wire is no ExtrinsicsIds value: it reads as absent and is refused.
  DeviceProfileProto profile;
  auto* e = profile.add_extrinsic_calibrations();
  e->set_frame_a_id(DeviceProfileProto::IMU_0);
  e->mutable_a_t_b()->mutable_q()->set_w(1);
  std::string bytes = profile.SerializeAsString();
  // Protobuf adds a repeated element found later in the bytes to those already read, so appending
  // a record to a valid serialization yields a second extrinsic. The generated setters take enum
  // values, so raw bytes are used for the unknown number.
  bytes += std::string("\x22\x04\x10\x09\x08\x64", 6);  // frame_b_id 9 (unknown), frame_a_id 100
  DeviceProfileProto with_nine;
  ASSERT_TRUE(with_nine.ParseFromString(bytes));
  Config config;
  EXPECT_FALSE(BuildCalibrationConfigFromDeviceProfileProto(with_nine, Factory(), &config));
  EXPECT_EQ(config.a_T_b_map.count(0), 0u);
}

TEST(DeviceProfileConversionTest, DamagedProfilesNeverCrash) {
  DeviceProfileProto profile;
  ASSERT_TRUE(BuildDeviceProfileProtoFromCalibrationConfig(FullConfig(), &profile));
  const std::string valid = profile.SerializeAsString();
  // The fixed seed repeats the same sequence on every run with a given standard library, so a
  // failing trial can be reproduced.
  std::mt19937 random(23);
  for (int trial = 0; trial < 1000; ++trial) {
    std::string bytes = valid;
    if (trial % 2 == 0) {
      // Both ends are included, from an empty string to the untouched profile. A cut that falls
      // between two fields still parses, and gives a profile whose later parts are missing.
      bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(random));
    } else {
      for (int flips = 0; flips < 2; ++flips) {
        // Flips one bit of one byte. The two flips may hit the same bit and cancel out, which just
        // leaves a valid profile.
        bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random)] ^=
            static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(random));
      }
    }
    DeviceProfileProto damaged;
    if (!damaged.ParseFromString(bytes)) continue;
    Config config;
    // The result is ignored because either answer is acceptable for altered input; what matters is
    // that the call returns and that each stored rotation has unit length.
    BuildCalibrationConfigFromDeviceProfileProto(damaged, Factory(), &config);
    for (const auto& row : config.a_T_b_map) {
      for (const auto& entry : row.second) {
        // A NaN norm fails this check too, since no comparison with NaN holds.
        EXPECT_NEAR(entry.second.quaternion().norm(), 1.0, 1e-9);  // never an all-zero rotation
      }
    }
  }
}

}  // namespace
}  // namespace calibration
