/*
 * Decides whether a frame is processed, then removes matches that do not fit one camera motion.
 * ProcessMatches gates the frame by time and index, reorders the previous measurements by current
 * keypoint, runs RANSAC per camera and, for a stereo rig, once more over both cameras. The
 * rotation it needs comes from IntegrateGyro or, if no gyro samples connect the frames, from
 * RotationFromFeatures. The last frame's index and time, the thresholds and the random generator
 * persist between calls, so frames must be passed in order and results depend on earlier calls.
 */
#include "perception/image_processing/feature_processing/feature_processing.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "base/engine_data/imu_sample_gap.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

// The result goes into the statistics only; matches and directions are not computed from it.
DEFINE_bool(do_five_point_ransac, false,
            "Do 5-point ransac on the image features in order to provide an independent rotation "
            "estimate. This is useful for debugging timing offsets.");
DEFINE_bool(enable_vio_callback_for_feature_processing, true,
            "If available, obtain IMU and camera parameters from VIO for feature process. This "
            "flag should be disabled if you want to obtain deterministic results for frontend "
            "tracking and backend mapping in software development.");
DEFINE_double(min_time_between_processed_features, 0.085,
              "Process (and publish) features from images seperated atleast by these many sec. If "
              "set to <=0, we will process and publish features at frame frequency. Currently VIO "
              "is tuned for 0.085 =< min_time <= 0.1 sec.");
DEFINE_double(ransac_confidence, 0.99,
              "Adaptive termination confidence for RANSAC outlier rejection.");
DEFINE_int32(ransac_max_iterations, 50, "Maximum iterations for RANSAC outlier rejection.");
DEFINE_double(rotation_error_threshold_deg, 0.2,
              "Threshold for accepting the zero-point RANSAC hypothesis [deg].");
DEFINE_uint64(zero_parallax_landmark_number_threshold, 100,
              "The minimum number of features which must be inliers to accept zero parallax "
              "hypothesis.");

