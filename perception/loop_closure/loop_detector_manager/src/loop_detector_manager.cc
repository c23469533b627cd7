// Buffers, the query gate, the choice of maps and the counters of the relocalisation manager.

#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_detector_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/timer.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/descriptor_types.h"
#include "perception/map_data/map_structure/map.h"

DECLARE_string(quarlo_feature_detector);

namespace localization {

const char* const kLocalizationModeNames[3] = {"map_tracking", "localization_with_prior",
                                                "localization_full_map"};

namespace {

// Status 2 or 3 means the odometry holds a pose in a map. The query refreshes alignments and tries
// map tracking only then; a success under another status forces the next query.
bool TracksLocalisedMap(const engine_data::VioStatus& vio_status) {
  const int32_t status = vio_status.localization_result.status;
  return status == 2 || status == 3;
}

double AgeSeconds(const engine_data::VioStatus& vio_status) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       vio_status.creation_time)
      .count();
}

}  // namespace

// Either output may be null and is then skipped. An index other than 0 or 1 ends the process
// before an output is written. The camera is a clone, so the caller gets a model of its own.
void GetQueryCameraCalibration(int camera_index,
                               const calibration_provider::CalibrationProvider& calibration,
                               std::shared_ptr<camera_models::CameraModel<double>>* camera,
                               Transformation* I_T_C) {
  int device_camera = 0;
  if (camera_index == 0) {
    device_camera = brenvik::kCameraIDMotionTrackingPrimary;
  } else if (camera_index == 1) {
    device_camera = brenvik::kCameraIDMotionTrackingSecondary;
  } else {
    LOG(FATAL) << "Unsupported camera index: " << camera_index;
  }
  if (camera != nullptr) *camera = calibration.GetCameraModel(device_camera).Clone();
  if (I_T_C != nullptr) {
    *I_T_C = calibration.GetExtrinsics(brenvik::kIMUID0,
                                       static_cast<brenvik::SensorFrameId>(device_camera));
  }
}

// Fills one slot per camera, in the order of tracks.feature_measurements. The pose enters only
// through the direction of gravity seen by the camera, so turning the device about the vertical
// axis leaves the images alike.
void ProjectDescriptorsOfFeatureMeasurements(
    const calibration_provider::CalibrationProvider& calibration, const Transformation& G_T_I,
    const loop_closure::DescriptorProjectionFunction& projection_function,
    const engine_data::FeatureTracksAndIMUMeasurements& tracks,
    std::vector<std::shared_ptr<loop_closure::ProjectedImage>>* projected_images) {
  CHECK_NOTNULL(projected_images);
  const size_t num_cameras = tracks.feature_measurements.size();
  projected_images->resize(num_cameras);
  const Eigen::Vector3d G_gravity(0.0, 0.0, -calibration.GetGravity().norm());
  for (size_t camera_index = 0; camera_index < num_cameras; ++camera_index) {
    CHECK(camera_index < tracks.feature_measurements.size());
    CHECK(camera_index < tracks.undistorted_feature_measurements.size());
    std::shared_ptr<camera_models::CameraModel<double>> camera;
    Transformation I_T_C;
    GetQueryCameraCalibration(static_cast<int>(camera_index), calibration, &camera, &I_T_C);
    // Chaining body pose and extrinsics gives the camera pose. Its transposed rotation turns
    // gravity into the camera frame; translation plays no part, as gravity is a direction.
    const Transformation G_T_C = G_T_I * I_T_C;
    const Eigen::Vector3d C_gravity = G_T_C.R().transpose() * G_gravity;
    const loop_closure::FieldOfView field_of_view = loop_closure::ComputeFieldOfViewPixels(
        camera->image_width(), camera->image_height(),
        [&camera](const Eigen::Vector2d& pixel, Eigen::Vector2d* normalized) {
          Eigen::Vector3d ray;
          if (!camera->PixelToRay(pixel, &ray)) return false;
          *normalized = ray.head<2>() / ray.z();
          return true;
        });
    auto image = std::make_shared<loop_closure::ProjectedImage>();
    loop_closure::FeatureProjection::ProjectFeatureMeasurements(
        projection_function, tracks.feature_measurements[camera_index],
        tracks.undistorted_feature_measurements[camera_index], static_cast<int>(camera_index),
        field_of_view, C_gravity, image.get());
    (*projected_images)[camera_index] = std::move(image);
  }
}

