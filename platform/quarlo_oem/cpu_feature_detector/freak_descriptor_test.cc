/*
 * Runs the keypoint detector on synthetic images and checks the reader of the FREAK lookup-table
 * files. The detector tests compare its outputs, value for value, with those of the feature
 * extraction wrapper under the same settings, then cover an image without keypoints and calls that
 * must abort. The table tests write files into two temporary search directories, intact or damaged
 * in one known way, and read them back through the whole-file loader and the single-table reader.
 */
#include "platform/quarlo_oem/cpu_feature_detector/freak_descriptor.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/lift_feature_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace gpu_freak {
namespace {

namespace fs = std::filesystem;
using LaplacianDetector::synthetic::GrayImage;

std::unique_ptr<camera_models::CameraModel<double>> FovCamera() {
  Eigen::VectorXd params(5);
  params << 300, 300, 319.5, 239.5, 0.9;
  return camera_models::CameraModelFactory<double>().BuildCameraModel("calibu_fu_fv_u0_v0_w",
                                                                      params, 640, 480);
}

TEST(LiftFeatureDetectorTest, OctavesFollowTheImageSize) {
  EXPECT_EQ(DetectorOctaves(640, 480, 4), 4);
  // The third argument is an upper limit: asked for 99 octaves, a 640 x 480 image gives 7, and 40
  // x 30 gives 3 even when 4 are asked for.
  EXPECT_EQ(DetectorOctaves(640, 480, 99), 7);
  EXPECT_EQ(DetectorOctaves(40, 30, 4), 3);
  LIFTFeatureDetector detector(nullptr);
  EXPECT_FALSE(detector.IsInitialized());
  detector.Initialize(40, 30, 48, 100);
  EXPECT_TRUE(detector.IsInitialized());
  EXPECT_EQ(detector.num_octaves(), 3);
  EXPECT_EQ(detector.stride(), 48);
  EXPECT_EQ(detector.max_num_features(), 100);
}

TEST(LiftFeatureDetectorTest, SameResultsAsTheExtractionWrappers) {
  const GrayImage image = LaplacianDetector::synthetic::Texture(640, 480, 31);
  auto camera = FovCamera();
  LIFTFeatureDetector detector(camera.get());
  detector.Initialize(640, 480, 640, 800);
  Eigen::Matrix2Xd xy;
  std::vector<float> orientations, scales;
  engine_data::BinaryFeatureStore descriptors;
  detector.ExtractFeatures(image.pixels.data(), &xy, &orientations, &scales, &descriptors);

  CPUFeatureExtractor::FeatureExtractorWrapper wrapper(640, 480, 640, 4, 800, camera.get(), false,
                                                       true);
  std::vector<LaplacianDetector::ScaleSpaceKeypoint> kps;
  engine_data::BinaryFeatureStore expected;
  wrapper.ExtractFeatures(image.pixels.data(), &kps, &expected);
  // Guards against an empty comparison: with no keypoints the loop below would pass without
  // checking anything.
  ASSERT_GT(kps.size(), 100u);
  ASSERT_EQ(descriptors.Size(), expected.Size());
  ASSERT_EQ(xy.cols(), static_cast<int>(kps.size()));
  for (size_t k = 0; k < kps.size(); ++k) {
    EXPECT_EQ(xy(0, k), kps[k].refined_x);
    EXPECT_EQ(xy(1, k), kps[k].refined_y);
    EXPECT_EQ(orientations[k], kps[k].orientation);
    EXPECT_EQ(scales[k], kps[k].refined_level);
    EXPECT_EQ(0, std::memcmp(descriptors.GetDescriptor(k), expected.GetDescriptor(k), 64));
  }
}

TEST(LiftFeatureDetectorTest, NoKeypointsGiveEmptyOutputs) {
  const GrayImage image = LaplacianDetector::synthetic::Uniform(640, 480, 90);
  LIFTFeatureDetector detector(nullptr);
  detector.Initialize(640, 480, 640, 800);
  // The outputs start with stale entries, so the test fails if the detector returns without
  // clearing them.
  Eigen::Matrix2Xd xy(2, 3);
  std::vector<float> orientations = {1}, scales = {2};
  engine_data::BinaryFeatureStore descriptors(64, 1);
  descriptors.Resize(1);
  detector.ExtractFeatures(image.pixels.data(), &xy, &orientations, &scales, &descriptors);
  EXPECT_EQ(xy.cols(), 0);
  EXPECT_TRUE(orientations.empty());
  EXPECT_TRUE(scales.empty());
  EXPECT_EQ(descriptors.Size(), 0);
}

TEST(LiftFeatureDetectorDeathTest, Misuse) {
  LIFTFeatureDetector detector(nullptr);
  const GrayImage image = LaplacianDetector::synthetic::Uniform(64, 64, 90);
  Eigen::Matrix2Xd xy;
  std::vector<float> orientations, scales;
  engine_data::BinaryFeatureStore descriptors;
  EXPECT_DEATH(detector.ExtractFeatures(image.pixels.data(), &xy, &orientations, &scales,
                                        &descriptors),
               "Check failed: IsInitialized\\(\\) ");
  // The detector is uninitialised here too, so this message shows that the null image is checked
  // before the initialisation state.
  EXPECT_DEATH(detector.ExtractFeatures(nullptr, &xy, &orientations, &scales, &descriptors),
               "'image' Must be non NULL");
  EXPECT_DEATH(FreakDescriptor(false),
               "Cannot use GPU FREAK. Code was not compiled with CUDA support.");
}

// The table file as the GPU mode expects it, with recognisable contents.
struct TableSpec {
  int32_t cols, rows;
  uint64_t linestep;
};
// Each linestep is cols x 4 bytes (704512 x 4 = 2818048), so the rows carry no padding. With four
// 24-byte headers the sizes add up to 96 + 8454144 + 8192 + 4096 + 256 = 8466784, the file size
// the tests expect.
constexpr TableSpec kTables[4] = {{704512, 3, 2818048}, {512, 4, 2048}, {512, 2, 2048}, {64, 1, 256}};

void WriteTableFile(const fs::path& path, int64_t truncate_to = -1, int corrupt_table = -1) {
  std::vector<uint8_t> bytes;
  for (int t = 0; t < 4; ++t) {
    TableSpec s = kTables[t];
    // Changes the header's column count alone; the payload below is still sized from kTables, so
    // the file keeps its full length and has to be rejected by its header.
    if (t == corrupt_table) s.cols += 1;
    const uint64_t elemsize = 4;
    auto put = [&](const void* p, size_t n) {
      bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    put(&s.cols, 4);
    put(&s.rows, 4);
    put(&s.linestep, 8);
    put(&elemsize, 8);
    for (uint64_t i = 0; i < kTables[t].rows * kTables[t].linestep / 4; ++i) {
      // The value modulo 7 is the table's number, so data from the wrong table cannot match.
      const int32_t v = static_cast<int32_t>(i * 7 + t);
      put(&v, 4);
    }
  }
  if (truncate_to >= 0) bytes.resize(truncate_to);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

class LookupTableTest : public testing::Test {
 protected:
  // Process id and test name keep the directories of parallel runs apart. Both directories exist
  // from the start, so the presence of a file decides which one is used.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("freak_lut_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
    dirs_.first = (root_ / "first").string();
    dirs_.second = (root_ / "second").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  LookupTableDirectories dirs_;
};

TEST_F(LookupTableTest, WrittenFileReadsBack) {
  const fs::path path = LookupTableFilePath(dirs_.second, 4);
  EXPECT_EQ(path.filename(), "GPUFREAK_4_octaves_v1.dat");
  WriteTableFile(path);
  EXPECT_EQ(fs::file_size(path), 8466784u);
  EXPECT_TRUE(LoadFreakLookupTables(4, dirs_).ok());  // found in the second directory

  std::FILE* f = std::fopen(path.c_str(), "rb");
  // Each offset adds the header and payload before it: 24 + 3 x 2818048 = 8454168, then 24 + 4 x
  // 2048 more gives 8462384. The ftell check thus proves that a read stops exactly at the next
  // header.
  const long offsets[4] = {0, 8454168, 8462384, 8466504};
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(std::ftell(f), offsets[t]);
    std::vector<int32_t> ints;
    std::vector<float> floats;
    const absl::Status s =
        t == 0 ? ReadLookupTable(f, kTables[t].cols, kTables[t].rows, kTables[t].linestep, &floats)
               : ReadLookupTable(f, kTables[t].cols, kTables[t].rows, kTables[t].linestep, &ints);
    ASSERT_TRUE(s.ok()) << s;
    const size_t n = kTables[t].rows * kTables[t].linestep / 4;
    if (t == 0) {
      ASSERT_EQ(floats.size(), n);
      int32_t v;
      // Table 0 is read as floats but was written as integers, so the bits are copied back before
      // comparing; a numeric conversion would give another value.
      std::memcpy(&v, &floats[n - 1], 4);
      EXPECT_EQ(v, static_cast<int32_t>((n - 1) * 7));
    } else {
      ASSERT_EQ(ints.size(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(ints[i], static_cast<int32_t>(i * 7 + t));
    }
  }
  std::fclose(f);
}

TEST_F(LookupTableTest, BadFilesGiveErrors) {
  struct Case {
    std::string name;
    int64_t truncate_to;
    int corrupt_table;
  };
  // The first case drops the last byte of the last table; the second leaves the length alone and
  // writes 513 instead of 512 columns in table 2.
  for (const Case& c : {Case{"one byte short", 8466783, -1}, Case{"wrong cols", -1, 2}}) {
    SCOPED_TRACE(c.name);
    WriteTableFile(LookupTableFilePath(dirs_.first, 4), c.truncate_to, c.corrupt_table);
    const absl::Status s = LoadFreakLookupTables(4, dirs_);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("Invalid GPU FREAK lookup tables"), std::string::npos) << s;
  }
  fs::remove(LookupTableFilePath(dirs_.first, 4));
  const absl::Status missing = LoadFreakLookupTables(4, dirs_);
  EXPECT_EQ(missing.message(),
            "Cannot open GPU FREAK lookup table file: " + LookupTableFilePath(dirs_.second, 4));

  // A short table read leaves the table empty.
  WriteTableFile(root_ / "short.dat", 100);
  std::FILE* f = std::fopen((root_ / "short.dat").c_str(), "rb");
  // 100 bytes hold a valid header and 76 bytes of payload, so the read fails after the header has
  // passed; the two old values must go as well.
  std::vector<float> table = {1, 2};
  EXPECT_FALSE(ReadLookupTable(f, 704512, 3, 2818048, &table).ok());
  EXPECT_TRUE(table.empty());
  std::fclose(f);
}

}  // namespace
}  // namespace gpu_freak
