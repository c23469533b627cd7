/*
 * Follows camera features from frame to frame, and between two cameras when there are two, and
 * labels them with track ids. Image, feature and IMU handlers store their input in data_synchro_
 * under mutex_ and call Process, which matches at most one synchronized feature set and then
 * tracks the images that are ready. A matched feature set seeds the KLT tracks, so matching has to
 * come before tracking, and each new seed restarts the accumulated rotation. Odometry results
 * arrive separately and change the gyro bias, extrinsics and time offset under vio_mutex_; code
 * holding mutex_ may take vio_mutex_, and nothing here locks them in the opposite order.
 */
#include "perception/feature_combo/feature_combo_node.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/engine_data/timestamp_constants.h"
#include "base/engine_data/vio_state_types.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "base/statistics/timer.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/image_processing/feature_processing/rolling_shutter_compensation.h"

namespace feature_combo {
namespace {

constexpr char kNodeName[] = "FeatureComboNode";
// Minimum spacing of Process calls made from single IMU samples, about 28.6 ms. With a sample
// every 5 ms, the sixth after a trigger, at 30 ms, is the first to exceed it.
constexpr double kImuTriggerInterval = 1.0 / 35.0;
constexpr int kStereoBinWidth = 25;
constexpr int kStereoBinHeight = 19;
// Lower limit for the matcher size: a descriptor flag of 500 still gives 800, while 1200 gives
// 1200.
constexpr int kMinMatcherCapacity = 800;
constexpr float kMaxKltSeedScale = 2.5f;
// Takes the place of FLAGS_min_time_between_processed_features in the KLT instance of
// FeatureProcessing. Images at 30 Hz are about 33 ms apart, which is above these 25 ms.
constexpr double kMinKltFrameInterval = 0.025;

// Expresses the IMU rotation q in camera axes by conjugation: go from camera to IMU, rotate, and
// come back. The rotation angle stays the same, and an identity q gives identity whatever the
// extrinsics are.
Eigen::Vector4d CameraRotation(const Eigen::Vector4d& q_IC, const Eigen::Vector4d& q) {
  return geometry_toolbox::QuaternionMultiplication(
      geometry_toolbox::QuaternionInverse(q_IC), geometry_toolbox::QuaternionMultiplication(q, q_IC));
}

brenvik::SensorFrameId Frame(int32_t id) { return static_cast<brenvik::SensorFrameId>(id); }

// ProcessKltTracking compares this value with == against stored frame timestamps, so headers must
// be filled with the same product, timestamp_ns * 1e-9. Dividing by 1e9 instead could differ in
// the last bit and trip that CHECK.
double ImageSeconds(const ScopedImagePtr& image) { return (*image)->timestamp_ns * 1e-9; }

// The prior-free matches, then those of the predicted search whose keypoints they leave
// unused: a wrong rotation prediction pairs keypoints wrongly, a search over the whole image
// pairs only the distinctive ones.
void MergeMatches(const feature_processing::IndexMatches& prior_free,
                  feature_processing::IndexMatches* matches) {
  std::set<int32_t> previous_used, current_used;
  for (const auto& match : prior_free) {
    previous_used.insert(match.first);
    current_used.insert(match.second);
  }
  feature_processing::IndexMatches merged = prior_free;
  for (const auto& match : *matches) {
    // Both ends must be free, so that no keypoint is given two partners across the two lists. With
    // prior-free (1,4) and predicted (1,5), (2,4), (3,6), the first two predicted pairs clash on 1
    // and on 4, and the result is (1,4), (3,6).
    if (!previous_used.count(match.first) && !current_used.count(match.second)) {
      merged.push_back(match);
    }
  }
  matches->swap(merged);
}

}  // namespace

// Fills one vector entry per camera, so index i in every per-camera vector is the position in
// camera_ids_, not the camera id. A failed CHECK or LOG(FATAL) ends the process, so later code can
// rely on extrinsics and lookup tables being there for each camera.
FeatureComboNode::FeatureComboNode(
    const std::vector<int32_t>& camera_ids,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    uint32_t image_cache_size)
    : data_synchro_(camera_ids, calibration_provider, image_cache_size,
                    FLAGS_time_sync_integration_buffer),
      camera_ids_(camera_ids),
      imu_integrator_(feature_processing::MakeGyroIntegrator()),
      use_30hz_klt_(FLAGS_use_30hz_klt_on_DoG) {
  CHECK(calibration_provider);
  CHECK(static_cast<int>(camera_ids.size()) <= engine_data::kNumberOfCameras);
  CHECK(!camera_ids.empty());
  const size_t n = camera_ids_.size();

  const int matcher_capacity =
      std::max<int>(FLAGS_max_number_of_descriptors_to_extract, kMinMatcherCapacity);
  for (size_t i = 0; i < n; ++i) {
    if (!calibration_provider->CheckExtrinsicsAvailable(brenvik::kIMUID0, Frame(camera_ids_[i]))) {
      LOG(FATAL) << "Check failed: calibration_provider->CheckExtrinsicsAvailable( "
                    "brenvik::SensorFrameId::kIMUID0, camera_ids_[i]) "
                 << "IMU to camera, " << camera_ids_[i]
                 << ", transformation not found. There should at least be a CAD calibration file.";
    }
    const geometry_toolbox::TypedTransformation<double> I_T_C =
        calibration_provider->GetExtrinsics(brenvik::kIMUID0, Frame(camera_ids_[i]));
    // Kept apart from I_T_C_, which odometry overwrites, so that OnVioStatus can return to the
    // calibrated values.
    calibration_I_T_C_.push_back(I_T_C);
    I_T_C_.push_back(I_T_C);
    const camera_models::CameraModel<double>& camera =
        calibration_provider->GetCameraModel(camera_ids_[i]);
    const Eigen::VectorXd params = camera.params();
    undistortion_luts_.push_back(geometry_toolbox::MakeUndistortionLUT(params));
    distortion_luts_.push_back(geometry_toolbox::MakeDistortionLUT(params));
    // The tables are dereferenced for every frame without a further test, so a camera model that
    // has none must stop here.
    CHECK(undistortion_luts_.back() && distortion_luts_.back())
        << "No lookup tables for camera " << camera_ids_[i] << " of type " << camera.camera_type();
    shutter_readout_times_.push_back(camera.shutter_readout_time());
    has_rolling_shutter_.push_back(camera.has_rolling_shutter());
    image_heights_.push_back(camera.image_height());
    // Each pass replaces the grid, so the last camera's model remains. With two cameras that is
    // camera 1, whose features are the ones put into the grid before stereo matching.
    stereo_bins_ = std::make_unique<stereo_matcher::BinGrid>(camera, kStereoBinWidth,
                                                             kStereoBinHeight);
    feature_matchers_.push_back(feature_tracker::CreateFeatureMatcher(
        camera, matcher_capacity, FLAGS_use_gyro_based_matcher, camera.has_rolling_shutter()));
  }

  const camera_models::CameraModel<double>& matched_camera =
      calibration_provider->GetCameraModel(camera_ids_[0]);
  // Serves camera 0 alone. The last argument is the full image width, in line with its use for
  // matching across the whole image when no rotation is known.
  prior_free_matcher_ = std::make_unique<feature_tracker::BruteForceFeatureMatcher>(
      matched_camera.image_width(), matched_camera.image_height(), matcher_capacity,
      matched_camera.image_width());

  const imu_toolbox::LinearImuModel imu_model = calibration_provider->GetImuModel(brenvik::kIMUID0);
  default_gyro_bias_ = imu_model.default_gyro_bias();
  gyro_bias_ = default_gyro_bias_;
  gyro_intrinsics_ = imu_model.GyroIntrinsicMatrix();

  // n is at least 1 here, so this gives 1: KLT follows camera 0 even in a stereo setup, while
  // camera 1 just gets frame headers.
  num_klt_cameras_ = std::min<size_t>(n, 1);
  if (use_30hz_klt_) {
    LOG(INFO) << "Number of cameras on which DoG seeded KLT is done: " << num_klt_cameras_;
  }

  const camera_models::CameraModel<double>& camera0 =
      calibration_provider->GetCameraModel(camera_ids_[0]);
  if (n == 1) {
    // A null second camera selects the mono case. Two instances are needed because each compares
    // against its own previous frame: the last matched feature set for one, the last seed for the
    // other.
    feature_processing_ = std::make_unique<feature_processing::FeatureProcessing>(
        camera0, nullptr, FLAGS_min_time_between_processed_features);
    klt_feature_processing_ = std::make_unique<feature_processing::FeatureProcessing>(
        camera0, nullptr, kMinKltFrameInterval);
  } else {
    if (!calibration_provider->CheckExtrinsicsAvailable(Frame(camera_ids_[0]),
                                                        Frame(camera_ids_[1]))) {
      LOG(FATAL) << "Check failed: calibration_provider->CheckExtrinsicsAvailable(camera_ids_[0], "
                    "camera_ids_[1]) Stereo camera extrinsics are not available.";
    }
    const camera_models::CameraModel<double>& camera1 =
        calibration_provider->GetCameraModel(camera_ids_[1]);
    feature_processing_ = std::make_unique<feature_processing::FeatureProcessing>(
        camera0, &camera1, FLAGS_min_time_between_processed_features);
    klt_feature_processing_ = std::make_unique<feature_processing::FeatureProcessing>(
        camera0, &camera1, kMinKltFrameInterval);
  }

  id_to_index_.resize(num_klt_cameras_);
  previous_features_and_imu_measurements_ =
      std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
  previous_klt_features_and_imu_measurements_ =
      std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
  // Process uses this timestamp as the lower time bound of its first request for synchronized
  // data, so it needs a defined value before any frame exists.
  previous_features_and_imu_measurements_->feature_measurements[0].timestamp = 0.0;
  previous_klt_features_and_imu_measurements_->feature_measurements[0].timestamp = 0.0;
  stereo_matcher_options_ = stereo_matcher::StereoMatcherOptions();
}

void FeatureComboNode::SetFeatureTracksAndIMUMeasurementsCallback(
    const FeatureTracksCallback& callback) {
  // The callbacks are invoked from Process while mutex_ is held. A callback that calls one of the
  // input handlers or setters on the same thread would lock the non-recursive mutex twice;
  // OnVioStatus and the getters use vio_mutex_, which is free at that moment.
  std::lock_guard<std::mutex> lock(mutex_);
  feature_tracks_and_imu_callback_ = callback;
}

void FeatureComboNode::SetKLTFeatureTracksAndIMUMeasurementsCallback(
    const FeatureTracksCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  klt_feature_tracks_and_imu_callback_ = callback;
}

void FeatureComboNode::SetDebugFeatureMatchesCallback(const DebugFeatureMatchesCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  debug_feature_matches_callback_ = callback;
}

void FeatureComboNode::OnRawFeatures(
    const std::shared_ptr<const engine_data::FeatureMeasurements>& features) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_synchro_.AddFeatures(features);
  Process();
}

