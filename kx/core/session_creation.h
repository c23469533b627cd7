#ifndef KX_CORE_SESSION_CREATION_H_
#define KX_CORE_SESSION_CREATION_H_

// Building a complete session from the application's Java context.
//
//   KxSession* session = nullptr;
//   KxStatus status = kx::core::CreateSession(env, context, class_loader, "1.0",
//                                             kx::core::MotionTrackingFactory(factory), &session);
//
// The device profile comes from the Java calibration content resolver; the build fingerprint from
// android.os.Build. A failed creation leaves nothing behind.

#include <jni.h>

#include <functional>
#include <memory>

#include "base/engine_data/image2.h"
#include "kx/analytics/analytics_collector.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/session.h"
#include "kx/infrastructure/data_source_interface.h"
#include "kx/perception/motion_tracking_interface.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace kx {
namespace core {

using CalibrationProviderPtr = std::shared_ptr<const calibration_provider::CalibrationProvider>;
using MotionTrackingFactory = std::function<std::unique_ptr<perception::MotionTrackingInterface>(
    const CalibrationProviderPtr&, const engine_data::DatasetId&,
    std::function<void(logs::proto::vr::veltro::VeltroLog)>)>;

// The next identifier of the process-wide dataset-identifier generator, seeded on first use from
// the flags unique_id_use_random_seed and unique_id_seed. Thread-safe.
engine_data::DatasetId NextDatasetId();

// The calibration provider from the device profile that the Java resolver returns; null, after
// the step's error line and "Failed to create calibration provider", on any failure.
std::unique_ptr<calibration_provider::CalibrationProvider> CreateCalibrationProvider(
    JNIEnv* env, jobject application_context, jobject class_loader);

std::unique_ptr<infrastructure::DataSourceInterface> CreateDataSource(
    JNIEnv* env, const CalibrationProviderPtr& calibration_provider);

// The collector that owns the logger, with *out_logger pointing at it. Without a Java analytics
// client, a collector and a logger that drop everything.
std::unique_ptr<analytics::AnalyticsCollectorInterface> CreateAnalytics(
    JNIEnv* env, jobject application_context, jobject class_loader, const char* sdk_version,
    analytics::AnalyticsLoggerInterface** out_logger);

std::unique_ptr<Session> CreateSessionComponents(
    std::unique_ptr<infrastructure::DataSourceInterface> data_source,
    const CalibrationProviderPtr& calibration_provider,
    std::unique_ptr<analytics::AnalyticsCollectorInterface> collector,
    std::unique_ptr<perception::MotionTrackingInterface> motion_tracking);

// What KxSession_createImplementation does, with the engine made by `motion_tracking_factory`.
KxStatus CreateSession(JNIEnv* env, jobject application_context, jobject class_loader,
                       const char* sdk_version, const MotionTrackingFactory& motion_tracking_factory,
                       KxSession** out_session);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_SESSION_CREATION_H_
