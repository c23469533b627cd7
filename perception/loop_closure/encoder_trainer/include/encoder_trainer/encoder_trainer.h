#ifndef PERCEPTION_LOOP_CLOSURE_ENCODER_TRAINER_INCLUDE_ENCODER_TRAINER_ENCODER_TRAINER_H_
#define PERCEPTION_LOOP_CLOSURE_ENCODER_TRAINER_INCLUDE_ENCODER_TRAINER_ENCODER_TRAINER_H_

// Training of the three relocalisation encoders from 64-byte binary descriptors (a host tool,
// never part of the runtime libraries). Deterministic by its seed.
//
//   DescriptorSet training = GenerateDescriptors(seed, 32768, GeneratorOptions());
//   Encoders encoders = TrainEncoders(training, seed, TrainerOptions());
//   WriteEncoderFiles(encoders, "out");   // the three "..._6.p" files
//
// - Projection (16 x 512): principal directions of the raw 0/1 bits, by falling variance (a user
//   of fewer dimensions takes the first rows), each signed so that its largest entry is positive.
//   The runtime does not centre descriptors, so neither does the matrix.
// - Words: k-means++ and a fixed number of Lloyd steps, 256 words for rows 0-7 and 256 for rows
//   8-15 of the projected descriptors.
// - Product quantizer: per word and component a one-dimensional k-means of 16 centres over the
//   residuals (descriptor half minus word); a word with too few points takes the quantiles of all
//   residuals of that component. Centre c of component j of word w is column 128 w + 16 j + c.
// - Ids: generic::UniqueIdFromSeed of seed, seed + 1, seed + 2, each encoder naming the one it was
//   learned with. Random draws use the raw output of a 64-bit Mersenne Twister only.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Eigen/Core"
#include "perception/map_data/map_transport/encoder_data.h"

namespace loop_closure {
namespace encoder_trainer {

constexpr int kDescriptorBytes = 64;
constexpr int kDescriptorBits = 8 * kDescriptorBytes;
constexpr int kProjectedDimensions = 16;
constexpr int kHalfDimensions = kProjectedDimensions / 2;
constexpr int kNumCenters = 16;
constexpr int kEncoderVersion = 6;

// Uniform draws from the raw engine output, so that results do not depend on a library's
// distributions.
class RandomSource {
 public:
  explicit RandomSource(uint64_t seed) : engine_(seed) {}
  double Uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }  // [0, 1)
  uint64_t Bits() { return engine_(); }
  int Index(int n) { return static_cast<int>(Uniform() * n); }  // [0, n)

 private:
  std::mt19937_64 engine_;
};

struct DescriptorSet {
  std::vector<uint8_t> bytes;  // kDescriptorBytes per descriptor
  std::vector<int> labels;     // the generating prototype, or -1 when unknown
  int size() const { return static_cast<int>(bytes.size() / kDescriptorBytes); }
  const uint8_t* descriptor(int i) const { return bytes.data() + kDescriptorBytes * i; }
};

// Descriptors scattered around random prototypes: each prototype flips each bit with its own
// rate, drawn from [min_flip_rate, max_flip_rate].
struct GeneratorOptions {
  int num_prototypes = 48;
  double min_flip_rate = 0.02;
  double max_flip_rate = 0.35;
};

class DescriptorGenerator {
 public:
  DescriptorGenerator(uint64_t seed, const GeneratorOptions& options);
  // `count` descriptors; each draws its prototype at random.
  DescriptorSet Generate(int count);

 private:
  RandomSource random_;
  std::vector<uint8_t> prototypes_;   // kDescriptorBits per prototype, 0 or 1
  std::vector<double> flip_rates_;    // kDescriptorBits per prototype
};

DescriptorSet GenerateDescriptors(uint64_t seed, int count, const GeneratorOptions& options);

// A file of whole 64-byte descriptors (labels -1). False when it cannot be read or its size is
// not a multiple of 64.
bool ReadDescriptorFile(const std::string& path, DescriptorSet* descriptors);

struct TrainerOptions {
  int num_words = 256;            // per half
  int kmeans_iterations = 20;     // Lloyd steps after k-means++
  int residual_iterations = 10;   // Lloyd steps of each residual codebook
  int min_points_per_word = 32;   // fewer: the word takes the global residual quantiles
};

struct Encoders {
  ProjectionMatrixData projection_matrix;
  QuantizerData quantizer;
  ProductQuantizerData product_quantizer;
};

// The bits of every descriptor as a kDescriptorBits x n matrix of 0.0 / 1.0.
Eigen::MatrixXf DescriptorBits(const DescriptorSet& descriptors);

Encoders TrainEncoders(const DescriptorSet& training, int64_t seed, const TrainerOptions& options);

// The binary messages of the three encoders.
std::string SerializeProjectionMatrix(const ProjectionMatrixData& record);
std::string SerializeQuantizer(const QuantizerData& record);
std::string SerializeProductQuantizer(const ProductQuantizerData& record);

// The file names the readers expect.
extern const char kProjectionMatrixFile[];   // "projection_matrix_16_6.p"
extern const char kQuantizerFile[];          // "inverted_multi_index_quantizer_16_6.p"
extern const char kProductQuantizerFile[];   // "inverted_multi_index_product_quantizer_16_8_16_1_6.p"

// Writes the three files into `directory`; false when one cannot be written.
bool WriteEncoderFiles(const Encoders& encoders, const std::string& directory);

}  // namespace encoder_trainer
}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_ENCODER_TRAINER_INCLUDE_ENCODER_TRAINER_ENCODER_TRAINER_H_