// Copies the provider's options, adapts them to the quantizer and then builds the parts that read
// them. The provider is kept by pointer and has to outlive the manager.
LoopDetectorManager::LoopDetectorManager(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration,
    bool fill_map_gl_data, const loop_closure::LoopClosureFileProvider* lc_file_provider,
    LocalizerFactory localizer_factory)
    : lc_file_provider_(CHECK_NOTNULL(lc_file_provider)),
      options_(std::make_shared<loop_closure::LoopDetectorInitOptions>(
          lc_file_provider->GetOptions())),
      fill_map_gl_data_(fill_map_gl_data),
      calibration_(calibration) {
  generic::WriterLock lock(&mutex_);
  const loop_closure::QuantizerData& quantizer =
      lc_file_provider_->GetLatestQuantizer(options_->feature_descriptor);
  const int32_t dimensions = quantizer.num_descriptor_dimensions;
  // The dimension of the quantizer on file wins: with 16 in the options and 10 in the file, 10 is
  // used from here on. This has to happen before LocalizersManager is given options_.
  if (dimensions != options_->matching_engine_options.projected_descriptor_dimensions()) {
    LOG(INFO) << "Only have loop-closure files for dimensionality " << dimensions
              << " and not for dimension "
              << options_->matching_engine_options.projected_descriptor_dimensions()
              << " specified in the options. Overwriting options.";
    options_->matching_engine_options.set_projected_descriptor_dimensions(dimensions);
  }
  // With "none" localizers_manager_ stays null, which UpdateLockedMap and the query test for. The
  // value comes from the provider's options, while the query tests the command-line flag, so a
  // built engine can still be switched off at run time.
  if (options_->loop_detector_engine != "none") {
    // The helper describes images with the lens-invariant descriptor only; where the tracker's
    // descriptors serve, other descriptor types must not stop the manager from being built.
    if (IsImagePath()) {
      feature_detector_ = std::make_unique<FeatureDetectorHelper>(calibration_, *options_);
    }
    localizers_manager_ = std::make_unique<LocalizersManager>(
        options_, lc_file_provider_, fill_map_gl_data, std::move(localizer_factory));
    evaluators_ = MakeTrackingQualityEvaluators(options_->low_power_localization);
  }
}

LoopDetectorManager::~LoopDetectorManager() = default;

// True when the tracker's descriptors do not fit the configured type and have to be computed from
// images. The flag is read anew at each call, hence the query also checks that the constructor
// built feature_detector_.
bool LoopDetectorManager::IsImagePath() const {
  return !loop_detector_tbb::AreDescriptorTypesCompatible(FLAGS_quarlo_feature_detector,
                                                          options_->feature_descriptor);
}

// Nothing is trimmed here; entries leave only when a status arrives. They are expected in frame
// order, because erasing drops everything in front of the matching entry.
void LoopDetectorManager::AddFeatureTracks(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks) {
  generic::WriterLock lock(&mutex_);
  feature_buffer_.push_back(tracks);
}

void LoopDetectorManager::AddImage(const engine_data::ImageClaimCheck& image) {
  AddStereoImages(engine_data::ImageClaimCheckPair(image, engine_data::ImageClaimCheck()));
}

void LoopDetectorManager::AddStereoImages(const engine_data::ImageClaimCheckPair& images) {
  generic::WriterLock lock(&mutex_);
  // Until a status has passed the first gates, images are dropped at once. When the tracker's
  // descriptors fit, they are not kept at all.
  if (!IsImagePath() || !images_wanted_.load()) return;
  ImageSet set;
  if (images.first.metadata() != nullptr) set.push_back(images.first);
  if (images.second.metadata() != nullptr) set.push_back(images.second);
  image_buffer_.push_back(std::move(set));
}

