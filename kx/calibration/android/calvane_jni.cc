/*
 * Turns the calibration of one device into serialized DeviceProfileProto bytes for Java. The
 * exported function is a thin exception barrier around GetDeviceProfile, which starts from the
 * sources named by system properties, lets a matching profile in the given directory replace the
 * CAD file and the device type, builds a provider from the result and converts its calibration to
 * the message. A step that fails logs an error and ends the call with a zero-length array. The
 * code here keeps no state between calls.
 */
#include "kx/calibration/android/calvane_jni.h"

#include <exception>
#include <string>

#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "base/device_provider/device_provider.h"
#include "base/jni_common/jni_common.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/calibration/device_profile_database/device_profile_database.h"

namespace {

using calibration_provider::CalibrationProvider;

// NewByteArray can itself return null, with an exception pending in the VM; the callers pass that
// on as it is.
jbyteArray EmptyArray(JNIEnv* env) { return env->NewByteArray(0); }

jbyteArray GetDeviceProfile(JNIEnv* env, jstring directory_string, jstring fingerprint_string) {
  const std::string fingerprint = jni_common::jstring_util::ToStdString(env, fingerprint_string);
  const std::string directory = jni_common::jstring_util::ToStdString(env, directory_string);

  const CalibrationProvider::Config from_properties = CalibrationProvider::Config::FromProperties();
  std::string cad_file = from_properties.cad_calibration_file;
  device_provider::DeviceType device_type = from_properties.device_type;
  {
    // The message parsed here only shows that a match exists and is dropped with the block; the
    // provider is given the path instead.
    brenvik::DeviceProfileProto found_profile;
    std::string full_filename;
    if (calibration::LoadDeviceProfileFromProtoDirectory(directory, fingerprint, &found_profile,
                                                         &full_filename)) {
      // Path and device type change together, so a failed lookup leaves both as the properties
      // gave them.
      cad_file = full_filename;
      // The device type follows the fingerprint asked about, not the running device's.
      device_type = device_provider::InferDeviceTypeFromAndroidProperties(fingerprint);
    }
  }

  const CalibrationProvider::Config config(
      from_properties.factory_calibration_file, cad_file, from_properties.online_calibration_file,
      CalibrationProvider::Config::kOnlineCalibrationFile, true, device_type);
  CalibrationProvider provider(config);
  if (!provider.IsValid()) {
    LOG(ERROR) << "Could not build the calibration provider: no usable CAD calibration.";
    return EmptyArray(env);
  }

  const brenvik::QuarloCalibrationConfig<double> calibration =
      provider.GetQuarloCalibrationConfigCopy();
  brenvik::DeviceProfileProto profile;
  if (!calibration::BuildDeviceProfileProtoFromCalibrationConfig<double>(calibration, &profile)) {
    LOG(ERROR) << "Could not convert calibration from properties into device profile.";
    return EmptyArray(env);
  }
  std::string bytes;
  if (!profile.SerializeToString(&bytes)) {
    LOG(ERROR) << "Could not serialize the device profile.";
    return EmptyArray(env);
  }
  return jni_common::bytes_util::ToJavaByteArray(env, bytes);
}

}  // namespace

// JNI's lookup finds this function by its name, which must therefore follow the Java package,
// class and method.
extern "C" JNIEXPORT jbyteArray JNICALL Java_com_zentor_kx_core_services_JNINative_getDeviceProfile(
    JNIEnv* env, jobject /*receiver*/, jstring directory, jstring fingerprint) {
  // A C++ exception must not unwind into the VM.
  try {
    return GetDeviceProfile(env, directory, fingerprint);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Could not get the device profile: " << e.what();
  } catch (...) {
    LOG(ERROR) << "Could not get the device profile.";
  }
  return EmptyArray(env);
}
