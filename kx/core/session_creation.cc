/*
 * Turns the application's Java context into a working session, or into an error status with the
 * cause logged. CreateSession rejects unusable arguments, then has the device profile read through
 * a Java static method, parsed, checked and wrapped in a calibration provider. That provider comes
 * first because the data source, the engine and several components take their camera models and
 * extrinsics from it. Analytics follows, since the engine receives a callback that forwards
 * messages to the analytics logger through a plain pointer. CreateSessionComponents finally builds
 * the remaining parts around the engine and moves them all into one Session, whose ownership
 * passes to the caller.
 */
#include "kx/core/session_creation.h"

#include <Eigen/Geometry>

#include <string>
#include <utility>

#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/jni_common/jni_common.h"
#include "base/logging/logging.h"
#include "kx/core/anchor_manager.h"
#include "kx/core/frame_sync.h"
#include "kx/core/plane_manager.h"
#include "kx/core/point_cloud_cache.h"
#include "kx/core/point_manager.h"
#include "kx/core/view_manager.h"
#include "kx/infrastructure/android_data_source.h"
#include "kx/infrastructure/cameras.h"
#include "kx/perception/cpu_feature_extractor.h"
#include "kx/perception/lighting_estimation.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "platform/quarlo_hal/quarlo_device_sensors.h"
#include "surface_jni/vok/port/jni_port.h"

namespace kx {
namespace core {
namespace {

using brenvik::SensorFrameId;
using logs::proto::vr::veltro::VeltroLog;

constexpr char kResolverClass[] = "com/zentor/kx/core/services/CalibrationContentResolver";

// Every analytics message of a session without a Java analytics client ends here.
class DroppingAnalyticsLogger : public analytics::AnalyticsLoggerInterface {
 public:
  void Log(VeltroLog) override {}
};

// The calibration parts that the session's components take for granted (they end the process
// without them): report the first one missing.
bool HasSessionCalibration(const brenvik::QuarloCalibrationConfig<double>& config) {
  // Stops at the first camera that fails, so the log names one missing part even when several are
  // absent.
  for (SensorFrameId camera : {SensorFrameId::kCameraIDMotionTrackingPrimary,
                               SensorFrameId::kCameraIDColorPrimary}) {
    if (!brenvik::CheckIntrinsicsAvailable(config, camera)) {
      LOG(ERROR) << "Device profile has no camera model " << static_cast<int>(camera) << ".";
      return false;
    }
    // The availability check above has to come first, because this line looks up the camera's
    // entry and dereferences it.
    const Eigen::Vector4d pinhole = config.id_to_camera.at(camera)->pinhole_params();
    // Written as a negated "greater than" so that NaN is refused too: focal lengths (500, 0) fail,
    // and so do (NaN, 500), because any comparison with NaN is false. A plain "<= 0" test would
    // let the NaN through.
    if (!(pinhole(0) > 0.0 && pinhole(1) > 0.0)) {
      LOG(ERROR) << "Device profile has no positive focal lengths for camera "
                 << static_cast<int>(camera) << ".";
      return false;
    }
  }
  if (!brenvik::CheckImuAvailable(config, brenvik::kImuId)) {
    LOG(ERROR) << "Device profile has no IMU " << brenvik::kImuId << ".";
    return false;
  }
  // The IMU is the common reference here. CreateDataSource later asks for the IMU to device
  // transform, and CreateSessionComponents for the IMU to motion tracking camera one.
  for (SensorFrameId frame :
       {SensorFrameId::kCameraIDMotionTrackingPrimary, SensorFrameId::kCameraIDColorPrimary,
        SensorFrameId::kDeviceFrame}) {
    if (!brenvik::CheckExtrinsicsAvailable(config, SensorFrameId::kIMUID0, frame)) {
      LOG(ERROR) << "Device profile has no extrinsics between " << brenvik::kImuId << " and "
                 << static_cast<int>(frame) << ".";
      return false;
    }
  }
  // Runs after the loop above because it reads the transform between the color camera and the
  // device frame, and the loop has established that both of these are linked to the IMU.
  if (!IsColorCameraMountingSupported(brenvik::GetExtrinsics(
          config, SensorFrameId::kCameraIDColorPrimary, SensorFrameId::kDeviceFrame))) {
    LOG(ERROR) << "Device profile turns camera 1 about more than its viewing axis.";
    return false;
  }
  return true;
}

// The local references and array elements of the provider's creation, released in that order.
class ProfileReferences {
 public:
  explicit ProfileReferences(JNIEnv* env) : env_(env) {}
  ~ProfileReferences() {
    // The elements go before the array, because the release call still needs the array reference.
    // JNI_ABORT frees the buffer without copying it back, which suits bytes that are only read.
    if (elements != nullptr) env_->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
    if (bytes != nullptr) env_->DeleteLocalRef(bytes);
    if (build_class != nullptr) env_->DeleteLocalRef(build_class);
    if (resolver_class != nullptr) env_->DeleteLocalRef(resolver_class);
  }
  // A copy would release the same references and elements a second time.
  ProfileReferences(const ProfileReferences&) = delete;
  ProfileReferences& operator=(const ProfileReferences&) = delete;

