#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_INDEX_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_INDEX_H_

// The KD-tree descriptor index (engine "kd_tree"): adds only queue blocks of descriptors; the
// first query after adds merges them and rebuilds the tree over everything stored.
//
//   localization::KDTreeIndexInterface index(options, projection_matrix_record);
//   index.AddDescriptors(projected, orientations);   // copies; returns the first number
//   index.GetNNearestNeighbors(queries, query_orientations, k, &indices, &distances);
//
// Searches take the options' epsilon (approximation), max radius (a distance, not squared) and
// orientation-cosine threshold (> -1 filters by the binned orientation cosine, strictly above the
// threshold). A query may find a stored copy of itself.

#include <memory>
#include <vector>

#include "base/generic/reader_writer_mutex.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

namespace localization {
namespace kd_tree_index {

class KDTreeIndex {
 public:
  explicit KDTreeIndex(const loop_closure::LoopDetectorOptionsMatchingEngine& options)
      : options_(options) {}

  int AddDescriptors(const Eigen::MatrixXf& descriptors,
                     const Eigen::VectorXf& gravity_rectified_orientations);
  // Keeps references to both objects until the next refresh.
  int WrapDescriptorsAndGravityRectifiedOrientations(
      const Eigen::MatrixXf& descriptors, const Eigen::VectorXf& gravity_rectified_orientations);
  int GetNumDescriptorsInIndex() const;
  bool HasPendingBlocks() const { return !pending_feature_blocks_.empty(); }

  void RefreshIndex();
  void Clear();

  // Pending blocks must have been merged by RefreshIndex.
  void GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                            const Eigen::VectorXf& query_gravity_rectified_orientations,
                            int num_neighbors, Eigen::MatrixXi* indices,
                            Eigen::MatrixXf* distances) const;
  // Each listed stored descriptor is given to its nearest query (within distance 3.0), and a
  // query keeps the nearest one it is given, in row 0 only.
  void GetNNearestNeighborsInSubset(const Eigen::MatrixXf& query_features,
                                    const Eigen::VectorXf& query_rectified_orientations,
                                    int num_neighbors,
                                    const std::vector<int>& database_descriptor_indices,
                                    Eigen::MatrixXi* indices_ptr,
                                    Eigen::MatrixXf* distances_ptr) const;
  float GetDistance(const Eigen::VectorXf& query, int database_descriptor_index) const;
  size_t SizeInBytes() const;

 private:
  struct FeatureBlock {
    std::shared_ptr<const Eigen::MatrixXf> descriptors;
    std::shared_ptr<const Eigen::VectorXf> orientations;
    bool IsValid() const { return descriptors != nullptr && orientations != nullptr; }
  };

  int AddBlock(FeatureBlock block);
  const Eigen::MatrixXf& index_data() const;
  void CheckNoPendingBlocks() const;

  // Holds the stored columns (index_data) and the tree over them; null while nothing is stored.
  std::shared_ptr<KdTreeSearch<float>> nn_search_;
  Eigen::MatrixXf empty_index_data_;  // N x 0, what index_data() is without a tree
  std::vector<float> index_orientations_;
  std::vector<FeatureBlock> pending_feature_blocks_;
  const loop_closure::LoopDetectorOptionsMatchingEngine options_;
};

}  // namespace kd_tree_index

class KDTreeIndexInterface : public IndexInterface {
 public:
  KDTreeIndexInterface(const loop_closure::LoopDetectorInitOptions& options,
                       const loop_closure::ProjectionMatrixData& projection_matrix);

  void Clear() override;
  int AddDescriptors(Eigen::MatrixXf& descriptors,
                     Eigen::VectorXf& gravity_rectified_orientations) override;
  int WrapDescriptors(const Eigen::MatrixXf& descriptors,
                      const Eigen::VectorXf& gravity_rectified_orientations) override;
  float GetDistance(const Eigen::VectorXf& query, int database_descriptor_index) override;
  void GetNNearestNeighbors(const Eigen::MatrixXf& query_features,
                            const Eigen::VectorXf& query_gravity_rectified_orientations,
                            int num_neighbors, Eigen::MatrixXi* indices,
                            Eigen::MatrixXf* distances) override;
  void GetNNearestNeighborsInSubset(const Eigen::MatrixXf& query_features,
                                    const Eigen::VectorXf& query_rectified_orientations,
                                    int num_neighbors,
                                    const std::vector<int>& database_descriptor_indices,
                                    Eigen::MatrixXi* indices, Eigen::MatrixXf* distances) override;
  size_t SizeInBytes() const override;

 private:
  class QueryLock;

  std::shared_ptr<kd_tree_index::KDTreeIndex> index_;
  mutable generic::ReaderWriterMutex mutex_;  // guards index_'s contents
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KD_TREE_INDEX_H_
