#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRY_VERIFIER_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRY_VERIFIER_H_

// Geometric verification of putative matches, for two clients:
//  - loop closure: Verify checks the direct matches of a query keyframe camera against a
//    candidate and returns map_T_query (query camera in the candidate camera's frame) with a
//    5x5 covariance: image to image (GeometryVerifier, StructureLessGeometryVerifier; unit
//    translation) or against the candidate's landmarks in a map (PTwoPPlusGravityGeometryVerifier;
//    metric translation, identity covariance);
//  - relocalisation: VerifyStructureMatches(Generalized) judge one camera's (or all cameras')
//    2-D/3-D matches against a map and fill the per-camera record; inlier matches of past
//    localisations are kept for reuse in later frames.
//
//   loop_detector::StructureLessGeometryVerifier verifier;
//   if (verifier.Verify(options.verification_options, direct_matches, query, candidate,
//                       &map_p_query, &map_q_query, &covariance, &inliers)) { ... }
//
// Not synchronised: one thread uses a verifier at a time.

#include <cstdint>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "base/generic/random_generator.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization/include/localization/vote_filters.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_transport/localization_types.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace loop_detector {

struct DirectMatch {
  int32_t map_keypoint_index = -1;    // source keypoint index in the candidate keyframe camera
  int32_t query_keypoint_index = -1;  // source keypoint index in the query keyframe camera
  int32_t map_column = -1;            // column in the candidate's projected image
  int32_t query_column = -1;          // column in the query's projected image
};

// 0 map tracking, 1 with a prior, 2 full map, 3 introspection (collects debug information).
enum LocalizationMode : int32_t {
  kMapTracking = 0,
  kLocalizationWithPrior = 1,
  kLocalizationFullMap = 2,
  kIntrospection = 3,
};

// Per camera: (inliers, number of outliers) of each verification in introspection mode.
using VerificationDebugInformation = std::vector<std::pair<std::vector<int>, int>>;

class GeometryVerifier {
 public:
  GeometryVerifier() = default;
  virtual ~GeometryVerifier() = default;

  // Image to image. Outputs are untouched with fewer than min_verify_direct_matches_num matches.
  virtual bool Verify(const loop_closure::LoopDetectorOptionsVerification& options,
                      const std::vector<DirectMatch>& direct_matches,
                      const loop_closure::ProjectedImage& query,
                      const loop_closure::ProjectedImage& map, Eigen::Vector3d* map_p_query,
                      Eigen::Vector4d* map_q_query, Eigen::Matrix<double, 5, 5>* covariance,
                      std::vector<int>* inlier_indices);

  // One camera. In map tracking (mode 0), a pose with good inlier metrics that is still rejected
  // (the gravity check) marks the camera corrupted (code 2) and raises is_tracking_corrupt.
  bool VerifyStructureMatches(const loop_closure::LoopDetectorOptionsVerification& options,
                              LocalizationMode mode, bool reuse_previous_matches,
                              int first_reused_match_index,
                              const geometry_toolbox::TypedTransformation<double>& I_T_C,
                              const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
                              map_transport::StructureBasedRelocalizationData::CameraData* sbr_data,
                              std::vector<int>* absolute_pose_inliers, bool* is_tracking_corrupt,
                              VerificationDebugInformation* debug_information);
  // All cameras at once (at least two).
  bool VerifyStructureMatchesGeneralized(
      const loop_closure::LoopDetectorOptionsVerification& options, LocalizationMode mode,
      bool reuse_previous_matches, const std::vector<int>& first_reused_match_index,
      const std::vector<geometry_toolbox::TypedTransformation<double>>& I_T_C_vector,
      const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
      std::vector<map_transport::StructureBasedRelocalizationData::CameraData,
                  Eigen::aligned_allocator<map_transport::StructureBasedRelocalizationData::CameraData>>*
          n_camera_sbr_data_ptr,
      std::vector<std::vector<int>>* absolute_pose_inliers, bool* is_tracking_corrupt,
      std::vector<VerificationDebugInformation>* debug_information);
  // Fatal: "Not implemented yet!".
  bool VerifyTemporalSequence();

  void AddToPreviousMatches(const generic::UniqueId& map_id,
                            const std::vector<int32_t>& feature_ids,
                            const map_transport::StructureMatches& structure_matches,
                            const std::vector<int32_t>& inliers);
  bool HasPreviousMatches() const;
  // Matches of earlier localisations against `map_id` for the image's feature ids (ids -1 are
  // skipped: no later frame can carry them), as structure matches on the image's source keypoint
  // indices; pairs already among `current_matches` are left out. Returns the number appended.
  int GetPreviousMatches(const std::vector<int32_t>& feature_ids,
                         const std::vector<int32_t>& keyframe_feature_indices,
                         const generic::UniqueId& map_id,
                         const map_transport::StructureMatches& current_matches,
                         map_transport::StructureMatches* previous_matches) const;

 protected:
  generic::RandomGenerator random_generator_;
  localization::AggregatedStructureMatches previous_matches_;
};

// Drops, from ascending `inliers`, every index at or above first_reused_match_index (-1: none).
void RemoveReusedInliers(int first_reused_match_index, std::vector<int>* inliers);

class StructureLessGeometryVerifier : public GeometryVerifier {};

class StructureBasedGeometryVerifier : public GeometryVerifier {
 public:
  explicit StructureBasedGeometryVerifier(const map_structure::Map* map);

  // Against the candidate keyframe's valid landmarks in the map.
  bool Verify(const loop_closure::LoopDetectorOptionsVerification& options,
              const std::vector<DirectMatch>& direct_matches,
              const loop_closure::ProjectedImage& query, const loop_closure::ProjectedImage& map,
              Eigen::Vector3d* map_p_query, Eigen::Vector4d* map_q_query,
              Eigen::Matrix<double, 5, 5>* covariance, std::vector<int>* inlier_indices) override;
  virtual bool EstimateAbsolutePose(const Eigen::Matrix2Xd& image_points,
                                    const Eigen::Matrix3Xd& map_points,
                                    const Eigen::Vector3d& gravity,
                                    const loop_closure::LoopDetectorOptionsVerification& options,
                                    bool use_fixed_number_of_iterations,
                                    Eigen::Matrix<double, 3, 4>* C_T_G,
                                    std::vector<int>* inliers) = 0;

 protected:
  const map_structure::Map* map_;
};

class PTwoPPlusGravityGeometryVerifier : public StructureBasedGeometryVerifier {
 public:
  using StructureBasedGeometryVerifier::StructureBasedGeometryVerifier;
  bool EstimateAbsolutePose(const Eigen::Matrix2Xd& image_points,
                            const Eigen::Matrix3Xd& map_points, const Eigen::Vector3d& gravity,
                            const loop_closure::LoopDetectorOptionsVerification& options,
                            bool use_fixed_number_of_iterations,
                            Eigen::Matrix<double, 3, 4>* C_T_G,
                            std::vector<int>* inliers) override;
};

}  // namespace loop_detector

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRY_VERIFIER_H_
