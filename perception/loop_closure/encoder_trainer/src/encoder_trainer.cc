/*
 * Turns binary descriptors into a principal-component projection, a word quantizer for each half
 * of the projected vector and a product quantizer for the residuals, then writes them as three
 * serialised files. Descriptors are read from a file or drawn from a seeded generator.
 * TrainEncoders unpacks them to 0/1 columns, projects them, clusters the halves with KMeans and
 * passes the words to ResidualCenters, so the stages can't be reordered. Ids in the records link
 * the results in the same order. Random draws follow a fixed sequence: adding, dropping or moving
 * one changes the output for a given seed.
 */
#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "Eigen/Eigenvalues"
#include "base/eigen_proto/include/eigen_proto/eigen_proto_inl.h"
#include "base/generic/unique_id.h"
#include "base/logging/logging.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace loop_closure {
namespace encoder_trainer {

const char kProjectionMatrixFile[] = "projection_matrix_16_6.p";
const char kQuantizerFile[] = "inverted_multi_index_quantizer_16_6.p";
const char kProductQuantizerFile[] = "inverted_multi_index_product_quantizer_16_8_16_1_6.p";

namespace {

// Seeds of the training steps' own random sources, apart from the generator's.
constexpr uint64_t kWordsSeedOffset = 0x9e3779b97f4a7c15ULL;

// Index of the nearest column of `centers` to `point`, and its squared distance.
int Nearest(const Eigen::MatrixXf& centers, const Eigen::VectorXf& point, float* distance) {
  // With no columns, or with NaN distances throughout, the result stays index 0 with an infinite
  // distance.
  int best = 0;
  float best_distance = std::numeric_limits<float>::infinity();
  for (Eigen::Index c = 0; c < centers.cols(); ++c) {
    const float d = (centers.col(c) - point).squaredNorm();
    // The strict comparison gives a tie to the lowest index, which keeps assignments repeatable.
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<int>(c);
    }
  }
  if (distance != nullptr) *distance = best_distance;
  return best;
}

// k-means++ seeding then Lloyd steps; an emptied cluster keeps its centre.
Eigen::MatrixXf KMeans(const Eigen::MatrixXf& points, int k, int iterations, RandomSource* random) {
  const int n = static_cast<int>(points.cols());
  CHECK_GE(n, k);
  Eigen::MatrixXf centers(points.rows(), k);
  // Seeding takes one Index draw and then k - 1 Uniform draws. The caller shares `random` between
  // two runs, so the number of draws made here also decides where the second run starts.
  centers.col(0) = points.col(random->Index(n));
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (int c = 1; c < k; ++c) {
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
      // Only the newest centre needs comparing, because nearest[i] already holds the minimum over
      // the earlier ones. A point that is itself a centre has distance 0 and so adds no weight to
      // the draw below.
      nearest[i] = std::min<double>(nearest[i], (points.col(i) - centers.col(c - 1)).squaredNorm());
      total += nearest[i];
    }
    // Picks a point with probability proportional to its squared distance. With distances {0, 4,
    // 1, 5} the total is 10; a draw of 0.45 gives target 4.5, which falls to 4.5, 0.5, then -0.5,
    // so point 2 is chosen.
    double target = random->Uniform() * total;
    // The last point is the fallback when the target never drops below zero, as when all points
    // coincide with chosen centres and the total is 0, or when rounding leaves a small remainder.
    int chosen = n - 1;
    for (int i = 0; i < n; ++i) {
      target -= nearest[i];
      if (target < 0.0) {
        chosen = i;
        break;
      }
    }
    centers.col(c) = points.col(chosen);
  }
  std::vector<int> assignment(n);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    for (int i = 0; i < n; ++i) assignment[i] = Nearest(centers, points.col(i), nullptr);
    // Sums are kept in double, so adding many float points to one cluster loses little precision
    // before the division.
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(points.rows(), k);
    std::vector<int> counts(k, 0);
    for (int i = 0; i < n; ++i) {
      sums.col(assignment[i]) += points.col(i).cast<double>();
      ++counts[assignment[i]];
    }
    for (int c = 0; c < k; ++c) {
      if (counts[c] > 0) centers.col(c) = (sums.col(c) / counts[c]).cast<float>();
    }
  }
  return centers;
}