// Takes the map's mutex first and mutex_ second, inside UpdateLockedMap; code that needs both has
// to keep this order to avoid a deadlock. Information without a map goes on with no map lock held.
void LoopDetectorManager::UpdateMap(
    const std::shared_ptr<const MapLoadingInformation>& map_information) {
  std::unique_lock<std::mutex> map_lock;
  if (map_information->map != nullptr) {
    map_lock = std::unique_lock<std::mutex>(map_information->map->mutex());
  }
  UpdateLockedMap(map_information);
}

// For callers that already hold the map's mutex. std::mutex is not recursive, so they must not go
// through UpdateMap.
void LoopDetectorManager::UpdateLockedMap(
    const std::shared_ptr<const MapLoadingInformation>& map_information) {
  generic::WriterLock lock(&mutex_);
  if (localizers_manager_ == nullptr) return;
  localizers_manager_->UpdateLockedMap(*map_information);
}

size_t LoopDetectorManager::feature_buffer_size() {
  generic::ReaderLock lock(&mutex_);
  return feature_buffer_.size();
}

size_t LoopDetectorManager::image_buffer_size() {
  generic::ReaderLock lock(&mutex_);
  return image_buffer_.size();
}

// Removes the entry of frame_id and all before it, and returns that entry. With frames 10, 11 and
// 12 buffered, 11 is returned and 12 stays. An unknown frame gives null and leaves the buffer
// unchanged.
std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>
LoopDetectorManager::EraseFeatureTracksUpTo(const generic::UniqueId& frame_id) {
  for (auto it = feature_buffer_.begin(); it != feature_buffer_.end(); ++it) {
    const auto& lhs = *it;
    CHECK(!lhs->feature_measurements.empty());
    if (lhs->feature_measurements[0].id == frame_id) {
      // lhs refers to the element inside the buffer, so the pointer is copied before erase
      // destroys that element.
      std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> match = lhs;
      feature_buffer_.erase(feature_buffer_.begin(), it + 1);
      return match;
    }
  }
  return nullptr;
}

// A miss empties the whole buffer: asking for frame 9 with 1 and 2 buffered leaves nothing.
std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>
LoopDetectorManager::TakeFeatureTracks(const generic::UniqueId& frame_id) {
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> match =
      EraseFeatureTracksUpTo(frame_id);
  if (match == nullptr) feature_buffer_.clear();
  return match;
}

// Trims the two buffers independently; one that does not hold the frame stays as it is. With image
// sets 5, 6 and 7, frame 6 leaves only 7.
void LoopDetectorManager::DropBuffersUpTo(const generic::UniqueId& frame_id) {
  EraseFeatureTracksUpTo(frame_id);
  for (auto it = image_buffer_.begin(); it != image_buffer_.end(); ++it) {
    const bool found = std::any_of(it->begin(), it->end(), [&](const auto& claim_check) {
      const engine_data::ScopedConstImagePtr image(
          claim_check, image_cache::RegistrationInfo(__FILE__, __func__, __LINE__));
      return image.IsValid() && image->id == frame_id;
    });
    if (found) {
      image_buffer_.erase(image_buffer_.begin(), it + 1);
      break;
    }
  }
}

// Carries the odometry's alignment over to the maps. The tracked map takes it directly, other maps
// with a known ECEF pose by way of ECEF. With pure shifts along one axis, a tracked map at 100 and
// an alignment of 5 give ecef_T_vio 105, so a map at 90 gets 15. Callers must first make sure that
// the status names a map.
void LoopDetectorManager::RefreshTrackedMap(const engine_data::VioStatus& vio_status) {
  const generic::UniqueId& id_of_current_map = vio_status.localization_result.map_id;
  CHECK(id_of_current_map.IsValid());
  if (!localizers_manager_->HasLocalizer(id_of_current_map)) {
    LOG(WARNING) << "Localizer from last tracked map is gone: " << id_of_current_map;
    return;
  }
  MapInfo& tracked = localizers_manager_->GetMapInfo(id_of_current_map);
  tracked.tarnel_T_vio = vio_status.localization_result.tarnel_T_vio;
  // Without an ECEF pose the tracked map cannot be related to the others, so only its own
  // alignment changes.
  if (!tracked.is_ecef_T_tarnel_valid) return;
  const Transformation ecef_T_vio = tracked.ecef_T_tarnel * tracked.tarnel_T_vio;
  for (const generic::UniqueId& map_id : localizers_manager_->GetMapIds()) {
    MapInfo& info = localizers_manager_->GetMapInfo(map_id);
    if (info.is_ecef_T_tarnel_valid) info.tarnel_T_vio = info.ecef_T_tarnel.Inverse() * ecef_T_vio;
  }
}

