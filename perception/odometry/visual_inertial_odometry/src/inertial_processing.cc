/*
 * Carries the filter's inertial state forward to an image time. PropagateImu takes queued samples
 * up to that time, passes neighbouring pairs to PropagateImuStep, and closes the remaining
 * interval with an interpolated sample. A step rearranges the state into the integrator's block
 * order, integrates, then puts state, transition and noise back into filter order and accumulates
 * them in the VioState. The cursor, previous_imu_measurement, links one call to the next, so the
 * caller must keep it between calls.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"

#include <cmath>

#include "base/engine_data/imu_sample_gap.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using imu_integrator::BlockEntry;
using imu_integrator::ImuIntegrator;

// A sample this close to the image counts as being at it: with an image at 0.0050005 and a cursor
// at 0.005, the 5e-7 difference triggers no interpolation.
constexpr double kImageTimeTolerance = 1e-6;  // seconds
constexpr double kMinStep = 1e-8;             // seconds

const BlockEntry& InternalBlock(const ImuIntegrator& integrator, const std::string& name) {
  for (const BlockEntry& entry : integrator.variable_order()) {
    if (entry.name == name) return entry;
  }
  LOG(FATAL) << "No inertial block named " << name;
  return integrator.variable_order().front();
}

}  // namespace

const std::vector<std::string>& FilterImuVariableOrder() {
  // Allocated once and never deleted, so references to it stay valid even during static
  // destruction at exit.
  static const std::vector<std::string>* order =
      new std::vector<std::string>{"b_g", "v", "b_a", "q", "p"};
  return *order;
}

void PropagateImuStep(const ImuMeasurement& previous, const ImuMeasurement& current,
                      const ImuIntegrator& integrator,
                      ImuStationarityDetector* stationarity_detector,
                      engine_data::VioState* vio_state) {
  CHECK_NOTNULL(vio_state);
  const double dt = current.timestamp - previous.timestamp;
  // Repeated timestamps and negative steps end here, before the detector, the state or the
  // accumulated time is touched.
  if (dt < kMinStep) return;
  if (stationarity_detector != nullptr) {
    stationarity_detector->AddSample(current.accel.measurement, current.gyro.measurement, dt);
  }
  const std::vector<BlockEntry>& io_order = integrator.variable_order_IO();
  constexpr size_t kBlocks = 5;
  CHECK_EQ(io_order.size(), kBlocks);
  CHECK_EQ(FilterImuVariableOrder().size(), kBlocks);
  // Each filter block's place in the integrator, looked up by name once per step.
  const BlockEntry* internal[kBlocks];
  for (size_t i = 0; i < kBlocks; ++i) internal[i] = &InternalBlock(integrator, io_order[i].name);

  engine_data::ImuStateVector x_filter;
  vio_state->GetImuState(&x_filter);
  imu_integrator::StateVector x;
  // Sizes come from the entries because the orientation takes four numbers in the state but three
  // in the error, so state and error offsets differ.
  for (size_t i = 0; i < kBlocks; ++i) {
    x.segment(internal[i]->state_start, internal[i]->state_size) =
        x_filter.segment(io_order[i].state_start, io_order[i].state_size);
  }

  // The integrator takes rates and specific forces free of bias, scale and misalignment.
  const Eigen::Vector3d& b_g = vio_state->inertial_state.gyro_bias;
  const Eigen::Vector3d& b_a = vio_state->inertial_state.accel_bias;
  const imu_toolbox::ImuIntrinsics& intrinsics = vio_state->inertial_state.imu_intrinsics;
  imu_integrator::MeasurementVector m;
  m << intrinsics.gyro_matrix * (previous.gyro.measurement - b_g),
      intrinsics.accel_matrix * (previous.accel.measurement - b_a),
      intrinsics.gyro_matrix * (current.gyro.measurement - b_g),
      intrinsics.accel_matrix * (current.accel.measurement - b_a);

  imu_integrator::StateVector x_next;
  imu_integrator::ErrorStateMatrix phi_internal, noise_internal;
  integrator.IntegrateWithTransition(x, m, &x_next, &phi_internal, &noise_internal, dt);

  engine_data::ImuStateVector x_next_filter;
  engine_data::InertialMatrix phi, noise;
  // Rows and columns are permuted alike. The 25 blocks of 3x3 fill the whole 15x15 of phi and
  // noise, which are declared without values.
  for (size_t r = 0; r < kBlocks; ++r) {
    const BlockEntry& row = io_order[r];
    const BlockEntry& internal_row = *internal[r];
    x_next_filter.segment(row.state_start, row.state_size) =
        x_next.segment(internal_row.state_start, internal_row.state_size);
    for (size_t c = 0; c < kBlocks; ++c) {
      const BlockEntry& col = io_order[c];
      const BlockEntry& internal_col = *internal[c];
      phi.block<3, 3>(row.error_start, col.error_start) =
          phi_internal.block<3, 3>(internal_row.error_start, internal_col.error_start);
      noise.block<3, 3>(row.error_start, col.error_start) =
          noise_internal.block<3, 3>(internal_row.error_start, internal_col.error_start);
    }
  }
  vio_state->SetImuState(x_next_filter);
  vio_state->AccumulateImuPropagation(phi, noise, dt);
}

// Returns false only when a hole in the stream stops it; the state then stands at the last sample
// before the hole, and the sample after it stays queued.
bool PropagateImu(const ImuIntegrator& integrator, ImuMeasurement* previous_imu_measurement,
                  bool* first_imu, std::deque<ImuMeasurement>* processed_imu_measurements,
                  std::deque<ImuMeasurement>* imu_data, engine_data::VioState* vio_state,
                  ImuStationarityDetector* stationarity_detector, double t_image) {
  CHECK_NOTNULL(previous_imu_measurement);
  CHECK_NOTNULL(first_imu);
  CHECK_NOTNULL(processed_imu_measurements);
  CHECK_NOTNULL(imu_data);
  CHECK_NOTNULL(vio_state);
  // Leaves before first_imu and the processed list are touched, so a later call can still seed the
  // cursor.
  if (imu_data->empty()) {
    LOG(ERROR) << "Do not have imu data to integrate with.";
    return true;
  }
  // The seed is not popped. If it precedes the image, the loop meets it again with dt = 0: it is
  // listed as processed but integrates nothing.
  if (*first_imu) {
    *first_imu = false;
    *previous_imu_measurement = imu_data->front();
  }
  processed_imu_measurements->clear();
  const double t_end = t_image + kImageTimeTolerance;
  while (!imu_data->empty() && imu_data->front().timestamp < t_end) {
    const ImuMeasurement m = imu_data->front();
    if (engine_data::IsImuSampleGap(previous_imu_measurement->timestamp, m.timestamp)) {
      return false;
    }
    imu_data->pop_front();
    // A late sample is dropped without moving the cursor; an equal timestamp passes and is still
    // recorded.
    if (m.timestamp < previous_imu_measurement->timestamp) continue;
    PropagateImuStep(*previous_imu_measurement, m, integrator, stationarity_detector, vio_state);
    processed_imu_measurements->push_back(m);
    *previous_imu_measurement = m;
  }
  // Interpolating needs the image time inside [cursor, front]: a cursor at or after the image
  // (a first propagation seeded after it, an image time that went back) stays where it is.
  if (!imu_data->empty() &&
      std::abs(previous_imu_measurement->timestamp - t_image) > kImageTimeTolerance &&
      previous_imu_measurement->timestamp < t_image && t_image < imu_data->front().timestamp) {
    // An image inside a hole of the stream: nothing to interpolate between.
    if (engine_data::IsImuSampleGap(previous_imu_measurement->timestamp,
                                    imu_data->front().timestamp)) {
      return false;
    }
    // The front sample stays queued. With cursor 0, front 0.02 and image 0.01, this call covers 0
    // to 0.01 and the next starts from 0.01.
    const ImuMeasurement m =
        engine_data::InterpolateImuMeasurement(*previous_imu_measurement, imu_data->front(),
                                               t_image);
    PropagateImuStep(*previous_imu_measurement, m, integrator, stationarity_detector, vio_state);
    processed_imu_measurements->push_back(m);
    *previous_imu_measurement = m;
  }
  // Also reached when the queue ran dry early, with the cursor short of the image.
  return true;
}

}  // namespace visual_inertial_odometry