// Values at the quantiles (c + 0.5) / kNumCenters of sorted `values` (not empty).
std::vector<float> Quantiles(const std::vector<float>& sorted) {
  std::vector<float> centers(kNumCenters);
  for (int c = 0; c < kNumCenters; ++c) {
    // With 16 centres and 32 sorted values, c = 0 reads index 1 and c = 15 reads index 31. With
    // fewer values than centres, neighbouring centres repeat a value: a single value fills all of
    // them.
    const size_t i = static_cast<size_t>((c + 0.5) / kNumCenters * sorted.size());
    centers[c] = sorted[std::min(i, sorted.size() - 1)];
  }
  return centers;
}

// One-dimensional k-means of kNumCenters centres started from the quantiles.
std::vector<float> KMeans1d(std::vector<float> values, int iterations) {
  // The vector is taken by value, so this sorts the function's own copy. Quantiles needs ascending
  // order.
  std::sort(values.begin(), values.end());
  std::vector<float> centers = Quantiles(values);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    std::vector<double> sums(kNumCenters, 0.0);
    std::vector<int> counts(kNumCenters, 0);
    for (float v : values) {
      int best = 0;
      for (int c = 1; c < kNumCenters; ++c) {
        // Equal distances go to the lower index. When starting centres repeat a value, only the
        // first of them collects points, and the others keep their starting value.
        if (std::fabs(v - centers[c]) < std::fabs(v - centers[best])) best = c;
      }
      sums[best] += v;
      ++counts[best];
    }
    for (int c = 0; c < kNumCenters; ++c) {
      if (counts[c] > 0) centers[c] = static_cast<float>(sums[c] / counts[c]);
    }
  }
  return centers;
}

// The product-quantizer centres of one half: 1 x (words * kHalfDimensions * kNumCenters).
Eigen::MatrixXf ResidualCenters(const Eigen::MatrixXf& half, const Eigen::MatrixXf& words,
                                const TrainerOptions& options) {
  const int n = static_cast<int>(half.cols());
  const int num_words = static_cast<int>(words.cols());
  std::vector<int> assignment(n);
  std::vector<std::vector<int>> members(num_words);
  for (int i = 0; i < n; ++i) {
    // KMeans moves its centres once more after its last assignment and doesn't return that
    // assignment, so membership is worked out again against the final words. The residuals below
    // must be taken from these same words.
    assignment[i] = Nearest(words, half.col(i), nullptr);
    members[assignment[i]].push_back(i);
  }
  const int columns_per_word = kHalfDimensions * kNumCenters;
  Eigen::MatrixXf centers(1, num_words * columns_per_word);
  for (int j = 0; j < kHalfDimensions; ++j) {
    std::vector<float> all;
    all.reserve(n);
    // Residuals of the whole training set in dimension j, each measured from its own point's word.
    // Their quantiles are the fallback centres for words with too few points.
    for (int i = 0; i < n; ++i) all.push_back(half(j, i) - words(j, assignment[i]));
    std::sort(all.begin(), all.end());
    const std::vector<float> global = Quantiles(all);
    for (int w = 0; w < num_words; ++w) {
      std::vector<float> component = global;
      // A word below the threshold keeps the global centres, so its columns are filled even if it
      // has no members. The threshold has to be at least 1, because KMeans1d can't start from an
      // empty list.
      if (static_cast<int>(members[w].size()) >= options.min_points_per_word) {
        std::vector<float> residuals;
        residuals.reserve(members[w].size());
        for (int i : members[w]) residuals.push_back(half(j, i) - words(j, w));
        component = KMeans1d(std::move(residuals), options.residual_iterations);
      }
      for (int c = 0; c < kNumCenters; ++c) {
        // Columns run by word, then component, then centre. With 8 components of 16 centres a word
        // takes 128 columns, so word 2, component 3, centre 5 is column 256 + 48 + 5 = 309.
        // Readers of the table must use the same order.
        centers(0, w * columns_per_word + kNumCenters * j + c) = component[c];
      }
    }
  }
  return centers;
}

generic::UniqueId IdFromSeed(int64_t seed) {
  generic::UniqueId id;
  generic::UniqueIdFromSeed(seed, &id);
  return id;
}

void SetId(const generic::UniqueId& id, sparse_mapping_protobuf_msgs::IdInterface* message) {
  message->set_data(id.ToString());
}

}  // namespace

DescriptorGenerator::DescriptorGenerator(uint64_t seed, const GeneratorOptions& options)
    : random_(seed) {
  CHECK_GE(options.num_prototypes, 1);
  // Widened to size_t before multiplying, so a large prototype count doesn't overflow int.
  prototypes_.resize(static_cast<size_t>(options.num_prototypes) * kDescriptorBits);
  flip_rates_.resize(prototypes_.size());
  for (size_t i = 0; i < prototypes_.size(); ++i) {
    // The top bit of one draw sets the prototype bit, and the next draw sets that bit's own flip
    // rate between the two limits. The draws alternate, so splitting this into two loops would
    // change every generated set.
    prototypes_[i] = static_cast<uint8_t>(random_.Bits() >> 63);
    flip_rates_[i] = options.min_flip_rate +
                     (options.max_flip_rate - options.min_flip_rate) * random_.Uniform();
  }
}

