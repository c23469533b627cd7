#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_VOTING_BASED_LOOP_DETECTOR_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_VOTING_BASED_LOOP_DETECTOR_H_

// Loop detection inside the map being built: a database of keyframe camera images; a query's
// descriptors vote for database keyframes, the best-voted ones (at least 10 s away in time) are
// matched directly against the query and verified geometrically.
//
//   loop_closure::VotingBasedLoopDetector detector;
//   detector.Init(options, provider);
//   std::vector<loop_closure::ImageToImageMatch> matches;
//   detector.Find(&verifier, query_image, /*max_matches=*/1, &matches);
//   detector.Insert(query_image, G_T_C);
//
// Queries share the lock and may run at once: each builds its own direct-matching index.

#include <cstdint>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "base/generic/reader_writer_mutex.h"
#include "base/generic/unique_id.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_index.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/loop_closure_backend.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"

namespace loop_detector {

class LoopDetector {
 public:
  virtual ~LoopDetector() = default;
  virtual bool Init(const loop_closure::LoopDetectorInitOptions& options,
                    const loop_closure::LoopClosureFileProvider& lc_file_provider) = 0;
  virtual void Clear() = 0;
};

}  // namespace loop_detector

namespace loop_closure {

using loop_detector::DirectMatch;

// One accepted loop closure: the query keyframe camera seen from the matched one.
struct ImageToImageMatch {
  generic::UniqueId query_keyframe_id;
  int64_t query_camera_index = 0;
  generic::UniqueId match_keyframe_id;
  int64_t match_camera_index = 0;
  Eigen::Vector4d map_q_query = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::Vector3d map_p_query = Eigen::Vector3d::Zero();
  std::vector<DirectMatch> inlier_matches;
  std::vector<DirectMatch> direct_matches;
  Eigen::Matrix<double, 5, 5> covariance = Eigen::Matrix<double, 5, 5>::Identity();
};

class VotingBasedLoopDetector : public loop_detector::LoopDetector {
 public:
  VotingBasedLoopDetector();
  ~VotingBasedLoopDetector() override;

  bool Init(const LoopDetectorInitOptions& options,
            const LoopClosureFileProvider& lc_file_provider) override;
  void Clear() override;
  // Fatal for a keyframe camera already in the database.
  void Insert(const ProjectedImage& projected_image,
              const geometry_toolbox::TypedTransformation<double>& G_T_C);
  void ProjectDescriptors(const DescriptorRefs& descriptors, Eigen::MatrixXf* projected) const;
  // Appends accepted loop closures, at most max_matches of them.
  void Find(loop_detector::GeometryVerifier* verifier, const ProjectedImage& query,
            int max_matches, std::vector<ImageToImageMatch>* matches);

 private:
  mutable generic::ReaderWriterMutex mutex_;
  std::unique_ptr<LoopDetectorInitOptions> options_;
  localization::LoopClosureBackend backend_;
  bool initialized_ = false;  // the last Init succeeded
};

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_VOTING_BASED_LOOP_DETECTOR_H_
