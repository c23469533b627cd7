// Evaluation lines and debug files written after a solve.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/debug_exports.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_optimization.h"

namespace visual_inertial_optimization {
namespace {

using viwls_testing::BuildPipelineWorld;
using viwls_testing::PipelineWorld;
using viwls_testing::PipelineWorldOptions;


// Items between two adjacent separators are kept as empty strings, so a doubled separator changes
// the count and fails the size checks: "a,,b" gives three items. A separator at the very end adds
// no item.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> items;
  std::stringstream stream(line);
  std::string item;
  while (std::getline(stream, item, separator)) items.push_back(item);
  return items;
}

// A file that cannot be opened gives an empty list, which the callers notice through their size
// checks or through at(0). The newline that ends the last record does not add a line.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// A temporary directory that is also the working directory while the test runs.
class TemporaryWorkingDirectory {
 public:
  TemporaryWorkingDirectory() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/viwls_exports_XXXXXX";
    path_ = mkdtemp(pattern);
    char cwd[4096];
    // The former directory is read before chdir, since the destructor has to return to it.
    previous_ = getcwd(cwd, sizeof(cwd));
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  // Going back comes first, so that the process does not stand in a directory that is being
  // deleted. EXPECT is used because the ASSERT macros return from the function and do not compile
  // in constructors and destructors.
  ~TemporaryWorkingDirectory() {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
    EXPECT_EQ(std::system(("rm -rf " + path_).c_str()), 0);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, previous_;
};

// A small world with its formulated problem, shared by the tests as a starting point. The
// constructor formulates the problem and calls no solver. Member order matters: world is built
// first, the options are read from flags next, and problem is destroyed before the buffers it was
// formulated with.
struct Solved {
  Solved() : world(Build()) {
    wls_options.use_huber_loss_visual_cost_term = false;
    // The same limit of five is given to the world in Build(). Raising just this one could leave
    // landmarks out of the problem.
    landmark_config.min_landmark_observations = 5;
    // The empty distortion table makes every camera fall back to its camera model.
    FormulateViwlsProblem(wls_options, landmark_config, {}, {}, world.map(), &buffers, &problem);
  }
  // Static, because it runs as the initializer of the first member, before the options and buffers
  // exist.
  static PipelineWorld Build() {
    PipelineWorldOptions options;
    options.keyframes = 6;
    options.points = 600;
    options.perturb = false;
    options.min_observations = 5;
    return BuildPipelineWorld(options);
  }
  // at() throws if the formulation left no calibration entry for this map.
  const SensorCalibrationStates& calibration() {
    return buffers.sensor_calibration_states.at(world.map()->GetId());
  }
  PipelineWorld world;
  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  DebugOptions debug_options = CreateDebugOptionsFromFlags();
  StateBuffers buffers;
  ViwlsProblem problem;
};

TEST(DebugExportsTest, EvaluationLines) {
  Solved solved;
  // These flags change after the constructor has run, so the problem itself was formulated with
  // the values taken from the command-line flags.
  solved.wls_options.estimate_imu_intrinsics = true;
  solved.wls_options.estimate_imu_camera_extrinsics = true;  // only these: sensor ids still given
  // Starting the capture after the world is built keeps messages of the setup out of the
  // comparison.
  android_stand_in::ScopedLogCapture capture;
  EvaluateAndLog(solved.wls_options, solved.landmark_config, solved.debug_options,
                 *solved.world.map(), solved.buffers, solved.problem.problem.get());
  // Eigen prints a column vector with one entry per line, hence "1\n1\n1". The quaternion is the
  // identity with its scalar last.
  std::vector<std::string> expected = {
      "Estimated IMU intrinsics in VIWLS: ",
      "gyro scale: 1\n1\n1",
      "gyro misaligment: 0\n0\n0",
      "accel scale: 1\n1\n1",
      "accel misaligment: 0\n0\n0",
      "accel to gyro quaternion: 0\n0\n0\n1",
  };
  for (const auto& [camera_id, state] : solved.calibration().camera_states) {
    const int32_t sensor_id = solved.world.map()->GetCamera(camera_id)->sensor_camera_id;
    std::ostringstream translation, orientation;
    translation << "camera translation: camera sensor id " << sensor_id << ", uuid "
                << camera_id.ToString() << ", values " << Eigen::Vector3d(state.I_p_C);
    orientation << "camera orientation: camera sensor id " << sensor_id << ", uuid "
                << camera_id.ToString() << ", values " << Eigen::Vector4d(state.I_q_C);
    expected.push_back(translation.str());
    expected.push_back(orientation.str());
  }
  // Whole lists are compared, so a missing, additional or reordered message fails the test.
  EXPECT_EQ(testing_worlds::Messages(&capture, 4), expected);
}

TEST(DebugExportsTest, StateFilesReadBack) {
  Solved solved;
  TemporaryWorkingDirectory directory;
  solved.debug_options.evaluation_log_directory = directory.path();
  solved.wls_options.log_viwls_state_estimates_to_file = true;
  EvaluateAndLog(solved.wls_options, solved.landmark_config, solved.debug_options,
                 *solved.world.map(), solved.buffers, solved.problem.problem.get());

  const std::vector<std::string> states = Lines(directory.path() + "/inertial_states.txt");
  ASSERT_EQ(states.size(), solved.buffers.inertial_states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    const InertialState& state = solved.buffers.inertial_states[i];
    const std::vector<std::string> items = Split(states[i], ',');
    ASSERT_EQ(items.size(), 18u);
    // Fifteen significant digits leave a relative rounding error of at most 5e-15, which the
    // tolerance of 1e-14 covers.
    EXPECT_NEAR(std::stod(items[0]), state.timestamp, 1e-14 * state.timestamp);
    const Eigen::Matrix<double, 16, 1> values = InertialStateVector(state);
    for (int k = 0; k < 16; ++k) {
      // Relative above one and absolute below it: a value of 250 may differ by 2.5e-12, while a
      // value near zero may still differ by 1e-14.
      EXPECT_NEAR(std::stod(items[k + 1]), values(k), 1e-14 * std::max(1.0, std::abs(values(k))));
    }
    EXPECT_EQ(items[17], state.id.ToString());
  }
  size_t valid = 0;
  for (const auto& landmark : solved.world.map()->point_landmarks()) valid += landmark->is_valid;
  const std::vector<std::string> landmarks = Lines(directory.path() + "/landmark_states.txt");
  ASSERT_EQ(landmarks.size(), valid);
  const std::vector<std::string> first = Split(landmarks[0], ',');
  ASSERT_EQ(first.size(), 4u);
  generic::UniqueId first_id;
  first_id.FromString(first[0]);
  const auto landmark = solved.world.map()->GetPointLandmark(first_id);
  // Comparing with G_point presumes that the first valid landmark is not stored in inverse depth
  // form.
  EXPECT_NEAR(std::stod(first[1]), landmark->G_point(0), 1e-13);
  for (const auto& [camera_id, state] : solved.calibration().camera_states) {
    const std::vector<std::string> intrinsics =
        Lines(directory.path() + "/camera_intrinsics_" + camera_id.ToString() + ".txt");
    ASSERT_EQ(intrinsics.size(), 1u);
    EXPECT_EQ(Split(intrinsics[0], ',').size(), state.intrinsics.size());
    const std::vector<std::string> extrinsics =
        Lines(directory.path() + "/imu_camera_extrinsics_" + camera_id.ToString() + ".txt");
    ASSERT_EQ(extrinsics.size(), 1u);
    const std::vector<std::string> items = Split(extrinsics[0], ',');
    ASSERT_EQ(items.size(), 7u);
    // Items 3 and 4 are the last quaternion entry and the first position entry, so these two
    // checks pin the boundary between the two parts.
    EXPECT_NEAR(std::stod(items[3]), state.I_q_C[3], 1e-14);
    EXPECT_NEAR(std::stod(items[4]), state.I_p_C[0], 1e-14);
  }
  // A second export replaces the files.
  EvaluateAndLog(solved.wls_options, solved.landmark_config, solved.debug_options,
                 *solved.world.map(), solved.buffers, solved.problem.problem.get());
  // Appending instead of truncating would give twice as many lines.
  EXPECT_EQ(Lines(directory.path() + "/inertial_states.txt").size(), states.size());
}

// Both outputs are requested, and either export function would warn on its own. The single
// expected message therefore also pins that they do not both warn.
TEST(DebugExportsTest, NoDirectoryWritesNothingAndWarnsOnce) {
  Solved solved;
  TemporaryWorkingDirectory directory;
  solved.wls_options.log_viwls_state_estimates_to_file = true;
  solved.debug_options.log_visual_residuals = true;
  ASSERT_TRUE(solved.debug_options.evaluation_log_directory.empty());
  android_stand_in::ScopedLogCapture capture;
  EvaluateAndLog(solved.wls_options, solved.landmark_config, solved.debug_options,
                 *solved.world.map(), solved.buffers, solved.problem.problem.get());
  EXPECT_EQ(testing_worlds::Messages(&capture, 5).size(), 1u);
  // With an empty directory the joined path would begin at the root, so that is where stray files
  // would appear, not in the temporary directory.
  EXPECT_FALSE(std::ifstream("/inertial_states.txt").good());
  EXPECT_FALSE(std::ifstream("/viwls_visual_residuals.txt").good());
}

// Two residuals over one scalar parameter, constant whatever the parameter is, so the expected
// file content can be written down exactly.
class FixedResidual : public ceres::SizedCostFunction<2, 1> {
 public:
  bool Evaluate(double const* const*, double* residuals, double** jacobians) const override {
    residuals[0] = 0.5;
    residuals[1] = -0.25;
    // Ceres passes null when it needs no derivatives, and a null entry for a parameter block whose
    // derivative it does not need.
    if (jacobians != nullptr && jacobians[0] != nullptr) jacobians[0][0] = jacobians[0][1] = 0;
    return true;
  }
};

TEST(DebugExportsTest, VisualResidualsInPixels) {
  TemporaryWorkingDirectory directory;
  double x = 0.0;
  ceres::Problem problem;
  // The problem owns the cost functions by default, so nothing here deletes them. Both blocks give
  // equal residuals; the number of rows tells whether the id list was respected.
  ceres::ResidualBlockId id = problem.AddResidualBlock(new FixedResidual, nullptr, &x);
  problem.AddResidualBlock(new FixedResidual, nullptr, &x);
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  config.keypoint_pixel_sigma = 2.0;
  DebugOptions debug_options = CreateDebugOptionsFromFlags();
  debug_options.evaluation_log_directory = directory.path();
  const std::string path = directory.path() + "/viwls_visual_residuals.txt";
  ASSERT_TRUE(LogVisualResiduals(config, debug_options, {id}, &problem));
  std::ifstream one(path);
  // The whole file is compared: 0.5 * 2 = 1 and -0.25 * 2 = -0.5, one newline, and no row for the
  // second block.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), "1,-0.5\n");
  // An empty list stands for every residual block.
  ASSERT_TRUE(LogVisualResiduals(config, debug_options, {}, &problem));
  std::ifstream all(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(all), {}), "1,-0.5\n1,-0.5\n");
}

TEST(DebugExportsTest, StatesAndSigmasInWorkingDirectory) {
  Solved solved;
  TemporaryWorkingDirectory directory;
  ExportStatesAndSigmas(solved.buffers, solved.calibration().camera_states, solved.wls_options,
                        *solved.world.map(), solved.problem.problem.get());
  const std::vector<std::string> states = Lines("inertial_state_data.txt");
  ASSERT_EQ(states.size(), solved.buffers.inertial_states.size());
  // timestamp, 4 + 9 + 3 map values, 4 + 9 + 3 solver values, 15 deviations.
  EXPECT_EQ(Split(states[1], ' ').size(), 1u + 16u + 16u + 15u);
  // The last item is the fifteenth deviation. A state without a covariance is written with zeros,
  // so a positive value shows that one was found.
  EXPECT_GT(std::stod(Split(states[1], ' ').back()), 0.0);
  EXPECT_FALSE(Lines("point_landmark_data.txt").empty());
  for (const auto& [camera_id, state] : solved.calibration().camera_states) {
    const std::vector<std::string> intrinsics =
        Split(Lines("cam_intrinsics_data_" + camera_id.ToString() + ".txt").at(0), ' ');
    const size_t n = state.intrinsics.size();
    ASSERT_EQ(intrinsics.size(), 3 * n);
    // The row holds n map values, n solver values and n deviations. The last third is zero because
    // intrinsics are not estimated with these options.
    for (size_t i = 2 * n; i < 3 * n; ++i) EXPECT_EQ(std::stod(intrinsics[i]), 0.0);
    const std::vector<std::string> extrinsics =
        Split(Lines("imu_cam_ext_data_" + camera_id.ToString() + ".txt").at(0), ' ');
    ASSERT_EQ(extrinsics.size(), 4u + 4u + 3u + 3u + 3u + 3u);
    // Deviations follow the value couples: 4 + 4 puts the first three at 8 to 10, and 11 + 3 + 3
    // puts the others at 17 to 19.
    for (size_t i : {8u, 9u, 10u, 17u, 18u, 19u}) EXPECT_EQ(std::stod(extrinsics[i]), 0.0);
  }
}

}  // namespace
}  // namespace visual_inertial_optimization
