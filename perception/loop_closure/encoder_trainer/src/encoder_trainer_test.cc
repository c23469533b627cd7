/*
 * Checks the trainer against the encoder files of the build, then checks the quality of what it
 * learns and how the results are stored and read. Most tests share one full training run through
 * Shared(), with held-out descriptors drawn from the same prototypes for measuring quality.
 * Quality is judged by comparison: a random projection, words drawn from the training set and
 * wrong column layouts must each do worse than the trained result. The remaining tests cover
 * descriptor files and the embedded table, whose entries must match the files on disk and load
 * through the embedded reader.
 */
#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kx/perception/embedded_file.h"
#include "kx/perception/testing/embedded_file_for_test.h"
#include "kx/perception/loop_closure_file_reader_embedded.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/index_quantizers.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/include/sparse_mapping_protobuf_msgs/conversion_functions.h"
#include "perception/map_data/sparse_mapping_protobuf_msgs/proto/sparse_mapping_protobuf_msgs/LocalizationEncoders.pb.h"

namespace kx {
namespace perception {
// Declared here directly; the definitions are supplied at link time.
const EmbeddedFile* GetEmbeddedLoopClosureFiles();
size_t GetEmbeddedLoopClosureFileCount();
}  // namespace perception
}  // namespace kx

namespace loop_closure {
namespace encoder_trainer {
namespace {

constexpr int kTrainingCount = 32768;  // as the build tool trains
// Names in the embedded table are this prefix, a folder for the kind of encoder, then the file
// name.
constexpr char kPrefix[] = "share/lens_invariant_ocvfreak/";

using kx::perception::testing::Hex;
using kx::perception::testing::Md5sum;
using kx::perception::testing::ReadFile;

std::string BuiltIn(const char* name) { return ReadFile(std::string(BUILT_IN_ENCODER_DIR) + "/" + name); }

// One training run shared by the tests: the build tool's seed and data, and held-out draws of
// the same generator.
struct Trained {
  // The generator is built in the initialiser list because both sets below are drawn from it.
  Trained() : generator(BUILT_IN_ENCODER_SEED, GeneratorOptions()) {
    // The training set must be drawn first: only then does it equal what GenerateDescriptors gives
    // for the same seed and count. The held-out set continues the stream, giving new draws whose
    // labels refer to the same prototypes.
    training = generator.Generate(kTrainingCount);
    held_out = generator.Generate(3000);
    encoders = TrainEncoders(training, BUILT_IN_ENCODER_SEED, TrainerOptions());
  }
  DescriptorGenerator generator;
  DescriptorSet training;
  DescriptorSet held_out;
  Encoders encoders;
};

const Trained& Shared() {
  // Built on the first call and reused by later ones, so training at full size runs once per
  // process. The object is never deleted, so no destructor runs for it at exit.
  static const Trained* trained = new Trained;
  return *trained;
}

TEST(EncoderTrainerTest, OneSeedGivesTheBuildsFilesByteForByte) {
  const Encoders& e = Shared().encoders;
  // Comparing bytes covers ids, versions and each stored matrix value, so even a change in
  // rounding or in the order of random draws shows up here.
  EXPECT_EQ(SerializeProjectionMatrix(e.projection_matrix), BuiltIn(kProjectionMatrixFile));
  EXPECT_EQ(SerializeQuantizer(e.quantizer), BuiltIn(kQuantizerFile));
  EXPECT_EQ(SerializeProductQuantizer(e.product_quantizer), BuiltIn(kProductQuantizerFile));
  // And a second, smaller run twice.
  const DescriptorSet small = GenerateDescriptors(3, 2000, GeneratorOptions());
  TrainerOptions options;
  // Fewer words suit the smaller set: 2000 descriptors over 32 words leave about 62 per word in
  // each half.
  options.num_words = 32;
  const Encoders a = TrainEncoders(small, 3, options);
  const Encoders b = TrainEncoders(small, 3, options);
  EXPECT_EQ(SerializeProductQuantizer(a.product_quantizer),
            SerializeProductQuantizer(b.product_quantizer));
  // The same descriptors are used with another training seed. The serialised quantizer contains
  // ids derived from that seed as well as the words, so the comparison covers both.
  EXPECT_NE(SerializeQuantizer(a.quantizer),
            SerializeQuantizer(TrainEncoders(small, 4, options).quantizer));
}

TEST(EncoderTrainerTest, BuiltInFilesHaveTheirSizesShapesAndIdChain) {
  const std::string pm_bytes = BuiltIn(kProjectionMatrixFile);
  const std::string q_bytes = BuiltIn(kQuantizerFile);
  const std::string pq_bytes = BuiltIn(kProductQuantizerFile);
  // Exact sizes tie down the serialised form: a new field or a different matrix shape would move
  // them.
  EXPECT_EQ(pm_bytes.size(), 41011u);
  EXPECT_EQ(q_bytes.size(), 20580u);
  EXPECT_EQ(pq_bytes.size(), 327788u);
  sparse_mapping_protobuf_msgs::DescriptorProjectionMatrix pm_message;
  sparse_mapping_protobuf_msgs::InvertedMultiIndexQuantizer q_message;
  sparse_mapping_protobuf_msgs::InvertedMultiIndexProductQuantizer pq_message;
  // Parsing and conversion use ASSERT because the checks that follow read the converted records.
  ASSERT_TRUE(pm_message.ParseFromString(pm_bytes));
  ASSERT_TRUE(q_message.ParseFromString(q_bytes));
  ASSERT_TRUE(pq_message.ParseFromString(pq_bytes));
  ProjectionMatrixData pm;
  QuantizerData q;
  ProductQuantizerData pq;
  ASSERT_TRUE(sparse_mapping_protobuf_msgs::ConvertFromProto(pm_message, &pm));
  ASSERT_TRUE(sparse_mapping_protobuf_msgs::ConvertFromProto(q_message, &q));
  ASSERT_TRUE(sparse_mapping_protobuf_msgs::ConvertFromProto(pq_message, &pq));
  EXPECT_EQ(pm.version, 6);
  EXPECT_EQ(pm.projection_matrix.rows(), 16);
  EXPECT_EQ(pm.projection_matrix.cols(), 512);
  EXPECT_EQ(q.version, 6);
  EXPECT_EQ(q.num_descriptor_dimensions, 16);
  EXPECT_EQ(q.words_first_half.rows(), 8);
  EXPECT_EQ(q.words_first_half.cols(), 256);
  EXPECT_EQ(q.words_second_half.cols(), 256);
  EXPECT_EQ(pq.version, 6);
  EXPECT_EQ(pq.number_of_components, 8);
  EXPECT_EQ(pq.number_of_centers, 16);
  EXPECT_EQ(pq.number_of_dimensions_per_component, 1);
  EXPECT_EQ(pq.quantizer_centers_first_half.rows(), 1);
  // 256 words times 8 components times 16 centres, all in one row of 32768 columns.
  EXPECT_EQ(pq.quantizer_centers_first_half.cols(), 256 * 128);
  generic::UniqueId expected;
  // The projection takes its id from the seed itself. The quantizer must have a different id and
  // refer back to this one, and the product quantizer must refer to the quantizer.
  generic::UniqueIdFromSeed(BUILT_IN_ENCODER_SEED, &expected);
  EXPECT_EQ(pm.id, expected);
  EXPECT_TRUE(q.id.IsValid());
  EXPECT_NE(q.id, pm.id);
  EXPECT_EQ(q.projection_matrix_id, pm.id);
  EXPECT_EQ(pq.inverted_multi_index_quantizer_id, q.id);
  // Rows by falling variance, each a unit direction with its largest entry positive.
  const Eigen::MatrixXf bits = DescriptorBits(Shared().training);
  Eigen::VectorXf variances(16);
  for (int r = 0; r < 16; ++r) {
    const Eigen::VectorXf p = (pm.projection_matrix.row(r) * bits).transpose();
    // Variance of the training set along this row, with the mean removed here because the
    // projection itself doesn't remove it.
    variances(r) = (p.array() - p.mean()).square().mean();
    EXPECT_NEAR(pm.projection_matrix.row(r).norm(), 1.0f, 1e-4f);
    Eigen::Index largest;
    pm.projection_matrix.row(r).cwiseAbs().maxCoeff(&largest);
    EXPECT_GT(pm.projection_matrix(r, largest), 0.0f);
    if (r > 0) {
      // The factor leaves 0.1 percent of slack for float rounding when two neighbouring variances
      // are almost equal.
      EXPECT_GE(variances(r - 1), variances(r) * 0.999f);
    }
  }
}

// Among the 10 nearest held-out descriptors of each query, how many share its prototype.
int PartnersAmongNearest(const Eigen::MatrixXf& projection, const DescriptorSet& set) {
  // The first 300 descriptors serve as queries against the whole set, so the result lies between 0
  // and 3000. The set must hold at least 300 descriptors.
  const Eigen::MatrixXf projected = projection * DescriptorBits(set);
  int partners = 0;
  for (int q = 0; q < 300; ++q) {
    std::vector<std::pair<float, int>> distances;
    for (int i = 0; i < set.size(); ++i) {
      // The query is left out, as its distance of 0 would otherwise give it a place among its own
      // neighbours.
      if (i != q) distances.emplace_back((projected.col(i) - projected.col(q)).squaredNorm(), i);
    }
    // Only the first ten places need sorting. Pairs compare by distance and then by index, so
    // equal distances still have a fixed order.
    std::partial_sort(distances.begin(), distances.begin() + 10, distances.end());
    // The comparison adds 1 when the neighbour has the query's label and 0 otherwise.
    for (int r = 0; r < 10; ++r) partners += set.labels[distances[r].second] == set.labels[q];
  }
  return partners;
}

TEST(EncoderTrainerTest, TrainedProjectionFindsMorePartnersThanARandomOne) {
  const Trained& t = Shared();
  std::mt19937 engine(17);
  std::normal_distribution<float> normal;
  Eigen::MatrixXf random(16, 512);
  // Gaussian entries give random directions. Their scale needs no normalising, because only the
  // ranking of distances within one projection counts.
  for (int i = 0; i < random.size(); ++i) random(i) = normal(engine);
  const int trained = PartnersAmongNearest(t.encoders.projection_matrix.projection_matrix, t.held_out);
  const int baseline = PartnersAmongNearest(random, t.held_out);
  EXPECT_GT(trained, baseline) << trained << " vs " << baseline;
}

float MeanQuantizationError(const Eigen::MatrixXf& words, const Eigen::MatrixXf& half) {
  double total = 0;
  for (int i = 0; i < half.cols(); ++i) {
    // Subtracts the point from every word at once and keeps the smallest squared distance, the
    // error left after choosing the nearest word.
    total += (words.colwise() - half.col(i)).colwise().squaredNorm().minCoeff();
  }
  return static_cast<float>(total / half.cols());
}

TEST(EncoderTrainerTest, WordsQuantiseBetterThanWordsDrawnFromTheTrainingSet) {
  const Trained& t = Shared();
  const Eigen::MatrixXf& projection = t.encoders.projection_matrix.projection_matrix;
  // Errors are measured on held-out descriptors, so words that merely fit the training points gain
  // nothing by it.
  const Eigen::MatrixXf held_out = projection * DescriptorBits(t.held_out);
  const Eigen::MatrixXf training = projection * DescriptorBits(t.training);
  RandomSource random(99);
  Eigen::MatrixXf drawn(16, 256);
  // Draws whole 16-row columns with replacement, so a descriptor may occur twice. The loop below
  // cuts them into the same two halves as the trained words.
  for (int w = 0; w < 256; ++w) drawn.col(w) = training.col(random.Index(training.cols()));
  for (int h = 0; h < 2; ++h) {
    const Eigen::MatrixXf& words = h == 0 ? t.encoders.quantizer.words_first_half
                                          : t.encoders.quantizer.words_second_half;
    const Eigen::MatrixXf half = held_out.middleRows(8 * h, 8);
    const float trained = MeanQuantizationError(words, half);
    const float baseline = MeanQuantizationError(drawn.middleRows(8 * h, 8), half);
    EXPECT_LT(trained, baseline) << "half " << h;
  }
}

// Squared error of the held-out residuals coded against the product quantizer, the centre of
// component j of word w for code c read at column layout(w, j, c); with `uncoded` the error of
// reconstructing by the words alone.
template <typename Layout>
double CodedResidualError(const Trained& t, Layout layout, double* uncoded) {
  const Eigen::MatrixXf held_out =
      t.encoders.projection_matrix.projection_matrix * DescriptorBits(t.held_out);
  // Uses the localization backend's own quantizer to choose the words, so the test also covers how
  // it numbers them.
  const localization::MultiIndexQuantizer<16> quantizer(t.encoders.quantizer.words_first_half,
                                                        t.encoders.quantizer.words_second_half);
  std::vector<std::vector<localization::CloseMultiWord>> cells;
  // Asks for one multi-word per descriptor, which the loop below reads as cells[i][0].
  quantizer.GetClosestWords(held_out, 1, &cells, 0.0);
  double coded = 0;
  *uncoded = 0;
  for (int i = 0; i < held_out.cols(); ++i) {
    const int word_index = cells[i][0].word_index;
    // One index holds both words, the first half's being the high part: 515 splits into word 2 of
    // the first half and word 3 of the second.
    const int words[2] = {word_index / 256, word_index % 256};
    for (int h = 0; h < 2; ++h) {
      const Eigen::MatrixXf& codebook =
          h == 0 ? t.encoders.quantizer.words_first_half : t.encoders.quantizer.words_second_half;
      const Eigen::MatrixXf& centers =
          h == 0 ? t.encoders.product_quantizer.quantizer_centers_first_half
                 : t.encoders.product_quantizer.quantizer_centers_second_half;
      for (int j = 0; j < 8; ++j) {
        // Row 8 * h + j is component j of half h: component 3 of the second half is row 11.
        const float residual = held_out(8 * h + j, i) - codebook(j, words[h]);
        float best = std::numeric_limits<float>::infinity();
        for (int c = 0; c < 16; ++c) {
          // Tries all 16 centres at the columns given by `layout` and keeps the smallest error, as
          // an encoder picking the best code would.
          const float e = residual - centers(0, layout(words[h], j, c));
          best = std::min(best, e * e);
        }
        coded += best;
        *uncoded += residual * residual;
      }
    }
  }
  return coded;
}

// The posting lists read centre c of component j of word w at column 128 w + 16 j + c: that
// layout must reconstruct well, and better than the same centres read in another arrangement.
TEST(EncoderTrainerTest, CodedResidualsReconstructThroughThePostingListLayout) {
  const Trained& t = Shared();
  double uncoded = 0;
  const double coded =
      CodedResidualError(t, [](int w, int j, int c) { return 128 * w + 16 * j + c; }, &uncoded);
  // Coding must remove at least three quarters of the squared error that the words alone leave.
  EXPECT_LT(coded, 0.25 * uncoded) << coded << " vs " << uncoded;
  double ignored = 0;
  // Each wrong layout still maps onto columns 0 to 32767, so it reads valid but misplaced centres.
  // For w = 2, j = 3, c = 5 the right column is 309; this one gives 299, which holds centre 11 of
  // component 2.
  const double components_swapped =
      CodedResidualError(t, [](int w, int j, int c) { return 128 * w + 8 * c + j; }, &ignored);
  // Here the component varies slowest, so the same triple gives 12288 + 32 + 5 = 12325.
  const double component_major =
      CodedResidualError(t, [](int w, int j, int c) { return 4096 * j + 16 * w + c; }, &ignored);
  EXPECT_LT(coded, components_swapped);
  EXPECT_LT(coded, component_major);
}

TEST(EncoderTrainerTest, DescriptorFiles) {
  const std::string path = ::testing::TempDir() + "/descriptors.bin";
  {
    // The inner scope closes the stream, so the bytes are in the file before it is read.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 3 * 64; ++i) out.put(static_cast<char>(i));
  }
  DescriptorSet set;
  ASSERT_TRUE(ReadDescriptorFile(path, &set));
  EXPECT_EQ(set.size(), 3);
  // The file holds the values 0 to 191 in order, so the third descriptor starts at byte 2 * 64 =
  // 128.
  EXPECT_EQ(set.descriptor(2)[0], 128);
  EXPECT_EQ(set.labels, std::vector<int>(3, -1));
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // One more byte makes 193, no longer a multiple of 64, so the whole file must be refused.
    out.put('x');
  }
  EXPECT_FALSE(ReadDescriptorFile(path, &set));
  EXPECT_FALSE(ReadDescriptorFile(path + ".absent", &set));
  std::remove(path.c_str());
}

TEST(BuiltInEncoderTableTest, ThreeFilesInOrderWithZeroByteAndDigest) {
  // Listed in the order of the table: quantizer, product quantizer, projection matrix. kFolders
  // follows the same order.
  const char* kFiles[] = {kQuantizerFile, kProductQuantizerFile, kProjectionMatrixFile};
  const char* kFolders[] = {"inverted_multi_indices/", "product_quantizers/",
                            "projection_matrices/"};
  ASSERT_EQ(kx::perception::GetEmbeddedLoopClosureFileCount(), 3u);
  const kx::perception::EmbeddedFile* table = kx::perception::GetEmbeddedLoopClosureFiles();
  for (int i = 0; i < 3; ++i) {
    const std::string path = std::string(BUILT_IN_ENCODER_DIR) + "/" + kFiles[i];
    EXPECT_EQ(std::string(table[i].name), std::string(kPrefix) + kFolders[i] + kFiles[i]);
    const std::string bytes = ReadFile(path);
    // Must hold before the memcmp, which reads bytes.size() bytes from the table entry.
    ASSERT_EQ(table[i].size, bytes.size());
    EXPECT_EQ(std::memcmp(table[i].data, bytes.data(), bytes.size()), 0);
    // The data is followed by a zero byte that isn't counted in its size.
    EXPECT_EQ(table[i].data[table[i].size], '\0');
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(table[i].md5digest)), Md5sum(path));
  }
  // An entry with a null name follows the three files, and the reported count leaves it out.
  EXPECT_EQ(table[3].name, nullptr);

  kx::perception::LoopClosureFileReaderEmbedded reader(table, 3);
  ProjectionMatrixMap matrices;
  QuantizerMap quantizers;
  ProductQuantizerMap products;
  generic::UniqueId pm_id, q_id, pq_id;
  // The name passed to the loads is the folder within kPrefix. Each load fills a map and returns
  // an id through its last argument.
  reader.LoadAllProjectionMatrices("lens_invariant_ocvfreak", &matrices, &pm_id);
  reader.LoadAllInvertedMultiIndices("lens_invariant_ocvfreak", &quantizers, &q_id);
  reader.LoadAllProductQuantizers("lens_invariant_ocvfreak", &products, &pq_id);
  ASSERT_EQ(matrices.size(), 1u);
  ASSERT_EQ(quantizers.size(), 1u);
  ASSERT_EQ(products.size(), 1u);
  // `at` throws if the returned id isn't a key of the map, so these lines check both the lookup
  // and the links between the loaded records.
  EXPECT_EQ(quantizers.at(q_id).projection_matrix_id, pm_id);
  EXPECT_EQ(products.at(pq_id).inverted_multi_index_quantizer_id, q_id);
}

}  // namespace
}  // namespace encoder_trainer
}  // namespace loop_closure
