/*
 * Turns sensor events into engine measurements and pairs every assembled gyroscope sample with an
 * accelerometer value for the same instant. Measurements enter through AddMeasurement, which keeps
 * each buffer strictly increasing; the binary searches in the other methods depend on that order.
 * GetNextImuMeasurement reads the buffers without shrinking them and remembers the last gyroscope
 * time, so the caller follows each sample with RemoveMeasurementsUpTo to keep memory bounded.
 */
#include "platform/quarlo_hal/sensor_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>

#include "base/logging/logging.h"
#include "platform/quarlo_hal/sensor_event.h"

namespace quarlo_hal {
namespace {

// Two times closer than this count as the same instant. Adding, assembling and removing all use
// it, so the methods agree on which samples are already dealt with.
constexpr double kMinStep = 1e-6;  // seconds

// Copies the first N values, so a temperature takes data[0] alone. A timestamp of 1500000000 ns
// becomes 1.5 s.
template <int N>
engine_data::Measurement<N> Convert(const SensorEvent& event, int32_t sensor_type) {
  engine_data::Measurement<N> m(sensor_type);
  m.timestamp = static_cast<double>(event.timestamp) * 1e-9;
  for (int i = 0; i < N; ++i) m.measurement[i] = event.data[i];
  std::memcpy(m.raw_event, &event, sizeof(event));
  return m;
}

// Erases the entries before the one at `keep`.
template <typename Buffer>
void EraseBefore(Buffer* buffer, size_t keep) {
  buffer->entries.erase(buffer->entries.begin(), buffer->entries.begin() + keep);
}

// Index of the first entry later than t, or the buffer's size when there is none; an entry exactly
// at t counts as not later.
template <typename Buffer>
size_t FirstAfter(const Buffer& buffer, double t) {
  return std::upper_bound(buffer.entries.begin(), buffer.entries.end(), t,
                          [](double time, const auto& m) { return time < m.timestamp; }) -
         buffer.entries.begin();
}

}  // namespace

engine_data::Measurement<3> ToAccelerometerMeasurement(const SensorEvent& event) {
  // Only type 1 passes: an uncalibrated accelerometer event, type 35, must have been relabelled as
  // type 1 before it gets here.
  CHECK_EQ(SENSOR_TYPE_ACCELEROMETER, event.type);
  return Convert<3>(event, engine_data::kSensorAccelerometer);
}

engine_data::Measurement<3> ToGyroscopeMeasurement(const SensorEvent& event) {
  CHECK(event.type == SENSOR_TYPE_GYROSCOPE || event.type == SENSOR_TYPE_GYROSCOPE_UNCALIBRATED);
  return Convert<3>(event, engine_data::kSensorGyroscope);
}

engine_data::Measurement<3> ToMagnetometerMeasurement(const SensorEvent& event) {
  CHECK(event.type == SENSOR_TYPE_MAGNETIC_FIELD ||
        event.type == SENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED);
  return Convert<3>(event, engine_data::kSensorMagnetometer);
}

engine_data::Measurement<1> ToTemperatureMeasurement(const SensorEvent& event) {
  CHECK_EQ(SENSOR_TYPE_AMBIENT_TEMPERATURE, event.type);
  return Convert<1>(event, engine_data::kSensorTemperature);
}

// NaN marks that no gyroscope sample has been taken yet; any real number would be read as the time
// of an earlier one.
SensorManager::SensorManager() : last_gyro_time_(std::numeric_limits<double>::quiet_NaN()) {
  accel_.name = "accel";
  gyro_.name = "gyro";
  mag_.name = "mag";
}

bool SensorManager::AddMeasurement(const engine_data::Measurement<3>& measurement,
                                   VectorBuffer* buffer_ptr) {
  VectorBuffer* buffer = CHECK_NOTNULL(buffer_ptr);
  // The first measurement of an empty buffer has nothing to be compared with and is accepted at
  // any time.
  if (!buffer->entries.empty() &&
      measurement.timestamp < buffer->entries.back().timestamp + kMinStep) {
    LOG(ERROR) << std::setprecision(12) << "Received invalid timestamped measurement from "
               << buffer->name << ". [" << measurement.timestamp
               << " <= " << buffer->entries.back().timestamp << "]";
    return false;
  }
  buffer->entries.push_back(measurement);
  return true;
}

void SensorManager::SetTemperature(const engine_data::Measurement<1>& measurement) {
  temperature_ = measurement;
}

bool SensorManager::GetNextImuMeasurement(engine_data::ImuMeasurement* sample_ptr) {
  engine_data::ImuMeasurement* sample = CHECK_NOTNULL(sample_ptr);
  if (gyro_.entries.empty() || accel_.entries.empty()) return false;
  // The first search starts at the oldest accelerometer sample, since earlier gyroscope samples
  // have nothing to interpolate from. Later ones start 1 us past the last sample taken, because
  // removal may leave that sample in the buffer and it must not be delivered twice.
  const double t0 = std::isnan(last_gyro_time_) ? accel_.entries.front().timestamp
                                                : last_gyro_time_ + kMinStep;
  auto g = std::lower_bound(gyro_.entries.begin(), gyro_.entries.end(), t0,
                            [](const auto& m, double t) { return m.timestamp < t; });
  if (g == gyro_.entries.end()) return false;
  auto a = std::lower_bound(accel_.entries.begin(), accel_.entries.end(), g->timestamp,
                            [](const auto& m, double t) { return m.timestamp < t; });
  // No accelerometer sample at or after this time yet. Returning before last_gyro_time_ changes
  // leaves the gyroscope sample to be tried again on a later call.
  if (a == accel_.entries.end()) return false;

  sample->timestamp = g->timestamp;
  sample->gyro = *g;
  if (!mag_.entries.empty()) sample->mag = mag_.entries.back();
  sample->accel_temp = temperature_;
  last_gyro_time_ = g->timestamp;

  if (a->timestamp < g->timestamp + kMinStep) {
    sample->accel = *a;
  } else {
    if (a == accel_.entries.begin()) return false;  // nothing earlier to interpolate from
    const auto& p = *(a - 1);
    // Share of the way from p to a. For a gyroscope time of 2.5 ms between accelerometer samples
    // at 0 and 10 ms, alpha is 0.25 and the result is 0.75 p + 0.25 a.
    const double alpha = (g->timestamp - p.timestamp) / (a->timestamp - p.timestamp);
    // Only time and values are written when interpolating; the sensor type and raw bytes stay as
    // the caller's sample had them.
    sample->accel.timestamp = g->timestamp;
    sample->accel.measurement = (1.0 - alpha) * p.measurement + alpha * a->measurement;
  }
  return true;
}

void SensorManager::RemoveMeasurementsUpTo(double t) {
  for (VectorBuffer* buffer : {&accel_, &gyro_, &mag_}) {
    // With one entry or none there is nothing to drop, as the newest must stay: AddMeasurement
    // compares the next timestamp with it.
    if (buffer->entries.size() < 2) continue;
    size_t keep = FirstAfter(*buffer, t + kMinStep);
    if (buffer == &accel_) {
      // The newest sample at or before t stays: a later gyroscope sample before the next
      // accelerometer sample interpolates from it.
      if (keep > 0) --keep;
    } else if (keep == buffer->entries.size()) {
      keep = buffer->entries.size() - 1;
    }
    EraseBefore(buffer, keep);
  }
}

}  // namespace quarlo_hal