// Features or images may be waiting for IMU data that covers them, so samples have to trigger
// Process as well, but not each one at full IMU rate.
void FeatureComboNode::OnImuMeasurement(const engine_data::ImuMeasurement& imu_measurement) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_synchro_.AddImuMeasurement(imu_measurement);
  // The absolute difference lets a timestamp that jumps backwards trigger too; a signed one would
  // stay silent until the clock caught up again.
  if (std::abs(imu_measurement.timestamp - last_imu_trigger_timestamp_) > kImuTriggerInterval) {
    Process();
    last_imu_trigger_timestamp_ = imu_measurement.timestamp;
  }
}

void FeatureComboNode::OnBatchImuMeasurements(
    const std::shared_ptr<const engine_data::ImuMeasurementVector>& imu_measurements) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null batch adds no samples but still runs Process on what is already stored.
  if (imu_measurements) {
    for (const engine_data::ImuMeasurement& m : *imu_measurements) {
      data_synchro_.AddImuMeasurement(m);
    }
  }
  Process();
}

void FeatureComboNode::OnImage(const engine_data::ImageClaimCheck& claim_check) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_synchro_.AddImages(claim_check);
  Process();
}

void FeatureComboNode::OnStereoImages(const engine_data::ImageClaimCheckPair& claim_checks) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_synchro_.AddStereoImages(claim_checks);
  Process();
}

