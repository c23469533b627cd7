/*
 * Holds complete calibration records as XML text compiled into the program and picks one by device
 * type. Each text describes one rig: its cameras, one IMU with id 100, and the transforms between
 * numbered frames. The lookup at the end hands out a pointer to one of these constants, or null
 * where there is none. Nothing is parsed here, so a mistake in a number or tag goes unnoticed
 * until the text is read.
 */
#include "perception/calibration/calibration_provider/built_in_calibrations.h"
// Neutral calibrations in the XML calibration format; not the data of any real device.
namespace factory_cal_configs {

// The declaration starts right after the opening parenthesis because XML allows nothing before it,
// not even a line break. Params follow the order in the type name: 255, 255 are fu, fv and 320,
// 240 are u0, v0, the middle of the 640 x 480 image. A_T_B lists three rows of four, with the
// translation last, so 100 to 0 takes the point (1, 2, 3) to (1.01, -2, -3). The 16 IMU intrinsics
// read as unit scales, zero misalignments, unit scales, zero misalignments and the identity
// quaternion 0, 0, 0, 1. Each camera index needs its own extrinsic with the same frame_B_id.
const std::string_view kEmulatorCad = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<rig>
  <device_id>emulator</device_id>
  <camera>
    <camera_model name="camera0" index="0" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>640</width>
      <height>480</height>
      <params>[255.0; 255.0; 320.0; 240.0; 0.92; -0.05; 0.003]</params>
      <rolling_shutter_readout_time>0.0185</rolling_shutter_readout_time>
      <rolling_shutter_direction>vertical</rolling_shutter_direction>
    </camera_model>
  </camera>
  <camera>
    <camera_model name="camera1" index="1" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>1920</width>
      <height>1080</height>
      <params>[1450.0; 1450.0; 960.0; 540.0; 0.08; -0.15; 0.05]</params>
    </camera_model>
  </camera>
  <camera>
    <camera_model name="camera2" index="2" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>1920</width>
      <height>1080</height>
      <params>[1450.0; 1450.0; 960.0; 540.0; 0.08; -0.15; 0.05]</params>
    </camera_model>
  </camera>
  <camera>
    <camera_model name="camera3" index="3" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>320</width>
      <height>180</height>
      <params>[240.0; 240.0; 160.0; 90.0; 0.0; 0.0; 0.0]</params>
    </camera_model>
  </camera>
  <intrinsic_imu_calibration imu_id="100" type="linear_imu_sg_mg_sa_ma_gqa">
    <gyro_noise_sigma>0.0002</gyro_noise_sigma>
    <gyro_bias_sigma>2e-05</gyro_bias_sigma>
    <accel_noise_sigma>0.003</accel_noise_sigma>
    <accel_bias_sigma>0.0004</accel_bias_sigma>
    <b_w_b_a>[0; 0; 0; 0; 0; 0]</b_w_b_a>
    <intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>
  </intrinsic_imu_calibration>
  <extrinsic_calibration frame_A_id="40" frame_B_id="42">
    <A_T_B>[1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="40">
    <A_T_B>[0, -1, 0, 0.01; -1, 0, 0, 0.02; 0, 0, -1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="0">
    <A_T_B>[1, 0, 0, 0.01; 0, -1, 0, 0.0; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="1">
    <A_T_B>[1, 0, 0, 0.02; 0, -1, 0, 0.0; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="2">
    <A_T_B>[1, 0, 0, 0.03; 0, -1, 0, 0.0; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="3">
    <A_T_B>[1, 0, 0, 0.04; 0, -1, 0, 0.0; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
</rig>
)xml";

// Two cameras here, so the extrinsics from the IMU stop at frame 1. Along x the cameras sit at
// 0.015 and 0.045, which puts them 0.03 apart. The principal point of camera 0, 318.5 and 241.5,
// lies 1.5 pixels off the image middle on both axes, so code that assumes a centred one gives
// different results with this record. Only camera 0 states a rolling shutter.
const std::string_view kDevKitACad = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<rig>
  <device_id>devkit-a</device_id>
  <camera>
    <camera_model name="camera0" index="0" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>640</width>
      <height>480</height>
      <params>[260.0; 260.0; 318.5; 241.5; 0.9; -0.04; 0.002]</params>
      <rolling_shutter_readout_time>0.0185</rolling_shutter_readout_time>
      <rolling_shutter_direction>vertical</rolling_shutter_direction>
    </camera_model>
  </camera>
  <camera>
    <camera_model name="camera1" index="1" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>1280</width>
      <height>720</height>
      <params>[1000.0; 1000.0; 640.0; 360.0; 0.05; -0.1; 0.02]</params>
    </camera_model>
  </camera>
  <intrinsic_imu_calibration imu_id="100" type="linear_imu_sg_mg_sa_ma_gqa">
    <gyro_noise_sigma>0.0002</gyro_noise_sigma>
    <gyro_bias_sigma>2e-05</gyro_bias_sigma>
    <accel_noise_sigma>0.003</accel_noise_sigma>
    <accel_bias_sigma>0.0004</accel_bias_sigma>
    <b_w_b_a>[0; 0; 0; 0; 0; 0]</b_w_b_a>
    <intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>
  </intrinsic_imu_calibration>
  <extrinsic_calibration frame_A_id="40" frame_B_id="42">
    <A_T_B>[1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="40">
    <A_T_B>[0, -1, 0, 0.01; -1, 0, 0, 0.02; 0, 0, -1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="0">
    <A_T_B>[1, 0, 0, 0.015; 0, -1, 0, -0.002; 0, 0, -1, 0.001;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="1">
    <A_T_B>[1, 0, 0, 0.045; 0, -1, 0, 0.001; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
</rig>
)xml";

// One record serves more than one device type, so a change made for one variant reaches the other
// as well. The XML comment has to follow the declaration, which must stay first in the text. Focal
// lengths differ slightly between the axes, 252.4 against 252.6 for camera 0, so fu and fv cannot
// be interchanged.
const std::string_view kPhoneAAverage = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<!-- The average of 12 units. -->
<rig>
  <device_id>phone-a</device_id>
  <camera>
    <camera_model name="camera0" index="0" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>640</width>
      <height>480</height>
      <params>[252.4; 252.6; 321.2; 238.9; 0.91; -0.045; 0.0025]</params>
      <rolling_shutter_readout_time>0.0185</rolling_shutter_readout_time>
      <rolling_shutter_direction>vertical</rolling_shutter_direction>
    </camera_model>
  </camera>
  <camera>
    <camera_model name="camera1" index="1" type="calibu_fu_fv_u0_v0_k1_k2_k3">
      <width>1920</width>
      <height>1080</height>
      <params>[1460.2; 1459.8; 958.7; 541.3; 0.07; -0.12; 0.04]</params>
    </camera_model>
  </camera>
  <intrinsic_imu_calibration imu_id="100" type="linear_imu_sg_mg_sa_ma_gqa">
    <gyro_noise_sigma>0.0002</gyro_noise_sigma>
    <gyro_bias_sigma>2e-05</gyro_bias_sigma>
    <accel_noise_sigma>0.003</accel_noise_sigma>
    <accel_bias_sigma>0.0004</accel_bias_sigma>
    <b_w_b_a>[0; 0; 0; 0; 0; 0]</b_w_b_a>
    <intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>
  </intrinsic_imu_calibration>
  <extrinsic_calibration frame_A_id="40" frame_B_id="42">
    <A_T_B>[1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="40">
    <A_T_B>[0, -1, 0, 0.01; -1, 0, 0, 0.02; 0, 0, -1, 0;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="0">
    <A_T_B>[1, 0, 0, 0.012; 0, -1, 0, 0.003; 0, 0, -1, -0.001;]</A_T_B>
  </extrinsic_calibration>
  <extrinsic_calibration frame_A_id="100" frame_B_id="1">
    <A_T_B>[1, 0, 0, 0.03; 0, -1, 0, 0.004; 0, 0, -1, 0.0;]</A_T_B>
  </extrinsic_calibration>
</rig>
)xml";

}  // namespace factory_cal_configs

namespace calibration_provider {

// The result points at a constant with static lifetime: the caller must not delete it and may keep
// it as long as the program runs. Returning a pointer instead of a view lets null mean that no
// record exists, so check it before dereferencing.
const std::string_view* CadXmlStringFromHardcodedDeviceType(const device_provider::DeviceType& type) {
  switch (type) {
    case device_provider::kEmulator:
      return &factory_cal_configs::kEmulatorCad;
    case device_provider::kDevKitA:
      return &factory_cal_configs::kDevKitACad;
    // Both variants deliberately fall through to the shared averaged record.
    case device_provider::kPhoneA1001:
    case device_provider::kPhoneA1002:
      return &factory_cal_configs::kPhoneAAverage;
    // A device type added to the enum lands here and gets null until it has its own case; the
    // default label also keeps compilers from warning about the missing one in their usual switch
    // check.
    default:
      return nullptr;
  }
}

}  // namespace calibration_provider