namespace feature_processing {
namespace {

// In seconds. Frame intervals below it get a temporal RANSAC ratio of 0.94, those from it upwards
// 0.89.
constexpr double kLongFrameInterval = 0.085;
// Matches that must agree on the motion before a rotation from the features replaces the gyro.
constexpr int kMinFeatureRotationInliers = 30;

// The angle is the first component of the angle-axis vector; its sign is dropped, so the
// statistics carry no direction of turn.
double RotationAngle(const Eigen::Vector4d& q) {
  return std::abs(geometry_toolbox::QuaternionToAngleAxis(q)(0));
}

// Column j and valid[j] belong to current keypoint j. An unmatched keypoint has a zero column and
// valid 0, so the column must not be read without its flag.
struct AlignedPrevious {
  Eigen::Matrix2Xd measurements;
  std::vector<uint8_t> valid;
};

// Previous-frame measurements and validity reordered by current keypoint.
AlignedPrevious AlignPrevious(const IndexMatches& matches, int number_of_t2_measurements,
                              const Eigen::Matrix2Xd& measurements_t1,
                              const Eigen::Matrix2Xd& undistorted_measurements_t1,
                              const std::vector<uint8_t>& valid_t1,
                              const std::vector<uint8_t>& valid_t2) {
  // Inverts the match list; -1 marks a current keypoint without a match. If two matches name the
  // same current keypoint, the later one wins. For example, the match (5, 2) among 4 current
  // keypoints puts t1 column 5 into column 2 and leaves the other three zero and invalid.
  std::vector<int> index_t2_to_index_t1(number_of_t2_measurements, -1);
  for (const auto& previous_current_index : matches) {
    CHECK(previous_current_index.second < number_of_t2_measurements);
    CHECK(previous_current_index.second >= 0);
    index_t2_to_index_t1[previous_current_index.second] = previous_current_index.first;
  }
  // measurements_t1 serves for this column count alone; the values copied below are the
  // undistorted ones.
  CHECK(measurements_t1.cols() == undistorted_measurements_t1.cols());
  CHECK(static_cast<int>(valid_t1.size()) == undistorted_measurements_t1.cols());
  CHECK(static_cast<int>(valid_t2.size()) == number_of_t2_measurements);

  AlignedPrevious aligned;
  aligned.measurements.setZero(2, number_of_t2_measurements);
  aligned.valid.assign(number_of_t2_measurements, 0);
  for (int j = 0; j < number_of_t2_measurements; ++j) {
    const int index_t1 = index_t2_to_index_t1[j];
    if (index_t1 == -1) continue;
    CHECK(index_t1 >= 0);
    CHECK(static_cast<int>(index_t1) < undistorted_measurements_t1.cols());
    aligned.measurements.col(j) = undistorted_measurements_t1.col(index_t1);
    // Both ends must have undistorted successfully; one bad end makes the pair unusable for
    // RANSAC.
    aligned.valid[j] = valid_t1[index_t1] && valid_t2[j];
  }
  return aligned;
}

}  // namespace

FeatureProcessing::FeatureProcessing(const camera_models::CameraModel<double>& camera_model_0,
                                     const camera_models::CameraModel<double>* camera_model_1,
                                     double min_frame_interval)
    : camera_model_0_(camera_model_0.Clone()),
      camera_model_1_(camera_model_1 != nullptr ? camera_model_1->Clone() : nullptr),
      is_stereo_(camera_model_1 != nullptr),
      min_frame_interval_(min_frame_interval) {
  // Gives the thresholds usable values before the first ProcessMatches call, since
  // RotationFromFeatures reads the temporal one and it would otherwise be 0.
  SetThresholds(kLongFrameInterval);
}

// Dividing by the mean focal length turns pixel distances into the normalized units of undistorted
// measurements. The temporal threshold is stored squared, the stereo one is not: a focal length of
// 500 gives about 2.05e-5 and 0.0085. Only the ratio depends on the frame interval.
void FeatureProcessing::SetThresholds(double frame_interval) {
  temporal_ransac_ratio_ = frame_interval < kLongFrameInterval ? 0.94 : 0.89;
  const Eigen::Vector4d pinhole = camera_model_0_->pinhole_params();
  const double focal_length_average = 0.5 * (pinhole(0) + pinhole(1));
  CHECK(focal_length_average > 0) << "Average focal lengths should be positive.";
  const double t = 2.2624 / focal_length_average;
  temporal_ransac_threshold_ = t * t;
  stereo_ransac_threshold_ = 4.242 / focal_length_average;
}

// Sets what the next ProcessMatches call is gated against. With an index other than INT_MIN the
// next accepted frame counts as having a predecessor and is fully processed, not just recorded.
void FeatureProcessing::SetPreviousFrame(int32_t frame_index, double timestamp) {
  previous_frame_index_ = frame_index;
  previous_timestamp_ = timestamp;
}

// temporal_matches is both input and output: RANSAC gets it to reduce to the inliers. A true
// result means the frame was accepted, which includes the first frame, whose matches come back
// unfiltered and whose directions are zero.
bool FeatureProcessing::ProcessMatches(
    const std::vector<engine_data::FeatureMeasurements>& features_t1,
    const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted_features_t1,
    const std::vector<engine_data::FeatureMeasurements>& features_t2,
    const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted_features_t2,
    const std::vector<bool>& rolling_shutter, const Eigen::Vector4d& I_t2_q_I_t1,
    bool gyro_rotation, const engine_data::TransformationVector& I_T_C, std::vector<IndexMatches>* temporal_matches,
    IndexMatches* stereo_matches, std::vector<Eigen::Vector3d>* C_t1_p_C_t2_vector,
    engine_data::FeatureTrackingStatistics* statistics) {
  CHECK_NOTNULL(temporal_matches);
  CHECK_NOTNULL(stereo_matches);
  CHECK_NOTNULL(C_t1_p_C_t2_vector);
  CHECK_NOTNULL(statistics);
  CHECK(!undistorted_features_t2.empty());
  CHECK(!features_t2.empty());
  // These may be longer than the match list, but the transformations and directions must number
  // exactly two for stereo and one otherwise.
  CHECK(I_T_C.size() >= temporal_matches->size());
  CHECK(features_t2.size() >= temporal_matches->size());
  CHECK(undistorted_features_t2.size() >= temporal_matches->size());
  if (is_stereo_) {
    CHECK(2u == I_T_C.size());
    CHECK(2u == C_t1_p_C_t2_vector->size());
  } else {
    CHECK(1u == I_T_C.size());
    CHECK(1u == C_t1_p_C_t2_vector->size());
  }

  // Cleared before the gates, so a declined frame reports zero directions and counts instead of
  // those of an earlier call.
  for (Eigen::Vector3d& direction : *C_t1_p_C_t2_vector) direction.setZero();
  statistics->num_inlier_matches = 0;
  statistics->ransac_iterations = 0;
  statistics->low_parallax = 0;
  statistics->zero_parallax = 0;
  statistics->five_point_rotation[0] = 0.0;
  statistics->five_point_rotation[1] = 0.0;

  const double timestamp = features_t2[0].timestamp;
  // Measured from the last processed frame. Before the first one the previous timestamp is
  // practically zero, so the interval is then the timestamp itself.
  const double frame_interval = timestamp - previous_timestamp_;
  statistics->gyro_rotation[0] = RotationAngle(I_t2_q_I_t1);
  statistics->gyro_rotation[1] = statistics->gyro_rotation[0] / frame_interval;

  const int32_t frame_index = features_t2[0].frame_index;
  // The index moves on but the timestamp stays, so waiting time adds up. With a minimum of 0.085,
  // frames 0.05 apart are declined at 0.05 and get through at 0.10.
  if (frame_interval < min_frame_interval_) {
    previous_frame_index_ = frame_index;
    return false;
  }
  // A repeated or older index is declined without changing the stored index or time.
  if (previous_frame_index_ >= frame_index) {
    LOG(WARNING) << "Skipping frame_index (" << frame_index << ") since it's <= than previous("
                 << previous_frame_index_ << ")";
    return false;
  }
  // Saved because the member is overwritten before the first-frame test below needs the old value.
  const int32_t old_previous_frame_index = previous_frame_index_;
  previous_timestamp_ = timestamp;
  previous_frame_index_ = frame_index;
  SetThresholds(frame_interval);
  // INT_MIN means no frame has been recorded. The index and time stored just above make this frame
  // the reference for the next.
  if (old_previous_frame_index == INT_MIN) {
    LOG(WARNING) << "Skipping first feature measurement because we don't have a previous to diff "
                    "against.";
    return true;
  }

  // The t1 sets are checked only from here on, since the first frame has no predecessor and may
  // come without them.
  CHECK(features_t1.size() == features_t2.size());
  CHECK(undistorted_features_t1.size() == features_t2.size());
  CHECK(undistorted_features_t2.size() == features_t2.size());
  if (is_stereo_) {
    CHECK(features_t2.size() == 2u) << "Stereo processing requested but not given two frames.";
    CHECK(features_t2[0].frame_index == features_t2[1].frame_index);
    CHECK(temporal_matches->size() == 2u);
  }
  CHECK(!temporal_matches->empty());

  // Prepare for ransac.
  const size_t num_cameras = temporal_matches->size();
  std::vector<AlignedPrevious> aligned(num_cameras);
  // Pointers into the caller's t2 sets, to avoid copying the matrices; they are used within this
  // call only.
  std::vector<const Eigen::Matrix2Xd*> current(num_cameras);
  std::vector<const std::vector<uint8_t>*> current_valid(num_cameras);
  for (size_t i = 0; i < num_cameras; ++i) {
    // rolling_shutter may be shorter than the camera list; a camera without an entry uses its
    // uncompensated measurements.
    const bool compensated = i < rolling_shutter.size() && rolling_shutter[i];
    const Eigen::Matrix2Xd& measurements_t1 =
        compensated ? features_t1[i].previous_measurements : features_t1[i].measurements;
    const Eigen::Matrix2Xd& undistorted_t1 =
        compensated ? undistorted_features_t1[i].previous_undistorted_measurements
                    : undistorted_features_t1[i].undistorted_measurements;
    current[i] = compensated ? &undistorted_features_t2[i].previous_undistorted_measurements
                             : &undistorted_features_t2[i].undistorted_measurements;
    current_valid[i] = &undistorted_features_t2[i].valid_undistorted_measurements;
    // Done for all cameras before RANSAC starts to change the match lists, so the stereo step
    // later works on the matches as they were passed in.
    aligned[i] = AlignPrevious((*temporal_matches)[i], static_cast<int>(current[i]->cols()),
                               measurements_t1, undistorted_t1,
                               undistorted_features_t1[i].valid_undistorted_measurements,
                               *current_valid[i]);
  }

  if (FLAGS_do_five_point_ransac) {
    // Uses camera 0 only. It takes the same random generator as the steps below, so switching it
    // on can change their draws.
    const Eigen::Vector4d q = RunFivePointRansac(&random_generator_, *current[0],
                                                 aligned[0].measurements, aligned[0].valid);
    statistics->five_point_rotation[0] = RotationAngle(q);
    statistics->five_point_rotation[1] = statistics->five_point_rotation[0] / frame_interval;
  }

  for (size_t i = 0; i < num_cameras; ++i) {
    // Without a gyro rotation this branch reports no iterations or parallax flags, so those
    // statistics keep the zeros set above.
    if (!gyro_rotation) {
      RunTemporalRansacWithoutRotation(&random_generator_, *current[i], aligned[i].measurements,
                                       aligned[i].valid, temporal_ransac_threshold_,
                                       &(*C_t1_p_C_t2_vector)[i], &(*temporal_matches)[i]);
      continue;
    }
    int32_t iterations = 0;
    bool low_parallax = false;
    bool zero_parallax = false;
    RunTemporalRansac(&random_generator_, I_T_C[i], I_t2_q_I_t1, *current[i],
                      aligned[i].measurements, aligned[i].valid, &(*C_t1_p_C_t2_vector)[i],
                      &iterations, temporal_ransac_threshold_, temporal_ransac_ratio_,
                      &low_parallax, &zero_parallax, &(*temporal_matches)[i]);
    // Iterations add up over the cameras, while a parallax flag is set as soon as one camera
    // reports it.
    statistics->ransac_iterations += iterations;
    statistics->low_parallax |= low_parallax;
    statistics->zero_parallax |= zero_parallax;
  }

  if (is_stereo_) {
    // Camera 0's rotation C_t1_R_C_t2, the same one its temporal RANSAC uses: the stereo points
    // are triangulated at t2 and checked against their t1 observations.
    const Eigen::Matrix3d R_IC0 = I_T_C[0].R();
    // The inverse turns the t1-to-t2 rotation into t2-to-t1, and R_IC0 on both sides carries it
    // from the IMU's axes to camera 0's. Leaving out either would test the points against the
    // wrong motion.
    const Eigen::Matrix3d R = R_IC0.transpose() *
                              geometry_toolbox::QuaternionToRotationMatrix(
                                  geometry_toolbox::QuaternionInverse(I_t2_q_I_t1)) *
                              R_IC0;
    // On success camera 1's direction is derived from camera 0's, so that both describe one rigid
    // motion. On failure it keeps the value of its own temporal RANSAC.
    if (RunStereoRansac(&random_generator_, I_T_C, R, *current[0], aligned[0].measurements,
                        aligned[0].valid, *current[1], aligned[1].measurements, aligned[1].valid,
                        stereo_ransac_threshold_, &(*C_t1_p_C_t2_vector)[0], stereo_matches)) {
      (*C_t1_p_C_t2_vector)[1] =
          CameraOneDirection(I_T_C[0], I_T_C[1], R, (*C_t1_p_C_t2_vector)[0]);
    }
  }
  // Counted after RANSAC, so these are inliers, summed over the cameras. Stereo matches are not
  // included.
  for (const IndexMatches& matches : *temporal_matches) {
    statistics->num_inlier_matches += static_cast<int32_t>(matches.size());
  }
  return true;
}

// Leaves the stored frame index, time and thresholds alone, so it can run before ProcessMatches on
// the same frame to supply its rotation.
bool FeatureProcessing::RotationFromFeatures(
    const engine_data::UndistortedFeatureMeasurements& undistorted_t1,
    const engine_data::UndistortedFeatureMeasurements& undistorted_t2,
    const geometry_toolbox::TypedTransformation<double>& I_T_C, const IndexMatches& matches,
    Eigen::Vector4d* I_t2_q_I_t1) {
  CHECK_NOTNULL(I_t2_q_I_t1);
  const Eigen::Matrix2Xd& current = undistorted_t2.undistorted_measurements;
  // The undistorted matrix is passed twice because AlignPrevious reads only the column count of
  // the first.
  const AlignedPrevious aligned = AlignPrevious(
      matches, static_cast<int>(current.cols()), undistorted_t1.undistorted_measurements,
      undistorted_t1.undistorted_measurements, undistorted_t1.valid_undistorted_measurements,
      undistorted_t2.valid_undistorted_measurements);
  Eigen::Matrix<double, 3, 4> P;
  std::vector<int> inliers;
  // The inlier minimum of 30 is handed to RANSAC. If it fails, the caller's rotation is left as it
  // was.
  if (!RunEssentialRansac(&random_generator_, current, aligned.measurements, aligned.valid,
                          temporal_ransac_threshold_, kMinFeatureRotationInliers, &P, &inliers)) {
    return false;
  }
  const Eigen::Matrix3d R_IC = I_T_C.R();
  // P holds the camera rotation from t2 to t1. Here R_IC goes from camera to IMU axes, the
  // opposite of the conversion in ProcessMatches, and the inverse below then gives t1 to t2.
  const Eigen::Matrix3d I_t1_R_I_t2 = R_IC * P.leftCols<3>() * R_IC.transpose();
  *I_t2_q_I_t1 = geometry_toolbox::QuaternionInverse(
      geometry_toolbox::RotationMatrixToQuaternion(I_t1_R_I_t2));
  return true;
}

// Expresses camera 0's motion in camera 1's frame by going to camera 0, moving, and coming back.
Eigen::Vector3d CameraOneDirection(const geometry_toolbox::TypedTransformation<double>& I_T_C0,
                                   const geometry_toolbox::TypedTransformation<double>& I_T_C1,
                                   const Eigen::Matrix3d& R, const Eigen::Vector3d& C0_t1_p_C0_t2) {
  const geometry_toolbox::TypedTransformation<double> C1_T_C0 = I_T_C1.Inverse() * I_T_C0;
  Eigen::Matrix<double, 3, 4> T;
  T << R, C0_t1_p_C0_t2;
  const geometry_toolbox::TypedTransformation<double> motion(T);
  // The translation is A t + p - A R A^T p, with A and p the rotation and translation of C1_T_C0.
  // If R is the identity, the p terms cancel and the direction is merely turned into camera 1's
  // axes. Otherwise the offset between the cameras contributes, so the length of the input
  // matters. The result is not normalized.
  return (C1_T_C0 * motion * C1_T_C0.Inverse()).translation();
}

// Builds a list of gyro readings that starts exactly at t_start and ends exactly at t_end, then
// chains one quaternion step per pair of neighbours. Samples must be sorted by time, because the
// first and last stand for the covered range and the searches scan forward. The output is set to
// the identity first and overwritten only at the end, so a false return leaves the identity.
bool IntegrateGyro(const Eigen::Matrix3d& M, const Eigen::Vector3d& b,
                   const engine_data::ImuMeasurementVector& imu_measurements,
                   const imu_integrator::ImuIntegrator& imu_integrator,
                   Eigen::Vector4d* I_end_q_I_start, double t_start, double t_end) {
  CHECK_NOTNULL(I_end_q_I_start);
  *I_end_q_I_start << 0.0, 0.0, 0.0, 1.0;
  if (t_start > t_end) {
    LOG(ERROR) << "Timestamps are out of order. Can't integrate.";
    return false;
  }
  if (t_start == t_end) {
    LOG(ERROR) << "Input timestamps are the same. No integration needed.";
    return false;
  }
  if (imu_measurements.empty()) {
    LOG(ERROR) << "No gyro samples available for integration.";
    return false;
  }
  const double first_time = imu_measurements.front().timestamp;
  const double last_time = imu_measurements.back().timestamp;
  // Times equal to the first or last sample are still covered; nothing is extrapolated.
  if (t_start < first_time || t_end > last_time) {
    std::ostringstream message;
    message << std::setprecision(18) << "Gyro samples do not cover << [ " << t_start << " ; "
            << t_end << " ] sec. Use identity R. Gyro samples cover [ " << first_time << " ; "
            << last_time << " ] sec.";
    LOG(WARNING) << message.str();
    return false;
  }

  // Gyro reading of a sample, stamped with the sample's time.
  auto gyro_of = [&imu_measurements](size_t k) {
    engine_data::Measurement<3> gyro = imu_measurements[k].gyro;
    // The interpolation and the step lengths below read the gyro's own timestamp, so it must agree
    // with the sample's.
    gyro.timestamp = imu_measurements[k].timestamp;
    return gyro;
  };
  // An exact hit returns the sample itself. Otherwise t lies between samples after - 1 and after.
  // Index 0 can only be an exact hit, because t is not before the first sample, so the CHECK on
  // after holds.
  auto interpolate = [&](size_t after, double t) {
    engine_data::Measurement<3> result = gyro_of(after);
    if (imu_measurements[after].timestamp != t) {
      CHECK(after > 0);
      CHECK(engine_data::InterpolateGyroData(gyro_of(after - 1), gyro_of(after), t, &result));
    }
    return result;
  };
  // Stays within the samples for both calls below, because t_end is not later than the last one.
  auto first_at_or_after = [&imu_measurements](double t) {
    size_t k = 0;
    while (k < imu_measurements.size() && imu_measurements[k].timestamp < t) ++k;
    return k;
  };
  const size_t s = first_at_or_after(t_start);
  const size_t e = first_at_or_after(t_end);
  // A step across a hole of the stream would stand in for motion nobody measured.
  for (size_t k = imu_measurements[s].timestamp > t_start ? s : s + 1; k <= e; ++k) {
    if (engine_data::IsImuSampleGap(imu_measurements[k - 1].timestamp,
                                    imu_measurements[k].timestamp)) {
      LOG(WARNING) << std::setprecision(18) << "Gyro samples missing from "
                   << imu_measurements[k - 1].timestamp << " to " << imu_measurements[k].timestamp
                   << " sec: no gyro rotation over [ " << t_start << " ; " << t_end << " ] sec.";
      return false;
    }
  }
  // Interval starts: the start sample, then every sample strictly between t_start and t_end.
  std::vector<engine_data::Measurement<3>> knots;
  knots.push_back(interpolate(s, t_start));
  for (size_t k = s; k < e; ++k) {
    // A sample exactly on t_start is already in the list as the start knot; adding it again would
    // duplicate it.
    if (imu_measurements[k].timestamp > t_start) knots.push_back(gyro_of(k));
  }
  knots.push_back(interpolate(e, t_end));

  Eigen::Vector4d q(0.0, 0.0, 0.0, 1.0);
  for (size_t k = 0; k + 1 < knots.size(); ++k) {
    const double dt = knots[k + 1].timestamp - knots[k].timestamp;
    // Samples with equal timestamps span no time and add no rotation.
    if (dt <= 0.0) continue;
    Eigen::Matrix<double, 6, 1> rates;
    // The corrected rates at the start and at the end of the step, three values each, in that
    // order.
    rates << M * (knots[k].measurement - b), M * (knots[k + 1].measurement - b);
    Eigen::Vector4d next;
    // A failed step drops the partial rotation in q; the caller sees the identity.
    if (!imu_integrator.IntegrateQuaternion(q, rates, &next, dt)) return false;
    q = next;
  }
  *I_end_q_I_start = q;
  return true;
}

// IntegrateGyro applies M and b to the samples itself, so the integrator needs no correction of
// its own. The noise terms are zero because only the rotation is wanted, not its uncertainty.
imu_integrator::ImuIntegrator MakeGyroIntegrator() {
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  parameters.gyro_noise_sigma = 0.0;
  parameters.gyro_bias_sigma = 0.0;
  parameters.accel_noise_sigma = 0.0;
  parameters.accel_bias_sigma = 0.0;
  return imu_integrator::ImuIntegrator(parameters);
}

}  // namespace feature_processing