// Takes vio_mutex_ and not mutex_, so a status can be stored while another thread is in the middle
// of matching. The new values are picked up the next time a helper reads them.
void FeatureComboNode::OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status) {
  std::lock_guard<std::mutex> lock(vio_mutex_);
  CHECK(vio_status);
  // initialization_state 3: the filter's window is initialised and the estimates are usable.
  if (vio_status->initialization_state == 3 && FLAGS_enable_vio_callback_for_feature_processing) {
    // The gyro bias is the first three entries of this vector. Bias, extrinsics and time offset
    // change under one lock, so a reader holding vio_mutex_ sees them from the same status.
    gyro_bias_ = vio_status->state.imu_biases_and_velocity.head<3>();
    // The copy below indexes the status by this node's camera positions, so a different number of
    // cameras must not get past this point.
    CHECK(vio_status->state.I_T_C_vector.size() == camera_ids_.size());
    for (size_t i = 0; i < camera_ids_.size(); ++i) I_T_C_[i] = vio_status->state.I_T_C_vector[i];
    time_offset_ = vio_status->state.t_s;
  } else {
    // Before the window starts the odometry reports the bias it starts from (at rest, the one
    // the gyroscope reads then).
    const bool starting =
        vio_status->initialization_state == 1 || vio_status->initialization_state == 2;
    // A starting bias is accepted when it is finite; a NaN would otherwise spread through each
    // integrated rotation. In any other state, or with the flag off, the calibrated default
    // applies.
    gyro_bias_ = starting && FLAGS_enable_vio_callback_for_feature_processing &&
                         vio_status->state.imu_biases_and_velocity.head<3>().allFinite()
                     ? Eigen::Vector3d(vio_status->state.imu_biases_and_velocity.head<3>())
                     : default_gyro_bias_;
    // Extrinsics and time offset go back to calibration as well, so estimates from an earlier
    // state 3 do not outlive it.
    time_offset_ = 0.0;
    I_T_C_ = calibration_I_T_C_;
  }
}

Eigen::Vector3d FeatureComboNode::gyro_bias() const {
  std::lock_guard<std::mutex> lock(vio_mutex_);
  return gyro_bias_;
}

engine_data::TransformationVector FeatureComboNode::I_T_C() const {
  std::lock_guard<std::mutex> lock(vio_mutex_);
  return I_T_C_;
}

double FeatureComboNode::time_offset() const {
  std::lock_guard<std::mutex> lock(vio_mutex_);
  return time_offset_;
}

// Frees the held images one by one, the last camera's first. It does not lock: the caller must
// already hold mutex_, as Process and ClearScopedImageBuffers do.
void FeatureComboNode::ReleasePreviousScopedImages() {
  while (!previous_scoped_images_.empty()) previous_scoped_images_.pop_back();
}

void FeatureComboNode::ClearScopedImageBuffers() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleasePreviousScopedImages();
  data_synchro_.ClearScopedImages();
  LOG(INFO) << "Cleared scoped_image buffers in feature_combo.";
}

