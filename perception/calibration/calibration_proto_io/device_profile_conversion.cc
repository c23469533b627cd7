/*
 * Converts calibration data between the in-memory configuration and the DeviceProfileProto
 * message, in both directions. The two profile functions walk cameras, then IMUs, then extrinsics,
 * and hand each camera or IMU model to the per-model functions above them. A bad entry is logged
 * and skipped, or in some cases logged and kept, and the walk goes on; the returned bool tells
 * whether everything was in order. A false result therefore still leaves the good entries in the
 * output. Neither profile function clears its output first.
 */
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"

#include <cmath>
#include <cstdint>

#include "base/eigen_proto/include/eigen_proto/eigen_proto_inl.h"
#include "base/linear_algebra_proto/linear_algebra_proto_converters.h"
#include "base/logging/logging.h"

namespace calibration {

// These keys are compared with camera_type() when writing and passed to the factory when reading.
// Each name spells out the parameter order, which the vectors in BuildCameraModelFromProto must
// follow.
const char kDistortionFovString[] = "calibu_fu_fv_u0_v0_w";
const char kDistortionPoly3String[] = "calibu_fu_fv_u0_v0_k1_k2_k3";
const char kDistortionOpencvPinholeString[] = "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3";

using brenvik::CameraHalParameters;
using brenvik::CameraModelProto;
using brenvik::DeviceProfileProto;
using brenvik::ImuHalParameters;

namespace {

// The message's frame id for a configuration frame; false for frames a profile cannot name.
bool ToExtrinsicsId(int frame, DeviceProfileProto::ExtrinsicsIds* id) {
  // Leaves *id unset when it returns false, so callers must check the result before using it.
  switch (frame) {
    case brenvik::kLegacyDeviceFrame:
      *id = DeviceProfileProto::ANDROID_FRAME;
      return true;
    case brenvik::kLegacyUnityFrame:
      *id = DeviceProfileProto::UNITY;
      return true;
    // Two configuration frames collapse into one message id, so the distinction is lost in a
    // written profile. Reading uses the message's own number as the key, not the legacy constant.
    case brenvik::kLegacyOpenGlFrame:
    case brenvik::kLegacyOpenGlFrameAlternate:
      *id = DeviceProfileProto::OPENGL;
      return true;
    default:
      // Other frames keep their number, provided the message's enum defines it.
      if (DeviceProfileProto::ExtrinsicsIds_IsValid(frame)) {
        *id = static_cast<DeviceProfileProto::ExtrinsicsIds>(frame);
        return true;
      }
      return false;
  }
}

Eigen::Vector3d FromVector(const brenvik::Vector3Proto& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

// Fills the message as it goes, so after a false return it may be partly written.
// BuildDeviceProfileProtoFromCalibrationConfig passes a local message and drops it on failure.
template <typename T>
bool BuildCameraProtoFromModel(const camera_models::CameraModel<T>& model,
                               CameraModelProto* camera_proto) {
  CHECK_NOTNULL(camera_proto);
  camera_proto->set_width(model.image_width());
  camera_proto->set_height(model.image_height());
  // The order is fu, fv, u0, v0: two focal lengths, then the principal point.
  const Eigen::Matrix<T, 4, 1> pinhole = model.pinhole_params();
  camera_proto->mutable_focal_length()->set_x(pinhole(0));
  camera_proto->mutable_focal_length()->set_y(pinhole(1));
  camera_proto->mutable_principal_point()->set_x(pinhole(2));
  camera_proto->mutable_principal_point()->set_y(pinhole(3));
  const std::string type = model.camera_type();
  const auto d = model.distortion_coefficients();
  if (type == kDistortionFovString) {
    camera_proto->mutable_distortion_fov()->set_w(d(0));
  } else if (type == kDistortionPoly3String) {
    // The message counts these coefficients from k0 while the key counts from k1, so the key's k1
    // goes into k0, and so on.
    auto* poly = camera_proto->mutable_distortion_poly3();
    poly->set_k0(d(0));
    poly->set_k1(d(1));
    poly->set_k2(d(2));
  } else if (type == kDistortionOpencvPinholeString) {
    auto* cv = camera_proto->mutable_distortion_opencv();
    // k3 comes last, after the tangential p1 and p2, so index 2 is p1 and not k3.
    cv->set_k1(d(0));
    cv->set_k2(d(1));
    cv->set_p1(d(2));
    cv->set_p2(d(3));
    cv->set_k3(d(4));
  } else {
    LOG(ERROR) << "Cannot output camera model with unknown distortion type " << type;
    return false;
  }
  if (model.has_rolling_shutter()) {
    // The model holds seconds and the message whole nanoseconds: 0.03125 s becomes 31250000. The
    // cast below drops any fraction, so a time under 1 ns is written as 0, which the reader takes
    // as no rolling shutter.
    const double nanoseconds = model.shutter_readout_time() * 1e9;
    // Beyond int64 (or not a number) the conversion would be undefined.
    if (!(std::abs(nanoseconds) < 9.2e18)) {
      LOG(ERROR) << "Rolling shutter readout time " << model.shutter_readout_time()
                 << " s cannot be written in nanoseconds.";
      return false;
    }
    camera_proto->set_rolling_shutter_readout_time_nanoseconds(static_cast<int64_t>(nanoseconds));
    // A horizontal readout makes the whole camera fail, matching the reader, which accepts only
    // POS_Y_READOUT of the known directions.
    if (model.rolling_shutter_direction() == camera_models::kHorizontal) {
      LOG(ERROR) << "Only vertical readout currently supported.";
      return false;
    }
    if (model.rolling_shutter_direction() == camera_models::kVertical) {
      camera_proto->set_rolling_shutter_direction(CameraModelProto::POS_Y_READOUT);
    }
  }
  if (model.has_cutoff_angle()) camera_proto->set_cutoff_angle_radians(model.cutoff_angle());
  return true;
}

// Returns a model owned by the caller, or null after logging why. The distortion case picks both
// the factory key and the length of the parameter vector: four pinhole values followed by the
// distortion coefficients.
template <typename T>
std::unique_ptr<camera_models::CameraModel<T>> BuildCameraModelFromProto(
    const CameraModelProto& proto, const camera_models::CameraModelFactoryBase<T>& factory) {
  std::string key;
  Eigen::VectorXd params;
  const double fu = proto.focal_length().x(), fv = proto.focal_length().y();
  const double u0 = proto.principal_point().x(), v0 = proto.principal_point().y();
  switch (proto.distortion_case()) {
    case CameraModelProto::kDistortionOpencv: {
      const auto& cv = proto.distortion_opencv();
      key = kDistortionOpencvPinholeString;
      // Eigen's comma initializer needs the exact size beforehand: 4 pinhole values plus 5
      // coefficients. A new coefficient means changing both the size and the list.
      params.resize(9);
      params << fu, fv, u0, v0, cv.k1(), cv.k2(), cv.p1(), cv.p2(), cv.k3();
      break;
    }
    case CameraModelProto::kDistortionPoly3: {
      const auto& poly = proto.distortion_poly3();
      key = kDistortionPoly3String;
      params.resize(7);
      params << fu, fv, u0, v0, poly.k0(), poly.k1(), poly.k2();
      break;
    }
    case CameraModelProto::kDistortionFov:
      key = kDistortionFovString;
      params.resize(5);
      params << fu, fv, u0, v0, proto.distortion_fov().w();
      break;
    // Also reached when no distortion is set at all, so a camera without that field is refused.
    default:
      LOG(ERROR) << "Some unhandled distortion type has been passed in";
      return nullptr;
  }
  // A focal length that is zero or not finite, or a size that is not positive, gives no usable
  // pixel: refused like a model the factory refuses.
  const bool usable = std::isfinite(fu) && std::isfinite(fv) && fu != 0.0 && fv != 0.0 &&
                      proto.width() > 0 && proto.height() > 0;
  // The factory is not called for unusable values; they end in the same null check and log line as
  // a refusal by the factory. A width of 0 takes this path.
  std::unique_ptr<camera_models::CameraModel<T>> model =
      usable ? factory.BuildCameraModel(key, params, proto.width(), proto.height()) : nullptr;
  if (model == nullptr) {
    LOG(ERROR) << "Error constructing camera model of type '" << key << "'. Returning null cam.";
    return nullptr;
  }
  // An absent time, or one below 1 ns, means no rolling shutter: the direction is then not
  // examined and the model stays as the factory built it.
  if (proto.has_rolling_shutter_readout_time_nanoseconds() &&
      proto.rolling_shutter_readout_time_nanoseconds() >= 1) {
    // Back from nanoseconds to seconds: 31250000 becomes 0.03125.
    model->set_shutter_readout_time(proto.rolling_shutter_readout_time_nanoseconds() * 1e-9);
    // With a readout time present, the direction matters: a model that ignored an unsupported one
    // would apply the time along the wrong axis. Returning null here also frees the model already
    // built.
    switch (proto.rolling_shutter_direction()) {
      case CameraModelProto::ROLLING_SHUTTER_DIRECTION_UNKNOWN:
        LOG(ERROR) << "Rolling shutter defined, but rolling shutter direction is not";
        return nullptr;
      case CameraModelProto::POS_X_READOUT:
      case CameraModelProto::NEG_X_READOUT:
      case CameraModelProto::NEG_Y_READOUT:
        LOG(ERROR) << "Rolling shutter direction currently unsupported";
        return nullptr;
      case CameraModelProto::POS_Y_READOUT:
        model->set_rolling_shutter_direction(camera_models::kVertical);
        break;
      default:
        break;
    }
  }
  if (proto.has_cutoff_angle_radians()) model->set_cutoff_angle(true, proto.cutoff_angle_radians());
  return model;
}

// Copies every value unconditionally except the g-sensitivity matrix. The scales are written even
// when they equal the defaults, so a profile made here does not rely on the reader's defaults for
// them.
void BuildImuProtoFromModel(const imu_toolbox::LinearImuModel& model, brenvik::ImuModelProto* proto) {
  CHECK_NOTNULL(proto);
  brenvik::ToProto(model.gyro_scale(), proto->mutable_gyro_scale());
  brenvik::ToProto(model.gyro_misalignment(), proto->mutable_gyro_misalignment());
  brenvik::ToProto(model.accel_scale(), proto->mutable_accel_scale());
  brenvik::ToProto(model.accel_misalignment(), proto->mutable_accel_misalignment());
  brenvik::ToProto(model.gyro_q_accel(), proto->mutable_gyro_q_accel());
  proto->set_gyro_noise_sigma(model.gyro_noise_sigma());
  proto->set_gyro_bias_sigma(model.gyro_bias_sigma());
  proto->set_accel_noise_sigma(model.accel_noise_sigma());
  proto->set_accel_bias_sigma(model.accel_bias_sigma());
  brenvik::ToProto(model.default_gyro_bias(), proto->mutable_default_gyro_bias());
  brenvik::ToProto(model.default_accel_bias(), proto->mutable_default_accel_bias());
  // Leaving the matrix out is how "disabled" is recorded; the reader enables it only if it finds a
  // 3x3 matrix.
  if (model.g_sensitivity_enabled()) {
    const Eigen::MatrixXd g = model.g_sensitivity_matrix();
    eigen_proto::Serialize(g, proto->mutable_g_sensitivity());
  }
}

// Applies the values first and checks them afterwards on the model itself, so defaults kept for
// absent fields are checked too. On false the model has already been changed and should be
// discarded, as the profile reader does.
bool BuildImuModelFromProto(const brenvik::ImuModelProto& proto, imu_toolbox::LinearImuModel* imu_model) {
  CHECK_NOTNULL(imu_model);
  bool ok = true;
  // Absent sub-messages keep the defaults: zeros there would give an unusable model.
  if (proto.has_gyro_scale()) imu_model->set_gyro_scale(FromVector(proto.gyro_scale()));
  if (proto.has_gyro_misalignment()) {
    imu_model->set_gyro_misalignment(FromVector(proto.gyro_misalignment()));
  }
  if (proto.has_accel_scale()) imu_model->set_accel_scale(FromVector(proto.accel_scale()));
  if (proto.has_accel_misalignment()) {
    imu_model->set_accel_misalignment(FromVector(proto.accel_misalignment()));
  }
  if (proto.has_gyro_q_accel()) {
    const auto& q = proto.gyro_q_accel();
    // The vector is ordered x, y, z, w, with the scalar part last.
    imu_model->set_gyro_q_accel(Eigen::Vector4d(q.x(), q.y(), q.z(), q.w()));
  }
  // Noise and bias values are taken without a presence test, so an absent field overwrites the
  // model's own default with the message's.
  imu_model->set_gyro_noise_sigma(proto.gyro_noise_sigma());
  imu_model->set_gyro_bias_sigma(proto.gyro_bias_sigma());
  imu_model->set_accel_noise_sigma(proto.accel_noise_sigma());
  imu_model->set_accel_bias_sigma(proto.accel_bias_sigma());
  imu_model->set_default_gyro_bias(FromVector(proto.default_gyro_bias()));
  imu_model->set_default_accel_bias(FromVector(proto.default_accel_bias()));
  // Written as a negated comparison so that a NaN norm is refused along with a zero one. The
  // function carries on after logging, so a bad scale is reported in the same run.
  if (!(imu_model->gyro_q_accel().norm() > 0.0)) {
    LOG(ERROR) << "IMU gyro_q_accel has no rotation.";
    ok = false;
  }
  // One zero axis is enough to refuse the model: a gyro scale of (1, 0, 1) fails.
  if ((imu_model->gyro_scale().array() == 0.0).any() ||
      (imu_model->accel_scale().array() == 0.0).any()) {
    LOG(ERROR) << "IMU scale factors cannot be zero.";
    ok = false;
  }
  // A matrix of another size, including an absent one, is not an error; it just leaves
  // g-sensitivity disabled.
  if (proto.g_sensitivity().rows() == 3 && proto.g_sensitivity().cols() == 3) {
    Eigen::MatrixXd g;
    if (!eigen_proto::Deserialize(proto.g_sensitivity(), &g)) {
      LOG(ERROR) << "g_sensitivity specified, but contains errors.";
      return false;
    }
    imu_model->set_g_sensitivity_matrix(g);
    imu_model->set_g_sensitivity_enabled(true);
    // Returns ok rather than true, so a good matrix does not hide a bad rotation or scale found
    // above.
    return ok;
  }
  imu_model->set_g_sensitivity_enabled(false);
  return ok;
}

// Adds to the given profile without clearing it. Cameras and IMUs with the same id are
// overwritten, but extrinsics are appended, so filling one message twice repeats them.
template <typename T>
bool BuildDeviceProfileProtoFromCalibrationConfig(const brenvik::QuarloCalibrationConfig<T>& config,
                                                  DeviceProfileProto* profile) {
  CHECK_NOTNULL(profile);
  bool result = true;
  for (const auto& entry : config.id_to_camera) {
    CameraModelProto camera;
    // The null test must come first, since the model is dereferenced in the call after it.
    if (entry.second == nullptr || !BuildCameraProtoFromModel(*entry.second, &camera)) {
      LOG(ERROR) << "Problem making proto for camera " << entry.first;
      result = false;
      continue;
    }
    // HAL parameters are optional: a camera without them is still written, with those fields left
    // unset.
    const auto hal = config.id_to_camera_hal_parameters.find(entry.first);
    if (hal != config.id_to_camera_hal_parameters.end()) {
      const CameraHalParameters& p = hal->second;
      camera.set_camera_timestamp_alignment_nanoseconds(p.camera_timestamp_alignment_nanoseconds);
      // A value that is neither of the two leaves the field unset instead of failing the camera;
      // the frame rate below works the same way.
      if (p.exposure_timestamp_meaning == CameraHalParameters::kBeginningOfExposure) {
        camera.set_exposure_timestamp_meaning(CameraModelProto::BEGINNING_OF_EXPOSURE);
      } else if (p.exposure_timestamp_meaning == CameraHalParameters::kEndOfExposure) {
        camera.set_exposure_timestamp_meaning(CameraModelProto::END_OF_EXPOSURE);
      }
      if (p.frame_rate == CameraHalParameters::k30Fps) {
        camera.set_frame_rate(CameraModelProto::FRAME_RATE_30_FPS);
      } else if (p.frame_rate == CameraHalParameters::k60Fps) {
        camera.set_frame_rate(CameraModelProto::FRAME_RATE_60_FPS);
      }
      // -1 stands for "no index" and is not written; the reader puts -1 back when the map has no
      // entry for the camera.
      if (p.camera_index != -1) (*profile->mutable_camera_indexes())[entry.first] = p.camera_index;
    }
    (*profile->mutable_cameras())[entry.first] = camera;
  }
  for (const auto& entry : config.id_to_imu) {
    brenvik::ImuModelProto imu;
    BuildImuProtoFromModel(entry.second, &imu);
    const auto hal = config.id_to_imu_hal_parameters.find(entry.first);
    if (hal != config.id_to_imu_hal_parameters.end()) {
      const ImuHalParameters& p = hal->second;
      imu.set_gyro_timestamp_alignment_nanoseconds(p.gyro_timestamp_alignment_nanoseconds);
      imu.set_accel_timestamp_alignment_nanoseconds(p.accel_timestamp_alignment_nanoseconds);
      if (p.gyro_type == ImuHalParameters::kCalibratedGyro) {
        imu.set_gyro_type(brenvik::ImuModelProto::GYROSCOPE_CALIBRATED);
      } else if (p.gyro_type == ImuHalParameters::kUncalibratedGyro) {
        imu.set_gyro_type(brenvik::ImuModelProto::GYROSCOPE_UNCALIBRATED);
      }
    }
    (*profile->mutable_imus())[entry.first] = imu;
  }
  for (const auto& row : config.a_T_b_map) {
    for (const auto& entry : row.second) {
      DeviceProfileProto::ExtrinsicsIds a, b;
      // Both ids are converted before anything is added to the profile, so a rejected pair leaves
      // no half-filled extrinsic behind.
      if (!ToExtrinsicsId(row.first, &a)) {
        LOG(ERROR) << "Extrinsics has invalid id " << row.first;
        result = false;
        continue;
      }
      if (!ToExtrinsicsId(entry.first, &b)) {
        LOG(ERROR) << "Extrinsics has invalid id " << entry.first;
        result = false;
        continue;
      }
      DeviceProfileProto::ExtrinsicCalibration* e = profile->add_extrinsic_calibrations();
      e->set_frame_a_id(a);
      e->set_frame_b_id(b);
      // The message is always filled from double, whatever scalar type the configuration uses.
      brenvik::ToProto(geometry_toolbox::TypedTransformation<double>(
                           entry.second.quaternion().template cast<double>(),
                           entry.second.translation().template cast<double>()),
                       e->mutable_a_t_b());
    }
  }
  return result;
}

// Merges the profile into the given configuration: entries with the same id or frame pair are
// replaced, others already there stay. Start from an empty configuration if it should hold the
// profile alone.
template <typename T>
bool BuildCalibrationConfigFromDeviceProfileProto(
    const DeviceProfileProto& profile, const camera_models::CameraModelFactoryBase<T>& factory,
    brenvik::QuarloCalibrationConfig<T>* calibration_config) {
  CHECK_NOTNULL(calibration_config);
  bool result = true;
  for (const auto& entry : profile.cameras()) {
    const int id = entry.first;
    // Ids 0 to 4 are the camera types; the extrinsics check further down uses the same range, so
    // the two must change together.
    if (id < 0 || id > 4) {
      LOG(ERROR) << "Camera id " << id << " not associated with a camera type.";
      result = false;
      continue;
    }
    std::unique_ptr<camera_models::CameraModel<T>> model =
        BuildCameraModelFromProto<T>(entry.second, factory);
    if (model == nullptr) {
      LOG(ERROR) << "Could not parse camera id " << id;
      result = false;
      continue;
    }
    // Stored only after the model was built, so a rejected camera leaves an earlier model with
    // this id, and its HAL parameters, in place.
    calibration_config->id_to_camera[id] = std::move(model);
    CameraHalParameters hal;
    const auto index = profile.camera_indexes().find(id);
    hal.camera_index = index == profile.camera_indexes().end() ? -1 : index->second;
    hal.camera_timestamp_alignment_nanoseconds = entry.second.camera_timestamp_alignment_nanoseconds();
    // Unlike the writer, this has to choose a value: anything other than END_OF_EXPOSURE,
    // including unset, becomes the beginning of exposure.
    hal.exposure_timestamp_meaning =
        entry.second.exposure_timestamp_meaning() == CameraModelProto::END_OF_EXPOSURE
            ? CameraHalParameters::kEndOfExposure
            : CameraHalParameters::kBeginningOfExposure;
    // Everything except 60 fps is read as 30 fps. An unknown rate only causes a warning and does
    // not make the result false.
    if (entry.second.frame_rate() == CameraModelProto::FRAME_RATE_60_FPS) {
      hal.frame_rate = CameraHalParameters::k60Fps;
    } else {
      if (entry.second.frame_rate() == CameraModelProto::FRAME_RATE_UNKNOWN) {
        LOG(WARNING) << "Camera id " << id << " frame rate not set.";
      }
      hal.frame_rate = CameraHalParameters::k30Fps;
    }
    calibration_config->id_to_camera_hal_parameters[id] = hal;
  }
  for (const auto& entry : profile.imus()) {
    const int id = entry.first;
    if (id != brenvik::kImuId) {
      LOG(ERROR) << "IMU id " << id << " is not associated with IMU id";
      result = false;
      continue;
    }
    // A fresh model for each entry supplies the defaults that absent fields keep, and confines a
    // failed conversion to this local.
    imu_toolbox::LinearImuModel model;
    if (!BuildImuModelFromProto(entry.second, &model)) {
      LOG(ERROR) << "Some problem with proto for imu " << id;
      result = false;
      continue;
    }
    // emplace does nothing when the key exists, so without the erase an older IMU model would
    // survive.
    calibration_config->id_to_imu.erase(id);
    calibration_config->id_to_imu.emplace(id, model);
    ImuHalParameters hal;
    hal.gyro_timestamp_alignment_nanoseconds = entry.second.gyro_timestamp_alignment_nanoseconds();
    hal.accel_timestamp_alignment_nanoseconds = entry.second.accel_timestamp_alignment_nanoseconds();
    // An unset gyro type is read as uncalibrated.
    hal.gyro_type = entry.second.gyro_type() == brenvik::ImuModelProto::GYROSCOPE_CALIBRATED
                        ? ImuHalParameters::kCalibratedGyro
                        : ImuHalParameters::kUncalibratedGyro;
    calibration_config->id_to_imu_hal_parameters[id] = hal;
  }
  for (const DeviceProfileProto::ExtrinsicCalibration& e : profile.extrinsic_calibrations()) {
    // Absent or unknown frame ids would read as camera 0, and an absent rotation as all zeros:
    // neither names a transformation.
    if (!e.has_frame_a_id() || !e.has_frame_b_id()) {
      LOG(ERROR) << "Extrinsics without both frame ids.";
      result = false;
      continue;
    }
    const int a = e.frame_a_id(), b = e.frame_b_id();
    // Checked on the raw message, before FromProto turns it into a transformation. The negated
    // comparison also catches NaN components.
    if (!e.has_a_t_b() || !e.a_t_b().has_q() ||
        !(Eigen::Vector4d(e.a_t_b().q().x(), e.a_t_b().q().y(), e.a_t_b().q().z(),
                          e.a_t_b().q().w())
              .norm() > 0.0)) {
      LOG(ERROR) << "Extrinsics between " << a << " and " << b << " have no rotation.";
      result = false;
      continue;
    }
    // A frame without its camera or IMU makes the result false, but the transformation is still
    // stored, as there is no continue here. The lookup is in the profile, not the configuration,
    // so a camera that was listed but rejected above is not reported a second time.
    for (int frame : {a, b}) {
      if (frame >= 0 && frame <= 4 && profile.cameras().count(frame) == 0) {
        LOG(ERROR) << "No camera of type " << frame << " though appears in extrinsics.";
        result = false;
      } else if (frame == brenvik::kImuId && profile.imus().count(frame) == 0) {
        LOG(ERROR) << "No IMU of type " << frame << " though appears in extrinsics";
        result = false;
      }
    }
    geometry_toolbox::TypedTransformation<double> a_T_b;
    brenvik::FromProto(e.a_t_b(), &a_T_b);
    // Too small to normalise, or not finite: no rotation either.
    if (!(std::abs(a_T_b.quaternion().norm() - 1.0) < 1e-9) || !a_T_b.translation().allFinite()) {
      LOG(ERROR) << "Extrinsics between " << a << " and " << b << " have no rotation.";
      result = false;
      continue;
    }
    // The outer key is frame a and the inner key frame b, and the inverse is not added. When a
    // profile lists a pair twice, the later entry wins, because the erase makes room for it.
    auto& row = calibration_config->a_T_b_map[a];
    row.erase(b);
    // Narrowed to T only now, so the unit-length check above ran in double precision.
    row.emplace(b, geometry_toolbox::TypedTransformation<T>(a_T_b.quaternion().template cast<T>(),
                                                             a_T_b.translation().template cast<T>()));
  }
  return result;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. Using another scalar type means adding a line for each function it
// needs.
template bool BuildCameraProtoFromModel<double>(const camera_models::CameraModel<double>&,
                                                CameraModelProto*);
template std::unique_ptr<camera_models::CameraModel<double>> BuildCameraModelFromProto<double>(
    const CameraModelProto&, const camera_models::CameraModelFactoryBase<double>&);
template bool BuildDeviceProfileProtoFromCalibrationConfig<double>(
    const brenvik::QuarloCalibrationConfig<double>&, DeviceProfileProto*);
template bool BuildCalibrationConfigFromDeviceProfileProto<double>(
    const DeviceProfileProto&, const camera_models::CameraModelFactoryBase<double>&,
    brenvik::QuarloCalibrationConfig<double>*);

}  // namespace calibration
