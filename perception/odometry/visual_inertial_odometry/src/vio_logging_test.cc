/*
 * Checks the log files by writing them into a fresh temporary directory and reading them back as
 * text. The fixture supplies a status whose numbers are mostly distinct, so a shifted column shows
 * up as a wrong value. The tests cover the column layout of a running frame, the refusal to write
 * outside an existing directory, and the line format of the temperature logger. Loggers that write
 * status files live in an inner scope, because their files are flushed and the calibration
 * exported only on destruction.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_logging.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, just like an empty file, so existence has
// to be checked separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Fields(std::string line) {
  // Without this the last field would keep the newline and "0.25" would not compare equal.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> fields;
  std::stringstream s(line);
  std::string field;
  while (std::getline(s, field, ',')) fields.push_back(field);
  return fields;
}

class VioLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vio_logging_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The synthetic calibration with cameras 1 and 3 beside camera 0.
  static std::shared_ptr<const calibration_provider::CalibrationProvider> ThreeCameraProvider() {
    brenvik::QuarloCalibrationConfig<double> calibration =
        SyntheticCalibrationProvider()->GetQuarloCalibrationConfigCopy();
    for (int id : {brenvik::kCameraIDColorPrimary, brenvik::kCameraIDDepth}) {
      // The added cameras copy both the model and the IMU transform of camera 0, so each has a
      // full calibration entry. The calibration files checked later include depth and narrow ones.
      calibration.id_to_camera[id] = calibration.id_to_camera[0]->Clone();
      calibration.a_T_b_map[brenvik::kIMUID0][id] =
          calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kCameraIDMotionTrackingPrimary];
    }
    return std::make_shared<calibration_provider::CalibrationProvider>("", calibration);
  }

  static engine_data::VioStatus Status(int running_state) {
    engine_data::VioStatus status;
    status.running_state = running_state;
    status.frame_index = 42;
    status.state.timestamp = 1.5;
    // A unit quaternion, since 0.36 + 0.64 = 1, with unequal components that reveal a swapped
    // order.
    status.state.orientation << 0.0, 0.0, 0.6, 0.8;
    status.state.imu_biases_and_velocity << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    status.state.position << 10, 11, 12;
    status.state.t_s = 0.25;
    status.state.I_T_C_vector.emplace_back(Eigen::Vector4d(0, 0, 0, 1),
                                           Eigen::Vector3d(0.01, 0.02, 0.03));
    return status;
  }

  std::string dir_;
};

TEST_F(VioLoggingTest, WritesFourLinesOfARunningFrame) {
  engine_data::VioState state(false, 0.0);
  state.tarnel_T_vio.position << 20, 21, 22;
  {
    VioStatusLogger logger(ThreeCameraProvider(), dir_);
    ASSERT_TRUE(logger.ok());
    // None of these states may produce output; only state 1 below counts as running, which the
    // single newline confirms.
    for (int running_state : {0, 2, 3}) logger.LogVioStatus(Status(running_state), state);
    logger.LogVioStatus(Status(1), state);
  }
  const std::string states = ReadFile(dir_ + "/states.txt");
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(states.rfind("m0000042,1.5,1.5,", 0), 0u) << states;
  EXPECT_EQ(std::count(states.begin(), states.end(), '\n'), 1);
  const std::vector<std::string> s = Fields(states);
  // Forty fields. The indices below are running sums of these widths: 3 + 4 = 7 for the biases, 7
  // + 9 = 16 for position, 16 + 3 + 4 = 23 for the extrinsic translation, and 36 for the alignment
  // position.
  ASSERT_EQ(s.size(), 3u + 4 + 9 + 3 + 7 + 3 + 3 + 4 + 3 + 1);
  EXPECT_EQ(s[3 + 2], "0.6");   // orientation
  EXPECT_EQ(s[7], "1");         // gyro bias x
  EXPECT_EQ(s[16], "10");       // position x
  EXPECT_EQ(s[23], "0.01");     // extrinsic translation x
  EXPECT_EQ(s[26], "1");        // gyro scale x
  EXPECT_EQ(s[36], "20");       // map alignment position x
  EXPECT_EQ(s.back(), "0.25");  // time offset

  const std::string covariances = ReadFile(dir_ + "/covariances.txt");
  // Thirty-seven fields; the first 6 is the repeated orientation and position block, followed by
  // the extrinsics and the alignment.
  EXPECT_EQ(Fields(covariances).size(), 3u + 3 + 9 + 3 + 6 + 6 + 6 + 1);
  EXPECT_EQ(covariances.substr(covariances.size() - 3), ",0\n");  // no time-offset estimation

  const std::vector<std::string> images = Fields(ReadFile(dir_ + "/images.txt"));
  // Three prefix fields plus a 3 by 4 matrix in row order, so the translation lands at indices 6,
  // 10 and 14.
  ASSERT_EQ(images.size(), 15u);
  EXPECT_EQ(images[3 + 3], "10");  // r00 r01 r02 p0
  EXPECT_EQ(images[14], "12");
  const std::vector<std::string> poses = Fields(ReadFile(dir_ + "/quarlo_poses.txt"));
  EXPECT_EQ(poses, (std::vector<std::string>{"1.5", "10", "11", "12", "0", "0", "0.6", "0.8"}));

  // The constructor creates these files and LogVioStatus puts nothing in them, so they must exist
  // with size zero.
  for (const char* name : {"/misalignment_states.txt", "/misalignment_covariances.txt",
                           "/tarnel_t_vio_states.txt"}) {
    EXPECT_TRUE(fs::exists(dir_ + name)) << name;
    EXPECT_EQ(fs::file_size(dir_ + name), 0u) << name;
  }
  // These come from the calibration export in the logger's destructor.
  for (const char* name :
       {"/fisheye_to_imu_transformation.txt", "/depth_to_imu_transformation.txt",
        "/narrow_to_imu_transformation.txt", "/fisheye_intrinsics.txt", "/narrow_intrinsics.txt",
        "/depth_intrinsics.txt"}) {
    EXPECT_TRUE(fs::exists(dir_ + name)) << name;
  }
}

TEST_F(VioLoggingTest, OnlyAnExistingDirectoryIsWritten) {
  for (const std::string& directory : {std::string(), dir_ + "/missing"}) {
    // Must exist before the logger, whose constructor emits the message.
    android_stand_in::ScopedLogCapture capture;
    {
      VioStatusLogger logger(SyntheticCalibrationProvider(), directory);
      EXPECT_FALSE(logger.ok());
      // Logging a running frame through a logger that failed to open must neither crash nor create
      // a file.
      logger.LogVioStatus(Status(1), engine_data::VioState(false, 0.0));
    }
    EXPECT_TRUE(testing::LoggedExactly(&capture, 6,
                                       "Failed to open '" + directory + "' for VioStatus logging."));
    EXPECT_FALSE(fs::exists(directory + "/states.txt"));
  }
  EXPECT_FALSE(fs::exists("/quarlo_poses.txt"));
}

TEST_F(VioLoggingTest, TemperatureLines) {
  const std::string path = dir_ + "/bias_temperature.txt";
  // The temporary stream closes at the end of the statement, so the reading is on disk before the
  // zone is opened below.
  std::ofstream(dir_ + "/zone1") << "41000\n";
  std::ofstream(dir_ + "/zone0") << "39000\n";
  // Only the timestamp of the second sample is set; its measurements are expected to print as
  // zeros.
  auto samples = std::make_shared<engine_data::ImuMeasurementVector>(2);
  (*samples)[0].timestamp = 1.5;
  (*samples)[0].gyro.measurement << 0.1, 0.2, 0.3;
  (*samples)[0].accel.measurement << 1, 2, 9.75;
  (*samples)[1].timestamp = 1.505;
  const ImuDataTemperatureLogger log(path);
  // Streams that were never opened stand for absent zones, so the first line ends after the
  // samples.
  std::ifstream closed1, closed0;
  log(samples, closed1, closed0);
  std::ifstream zone1(dir_ + "/zone1"), zone0(dir_ + "/zone0");
  log(samples, zone1, zone0);
  log(samples, zone1, zone0);  // the zones are rewound after each reading
  // A semicolon follows every sample, the last one too, and the temperatures come straight after
  // it without a comma. All three calls are expected to remain in the file.
  EXPECT_EQ(ReadFile(path),
            "1.5,0.1,0.2,0.3,1,2,9.75;1.505,0,0,0,0,0,0;\n"
            "1.5,0.1,0.2,0.3,1,2,9.75;1.505,0,0,0,0,0,0;41000,39000\n"
            "1.5,0.1,0.2,0.3,1,2,9.75;1.505,0,0,0,0,0,0;41000,39000\n");
  EXPECT_STREQ(kBiasTemperatureFile, "/sdcard/bias_temperature.txt");
}

}  // namespace
}  // namespace visual_inertial_odometry
