#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_RECALL_FIXTURE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_RECALL_FIXTURE_H_

// Recall of the descriptor indexes on clustered synthetic binary descriptors, with encoders
// trained on the same distribution (shared by the recall test and the index benchmark).
//
//   RecallData data = MakeRecallData(RecallSetup());
//   ... search data.queries, k = 10, into `indices` ...
//   double r1 = RecallAt(indices, data.truth, 1);   // nearest found first
//   double r10 = RecallAt(indices, data.truth, 10);  // nearest among the first ten

#include <limits>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

namespace localization {
namespace recall {

struct RecallSetup {
  uint64_t seed = 20261;
  int training_count = 16384;
  int database_count = 20000;
  int query_count = 300;
  int num_words = 256;
};

struct RecallData {
  loop_closure::encoder_trainer::Encoders encoders;
  Eigen::MatrixXf training;  // 16 x training_count, projected: what the encoders learned from
  Eigen::MatrixXf database;  // 16 x database_count, projected
  Eigen::VectorXf orientations;
  Eigen::MatrixXf queries;  // 16 x query_count
  Eigen::VectorXf query_orientations;
  Eigen::VectorXi truth;  // the exact nearest database column of each query
};

inline Eigen::MatrixXf Project(const loop_closure::encoder_trainer::DescriptorSet& set,
                               const Eigen::MatrixXf& projection_matrix) {
  loop_closure::DescriptorRefs refs;
  refs.reserve(set.size());
  for (int i = 0; i < set.size(); ++i) {
    refs.emplace_back(set.descriptor(i), loop_closure::encoder_trainer::kDescriptorBytes);
  }
  Eigen::MatrixXf projected(16, set.size());
  loop_closure::ProjectDescriptors(refs, projection_matrix, 16, &projected);
  return projected;
}

inline RecallData MakeRecallData(const RecallSetup& setup) {
  namespace et = loop_closure::encoder_trainer;
  et::DescriptorGenerator generator(setup.seed, et::GeneratorOptions());
  const et::DescriptorSet training = generator.Generate(setup.training_count);
  et::TrainerOptions options;
  options.num_words = setup.num_words;
  RecallData data;
  data.encoders = et::TrainEncoders(training, static_cast<int64_t>(setup.seed), options);
  const Eigen::MatrixXf& matrix = data.encoders.projection_matrix.projection_matrix;
  data.training = Project(training, matrix);
  data.database = Project(generator.Generate(setup.database_count), matrix);
  data.queries = Project(generator.Generate(setup.query_count), matrix);
  data.orientations = Eigen::VectorXf::Zero(setup.database_count);
  data.query_orientations = Eigen::VectorXf::Zero(setup.query_count);
  // Exact search: epsilon 0 and no radius.
  const KdTreeSearch<float> exact(data.database);
  Eigen::MatrixXi nearest;
  Eigen::MatrixXf distances;
  exact.Knn(data.queries, 1, 0.0f, std::numeric_limits<float>::infinity(), &nearest, &distances);
  data.truth = nearest.row(0).transpose();
  return data;
}

// The share of queries whose exact nearest neighbour is among the first `rank` results.
inline double RecallAt(const Eigen::MatrixXi& indices, const Eigen::VectorXi& truth, int rank) {
  int hits = 0;
  for (Eigen::Index q = 0; q < truth.size(); ++q) {
    for (int r = 0; r < rank && r < indices.rows(); ++r) {
      if (indices(r, q) == truth(q)) {
        ++hits;
        break;
      }
    }
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

}  // namespace recall
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_RECALL_FIXTURE_H_