  // Each field stays null until its step has run, so an early return releases just what was
  // obtained up to then.
  jclass resolver_class = nullptr;
  jbyteArray bytes = nullptr;
  jbyte* elements = nullptr;
  jclass build_class = nullptr;

 private:
  JNIEnv* env_;
};

// Resolver class, method, bytes, proto, calibration config and build fingerprint are obtained in
// that order, and the first failure returns null. The references gathered in refs are released on
// each of those returns as well as on success.
std::unique_ptr<calibration_provider::CalibrationProvider> BuildCalibrationProvider(
    JNIEnv* env, jobject application_context, jobject class_loader) {
  ProfileReferences refs(env);
  refs.resolver_class =
      class_loader != nullptr
          ? jni_common::class_util::LoadClassWithClassLoader(env, kResolverClass, class_loader)
          : jni_common::class_util::LoadClass(env, kResolverClass);
  if (refs.resolver_class == nullptr) {
    LOG(ERROR) << "Could not find CalibrationContentResolver.";
    return nullptr;
  }
  // The signature describes a static method that takes an Android Context and returns a byte
  // array; a change on the Java side has to be matched here.
  jmethodID read = jni_common::method_util::GetStaticMethodId(
      env, refs.resolver_class, "readDeviceProfile", "(Landroid/content/Context;)[B");
  if (read == nullptr) {
    LOG(ERROR) << "Could not find CalibrationContentResolver.readDeviceProfile().";
    return nullptr;
  }
  refs.bytes = static_cast<jbyteArray>(
      env->CallStaticObjectMethod(refs.resolver_class, read, application_context));
  // The exception is cleared before the null test on purpose. With the operands swapped, a
  // resolver that threw would give null, skip the clearing and leave the exception pending for
  // later JNI calls and the Java caller.
  if (jni_common::ClearPendingJavaException(env) || refs.bytes == nullptr) {
    LOG(ERROR) << "Calling readDeviceProfile failed.";
    return nullptr;
  }
  refs.elements = env->GetByteArrayElements(refs.bytes, nullptr);
  const jsize length = env->GetArrayLength(refs.bytes);
  brenvik::DeviceProfileProto profile;
  // JNI may fail to provide the elements and return null, so that is tested before the parser
  // reads from the pointer.
  if (refs.elements == nullptr || !profile.ParseFromArray(refs.elements, length)) {
    LOG(ERROR) << "DeviceProfile proto parse failed.";
    return nullptr;
  }
  brenvik::QuarloCalibrationConfig<double> config;
  // The conditions run left to right, so the session's requirements are checked only on a config
  // that was filled successfully.
  if (!calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(
          profile, camera_models::CameraModelFactory<double>(), &config) ||
      !HasSessionCalibration(config)) {
    return nullptr;
  }
  // A platform class, so the application's class loader is not involved.
  refs.build_class = jni_common::class_util::LoadClass(env, "android/os/Build");
  if (refs.build_class == nullptr) {
    LOG(ERROR) << "Could not find android.os.Build class.";
    return nullptr;
  }
  jfieldID fingerprint_field = jni_common::field_util::GetStaticFieldId(
      env, refs.build_class, "FINGERPRINT", "Ljava/lang/String;");
  if (fingerprint_field == nullptr) {
    LOG(ERROR) << "Could not find android.os.Build.FINGERPRINT.";
    return nullptr;
  }
  jstring fingerprint_text =
      static_cast<jstring>(env->GetStaticObjectField(refs.build_class, fingerprint_field));
  // The text is copied into a std::string, so the local reference, which refs does not track, can
  // be deleted by hand right after.
  const std::string fingerprint = jni_common::jstring_util::ToStdString(env, fingerprint_text);
  if (fingerprint_text != nullptr) env->DeleteLocalRef(fingerprint_text);
  return std::make_unique<calibration_provider::CalibrationProvider>(fingerprint, config);
}

}  // namespace

engine_data::DatasetId NextDatasetId() {
  struct DatasetIds {};  // a generator of its own, apart from every other identifier's
  return engine_data::DatasetId(generic::UniqueIdGenerator::Instance<DatasetIds>()->Generate());
}

std::unique_ptr<calibration_provider::CalibrationProvider> CreateCalibrationProvider(
    JNIEnv* env, jobject application_context, jobject class_loader) {
  auto provider = BuildCalibrationProvider(env, application_context, class_loader);
  if (provider == nullptr) LOG(ERROR) << "Failed to create calibration provider";
  return provider;
}

std::unique_ptr<infrastructure::DataSourceInterface> CreateDataSource(
    JNIEnv* env, const CalibrationProviderPtr& calibration_provider) {
  // A JNIEnv is valid only on its own thread, while the JavaVM is valid process-wide, so it is the
  // VM that gets registered below, before the data source is constructed.
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  // A null provider ends the process here. CreateSession has already turned that case into
  // KX_ERROR_FATAL.
  CHECK_NOTNULL(calibration_provider);
  // Only the rotation part of the extrinsics is passed on; the translation is not used.
  const Eigen::Vector4d q =
      calibration_provider->GetExtrinsics(SensorFrameId::kIMUID0, SensorFrameId::kDeviceFrame)
          .quaternion();
  const Eigen::Matrix3d imu_R_android = geometry_toolbox::QuaternionToRotationMatrix(q);
  infrastructure::CameraProfiles profiles;
  // A failure here is logged but does not stop creation: the data source is built with whatever
  // profiles then holds.
  if (!infrastructure::CreateCameraProfiles(calibration_provider->GetQuarloCalibrationConfigCopy(),
                                            &profiles)
           .ok()) {
    LOG(ERROR) << "Device profile does not contain camera models for motion tracking and color "
                  "cameras.";
  }
  vok::jni::SetJavaVm(vm, JNI_VERSION_1_6);
  return std::make_unique<infrastructure::AndroidDataSource>(
      imu_R_android, profiles, std::make_unique<infrastructure::Cameras>(),
      std::make_unique<quarlo_hal::QuarloDeviceSensors>());
}

std::unique_ptr<analytics::AnalyticsCollectorInterface> CreateAnalytics(
    JNIEnv* env, jobject application_context, jobject class_loader, const char* sdk_version,
    analytics::AnalyticsLoggerInterface** out_logger) {
  CHECK(out_logger);
  jobject client = nullptr;
  std::string app_name;
  if (!analytics::CreateAnalyticsClient(env, application_context, class_loader, &client,
                                        &app_name)
           .ok()) {
    // Created once and never destroyed, so the pointer handed out stays valid for the life of the
    // process and is shared by all sessions without a client. The null collector does not own it.
    static DroppingAnalyticsLogger* const dropping = new DroppingAnalyticsLogger();
    *out_logger = dropping;
    return std::make_unique<analytics::NullAnalyticsCollector>();
  }
  generic::UniqueId session_id;
  generic::GenerateUniqueId(&session_id);
  auto logger = std::make_unique<analytics::AnalyticsLogger>(env, application_context, client,
                                                             session_id.ToString());
  // Deleted only after the logger's constructor has received the client.
  env->DeleteLocalRef(client);
  *out_logger = logger.get();
  // Moving the unique_ptr leaves the logger at the same address, so *out_logger stays valid, but
  // only for as long as this collector lives.
  return std::make_unique<analytics::AnalyticsCollector>(std::move(logger), sdk_version, app_name);
}

// The anchor manager, point cloud cache and plane manager keep no ownership of the engine or
// collector they are given as plain pointers. Moving the owning unique_ptrs into the session does
// not change those addresses, so the session has to keep both objects alive while these components
// use them.
std::unique_ptr<Session> CreateSessionComponents(
    std::unique_ptr<infrastructure::DataSourceInterface> data_source,
    const CalibrationProviderPtr& calibration_provider,
    std::unique_ptr<analytics::AnalyticsCollectorInterface> collector,
    std::unique_ptr<perception::MotionTrackingInterface> motion_tracking) {
  auto frame_sync = std::make_unique<FrameSync>(0);
  CHECK_NOTNULL(calibration_provider);
  auto feature_extractor = std::make_unique<perception::CpuFeatureExtractor>(
      perception::CpuFeatureExtractor::Config{4, 800, 90000000, true, true},
      calibration_provider->GetCameraModel(SensorFrameId::kCameraIDMotionTrackingPrimary));
  auto anchor_manager = std::make_unique<perception::AnchorManager>(motion_tracking.get());
  auto point_cloud_cache = std::make_unique<PointCloudCache>(
      motion_tracking.get(),
      calibration_provider->GetExtrinsics(SensorFrameId::kIMUID0,
                                          SensorFrameId::kCameraIDMotionTrackingPrimary),
      collector.get());
  auto view_manager = std::make_unique<ViewManager>(*calibration_provider);
  auto plane_manager =
      std::make_unique<perception::PlaneManager>(motion_tracking.get(), collector.get());
  auto point_manager = std::make_unique<PointManager>();
  auto lighting_estimation = std::make_unique<perception::LightingEstimation>();
  auto platform_checks = std::make_unique<AndroidPlatformChecks>();
  return std::make_unique<Session>(
      std::move(collector), std::move(data_source), std::move(feature_extractor),
      std::move(frame_sync), std::move(motion_tracking), std::move(anchor_manager),
      std::move(point_cloud_cache), std::move(view_manager), std::move(plane_manager),
      std::move(point_manager), std::move(lighting_estimation), std::move(platform_checks),
      calibration_provider);
}

// *out_session is written only on success; on an error the caller's value is left untouched. Bad
// arguments and a missing application state give KX_ERROR_INVALID_ARGUMENT, a failed calibration
// KX_ERROR_FATAL.
KxStatus CreateSession(JNIEnv* env, jobject application_context, jobject class_loader,
                       const char* sdk_version, const MotionTrackingFactory& motion_tracking_factory,
                       KxSession** out_session) {
  if (out_session == nullptr) return KX_ERROR_INVALID_ARGUMENT;
  // Each would crash the steps below.
  static const char kName[] = "KxSession_createImplementation";
  if (env == nullptr) {
    LOG(ERROR) << kName << ": env was passed NULL.";
    return KX_ERROR_INVALID_ARGUMENT;
  }
  if (sdk_version == nullptr) {
    LOG(ERROR) << kName << ": sdk_version was passed NULL.";
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // The analytics logger and the external surfaces end the process without a context.
  if (application_context == nullptr) {
    LOG(ERROR) << kName << ": application_context was passed NULL.";
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // Needs a usable env, so it follows the null test above.
  if (!vok::jni::HasApplicationContext(env)) {
    LOG(ERROR) << kName << ": the application state was not set from Java "
               << "(NativeLibraryLoader.nativeSetApplicationState).";
    return KX_ERROR_INVALID_ARGUMENT;
  }
  // The unique_ptr becomes a shared_ptr to const here, which lets the engine and the session hold
  // the same read-only provider.
  CalibrationProviderPtr provider =
      CreateCalibrationProvider(env, application_context, class_loader);
  if (provider == nullptr) return KX_ERROR_FATAL;
  std::unique_ptr<infrastructure::DataSourceInterface> data_source =
      CreateDataSource(env, provider);
  analytics::AnalyticsLoggerInterface* logger = nullptr;
  std::unique_ptr<analytics::AnalyticsCollectorInterface> collector =
      CreateAnalytics(env, application_context, class_loader, sdk_version, &logger);
  // Drawn after the provider has succeeded, so a creation that fails before this point uses up no
  // identifier.
  const engine_data::DatasetId dataset_id = NextDatasetId();
  // Captures the plain pointer by value, so the collector that owns the logger must outlive any
  // logging by the engine. Session declares its collector as the first member, so member
  // destruction reaches it last.
  auto log_forwarder = [logger](VeltroLog message) { logger->Log(std::move(message)); };
  std::unique_ptr<perception::MotionTrackingInterface> motion_tracking =
      motion_tracking_factory(provider, dataset_id, log_forwarder);
  *out_session = CreateSessionComponents(std::move(data_source), provider, std::move(collector),
                                         std::move(motion_tracking))
                     .release();
  // The session has been released from its unique_ptr, so from here the caller owns it.
  return KX_SUCCESS;
}

}  // namespace core
}  // namespace kx
