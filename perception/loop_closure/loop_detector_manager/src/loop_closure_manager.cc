/*
 * Feeds keyframes to a voting-based loop detector and asks it for earlier images of the same
 * place, with one reader/writer mutex around the detector. Each camera image is first turned into
 * a ProjectedImage, which both the search and the insertion take. Searches run under the shared
 * lock, while inserting and clearing take it exclusively. With the engine "none" the detector
 * pointer stays null: queries then return no matches and Insert aborts.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_closure_manager.h"

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/map_data/map_structure/keyframe.h"

namespace loop_closure {

LoopClosureManager::LoopClosureManager(const LoopClosureFileProvider& lc_file_provider)
    : options_(lc_file_provider.GetOptions()) {
  generic::WriterLock lock(&mutex_);
  const int32_t file_dimensions =
      lc_file_provider.GetLatestQuantizer(options_.feature_descriptor).num_descriptor_dimensions;
  const int32_t projected_descriptor_dimensions =
      options_.matching_engine_options.projected_descriptor_dimensions();
  // The quantizer file decides the dimension. If the options ask for 10 and the file holds 16, the
  // options become 16 before they are handed to Init.
  if (file_dimensions != projected_descriptor_dimensions) {
    LOG(INFO) << "Only have loop-closure files for dimensionality " << file_dimensions
              << " and not for dimension " << projected_descriptor_dimensions
              << " specified in the options. Overwriting options.";
    options_.matching_engine_options.set_projected_descriptor_dimensions(file_dimensions);
  }
  if (options_.loop_detector_engine == "none") return;
  loop_detector_ = std::make_shared<VotingBasedLoopDetector>();
  const bool load_ok = loop_detector_->Init(options_, lc_file_provider);
  CHECK(load_ok) << "Error initializing loop-detector.";
}

// The returned function owns a shared_ptr to the detector, so it can be called after the lock is
// released. Callers must first make sure that the detector is not null, because the function
// dereferences it unchecked.
DescriptorProjectionFunction LoopClosureManager::ProjectionFunction() const {
  std::shared_ptr<VotingBasedLoopDetector> detector = loop_detector_;
  return [detector](const DescriptorRefs& descriptors, Eigen::MatrixXf* projected) {
    detector->ProjectDescriptors(descriptors, projected);
  };
}

ProjectedImage LoopClosureManager::ProjectCamera(
    const DescriptorProjectionFunction& projection, const map_structure::Keyframe& keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle, int camera_index) const {
  ProjectedImage image;
  // The id is taken from the handle and the rest from the keyframe, so both arguments must refer
  // to the same keyframe.
  FeatureProjection::ProjectKeyframe(projection, keyframe, keyframe_handle.GetId(), camera_index,
                                     /*skip_bad_landmarks=*/false, &image);
  return image;
}

void LoopClosureManager::QueryLoopDetector(loop_detector::GeometryVerifier* verifier,
                                           const ProjectedImage& projected_image, int max_matches,
                                           std::vector<ImageToImageMatch>* constraints) {
  CHECK_NOTNULL(constraints);
  // An image without descriptor columns has nothing to search with, so it returns before touching
  // the lock.
  if (projected_image.projected_descriptors.cols() == 0 || loop_detector_ == nullptr) return;
  // The lock is taken here, so callers must have released mutex_ by now.
  generic::ReaderLock lock(&mutex_);
  loop_detector_->Find(verifier, projected_image, max_matches, constraints);
}

void LoopClosureManager::Query(loop_detector::GeometryVerifier* verifier,
                               const map_structure::Keyframe& keyframe,
                               const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle,
                               int max_matches, std::vector<ImageToImageMatch>* constraints) {
  CHECK_NOTNULL(constraints);
  constraints->clear();
  // The flag is read on each call, so setting it to "none" silences even a manager that has a
  // detector. The null test covers a manager built with that engine.
  if (FLAGS_loop_detector_engine == "none" || loop_detector_ == nullptr) return;
  DescriptorProjectionFunction projection;
  {
    // The lock covers only fetching the function; the projection below runs unlocked and does not
    // hold up insertions.
    generic::ReaderLock lock(&mutex_);
    projection = ProjectionFunction();
  }
  for (size_t camera = 0; camera < keyframe.GetNumCameras(); ++camera) {
    const ProjectedImage image =
        ProjectCamera(projection, keyframe, keyframe_handle, static_cast<int>(camera));
    // The limit applies per camera: two cameras with max_matches 1 get one search each, both with
    // limit 1.
    QueryLoopDetector(verifier, image, max_matches, constraints);
  }
}

void LoopClosureManager::QueryAndInsert(
    loop_detector::GeometryVerifier* verifier, const map_structure::Keyframe& keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle, int max_matches,
    std::vector<ImageToImageMatch>* matches) {
  CHECK_NOTNULL(matches);
  matches->clear();
  if (FLAGS_loop_detector_engine == "none" || loop_detector_ == nullptr) return;
  DescriptorProjectionFunction projection;
  {
    generic::WriterLock lock(&mutex_);
    projection = ProjectionFunction();
  }
  for (size_t camera = 0; camera < keyframe.GetNumCameras(); ++camera) {
    const ProjectedImage image =
        ProjectCamera(projection, keyframe, keyframe_handle, static_cast<int>(camera));
    // Camera 0 is searched before its own image is stored. Later cameras search a database that
    // already holds it.
    QueryLoopDetector(verifier, image, max_matches, matches);
    if (camera == 0) {
      // The search has released its shared lock by now, so another thread may insert between the
      // two steps.
      generic::WriterLock lock(&mutex_);
      InsertLocked(keyframe, image);
    }
  }
}

// The caller must hold mutex_ exclusively. The image must come from camera 0, since the pose below
// is built from that camera's mounting.
void LoopClosureManager::InsertLocked(const map_structure::Keyframe& keyframe,
                                      const ProjectedImage& projected_image) {
  CHECK_NOTNULL(loop_detector_.get());
  const geometry_toolbox::TypedTransformation<double> G_T_C =
      keyframe.G_T_I * keyframe.GetCamera(0)->I_T_C;
  loop_detector_->Insert(projected_image, G_T_C);
}

void LoopClosureManager::Insert(const map_structure::Keyframe& keyframe,
                                const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle) {
  generic::WriterLock lock(&mutex_);
  CHECK(loop_detector_ != nullptr);
  // Unlike QueryAndInsert, this projects while holding the exclusive lock, so searches wait for
  // the projection too.
  const ProjectedImage image = ProjectCamera(ProjectionFunction(), keyframe, keyframe_handle, 0);
  InsertLocked(keyframe, image);
}

void LoopClosureManager::Clear() {
  generic::WriterLock lock(&mutex_);
  if (loop_detector_ != nullptr) loop_detector_->Clear();
}

}  // namespace loop_closure