// Continues the random stream where the constructor or the previous call left it, so later calls
// give new descriptors of the same prototypes.
DescriptorSet DescriptorGenerator::Generate(int count) {
  const int num_prototypes = static_cast<int>(prototypes_.size() / kDescriptorBits);
  DescriptorSet set;
  set.bytes.assign(static_cast<size_t>(count) * kDescriptorBytes, 0);
  set.labels.resize(count);
  for (int i = 0; i < count; ++i) {
    const int p = random_.Index(num_prototypes);
    set.labels[i] = p;
    uint8_t* out = set.bytes.data() + static_cast<size_t>(i) * kDescriptorBytes;
    for (int bit = 0; bit < kDescriptorBits; ++bit) {
      const size_t at = static_cast<size_t>(p) * kDescriptorBits + bit;
      // One number is drawn for each bit whether or not it flips, so a descriptor uses the same
      // number of flip draws whatever its content.
      const bool flip = random_.Uniform() < flip_rates_[at];
      // The inequality acts as an exclusive or of prototype bit and flip. Bits are packed lowest
      // first, so bit 10 sets mask 4 in byte 1; DescriptorBits unpacks in the same order.
      if ((prototypes_[at] != 0) != flip) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return set;
}

DescriptorSet GenerateDescriptors(uint64_t seed, int count, const GeneratorOptions& options) {
  return DescriptorGenerator(seed, options).Generate(count);
}

bool ReadDescriptorFile(const std::string& path, DescriptorSet* descriptors) {
  CHECK_NOTNULL(descriptors);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Refuses an empty file or a trailing partial descriptor. `descriptors` is written only after
  // this check, so it keeps its old content on failure.
  if (bytes.empty() || bytes.size() % kDescriptorBytes != 0) return false;
  // File descriptors have no known prototype, so their labels are -1. The count is taken before
  // the move below, which hands over the contents of `bytes`.
  descriptors->labels.assign(bytes.size() / kDescriptorBytes, -1);
  descriptors->bytes = std::move(bytes);
  return true;
}

Eigen::MatrixXf DescriptorBits(const DescriptorSet& descriptors) {
  Eigen::MatrixXf bits(kDescriptorBits, descriptors.size());
  for (int i = 0; i < descriptors.size(); ++i) {
    const uint8_t* d = descriptors.descriptor(i);
    for (int b = 0; b < kDescriptorBits; ++b) bits(b, i) = (d[b / 8] >> (b % 8)) & 1 ? 1.0f : 0.0f;
  }
  return bits;
}

Encoders TrainEncoders(const DescriptorSet& training, int64_t seed, const TrainerOptions& options) {
  const int n = training.size();
  // KMeans starts its words from training points and needs at least as many points as words.
  CHECK_GE(n, options.num_words);
  const Eigen::MatrixXf bits = DescriptorBits(training);

  // Principal directions of the bits; 0/1 products are exact in float up to 2^24 descriptors.
  const Eigen::VectorXd mean = bits.rowwise().sum().cast<double>() / n;
  Eigen::MatrixXf gram = bits * bits.transpose();
  // Covariance as the mean of the outer products minus the outer product of the mean, which avoids
  // building a centred copy of the bits.
  const Eigen::MatrixXd covariance = gram.cast<double>() / n - mean * mean.transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance);
  CHECK(solver.info() == Eigen::Success);
  Eigen::MatrixXf projection(kProjectedDimensions, kDescriptorBits);
  for (int r = 0; r < kProjectedDimensions; ++r) {
    // The solver returns eigenvalues in increasing order, so reading columns from the end puts the
    // direction of largest variance in row 0.
    Eigen::VectorXd v = solver.eigenvectors().col(kDescriptorBits - 1 - r);
    Eigen::Index largest = 0;
    v.cwiseAbs().maxCoeff(&largest);
    // An eigenvector is equally valid with either sign. Making its largest entry positive settles
    // the choice, so the sign doesn't depend on the solver.
    if (v(largest) < 0) v = -v;
    projection.row(r) = v.transpose().cast<float>();
  }

  // The mean isn't subtracted here, so the words carry the offset. Descriptors to be encoded must
  // likewise be multiplied by the matrix alone.
  const Eigen::MatrixXf projected = projection * bits;
  RandomSource random(static_cast<uint64_t>(seed) ^ kWordsSeedOffset);
  const Eigen::MatrixXf half_1 = projected.topRows(kHalfDimensions);
  const Eigen::MatrixXf half_2 = projected.bottomRows(kHalfDimensions);
  // Both halves draw from the same source, so the first must be clustered before the second to
  // reproduce the same words.
  const Eigen::MatrixXf words_1 = KMeans(half_1, options.num_words, options.kmeans_iterations, &random);
  const Eigen::MatrixXf words_2 = KMeans(half_2, options.num_words, options.kmeans_iterations, &random);

  Encoders encoders;
  encoders.projection_matrix.version = kEncoderVersion;
  encoders.projection_matrix.id = IdFromSeed(seed);
  encoders.projection_matrix.projection_matrix = projection;

  encoders.quantizer.version = kEncoderVersion;
  encoders.quantizer.num_descriptor_dimensions = kProjectedDimensions;
  encoders.quantizer.id = IdFromSeed(seed + 1);
  // The quantizer names the projection its words were trained under, and the product quantizer
  // below names this quantizer in turn. Mixing records from different runs would break that chain.
  encoders.quantizer.projection_matrix_id = encoders.projection_matrix.id;
  encoders.quantizer.words_first_half = words_1;
  encoders.quantizer.words_second_half = words_2;

  ProductQuantizerData& pq = encoders.product_quantizer;
  pq.version = kEncoderVersion;
  pq.id = IdFromSeed(seed + 2);
  pq.inverted_multi_index_quantizer_id = encoders.quantizer.id;
  pq.number_of_components = kHalfDimensions;
  pq.number_of_centers = kNumCenters;
  pq.number_of_dimensions_per_component = 1;
  pq.quantizer_centers_first_half = ResidualCenters(half_1, words_1, options);
  pq.quantizer_centers_second_half = ResidualCenters(half_2, words_2, options);
  return encoders;
}

std::string SerializeProjectionMatrix(const ProjectionMatrixData& record) {
  sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix message;
  SetId(record.id, message.mutable_id());
  message.set_version(record.version);
  eigen_proto::Serialize(record.projection_matrix, message.mutable_projection_matrix());
  return message.SerializeAsString();
}

std::string SerializeQuantizer(const QuantizerData& record) {
  sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer message;
  SetId(record.id, message.mutable_id());
  message.set_version(record.version);
  message.set_num_descriptor_dimensions(record.num_descriptor_dimensions);
  SetId(record.projection_matrix_id, message.mutable_projection_matrix_id());
  eigen_proto::Serialize(record.words_first_half, message.mutable_words_first_half());
  eigen_proto::Serialize(record.words_second_half, message.mutable_words_second_half());
  return message.SerializeAsString();
}

std::string SerializeProductQuantizer(const ProductQuantizerData& record) {
  sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer message;
  SetId(record.id, message.mutable_id());
  message.set_version(record.version);
  SetId(record.inverted_multi_index_quantizer_id, message.mutable_inverted_multi_index_quantizer_id());
  message.set_number_of_components(record.number_of_components);
  message.set_number_of_centers(record.number_of_centers);
  message.set_number_of_dimensions_per_component(record.number_of_dimensions_per_component);
  eigen_proto::Serialize(record.quantizer_centers_first_half,
                         message.mutable_quantizer_centers_first_half());
  eigen_proto::Serialize(record.quantizer_centers_second_half,
                         message.mutable_quantizer_centers_second_half());
  return message.SerializeAsString();
}

bool WriteEncoderFiles(const Encoders& encoders, const std::string& directory) {
  // All three messages are serialised before the first file is opened.
  const std::pair<const char*, std::string> files[] = {
      {kProjectionMatrixFile, SerializeProjectionMatrix(encoders.projection_matrix)},
      {kQuantizerFile, SerializeQuantizer(encoders.quantizer)},
      {kProductQuantizerFile, SerializeProductQuantizer(encoders.product_quantizer)},
  };
  for (const auto& file : files) {
    // The directory must already exist, since opening a stream doesn't create it. An existing file
    // is replaced, and a failure on a later file leaves the earlier ones written.
    std::ofstream out(directory + "/" + file.first, std::ios::binary | std::ios::trunc);
    out.write(file.second.data(), static_cast<std::streamsize>(file.second.size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace encoder_trainer
}  // namespace loop_closure