// Requires mutex_ to be held. Returns true when a synchronized feature set was handed to matching,
// even if matching then rejected it; tracked images do not affect the result.
bool FeatureComboNode::Process() {
  auto samples = std::make_shared<engine_data::ImuMeasurementVector>();
  double previous_time, time_offset;
  {
    std::lock_guard<std::mutex> lock(vio_mutex_);
    previous_time = previous_features_and_imu_measurements_->feature_measurements[0].timestamp;
    time_offset = time_offset_;
  }
  std::vector<FeaturePtr> features;
  bool processed = false;
  // The lower bound is moved by time_offset onto the IMU time scale, as matching does with its own
  // timestamps. One set is taken per call, and it comes first because it may reseed the tracker
  // used in the loop below.
  if (data_synchro_.GetSynchronizedData(&features, samples.get(), previous_time + time_offset)) {
    ProcessFeatureMatching(features, samples);
    processed = true;
  }
  // Drains the images, since several can become ready at once, for example those that follow a new
  // seed.
  while (use_30hz_klt_) {
    auto klt_samples = std::make_shared<engine_data::ImuMeasurementVector>();
    std::vector<ScopedImagePtr> images;
    if (!data_synchro_.GetKltImages(&images, klt_samples.get(), &prev_kltframe_timestamp_,
                                    klt_seed_timestamp_)) {
      break;
    }
    ProcessKltTracking(images, klt_samples);
    // The old images are needed until tracking returns, as KLT compares pixels of both. The swap
    // also happens when ProcessKltTracking leaves early on the seed image, which is how that image
    // becomes the starting point for the next one.
    ReleasePreviousScopedImages();
    previous_scoped_images_ = std::move(images);
  }
  return processed;
}

// Copies the bias under the lock and integrates after releasing it, so odometry updates are not
// held up. The lock is taken inside, so the caller must not hold vio_mutex_. A false result means
// that the rotation over the interval was not measured.
bool FeatureComboNode::IntegrateGyroLocked(const engine_data::ImuMeasurementVector& samples,
                                           double t_start, double t_end,
                                           Eigen::Vector4d* q) const {
  Eigen::Vector3d bias;
  {
    std::lock_guard<std::mutex> lock(vio_mutex_);
    bias = gyro_bias_;
  }
  return feature_processing::IntegrateGyro(gyro_intrinsics_, bias, samples, imu_integrator_, q,
                                           t_start, t_end);
}

// Reads the current extrinsics on each call, so online calibration takes effect at once. It locks
// vio_mutex_ itself and must be called without it.
Eigen::Vector4d FeatureComboNode::ImuToCameraRotation(size_t camera,
                                                      const Eigen::Vector4d& q) const {
  Eigen::Vector4d q_IC;
  {
    std::lock_guard<std::mutex> lock(vio_mutex_);
    q_IC = I_T_C_[camera].quaternion();
  }
  return CameraRotation(q_IC, q);
}

// Splits the readout into two halves around frame_time, which therefore stands for the middle row.
// With a readout of 30 ms and a frame at 10.000 s, first row to middle is integrated over 9.985 to
// 10.000 and middle to last over 10.000 to 10.015. The samples thus have to reach half a readout
// past the frame.
void FeatureComboNode::UpdateFeaturesWithRollingShutter(
    int image_height, const engine_data::ImuMeasurementVector& samples, double frame_time,
    double readout_time, size_t camera, engine_data::FeatureMeasurements* features,
    engine_data::UndistortedFeatureMeasurements* undistorted) {
  CHECK_NOTNULL(features);
  CHECK_NOTNULL(undistorted);
  Eigen::Vector4d q_a, q_b;
  IntegrateGyroLocked(samples, frame_time - readout_time / 2, frame_time, &q_a);
  IntegrateGyroLocked(samples, frame_time, frame_time + readout_time / 2, &q_b);
  const Eigen::Vector4d C_mid_q_C_first = ImuToCameraRotation(camera, q_a);
  const Eigen::Vector4d C_last_q_C_mid = ImuToCameraRotation(camera, q_b);
  feature_processing::CompensateRollingShutter(
      image_height, C_mid_q_C_first, C_last_q_C_mid, features->measurements,
      undistorted->undistorted_measurements, *distortion_luts_[camera],
      &undistorted->valid_undistorted_measurements, &features->previous_measurements,
      &undistorted->previous_undistorted_measurements);
}

