#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_CLOSURE_MANAGER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_CLOSURE_MANAGER_H_

// The mapping's loop closure: per new keyframe, which earlier keyframes show the same place, as
// verified image-to-image matches with the relative pose of the two keyframe cameras.
//
//   loop_closure::LoopClosureManager manager(provider);   // options come from the provider
//   loop_detector::StructureLessGeometryVerifier verifier;
//   std::vector<loop_closure::ImageToImageMatch> matches;
//   manager.QueryAndInsert(&verifier, *keyframe, keyframe, /*max_matches=*/1, &matches);
//
// Every camera of a keyframe is queried; only camera 0 enters the database, after its query, so
// a keyframe never matches itself. With the engine "none" there is no detector and nothing is
// found. Queries of one manager must come from one thread at a time.

#include <memory>
#include <vector>

#include "base/generic/reader_writer_mutex.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/voting_based_loop_detector.h"
#include "perception/map_data/map_structure/dptr.h"

namespace map_structure {
class Keyframe;
}  // namespace map_structure

namespace loop_closure {

class LoopClosureManager {
 public:
  // Fatal when the detector cannot be initialised.
  explicit LoopClosureManager(const LoopClosureFileProvider& lc_file_provider);

  void Insert(const map_structure::Keyframe& keyframe,
              const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle);
  void Query(loop_detector::GeometryVerifier* verifier, const map_structure::Keyframe& keyframe,
             const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle, int max_matches,
             std::vector<ImageToImageMatch>* constraints);
  void QueryAndInsert(loop_detector::GeometryVerifier* verifier,
                      const map_structure::Keyframe& keyframe,
                      const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle,
                      int max_matches, std::vector<ImageToImageMatch>* matches);
  void Clear();

  const LoopDetectorInitOptions& options() const { return options_; }

 private:
  DescriptorProjectionFunction ProjectionFunction() const;
  ProjectedImage ProjectCamera(const DescriptorProjectionFunction& projection,
                               const map_structure::Keyframe& keyframe,
                               const map_structure::DPtr<map_structure::Keyframe>& keyframe_handle,
                               int camera_index) const;
  void QueryLoopDetector(loop_detector::GeometryVerifier* verifier,
                         const ProjectedImage& projected_image, int max_matches,
                         std::vector<ImageToImageMatch>* constraints);
  void InsertLocked(const map_structure::Keyframe& keyframe,
                    const ProjectedImage& projected_image);

  LoopDetectorInitOptions options_;
  generic::ReaderWriterMutex mutex_;
  std::shared_ptr<VotingBasedLoopDetector> loop_detector_;
};

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_LOOP_CLOSURE_MANAGER_H_
