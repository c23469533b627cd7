/*
 * Writes optimisation results as text for offline comparison: states, landmarks, calibration,
 * standard deviations and visual residuals. Two of the exports put comma-separated records into
 * the evaluation directory through CsvFile and return false if no directory is set. The third
 * writes space-separated rows to relative paths and asks the solver problem for covariances, whose
 * diagonals become standard deviations. The functions share no state of their own: they read the
 * map, the buffers and the problem they are given, and opening a file again replaces its former
 * content.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/debug_exports.h"

#include <cmath>
#include <fstream>
#include <string>

#include <ceres/problem.h>

#include "base/generic/map_util.h"
#include "base/generic/plain_file_logger.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;

namespace {

// Every vector is written as one row with single spaces, so that a record stays on one line.
const Eigen::IOFormat kFormatted(Eigen::StreamPrecision, Eigen::DontAlignCols, " ", "\n");

// The result is inverted with respect to success: true tells the caller to return before it opens
// a file.
bool WarnWithoutDirectory(const DebugOptions& debug_options) {
  if (!debug_options.evaluation_log_directory.empty()) return false;
  LOG(WARNING) << "No evaluation log directory set: state and residual files are not written.";
  return true;
}

// One file of comma-separated records; truncated when opened, closed when done so that the next
// export truncates it again.
class CsvFile {
 public:
  explicit CsvFile(const std::string& name)
      : logger_(name, std::ios_base::out | std::ios_base::trunc) {}
  // Flushing and closing are tied to scope, so callers limit a file's lifetime with a block, a
  // loop body or the function itself. Read the file back after that scope has ended.
  ~CsvFile() {
    logger_.Flush();
    logger_.Close();
  }
  template <typename T>
  CsvFile& operator<<(const T& value) {
    logger_ << value;
    return *this;
  }
  // leading_comma tells whether something already stands on the line. The values (1, 2) give "1,2"
  // without it and ",1,2" with it; an empty vector writes nothing in either case. The argument
  // needs just size() and operator[].
  template <typename Vector>
  void Values(const Vector& values, bool leading_comma) {
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      if (i > 0 || leading_comma) logger_ << ",";
      logger_ << values[i];
    }
  }

 private:
  generic::PlainFileLogger logger_;
};

// Takes the square root of the diagonal and drops the correlations: a diagonal of (4, 0.25) gives
// (2, 0.5). A zero matrix gives zeros, which the calibration export below relies on; a negative
// entry would give NaN.
template <typename Matrix>
Eigen::VectorXd StandardDeviations(const Matrix& covariance) {
  return covariance.diagonal().array().sqrt();
}

}  // namespace

// Inertial states come from the solver's buffers and calibration from camera_states, while
// landmarks are read from the map itself.
bool LogStateEstimatesToFiles(const DebugOptions& debug_options, const map_structure::Map& map,
                              const StateBuffers& state_buffers,
                              const IdMap<CameraCalibrationState>& camera_states) {
  if (WarnWithoutDirectory(debug_options)) return false;
  const std::string& directory = debug_options.evaluation_log_directory;
  {
    CsvFile file(directory + "/inertial_states.txt");
    for (const InertialState& state : state_buffers.inertial_states) {
      // One record has 18 items: the timestamp, 16 state values and the id.
      file << state.timestamp;
      file.Values(InertialStateVector(state), true);
      file << "," << state.id.ToString() << "\n";
    }
  }
  {
    CsvFile file(directory + "/landmark_states.txt");
    for (const DPtr<map_structure::PointLandmark>& landmark : map.point_landmarks()) {
      if (!landmark->is_valid) continue;
      file << landmark.GetId().ToString();
      // Both forms have three values and the row does not say which one was written, so a reader
      // needs the landmark's is_inverse_depth flag to interpret them.
      file.Values(landmark->is_inverse_depth ? landmark->inverse_depth_point : landmark->G_point,
                  true);
      file << "\n";
    }
  }
  for (const auto& [camera_id, state] : camera_states) {
    {
      CsvFile file(directory + "/camera_intrinsics_" + camera_id.ToString() + ".txt");
      file.Values(state.intrinsics, false);
      file << "\n";
    }
    // No block of its own is needed here: the loop body ends right after the writes and closes the
    // file before the next camera.
    CsvFile file(directory + "/imu_camera_extrinsics_" + camera_id.ToString() + ".txt");
    file.Values(Eigen::Vector4d(state.I_q_C), false);
    file.Values(Eigen::Vector3d(state.I_p_C), true);
    file << "\n";
  }
  return true;
}

void ExportStatesAndSigmas(const StateBuffers& state_buffers,
                           const IdMap<CameraCalibrationState>& camera_states,
                           const WlsOptions& wls_options, const map_structure::Map& map,
                           ceres::Problem* problem) {
  CHECK_NOTNULL(problem);
  InertialStateCovarianceTable state_covariances;
  // A failure here skips just this file; the landmark and calibration parts below still run.
  if (ComputeInertialStatesCovariances(map, state_buffers.inertial_states, problem,
                                       &state_covariances)) {
    std::ofstream file("inertial_state_data.txt", std::ios_base::out | std::ios_base::trunc);
    for (const InertialState& state : state_buffers.inertial_states) {
      const auto covariance = state_covariances.find(state.id);
      const DPtr<map_structure::Keyframe> keyframe = map.GetKeyframe(state.id);
      const Eigen::Vector4d& G_q_I = keyframe->G_T_I.quaternion();
      // Negating the vector part inverts a unit quaternion whose scalar is the last entry. The map
      // half of the row has the same layout as the solver half: quaternion, nine speed and bias
      // values, position.
      const Eigen::Vector4d I_q_G(-G_q_I(0), -G_q_I(1), -G_q_I(2), G_q_I(3));
      file << state.timestamp << " " << I_q_G.transpose().format(kFormatted) << " "
           << keyframe->bw_v_ba.transpose().format(kFormatted) << " "
           << keyframe->G_T_I.translation().transpose().format(kFormatted) << " "
           << Eigen::Vector4d(state.pose).transpose().format(kFormatted) << " "
           << Eigen::Matrix<double, 9, 1>(state.speed_and_bias).transpose().format(kFormatted)
           << " " << Eigen::Vector3d(state.pose + 4).transpose().format(kFormatted);
      // Fifteen deviations face sixteen state values, because a unit quaternion has four entries
      // but three degrees of freedom. A state missing from the table keeps zeros, so its row still
      // has 1 + 16 + 16 + 15 = 48 items.
      Eigen::Matrix<double, 15, 1> sigmas = Eigen::Matrix<double, 15, 1>::Zero();
      if (covariance != state_covariances.end()) sigmas = StandardDeviations(covariance->second);
      for (int i = 0; i < 15; ++i) file << " " << sigmas(i);
      file << "\n";
    }
  }

  LandmarkCovarianceTable landmark_covariances;
  if (ComputeLandmarkCovariancesExact(map, problem, &landmark_covariances)) {
    std::ofstream file("point_landmark_data.txt", std::ios_base::out | std::ios_base::trunc);
    // Rows follow the covariance table, so a landmark without an entry there gets no row.
    for (const auto& [landmark_id, covariance] : landmark_covariances) {
      const DPtr<map_structure::PointLandmark> landmark = map.GetPointLandmark(landmark_id);
      const Eigen::Vector3d& block =
          landmark->is_inverse_depth ? landmark->inverse_depth_point : landmark->G_point;
      file << block.transpose().format(kFormatted) << " "
           << StandardDeviations(covariance).transpose().format(kFormatted) << "\n";
    }
  }

  for (const auto& [camera_id, camera_dptr] : map.cameras()) {
    const DPtr<map_structure::Camera>* camera_dptr_it = &camera_dptr;
    // The camera is dereferenced further down, so a non-resident one stops the program here,
    // before its files are opened.
    CHECK(camera_dptr_it->IsResident());
    const CameraCalibrationState& state = generic::GetValueOrDie(camera_states, camera_id);
    const size_t n = state.intrinsics.size();
    Eigen::MatrixXd intrinsics_covariance = Eigen::MatrixXd::Zero(n, n);
    // The covariance is requested only if intrinsics are estimated. When the request fails, the
    // matrix is cleared in case it was partly filled. Zeros in the file thus mean either not
    // estimated or not computed.
    if (wls_options.estimate_camera_intrinsics &&
        !ComputeCameraIntrinsicsCovariance(state.intrinsics, problem, &intrinsics_covariance)) {
      intrinsics_covariance.setZero();
    }
    {
      std::ofstream file("cam_intrinsics_data_" + camera_id.ToString() + ".txt",
                         std::ios_base::out | std::ios_base::trunc);
      file << Eigen::VectorXd(camera_dptr->params()).transpose().format(kFormatted) << " "
           << Eigen::Map<const Eigen::VectorXd>(state.intrinsics.data(), n)
                  .transpose()
                  .format(kFormatted)
           << " " << StandardDeviations(intrinsics_covariance).transpose().format(kFormatted)
           << "\n";
    }
    Eigen::Matrix<double, 6, 6> extrinsics_covariance = Eigen::Matrix<double, 6, 6>::Zero();
    // The callee gets raw storage for 36 doubles. Row or column order makes no difference to the
    // output, because just the diagonal is read.
    if (wls_options.estimate_imu_camera_extrinsics &&
        !ComputeImuCameraExtrinsicsCovariance(state.I_q_C, state.I_p_C, problem,
                                              extrinsics_covariance.data())) {
      extrinsics_covariance.setZero();
    }
    const Eigen::Matrix<double, 6, 1> sigmas = StandardDeviations(extrinsics_covariance);
    std::ofstream file("imu_cam_ext_data_" + camera_id.ToString() + ".txt",
                       std::ios_base::out | std::ios_base::trunc);
    // Twenty items: two quaternions (0 to 7), rotation deviations (8 to 10), two positions (11 to
    // 16) and position deviations (17 to 19). In both couples the map value precedes the solver
    // value.
    file << camera_dptr->I_T_C.quaternion().transpose().format(kFormatted) << " "
         << Eigen::Vector4d(state.I_q_C).transpose().format(kFormatted) << " " << sigmas(0) << " "
         << sigmas(1) << " " << sigmas(2) << " "
         << camera_dptr->I_T_C.translation().transpose().format(kFormatted) << " "
         << Eigen::Vector3d(state.I_p_C).transpose().format(kFormatted) << " " << sigmas(3) << " "
         << sigmas(4) << " " << sigmas(5) << "\n";
  }
}

bool LogVisualResiduals(const MapLandmarkConfig& map_landmark_config,
                        const DebugOptions& debug_options,
                        const std::vector<ceres::ResidualBlockId>& visual_residual_block_ids,
                        ceres::Problem* problem) {
  CHECK_NOTNULL(problem);
  if (WarnWithoutDirectory(debug_options)) return false;
  ceres::Problem::EvaluateOptions options;
  options.residual_blocks = visual_residual_block_ids;
  // A robust loss would rescale the residuals, and multiplying by sigma would then no longer give
  // pixels.
  options.apply_loss_function = false;
  options.num_threads = 1;
  std::vector<double> residuals;
  problem->Evaluate(options, nullptr, &residuals, nullptr, nullptr);
  CsvFile file(debug_options.evaluation_log_directory + "/viwls_visual_residuals.txt");
  const double sigma = map_landmark_config.keypoint_pixel_sigma;
  // Residuals are read in pairs, which presumes two-dimensional blocks. With a sigma of 2 the pair
  // (0.5, -0.25) becomes "1,-0.5". Writing the bound as i + 1 < size avoids the unsigned
  // wrap-around that size() - 1 would bring for an empty vector.
  for (size_t i = 0; i + 1 < residuals.size(); i += 2) {
    file << residuals[i] * sigma << "," << residuals[i + 1] * sigma << "\n";
  }
  return true;
}

}  // namespace visual_inertial_optimization