// Passes one status through the gates, tries tracked maps and then all maps, and settles the
// counters. A status stopped at a gate returns false and leaves both output records untouched, so
// a fresh record with empty camera_data tells it from a failed query.
bool LoopDetectorManager::LocalizationBasedOnVioQuery(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status_ptr,
    map_transport::StructureBasedRelocalizationData* structure_based_data,
    map_transport::MapGlData* map_gl_data) {
  CHECK_NOTNULL(map_gl_data);
  CHECK(vio_status_ptr);
  const engine_data::VioStatus& vio_status = *vio_status_ptr;
  generic::ReaderLock lock(&mutex_);
  const generic::UniqueId& frame_id = vio_status.state.frame_id;

  if (FLAGS_loop_detector_engine == "none" || localizers_manager_ == nullptr ||
      !localizers_manager_->HasAnyLocalizer()) {
    DropBuffersUpTo(frame_id);
    return false;
  }
  if (frame_id == last_vio_status_id_) return false;
  if (vio_status.initialization_state == 1) {
    DropBuffersUpTo(frame_id);
    return false;
  }
  // Stored before the age and track checks, so a frame that fails one of them is not tried again.
  last_vio_status_id_ = frame_id;
  images_wanted_.store(true);
  // The helper works on both buffers, so it has to run before the tracks are taken. The time it
  // needs counts towards the age checked next.
  if (IsImagePath() && feature_detector_ != nullptr) {
    feature_detector_->ComputeDescriptorsForBuffer(frame_id, &image_buffer_, &feature_buffer_);
    image_buffer_.clear();
  }
  if (AgeSeconds(vio_status) > kMaxVioStatusAgeSeconds) {
    DropBuffersUpTo(frame_id);
    return false;
  }
  const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> tracks =
      TakeFeatureTracks(frame_id);
  if (tracks == nullptr) return false;
  // A forced query skips the evaluators. When they decline, the frame's tracks are already
  // consumed, but the counters stay as they were.
  if (!force_query_.load() &&
      !AnyEvaluatorRequestsQuery(evaluators_, vio_status, *tracks,
                                 std::make_pair(num_successes_.load(),
                                                num_failed_queries_.load()))) {
    return false;
  }

  // The gate is open.
  const size_t num_cameras = tracks->feature_measurements.size();
  structure_based_data->camera_data.resize(num_cameras);
  structure_based_data->measurements_id = tracks->feature_measurements[0].id;
  structure_based_data->frame_index = tracks->feature_measurements[0].frame_index;
  const Transformation G_T_I(vio_status.state.orientation, vio_status.state.position);
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> projected_images;
  ProjectDescriptorsOfFeatureMeasurements(*calibration_, G_T_I,
                                          localizers_manager_->GetDescriptorProjectionFunction(),
                                          *tracks, &projected_images);

  // Has to precede the attempts, so that the map records already hold this status's alignment.
  if (TracksLocalisedMap(vio_status)) RefreshTrackedMap(vio_status);

  const int32_t pose_estimation_mode = FLAGS_pose_estimation_mode;
  bool success = false;
  generic::UniqueId localized_map_id;
  for (const generic::UniqueId& id_of_current_map : localizers_manager_->GetTrackedMapIds()) {
    CHECK(localizers_manager_->HasLocalizer(id_of_current_map));
    // The counter is read again for each map, since corrupted tracking sets it to 0 and so rules
    // out tracking on the maps that follow.
    if (num_successes_.load() < 1 || !TracksLocalisedMap(vio_status)) continue;
    // The radius grows with the failures counted: 3.0 after none, 3.1 after one, 4.0 after ten.
    const double radius = 3.0 + 0.1 * num_failed_queries_.load();
    if (QueryPlusTrackMapOverall(projected_images, G_T_I, id_of_current_map,
                                 loop_detector::kMapTracking, pose_estimation_mode,
                                 structure_based_data, radius) ||
        QueryPlusTrackMapOverall(projected_images, G_T_I, id_of_current_map,
                                 loop_detector::kLocalizationWithPrior, pose_estimation_mode,
                                 structure_based_data, radius)) {
      success = true;
      localized_map_id = id_of_current_map;
      break;
    }
  }
  // The last resort asks the maps in turn with no prior radius, hence -1.0. The first success
  // wins, so the order of GetMapIds() matters.
  if (!success) {
    for (const generic::UniqueId& map_id : localizers_manager_->GetMapIds()) {
      if (QueryPlusTrackMapOverall(projected_images, G_T_I, map_id,
                                   loop_detector::kLocalizationFullMap, pose_estimation_mode,
                                   structure_based_data, -1.0)) {
        success = true;
        localized_map_id = map_id;
        break;
      }
    }
  }

  if (success) {
    MapInfo& info = localizers_manager_->GetMapInfo(localized_map_id);
    info.last_localization_time = vio_status.state.timestamp;
    structure_based_data->map_id = localized_map_id;
    structure_based_data->map_update_count = info.num_map_optimizations;
    CHECK(structure_based_data->map_id.IsValid());
    num_successes_.fetch_add(1);
    num_failed_queries_.store(0);
  } else {
    // Long streaks count as 15 at most: 20 drops to 14 at the first failure, and 15 failures in a
    // row reach 0, which ends map tracking. The lower bound keeps one more failure from giving -1.
    num_successes_.store(std::min(num_successes_.load(), 15));
    num_successes_.fetch_sub(1);
    num_successes_.store(std::max(num_successes_.load(), 0));
    // After corrupted tracking the count stands at -1, so this brings it to 0 and the radius
    // starts at 3.0 again.
    num_failed_queries_.fetch_add(1);
  }

  UpdateEvaluators(evaluators_, *structure_based_data);
  if (fill_map_gl_data_.load()) {
    FillMapGlData(success, localized_map_id, *structure_based_data, map_gl_data);
  }
  // A success the odometry has not yet adopted lets the next frame skip the evaluators. This also
  // overwrites the value CheckTrackingCorrupt may have set during the query.
  force_query_.store(success && !TracksLocalisedMap(vio_status));
  structure_based_data->update_time_ns = generic::MonotonicClockNanos();
  return success;
}

