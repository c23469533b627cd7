#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_INTERFACE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_INTERFACE_H_

// The descriptor index that relocalisation searches: binary descriptors are projected to N floats
// (10 or 16) and stored; queries return, per query column, the nearest stored descriptors by
// squared Euclidean distance.
//
//   std::unique_ptr<localization::IndexInterface> index = localization::CreateIndexInterface(
//       options, provider);                                  // backend_helpers.h
//   Eigen::MatrixXf projected;
//   index->ProjectDescriptors(store, &projected);
//   const int first = index->AddDescriptors(projected, orientations);
//   Eigen::MatrixXi indices(k, queries.cols());              // callers size the outputs
//   Eigen::MatrixXf distances(k, queries.cols());
//   index->GetNNearestNeighbors(queries, query_orientations, k, &indices, &distances);
//
// Stored descriptors are numbered in the order they were added; an add returns the number of
// its first descriptor. Orientations are gravity-rectified keypoint orientations in radians,
// one per column, expected in [-pi, pi).

#include <cstddef>
#include <vector>

#include "Eigen/Core"
#include "base/engine_data/binary_feature_store.h"
#include "base/engine_data/feature_measurements.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_transport/encoder_data.h"

namespace localization {

constexpr int kNumDescriptorBits = 512;

// The projection of one byte: at(d, value, position) is the sum of projection row d over the
// set bits of `value` at byte `position`, so that a 64-byte descriptor projects with 64 reads.
// The N dimensions of one (position, value) lie side by side, so that one read brings all N.
struct ProjectionLut {
  bool empty() const { return entries.empty(); }
  float at(int d, int value, int position) const {
    return entries[static_cast<size_t>((256 * position + value) * dimensions + d)];
  }
  int dimensions = 0;
  std::vector<float> entries;  // 64 x 256 x N
};

namespace internal {
enum class ProjectionKernel { kPortable, kAvx2, kAvx512 };
// The widest kernel this processor runs.
ProjectionKernel BestProjectionKernel();
// Fills `projected` (lut.dimensions x descriptors.size(), sized by the caller) by the byte
// tables with `kernel`, which must not be wider than BestProjectionKernel(). Every kernel sums
// each dimension over the byte positions in order: the same floats.
void ProjectByTableWith(
    ProjectionKernel kernel, const ProjectionLut& lut,
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected);
}  // namespace internal

// The cosine between the centres of the orientation bins of `a` and `b` (256 bins over the
// circle). Angles outside [-pi, pi) wrap by whole turns; a non-finite angle reads bin 0.
float OrientationCosine(float a, float b);

// The bin of an orientation: truncation of (angle + pi) * 256 / (2 pi), taken in double
// precision, after angles outside [-pi, pi) have been wrapped by whole turns.
int OrientationBin(float angle);

// Fatal unless `indices` and `distances` have `num_neighbors` rows and a column per query.
void CheckResultsPreallocated(const Eigen::MatrixXf& query_features, int num_neighbors,
                              const Eigen::MatrixXi* indices, const Eigen::MatrixXf* distances);

class IndexInterface {
 public:
  // The projection matrix must have at least N rows; for "lens_invariant_ocvfreak" descriptors
  // it must have 512 columns and the byte tables are built.
  IndexInterface(const loop_closure::LoopDetectorInitOptions& options,
                 const loop_closure::ProjectionMatrixData& projection_matrix);
  virtual ~IndexInterface() = default;
  IndexInterface(const IndexInterface&) = delete;
  IndexInterface& operator=(const IndexInterface&) = delete;

  virtual void Clear() = 0;

  // N x count; by the byte tables when they exist, else by the matrix.
  virtual void ProjectDescriptors(const engine_data::BinaryFeatureStore& descriptors,
                                  Eigen::MatrixXf* projected_descriptors) const;
  virtual void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>&
          descriptors,
      Eigen::MatrixXf* projected_descriptors) const;

  // The index owns what it stores; callers must not rely on their objects' contents afterwards.
  virtual int AddDescriptors(Eigen::MatrixXf& descriptors,
                             Eigen::VectorXf& gravity_rectified_orientations) = 0;
  // As AddDescriptors, but the index may keep references to the caller's objects, which must
  // stay alive and unchanged as long as the index may read them.
  virtual int WrapDescriptors(const Eigen::MatrixXf& descriptors,
                              const Eigen::VectorXf& gravity_rectified_orientations) = 0;
  virtual float GetDistance(const Eigen::VectorXf& query, int database_descriptor_index) = 0;
  // `indices` and `distances` must be num_neighbors x query_features.cols(); empty slots hold -1
  // and +infinity (the KD-tree's unfiltered search leaves index 0 in them).
  virtual void GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                                    const Eigen::VectorXf& query_gravity_rectified_orientations,
                                    int num_neighbors, Eigen::MatrixXi* indices,
                                    Eigen::MatrixXf* distances) = 0;
  virtual void GetNNearestNeighborsInSubset(
      const Eigen::MatrixXf& query_features, const Eigen::VectorXf& query_rectified_orientations,
      int num_neighbors, const std::vector<int>& database_descriptor_indices,
      Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) = 0;
  virtual size_t SizeInBytes() const;
  virtual const ProjectionLut& GetProjectionLut() const { return projection_lut_; }
  virtual const loop_closure::ProjectionMatrixData& GetProjectionMatrix() const {
    return projection_matrix_;
  }

 protected:
  const loop_closure::LoopDetectorInitOptions options_;

 private:
  ProjectionLut projection_lut_;
  const loop_closure::ProjectionMatrixData projection_matrix_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_INDEX_INTERFACE_H_
