#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_INERTIAL_PROCESSING_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_INERTIAL_PROCESSING_H_

// IMU propagation of the odometry state from the previous frame to the new image time.
//
//   integrator.SetIoVariableOrder(FilterImuVariableOrder());
//   PropagateImu(integrator, &previous_imu, &first_imu, &processed, &imu_buffer, state.get(),
//                &detector, t_image);
//
// The state gathers the transition and noise of every step; the covariance is propagated once,
// before the next update or clone.

#include <deque>
#include <string>
#include <vector>

#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"

namespace visual_inertial_odometry {

// The filter's inertial block order: {"b_g", "v", "b_a", "q", "p"}.
const std::vector<std::string>& FilterImuVariableOrder();

// Integrates the buffered samples up to t_image (consuming them from the front), then one
// interpolated sample at t_image when a later sample exists and the cursor is before t_image.
// `stationarity_detector` may be null. An empty buffer is logged and changes nothing. Nothing is
// integrated across a hole in the stream (engine_data::IsImuSampleGap): false when one stopped it
// before t_image, with the cursor at the last sample before the hole and the samples after it
// left in the buffer.
bool PropagateImu(const imu_integrator::ImuIntegrator& integrator,
                  engine_data::ImuMeasurement* previous_imu_measurement, bool* first_imu,
                  std::deque<engine_data::ImuMeasurement>* processed_imu_measurements,
                  std::deque<engine_data::ImuMeasurement>* imu_data,
                  engine_data::VioState* vio_state,
                  ImuStationarityDetector* stationarity_detector, double t_image);

// One step between two samples; steps shorter than 1e-8 s change nothing. The integrator's IO
// order must be FilterImuVariableOrder().
void PropagateImuStep(const engine_data::ImuMeasurement& previous,
                      const engine_data::ImuMeasurement& current,
                      const imu_integrator::ImuIntegrator& integrator,
                      ImuStationarityDetector* stationarity_detector,
                      engine_data::VioState* vio_state);

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_INERTIAL_PROCESSING_H_