// Without a localised map the record gets data from whichever map is available, and no rays. On
// success each ray runs from the prior camera centre to a landmark.
void LoopDetectorManager::FillMapGlData(bool success, const generic::UniqueId& map_id,
                                        const map_transport::StructureBasedRelocalizationData& data,
                                        map_transport::MapGlData* map_gl_data) {
  if (!success) {
    localizers_manager_->GetAnyMapGLData(map_gl_data);
    return;
  }
  CHECK(localizers_manager_->GetMapGLDataForMapId(map_id, map_gl_data));
  auto lines = std::make_shared<engine_data::GraphData>();
  for (const CameraData& structure_data : data.camera_data) {
    CHECK_EQ(structure_data.G_p_landmarks.cols(), static_cast<int>(structure_data.inlier.size()));
    for (int j = 0; j < structure_data.G_p_landmarks.cols(); ++j) {
      const map_transport::MapGlData::Color& color =
          structure_data.inlier[j] ? map_transport::MapGlData::kInlierColor
                                   : map_transport::MapGlData::kOutlierColor;
      lines->AddSegment(structure_data.G_p_C_prior, structure_data.G_p_landmarks.col(j),
                        color[0], color[1], color[2]);
    }
  }
  map_gl_data->structure_graph = lines;
}

// Returns true for a status other than 2 and changes nothing then. Status 2 marks corrupted
// tracking: the counters restart, the alignment goes back to identity and the result is false.
bool LoopDetectorManager::CheckTrackingCorrupt(const CameraData& status,
                                               MapInfo* tarnel_tracking_information) {
  CHECK_NOTNULL(tarnel_tracking_information);
  if (status.status != 2) return true;
  // Set to -1 because the failing query still adds one at its end.
  num_failed_queries_.store(-1);
  num_successes_.store(0);
  force_query_.store(true);
  tarnel_tracking_information->tarnel_T_vio = Transformation();
  return false;
}

}  // namespace localization