void FeatureComboNode::ProcessFeatureMatching(
    const std::vector<FeaturePtr>& original_feature_ptrs,
    const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples) {
  CHECK(original_feature_ptrs.size() == camera_ids_.size());
  statistics::ScopedTimer timer;
  const size_t n = camera_ids_.size();
  auto record = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
  CHECK(record->feature_measurements.size() ==
        previous_features_and_imu_measurements_->feature_measurements.size());
  record->imu_measurements = samples;
  for (size_t camera_index = 0; camera_index < n; ++camera_index) {
    CHECK(original_feature_ptrs[camera_index]);
    // A copy, because undistortion, rolling shutter correction and id assignment work on the
    // record while the incoming features are shared and const.
    record->feature_measurements[camera_index] = *original_feature_ptrs[camera_index];
  }
  engine_data::FeatureTracksAndIMUMeasurements& previous = *previous_features_and_imu_measurements_;

  double time_offset;
  {
    std::lock_guard<std::mutex> lock(vio_mutex_);
    time_offset = time_offset_;
  }
  // Moves both camera timestamps onto the IMU time scale: a frame at 10.000 s with an offset of
  // 0.004 s is integrated up to 10.004 s. The record itself keeps the camera time.
  const double t_previous = previous.feature_measurements[0].timestamp + time_offset;
  const double t_current = record->feature_measurements[0].timestamp + time_offset;
  Eigen::Vector4d q_gyro;
  const bool gyro_rotation = IntegrateGyroLocked(*samples, t_previous, t_current, &q_gyro);

  for (size_t i = 0; i < n; ++i) {
    // Comes before the rolling shutter step, which takes the undistorted points as input and
    // updates their valid flags.
    feature_processing::UndistortMeasurements(record->feature_measurements[i],
                                              *undistortion_luts_[i],
                                              &record->undistorted_feature_measurements[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!has_rolling_shutter_[i]) continue;
    UpdateFeaturesWithRollingShutter(image_heights_[i], *samples, t_current,
                                     shutter_readout_times_[i], i,
                                     &record->feature_measurements[i],
                                     &record->undistorted_feature_measurements[i]);
  }

  // Without the gyro (a hole in the IMU stream) the rotation comes from the images: matched
  // across the whole image, kept where they agree on one essential matrix. Tracks then outlast
  // the hole instead of being cut by a prediction that assumed no rotation.
  feature_processing::IndexMatches prior_free_matches;
  // The first frame has no earlier keypoints to match, so the fallback is skipped for it.
  if (!gyro_rotation && previous.feature_measurements[0].measurements.cols() > 0) {
    prior_free_matcher_->Match(previous.feature_measurements[0], record->feature_measurements[0],
                               previous.undistorted_feature_measurements[0],
                               Eigen::Matrix3d::Identity(), &prior_free_matches);
    // On success q_gyro holds the rotation found from the images, but gyro_rotation stays false,
    // so ProcessMatches is still told that the gyro did not measure it.
    if (!feature_processing_->RotationFromFeatures(previous.undistorted_feature_measurements[0],
                                                   record->undistorted_feature_measurements[0],
                                                   I_T_C()[0], prior_free_matches, &q_gyro)) {
      LOG(WARNING) << "No rotation from " << prior_free_matches.size()
                   << " matches without the gyro: matching with none.";
    }
  }

  // Feature Matcher 1. Mono matching.
  std::vector<feature_processing::IndexMatches> temporal_matches(n);
  std::vector<Eigen::Matrix3d> predicted_rotations(n);
  for (size_t i = 0; i < n; ++i) {
    // One IMU rotation serves all cameras; each turns it into its own axes. The result is kept
    // because UpdateParallax needs the same prediction later.
    predicted_rotations[i] =
        geometry_toolbox::QuaternionToRotationMatrix(ImuToCameraRotation(i, q_gyro));
    feature_matchers_[i]->Match(previous.feature_measurements[i], record->feature_measurements[i],
                                previous.undistorted_feature_measurements[i],
                                predicted_rotations[i], &temporal_matches[i]);
  }
  // Applies to camera 0, the one the prior-free search ran on. The matches are merged even if no
  // common rotation was found in them; ProcessMatches filters the combined list afterwards.
  if (!prior_free_matches.empty()) {
    MergeMatches(prior_free_matches, &temporal_matches[0]);
  }

  // Feature Matcher 2. Stereo matching.
  feature_processing::IndexMatches stereo_matches;
  if (n >= 2) {
    stereo_bins_->Fill(record->undistorted_feature_measurements[1]);
    geometry_toolbox::TypedTransformation<double> C1_T_C0;
    {
      std::lock_guard<std::mutex> lock(vio_mutex_);
      // Goes from camera 0 to the IMU and on to camera 1. Both extrinsics are read under one lock
      // so that they come from the same estimate.
      C1_T_C0 = I_T_C_[1].Inverse() * I_T_C_[0];
    }
    stereo_matcher::MatchStereoFeatures(
        record->feature_measurements[0], record->feature_measurements[1],
        record->undistorted_feature_measurements[0], record->undistorted_feature_measurements[1],
        *stereo_bins_, C1_T_C0, stereo_matcher_options_, &stereo_matches);
  }

  std::shared_ptr<engine_data::DebugFeatureMatches> debug;
  // Has to be copied here, because ProcessMatches receives the match lists by pointer and they are
  // copied again after it as the filtered ones.
  if (debug_feature_matches_callback_) {
    debug = std::make_shared<engine_data::DebugFeatureMatches>();
    debug->temporal_matches_before_filtering = temporal_matches;
    debug->stereo_matches_before_filtering = stereo_matches;
    std::lock_guard<std::mutex> lock(vio_mutex_);
    debug->I_T_C_vector = I_T_C_;
  }

  // Counts the matches of all cameras before filtering: 300 and 280 give 580, however many survive
  // below.
  for (const auto& matches : temporal_matches) {
    record->num_temporal_matches += static_cast<int32_t>(matches.size());
  }
  record->statistics.camera_motions.assign(n, geometry_toolbox::TypedTransformation<double>());

  // Feature Matcher 3. Ransac.
  engine_data::TransformationVector I_T_C = this->I_T_C();
  std::vector<Eigen::Vector3d> directions(n, Eigen::Vector3d::Zero());
  const bool processed = feature_processing_->ProcessMatches(
      previous.feature_measurements, previous.undistorted_feature_measurements,
      record->feature_measurements, record->undistorted_feature_measurements,
      has_rolling_shutter_, q_gyro, gyro_rotation, I_T_C, &temporal_matches, &stereo_matches,
      &directions, &record->statistics);
  // Leaves the previous record in place, so nothing is published, no ids are given and KLT keeps
  // its seed. If 10.03 is rejected after 10.00, a frame at 10.07 is matched against 10.00 and the
  // gyro is integrated over the full 70 ms.
  if (!processed) return;

  // Feature Matcher 3b. Update Parallax.
  for (size_t i = 0; i < n; ++i) {
    // Runs after filtering, so rejected pairs do not feed the parallax that the matchers keep for
    // later searches.
    feature_matchers_[i]->UpdateParallax(
        previous.undistorted_feature_measurements[i], record->undistorted_feature_measurements[i],
        previous.feature_measurements[i], record->feature_measurements[i], predicted_rotations[i],
        temporal_matches[i]);
  }

  // Feature Matcher 4. ID assignment.
  if (debug) {
    debug->temporal_matches_after_filtering = temporal_matches;
    debug->stereo_matches_after_filtering = stereo_matches;
    debug->frame_index = record->feature_measurements[0].frame_index;
    debug_feature_matches_callback_(debug);
  }
  std::vector<int> counts(n);
  for (size_t i = 0; i < n; ++i) {
    counts[i] = static_cast<int>(record->feature_measurements[i].feature_ids.size());
  }
  // Uses the filtered matches, so a rejected pair does not pass an id on. The counter is a member
  // and carries on from frame to frame, as do the ids of continued tracks.
  id_assigner_.AssignIds(counts, temporal_matches, stereo_matches, &track_id_counter_);
  // Matching needs the rotation from the previous frame to the current one, while camera_motions
  // stores the opposite direction.
  const Eigen::Vector4d q_gyro_inverse = geometry_toolbox::QuaternionInverse(q_gyro);
  for (size_t j = 0; j < n; ++j) {
    record->feature_measurements[j].feature_ids = id_assigner_.GetIds(static_cast<int>(j));
    const Eigen::Vector3d direction =
        directions[j];
    record->statistics.camera_motions[j] = geometry_toolbox::TypedTransformation<double>(
        ImuToCameraRotation(j, q_gyro_inverse), direction);
  }
  // Stopped before the callback, so the reported time leaves out the subscriber's work and the KLT
  // seeding.
  record->processing_time = timer.Stop();
  CHECK(feature_tracks_and_imu_callback_)
      << "SetFeatureTracksAndIMUMeasurementsCallback was not called.";
  feature_tracks_and_imu_callback_(record);
  // Shares the object just handed to the callback, so it must not be altered from here on. The old
  // record may be freed by this assignment, so the reference `previous` must not be used below.
  previous_features_and_imu_measurements_ = record;

  // Feature Matcher 4.5 Seed KLT.
  if (use_30hz_klt_) {
    auto seed = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
    klt_tracker_.SeedFromDetections(
        num_klt_cameras_, FLAGS_max_number_of_klt_features_to_track, record->feature_measurements,
        record->undistorted_feature_measurements, temporal_matches, &seed->feature_measurements,
        &seed->undistorted_feature_measurements, &id_to_index_, kMaxKltSeedScale);
    previous_klt_features_and_imu_measurements_ = seed;
    // Must be saved before the reset on the next line. It marks how far tracking had come, so that
    // images up to there can be tracked again from the new seed without being published twice.
    last_klt_timestamp_before_seed_ = prev_kltframe_timestamp_;
    prev_kltframe_timestamp_ = -1.0;
    klt_seed_timestamp_ = record->feature_measurements[0].timestamp;
    // Makes the seed the frame that later KLT results are measured from, matching the rotation
    // that restarts at identity below.
    klt_feature_processing_->SetPreviousFrame(record->feature_measurements[0].frame_index,
                                              record->feature_measurements[0].timestamp);
    klt_accumulated_rotation_ = Eigen::Vector4d(0, 0, 0, 1);
    klt_rotation_measured_ = true;
  }
}

// Tracks each image against the one before it, but checks the geometry against the seed frame,
// where the baseline is longer. For this the rotation is accumulated over the steps and match
// indices are translated back to the seed. The images passed in must directly follow
// previous_scoped_images_.
void FeatureComboNode::ProcessKltTracking(
    const std::vector<ScopedImagePtr>& curr_scoped_image,
    const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples) {
  CHECK(curr_scoped_image.size() == camera_ids_.size());
  statistics::ScopedTimer timer;
  const size_t n = camera_ids_.size();
  auto tracked = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
  CHECK(tracked->feature_measurements.size() ==
        previous_klt_features_and_imu_measurements_->feature_measurements.size());
  const engine_data::FeatureTracksAndIMUMeasurements& previous_klt =
      *previous_klt_features_and_imu_measurements_;

  std::vector<feature_processing::IndexMatches> klt_matches(n);
  double last_tracked_time = -1.0;
  Eigen::Vector4d q_step(0, 0, 0, 1);  // camera 0's gyro rotation since the previous image
  for (size_t cam = 0; cam < num_klt_cameras_; ++cam) {
    // [KLT: camera loop] 1.1
    const double t_c = ImageSeconds(curr_scoped_image[cam]);
    // This is the image the seed features were detected in, within 1 microsecond, so there is
    // nothing to track. The return comes before the check for previous images, which may be empty
    // at this point.
    if (std::abs(t_c - klt_seed_timestamp_) < 1e-6) return;
    CHECK(cam < previous_scoped_images_.size());
    const double prev_image_timestamp = ImageSeconds(previous_scoped_images_[cam]);
    // Pixels and keypoints must belong to the same image, otherwise KLT would search around
    // positions from another moment.
    CHECK(prev_image_timestamp == previous_klt_features_and_imu_measurements_
                                      ->feature_measurements[cam]
                                      .timestamp);
    if (cam == 0) {
      double time_offset;
      {
        std::lock_guard<std::mutex> lock(vio_mutex_);
        time_offset = time_offset_;
      }
      Eigen::Vector4d q;
      // Once one step lacks gyro data the flag stays false until the next seed, since the
      // accumulated rotation then contains an unmeasured part.
      klt_rotation_measured_ &=
          IntegrateGyroLocked(*samples, prev_image_timestamp + time_offset, t_c + time_offset, &q);
      // The newest step goes on the left: rotations A then B since the seed give B * A.
      klt_accumulated_rotation_ =
          geometry_toolbox::QuaternionMultiplication(q, klt_accumulated_rotation_);
      q_step = q;
    }
    // Covers the last step alone, because KLT starts from the previous image; the accumulated
    // rotation is for the geometry check against the seed.
    const Eigen::Matrix3d R =
        geometry_toolbox::QuaternionToRotationMatrix(ImuToCameraRotation(cam, q_step));
    klt_tracker_.TrackWithKlt(**previous_scoped_images_[cam], **curr_scoped_image[cam],
                              previous_klt.feature_measurements[cam].measurements,
                              previous_klt.undistorted_feature_measurements[cam], R,
                              *distortion_luts_[cam], &tracked->feature_measurements[cam].measurements,
                              &klt_matches[cam]);
    feature_processing::UndistortMeasurements(tracked->feature_measurements[cam],
                                              *undistortion_luts_[cam],
                                              &tracked->undistorted_feature_measurements[cam]);
    last_tracked_time = t_c;
    for (auto& match : klt_matches[cam]) {
      // Translates the first index from the previous KLT frame to the seed frame by way of the
      // track id. If feature 4 has id 812 and the seed holds 812 at index 37, the match (4, 9)
      // becomes (37, 9). Skipping this would pair current points with unrelated seed features.
      const int32_t id = previous_klt.feature_measurements[cam].feature_ids[match.first];
      const auto iterator = id_to_index_[cam].find(id);
      CHECK(iterator != id_to_index_[cam].end());
      match.first = iterator->second;
    }
  }
  for (size_t cam = 0; cam < n; ++cam) {
    const engine_data::Image2& image = **curr_scoped_image[cam];
    // Covers cameras without KLT too, so each output frame has its id and time. The timestamp must
    // be formed exactly as in ImageSeconds for the equality check on the next image.
    feature_processing::SetFrameHeader(image.id, image.frame_index, image.hal_camera_id,
                                       &tracked->feature_measurements[cam],
                                       image.timestamp_ns * 1e-9);
  }

  // [KLT: ransac] 1.3
  const engine_data::FeatureTracksAndIMUMeasurements& seed_frame =
      *previous_features_and_imu_measurements_;
  // After a seed from an older frame, tracking first has to catch up. If KLT had reached 10.10
  // when the seed for 10.00 arrived, images up to 10.10 are tracked without output and the first
  // one after that is published again.
  const bool publish = last_tracked_time > last_klt_timestamp_before_seed_;
  if (publish) {
    for (const auto& matches : klt_matches) {
      tracked->num_temporal_matches += static_cast<int32_t>(matches.size());
    }
    tracked->statistics.camera_motions.assign(n, geometry_toolbox::TypedTransformation<double>());
    engine_data::TransformationVector I_T_C = this->I_T_C();
    feature_processing::IndexMatches no_stereo_matches;
    std::vector<Eigen::Vector3d> directions(n, Eigen::Vector3d::Zero());
    // The seed features are the previous side here, matching the translated indices and the
    // accumulated rotation. The rolling shutter flags are all false, as this path applies no such
    // correction, and the stereo list is empty.
    if (!klt_feature_processing_->ProcessMatches(
            seed_frame.feature_measurements, seed_frame.undistorted_feature_measurements,
            tracked->feature_measurements, tracked->undistorted_feature_measurements,
            std::vector<bool>(n, false), klt_accumulated_rotation_, klt_rotation_measured_,
            I_T_C, &klt_matches, &no_stereo_matches, &directions, &tracked->statistics)) {
      // A failure is logged without returning, because the output below must still be built: the
      // next image is tracked from it and its timestamp is checked against this one.
      LOG(INFO) << "Ransac failure on KLT.";
    }
  }

  // [KLT: op_mssg copy] 1.4
  auto output = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(static_cast<int>(n));
  output->imu_measurements = samples;
  output->statistics = tracked->statistics;
  output->num_temporal_matches = tracked->num_temporal_matches;
  for (size_t cam = 0; cam < n; ++cam) {
    const engine_data::FeatureMeasurements& header = tracked->feature_measurements[cam];
    feature_processing::SetFrameHeader(header.id, header.frame_index, header.camera_id,
                                       &output->feature_measurements[cam], header.timestamp);
  }
  for (size_t cam = 0; cam < num_klt_cameras_; ++cam) {
    const auto& matches = klt_matches[cam];
    // The output is sized to the remaining matches, so points that lost their match are dropped
    // and are not tracked again until a new seed brings them in.
    feature_processing::ResizeKltOutput(cam, static_cast<int>(matches.size()),
                                        &output->feature_measurements,
                                        &output->undistorted_feature_measurements);
    for (size_t k = 0; k < matches.size(); ++k) {
      // Packs the points: match k (37, 9) copies tracked point 9 to slot k, and the id comes from
      // seed feature 37. The same k must be used for point and id.
      feature_processing::CopyTrackedFeature(
          tracked->feature_measurements, tracked->undistorted_feature_measurements, cam,
          static_cast<int>(k), matches[k].second, &output->feature_measurements,
          &output->undistorted_feature_measurements);
      output->feature_measurements[cam].feature_ids[k] =
          seed_frame.feature_measurements[cam].feature_ids[matches[k].first];
    }
  }
  output->processing_time = timer.Stop();

  // [KLT: copy op pointer] 1.5
  previous_klt_features_and_imu_measurements_ = output;

  // [KLT: callback] 1.6
  if (publish) {
    CHECK(klt_feature_tracks_and_imu_callback_)
        << "SetKLTFeatureTracksAndIMUMeasurementsCallback was not called.";
    klt_feature_tracks_and_imu_callback_(output);
  }
}

// Creates the node and connects it to the channels chosen by the options. The subscriptions hold a
// raw pointer to it, so the caller, who owns the returned node, must keep it alive for as long as
// messages can arrive.
std::unique_ptr<FeatureComboNode> AddFeatureComboNode(
    int num_cameras, FeatureComboOptions options,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    named_channel_graph::NamedChannelGraph* named_channel_graph) {
  namespace channels = named_channel_graph::channels;
  CHECK(named_channel_graph);
  CHECK(calibration_provider);
  // Passes on just whether stereo is wanted, so 2 and 3 cameras make the same request. The ids
  // returned, not num_cameras, decide how many cameras the node uses.
  const std::vector<int> ids = calibration_provider->GetMotionTrackingCameraIds(num_cameras >= 2);
  auto node = std::make_unique<FeatureComboNode>(std::vector<int32_t>(ids.begin(), ids.end()),
                                                 calibration_provider, options.image_cache_size);
  FeatureComboNode* self = node.get();
  const named_channel_graph::SubscribeOptions queued{0, 0};
  const named_channel_graph::SubscribeOptions queued_low_priority{0, 1};
  named_channel_graph->Subscribe(
      kNodeName, channels::RAW_FEATURES(),
      std::function<void(const channels::RAW_FEATURES::type&)>(
          [self](const channels::RAW_FEATURES::type& m) { self->OnRawFeatures(m); }),
      queued);
  // One IMU channel or the other, never both, so the same samples are not fed to data_synchro_
  // twice.
  if (options.use_batch_imu) {
    named_channel_graph->Subscribe(
        kNodeName, channels::BATCH_IMU_MEASUREMENTS(),
        std::function<void(const channels::BATCH_IMU_MEASUREMENTS::type&)>(
            [self](const channels::BATCH_IMU_MEASUREMENTS::type& m) {
              self->OnBatchImuMeasurements(m);
            }),
        queued);
  } else {
    named_channel_graph->Subscribe(
        kNodeName, channels::IMU_MEASUREMENTS(),
        std::function<void(const channels::IMU_MEASUREMENTS::type&)>(
            [self](const channels::IMU_MEASUREMENTS::type& m) { self->OnImuMeasurement(m); }),
        queued);
  }
  // Without this subscription the node stays with the calibrated bias and extrinsics and a zero
  // time offset.
  if (options.use_vio_status) {
    named_channel_graph->Subscribe(
        kNodeName, channels::VIO_STATUS(),
        std::function<void(const channels::VIO_STATUS::type&)>(
            [self](const channels::VIO_STATUS::type& m) { self->OnVioStatus(m); }),
        queued_low_priority);
  }
  if (FLAGS_use_30hz_klt_on_DoG) {
    // ProcessKltTracking requires one image per camera, so the channel has to follow the camera
    // count. With KLT off, images are not needed at all and neither channel is subscribed.
    if (self->camera_ids().size() < 2) {
      named_channel_graph->Subscribe(
          kNodeName, channels::FISHEYE_IMAGE(),
          std::function<void(const channels::FISHEYE_IMAGE::type&)>(
              [self](const channels::FISHEYE_IMAGE::type& m) { self->OnImage(m); }),
          queued_low_priority);
    } else {
      named_channel_graph->Subscribe(
          kNodeName, channels::STEREO_FISHEYE_IMAGE(),
          std::function<void(const channels::STEREO_FISHEYE_IMAGE::type&)>(
              [self](const channels::STEREO_FISHEYE_IMAGE::type& m) { self->OnStereoImages(m); }),
          queued_low_priority);
    }
  }
  // Matching stops the process if this callback is missing when a result is ready, and tracking
  // does the same with the KLT one, so both are set regardless of the options.
  node->SetFeatureTracksAndIMUMeasurementsCallback(named_channel_graph->GetPublisher(
      kNodeName, channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS()));
  node->SetKLTFeatureTracksAndIMUMeasurementsCallback(named_channel_graph->GetPublisher(
      kNodeName, channels::KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS()));
  // Left unset, the callback is empty and matching skips the copies of the match lists made for
  // it.
  if (options.publish_debug_matches) {
    node->SetDebugFeatureMatchesCallback(
        named_channel_graph->GetPublisher(kNodeName, channels::DEBUG_FEATURE_MATCHES()));
  }
  return node;
}

}  // namespace feature_combo
