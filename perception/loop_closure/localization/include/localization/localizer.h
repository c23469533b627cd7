#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_H_

// The relocaliser of one map: a back end (descriptor search over the map's keyframes and
// landmarks) behind a reader/writer lock, answering three kinds of query for one camera image.
//
//   auto localizer = localization::Localizer::Create(options);
//   localizer->Init(&file_provider);   // a precomputed-matches file selects the external back end
//   localizer->AddProjectedImageWithLandmarks(image, G_T_C, landmarks);
//   localization::QueryOptions query_options;                  // identity: whole-map query
//   query_options.G_T_C = prior; query_options.max_distance = 3.0;   // or: keyframes near a prior
//   query_options.track_map = true;                            // or: map tracking from the prior
//   localization::QueryResult result = localizer->Query(query_image, query_options);
//
// Queries and accessors share the lock; map edits, loads and Init take it exclusively. A query
// takes it once for its whole run.

#include <memory>

#include "base/generic/reader_writer_mutex.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"

namespace localization {

class Localizer : public LocalizerBase {
 public:
  explicit Localizer(const loop_closure::LoopDetectorInitOptions& options);
  ~Localizer() override;
  static std::shared_ptr<Localizer> Create(const loop_closure::LoopDetectorInitOptions& options);

  // The options it was constructed or last initialised with.
  loop_closure::LoopDetectorInitOptions GetOptions() const;

  bool Init(const loop_closure::LoopClosureFileProvider* lc_file_provider) override;
  bool Init(const loop_closure::LoopDetectorInitOptions& options,
            const loop_closure::LoopClosureFileProvider* lc_file_provider) override;
  QueryResult Query(const loop_closure::ProjectedImage& entry,
                    const QueryOptions& query_options) override;
  bool TrackMap(const loop_closure::ProjectedImage& entry,
                const geometry_toolbox::TypedTransformation<double>& G_T_C,
                int32_t* num_potentially_visible_points, std::vector<int32_t>* visible_landmarks,
                map_transport::StructureMatches* structure_matches) override;
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage& entry,
                                      const geometry_toolbox::TypedTransformation<double>& G_T_C,
                                      const LandmarkPositions& landmarks) override;
  void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) override;
  void UpdateLandmarks(
      const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
      const map_structure::Map& map) override;
  void LoadSummaryMap(
      const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map) override;
  void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>&
          descriptors,
      Eigen::MatrixXf* projected_descriptors) const override;
  void Clear() override;
  int GetNumKeyframes() override;
  Eigen::Vector3d GetLandmarkPosition(int landmark_index) override;
  Eigen::Matrix3d GetLandmarkCovariance(int landmark_index) override;
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int descriptor_index) override;
  const geometry_toolbox::TypedTransformation<double>* GetKeyframePose(int keyframe_index) override;
  bool HasLandmarkIndex(int landmark_index) override;
  generic::UniqueId GetLandmarkId(int landmark_index) override;
  bool HasKeyframe(const loop_closure::KeyframeCameraId& keyframe_camera_id) override;

 private:
  // The unlocked bodies; callers hold mutex_.
  void QueryWithPrior(const loop_closure::ProjectedImage& entry, const QueryOptions& query_options,
                      QueryResult* result) const;
  void QueryWithMapTracking(const loop_closure::ProjectedImage& entry,
                            const QueryOptions& query_options, QueryResult* result) const;
  bool TrackMapLocked(const loop_closure::ProjectedImage& entry,
                      const geometry_toolbox::TypedTransformation<double>& G_T_C,
                      int32_t* num_potentially_visible_points,
                      std::vector<int32_t>* visible_landmarks,
                      map_transport::StructureMatches* structure_matches) const;
  void FilterStructureMatches(const loop_closure::ProjectedImage& entry,
                              const map_transport::StructureMatches& structure_matches,
                              loop_closure::VoteFilterType vote_filter_type,
                              std::vector<StructureMatchGroup>* matches,
                              std::vector<map_transport::StructureMatches>* components) const;
  LocalizationBackendBase& Backend() const;

  loop_closure::LoopDetectorInitOptions options_;
  mutable generic::ReaderWriterMutex mutex_;
  std::unique_ptr<LocalizationBackendBase> backend_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_H_
