#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_VIWLS_DRIVER_RIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_VIWLS_DRIVER_RIG_H_

// A mapping driver over the revisit world's odometry records, for the driver's tests and
// benchmarks: the world's camera (800 x 600, f = 500, a radial model without distortion; camera =
// device unless the rig places it), its loop-closure files, and records with IMU samples from the
// motion ("phone" noise).
//
//   viwls_testing::Rig rig(viwls_testing::SessionConfig(/*incremental=*/false));
//   std::vector<testing::RevisitRecord> records = rig.Records(RecordsOptions(1));
//   for (const auto& record : records) rig.driver->ProcessNewVisualInertialData(record.status,
//                                                                              record.features);

#include <memory>
#include <vector>

#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"
#include "testing/revisit_records.h"
#include "testing/revisit_world.h"

namespace viwls_testing {

// The revisit world with the given pixel noise (at f = 500), shared per noise value.
const testing::RevisitWorld& World(double pixel_noise = 0.5);

// Online mapping on, inverse-depth landmarks, the chosen driver: the session's configuration.
visual_inertial_wls::ViwlsConfig SessionConfig(bool incremental);

// `laps` laps of session 0 with IMU from the motion and the given odometry drift.
testing::RevisitRecordOptions RecordOptions(int laps, double drift_percent_of_distance = 1.0,
                                            double drift_degrees_per_minute = 1.0);

// A camera a few centimetres off the device's centre and turned a little, as on a phone.
geometry_toolbox::TypedTransformation<double> PhoneCameraExtrinsics();

// With a readout time (seconds, first row to last), a rolling shutter read along the rows.
std::shared_ptr<calibration_provider::CalibrationProvider> WorldCalibration(
    const geometry_toolbox::TypedTransformation<double>& I_T_C =
        geometry_toolbox::TypedTransformation<double>(),
    double readout_s = 0.0);

struct RigOptions {
  double pixel_noise = 0.5;
  int session = 0;  // the driver's dataset and the records' session
  geometry_toolbox::TypedTransformation<double> I_T_C;  // in the calibration and the records
  double readout_s = 0.0;  // the camera's rolling shutter, in the calibration and the records
};

struct Rig {
  explicit Rig(const visual_inertial_wls::ViwlsConfig& config, double pixel_noise = 0.5);
  Rig(const visual_inertial_wls::ViwlsConfig& config, const RigOptions& options);

  // The options' records of the rig's session, seen from the rig's camera.
  std::vector<testing::RevisitRecord> Records(const testing::RevisitRecordOptions& options) const;

  double pixel_noise;
  int session;
  geometry_toolbox::TypedTransformation<double> I_T_C;
  double readout_s;
  std::shared_ptr<calibration_provider::CalibrationProvider> calibration;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> loop_closure_files;
  std::shared_ptr<visual_inertial_wls::VisualInertialWLS> driver;
};

}  // namespace viwls_testing

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_VIWLS_DRIVER_RIG_H_
