/*
 * Queues feature sets, locked images and IMU samples per input and releases a frame only when the
 * newest IMU sample reaches far enough past it. The Add methods fill the queues and cap them.
 * GetSynchronizedData takes matching feature sets out of their queues and trims old IMU samples,
 * while GetKltImages walks through the images one step per call and leaves them queued. Both share
 * one IMU buffer and the ImuCovers test, and both are meant to be called again after returning
 * false, once more input has come in.
 */
#include "perception/feature_combo/data_synchro.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "base/logging/logging.h"

namespace feature_combo {
namespace {

// Given to the image cache with each lock, along with a function name and a line number. All three
// are fixed values and do not follow this file's real path or lines.
constexpr char kSourcePath[] =
    "perception/image_processing/feature_processing/feature_combo/src/data_synchro";
// Stereo feature sets and images further apart than this are not one frame.
constexpr double kMaxStereoTimeDifference = 0.001;
// The IMU handed out starts about one frame before the previous processed frame.
constexpr double kImuHistory = 0.033;
// Timestamps are nanoseconds: coverage is decided at that resolution, not at the last bit of a
// sum of seconds.
constexpr double kTimeResolution = 1e-9;

// Needs a non-null, valid image; the buffers hold no others, because Lock returns null for an
// image it could not get.
double Seconds(const ScopedImagePtr& image) { return (*image)->timestamp_ns * 1e-9; }

}  // namespace

int32_t CameraIdFromMask(int32_t camera_mask) {
  switch (camera_mask) {
    case 0:
    case 1:
      return 0;
    case 16:
      return 1;
    case 2:
      return 4;
    default:
      LOG(ERROR) << "Unknown camera mask: " << camera_mask;
      return -1;
  }
}

DataSynchro::DataSynchro(
    const std::vector<int32_t>& camera_ids,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    uint32_t image_cache_size, double time_sync_integration_buffer)
    : camera_ids_(camera_ids),
      feature_buffers_(camera_ids.size()),
      scoped_image_buffer_(camera_ids.size()) {
  // A negative buffer counts as zero; 0.01 gives a margin of 0.02 s.
  time_sync_margin_ = std::max(2.0 * time_sync_integration_buffer, 0.0);
  // Strictly greater, because a full KLT buffer keeps five slots locked and the cache needs at
  // least one more for a new image.
  CHECK(image_cache_size > kMaxAllowedKLTImageBufferSize)
      << "image_cache_size must be greater than kMaxAllowedKLTImageBufferSize";
  CHECK(calibration_provider);
  CHECK(!camera_ids_.empty());
  double readout = calibration_provider->GetCameraModel(camera_ids_[0]).shutter_readout_time();
  // Of two cameras the shorter readout counts; cameras after the second are not looked at.
  if (camera_ids_.size() >= 2) {
    readout = std::min(readout, calibration_provider->GetCameraModel(camera_ids_[1]).shutter_readout_time());
  }
  half_readout_time_ = readout > 0.0 ? readout * 0.5 : 0.0;
}

// Samples no newer than the last one are ignored, which keeps the buffer in time order. ImuCovers
// depends on that, as it looks at the newest sample alone.
void DataSynchro::AddImuMeasurement(const engine_data::ImuMeasurement& imu_measurement) {
  imu_buffer_.AddIfNewer(imu_measurement);
}

// A set whose camera is not among camera_ids_ is dropped here without being queued. For a known
// mask that happens silently; only an unknown mask is logged.
void DataSynchro::AddFeatures(const FeaturePtr& features) {
  if (!features) return;
  const int32_t camera_id = CameraIdFromMask(features->camera_id);
  for (size_t i = 0; i < camera_ids_.size(); ++i) {
    if (camera_ids_[i] != camera_id) continue;
    std::deque<FeaturePtr>& buffer = feature_buffers_[i];
    buffer.push_back(features);
    // Without IMU nothing is ever released: keep memory bounded.
    if (buffer.size() > kMaxBufferedFeatureSets) {
      LOG(ERROR) << "No IMU covers the buffered features of camera " << camera_id
                 << ": dropping the oldest feature set, stamped " << std::setprecision(12)
                 << buffer.front()->timestamp;
      buffer.pop_front();
    }
    return;
  }
}

// The result is shared: an image already handed out stays locked after its buffer drops it, until
// the last copy goes.
ScopedImagePtr DataSynchro::Lock(const engine_data::ImageClaimCheck& claim_check,
                                 const char* function, int line) {
  auto scoped = std::make_shared<engine_data::ScopedConstImagePtr>(
      claim_check, image_cache::RegistrationInfo(kSourcePath, function, line));
  if (!scoped->IsValid()) {
    LOG(WARNING) << "Image evicted from the cache before the feature node could lock it; "
                    "not used for KLT.";
    return nullptr;
  }
  return scoped;
}

// Runs after each add, so camera 0 is at most one over the limit. The oldest image goes from each
// camera together, which keeps equal indices paired.
void DataSynchro::CapImages() {
  if (scoped_image_buffer_[0].size() <= kMaxAllowedKLTImageBufferSize) return;
  for (auto& buffer : scoped_image_buffer_) {
    if (!buffer.empty()) buffer.pop_front();
  }
}

void DataSynchro::AddImages(const engine_data::ImageClaimCheck& claim_check) {
  ScopedImagePtr image = Lock(
      claim_check, "void feature_combo::DataSynchro::AddImages(const engine_data::ImageClaimCheck &)",
      85);
  if (!image) return;
  scoped_image_buffer_[0].push_back(std::move(image));
  CapImages();
}

void DataSynchro::AddStereoImages(const engine_data::ImageClaimCheckPair& claim_checks) {
  CHECK(scoped_image_buffer_.size() >= 2u) << "Stereo images given to a single-camera node.";
  constexpr char kFunction[] =
      "void feature_combo::DataSynchro::AddStereoImages(const engine_data::ImageClaimCheckPair &)";
  ScopedImagePtr first = Lock(claim_checks.first, kFunction, 100);
  ScopedImagePtr second = Lock(claim_checks.second, kFunction, 105);
  // Both or neither, so that the buffers stay paired.
  if (!first || !second) return;
  scoped_image_buffer_[0].push_back(std::move(first));
  scoped_image_buffer_[1].push_back(std::move(second));
  CapImages();
}

// The IMU buffer must not be empty; both callers check that first. With a margin of 0.02 and half
// a readout of 0.015, a frame at 2.0 needs a sample at 2.035001, less the 1e-9 tolerance.
bool DataSynchro::ImuCovers(double t) const {
  return imu_buffer_.newest().timestamp >=
         t + (1e-6 + time_sync_margin_ + half_readout_time_) - kTimeResolution;
}

bool DataSynchro::GetSynchronizedData(std::vector<FeaturePtr>* features,
                                      engine_data::ImuMeasurementVector* imu_measurements,
                                      double previous_frame_time) {
  CHECK(features != nullptr) << "'features' Must be non NULL";
  CHECK(imu_measurements != nullptr) << "'imu_measurements' Must be non NULL";
  if (feature_buffers_[0].empty() || imu_buffer_.empty()) return false;
  const double t = feature_buffers_[0].front()->timestamp;
  // Camera 0's time stands for the whole frame; the other cameras may differ from it by at most a
  // millisecond.
  if (!ImuCovers(t)) return false;
  for (size_t i = 1; i < feature_buffers_.size(); ++i) {
    if (feature_buffers_[i].empty()) return false;
    const double t_i = feature_buffers_[i].front()->timestamp;
    if (std::abs(t - t_i) > kMaxStereoTimeDifference) {
      LOG(ERROR) << "Stereo pair images have mismatched timestamps: " << std::setprecision(12) << t
                 << " " << t_i;
      // The earlier set goes, since its partner would have to arrive out of order. With 1.000 and
      // 1.002 the first is dropped and the second waits. One set is removed per call, so the
      // caller has to ask again.
      if (t < t_i) {
        feature_buffers_[0].pop_front();
      } else {
        feature_buffers_[i].pop_front();
      }
      return false;
    }
  }
  // Trimmed only now that the frame is certain to be released. The samples left are copied, not
  // removed, so successive frames receive overlapping IMU data.
  imu_buffer_.DiscardUpTo(previous_frame_time - kImuHistory);
  imu_measurements->assign(imu_buffer_.begin(), imu_buffer_.end());
  features->clear();
  for (auto& buffer : feature_buffers_) {
    features->push_back(buffer.front());
    buffer.pop_front();
  }
  return true;
}

// Hands out the first image later than *prev_kltframe_timestamp and moves that time forward. A
// negative seed means there is none yet, and a previous time of -1 means the sequence has not
// started.
bool DataSynchro::GetKltImages(std::vector<ScopedImagePtr>* curr_scoped_image,
                               engine_data::ImuMeasurementVector* imu_measurements,
                               double* prev_kltframe_timestamp, double seed_timestamp) {
  CHECK(curr_scoped_image != nullptr) << "'curr_scoped_image' Must be non NULL";
  CHECK(imu_measurements != nullptr) << "'imu_measurements' Must be non NULL";
  CHECK(prev_kltframe_timestamp != nullptr) << "'prev_kltframe_timestamp' Must be non NULL";
  std::deque<ScopedImagePtr>& first = scoped_image_buffer_[0];
  if (first.empty() || seed_timestamp < 0.0 || imu_buffer_.empty()) return false;
  // Camera 0's time decides, but the front image goes from each camera so that they stay paired.
  while (!first.empty() && Seconds(first.front()) < seed_timestamp) {
    for (auto& buffer : scoped_image_buffer_) {
      if (!buffer.empty()) buffer.pop_front();
    }
  }
  // From here on the image list can change even when the result is false; the IMU output and the
  // timestamp are written only on success.
  curr_scoped_image->clear();
  const double p = *prev_kltframe_timestamp;
  // Starting at p makes an empty buffer, or one without a later image, fail the b <= p test below.
  double b = p;
  for (size_t k = 0; k < first.size(); ++k) {
    b = Seconds(first[k]);
    if (b > p) {
      for (auto& buffer : scoped_image_buffer_) {
        if (k < buffer.size()) curr_scoped_image->push_back(buffer[k]);
      }
      break;
    }
  }
  // The first step has to be the seed image itself. The comparison is exact, so the seed must be
  // the very double that Seconds yields for that image.
  if (b <= p || (p == -1.0 && b != seed_timestamp)) return false;
  if (scoped_image_buffer_.size() >= 2) {
    if (curr_scoped_image->size() < 2 ||
        std::abs(b - Seconds((*curr_scoped_image)[1])) >= kMaxStereoTimeDifference) {
      return false;
    }
  }
  CHECK(scoped_image_buffer_.size() == curr_scoped_image->size());
  // Nothing has advanced yet, so the same image is tried again on the next call.
  if (!ImuCovers(b)) return false;
  // No samples are discarded on this path; only GetSynchronizedData trims the buffer.
  imu_measurements->assign(imu_buffer_.begin(), imu_buffer_.end());
  *prev_kltframe_timestamp = b;
  return true;
}

// Gives up the buffers' hold on the images; copies handed out by GetKltImages keep theirs.
void DataSynchro::ClearScopedImages() {
  for (auto& buffer : scoped_image_buffer_) {
    while (!buffer.empty()) buffer.pop_back();
  }
}

}  // namespace feature_combo
