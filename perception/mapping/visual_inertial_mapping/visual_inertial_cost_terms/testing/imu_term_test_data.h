#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_IMU_TERM_TEST_DATA_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_IMU_TERM_TEST_DATA_H_

// Test and benchmark data for the IMU terms: the synthetic world's IMU with its true states at
// the sample times, the parameter blocks of a keyframe, and integrators.

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/imu_measurement.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "testing/synthetic/generator.h"
#include "testing/synthetic_imu_parameters.h"

namespace bundle_error_terms {
namespace test_data {

struct ImuTruth {
  engine_data::ImuMeasurementVector samples;  // times in seconds from the first sample
  replay::AlignedVector<replay::GroundTruthState> states;
  double gravity = 9.81;
};

inline ImuTruth SyntheticImu(int rate_hz, double seconds,
                             replay::NoisePreset noise = replay::NoisePreset::kClean,
                             uint64_t seed = 1) {
  replay::SyntheticOptions options;
  options.noise = noise;
  options.imu_rate_hz = rate_hz;
  options.duration_s = seconds + 0.1;
  options.seed = seed;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> raw;
  ImuTruth truth;
  truth.gravity = options.gravity;
  scene.SimulateImu(&raw, &truth.states);
  for (const replay::ImuSample& s : raw) {
    engine_data::ImuMeasurement m;
    m.timestamp = 1e-9 * static_cast<double>(s.t_ns - raw.front().t_ns);
    m.gyro.measurement = s.gyro;
    m.accel.measurement = s.accel;
    truth.samples.push_back(m);
  }
  return truth;
}

// Samples first..last inclusive.
inline engine_data::ImuMeasurementVector Slice(const engine_data::ImuMeasurementVector& samples,
                                               size_t first, size_t last) {
  return engine_data::ImuMeasurementVector(samples.begin() + first, samples.begin() + last + 1);
}

struct Keyframe {
  std::vector<double> pose;        // I_q_G, G_p_I
  std::vector<double> speed_bias;  // b_g, G_v_I, b_a
};

inline Keyframe KeyframeOf(const replay::GroundTruthState& s) {
  return {{s.I_q_G(0), s.I_q_G(1), s.I_q_G(2), s.I_q_G(3), s.G_p_I(0), s.G_p_I(1), s.G_p_I(2)},
          {s.b_g(0), s.b_g(1), s.b_g(2), s.G_v_I(0), s.G_v_I(1), s.G_v_I(2), s.b_a(0), s.b_a(1),
           s.b_a(2)}};
}

inline imu_integrator::ImuIntegratorParameters IntegratorParameters(
    const replay::NoiseParameters& noise, double gravity, bool closed_form = true) {
  return testing_util::IntegratorParametersFor(noise, gravity, closed_form);
}

// Identity intrinsics: unit scales, no misalignment, gyro_q_accel = identity.
inline std::vector<double> IdentityImuIntrinsics() {
  return {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
}

}  // namespace test_data
}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TESTING_IMU_TERM_TEST_DATA_H_
