/*
 * Checks descriptor projection, the field of view, gravity-relative orientations and the assembly
 * of a ProjectedImage from a live frame against values worked out independently. Random
 * descriptors and matrices are drawn from one seeded engine handed from helper to helper, so the
 * order of the calls decides the data. The live-frame tests pass a projection callback and compare
 * the image with the source columns that should have survived. Death tests match the text of the
 * failed check, so renaming a checked variable breaks them.
 */
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"

#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace loop_closure {
namespace {

constexpr int kBytes = 64;

engine_data::BinaryFeatureStore RandomStore(int count, std::mt19937* engine) {
  engine_data::BinaryFeatureStore store(kBytes, count);
  store.Resize(count);
  for (int i = 0; i < count; ++i) {
    // The cast keeps the low 8 bits of each draw, so one engine step fills one byte. A store of 40
    // descriptors takes 2560 steps and thereby shifts everything drawn later from the same engine.
    for (int b = 0; b < kBytes; ++b) store.GetDescriptor(i)[b] = static_cast<uint8_t>((*engine)());
  }
  return store;
}

// The references hold pointers into the store and copy no bytes, so the store must outlive the
// returned list.
DescriptorRefs Refs(const engine_data::BinaryFeatureStore& store) {
  DescriptorRefs refs;
  for (int i = 0; i < store.Size(); ++i) refs.emplace_back(store.GetDescriptor(i), kBytes);
  return refs;
}

Eigen::MatrixXf RandomMatrix(int rows, std::mt19937* engine) {
  std::normal_distribution<float> normal;
  Eigen::MatrixXf m(rows, 8 * kBytes);
  // The single index walks the matrix in Eigen's default column-major order, so the 512 columns,
  // one per descriptor bit, are filled one after another.
  for (int i = 0; i < m.size(); ++i) m(i) = normal(*engine);
  return m;
}

// Bit b of a descriptor is bit b % 8, counted from the least significant, of byte b / 8. So 0x01
// in byte 1 is bit 8, and 0x80 in byte 63 is bit 63 * 8 + 7 = 511. A projection matrix is tied to
// this order, because its column b belongs to bit b.
TEST(DescriptorProjectionTest, BitOrder) {
  std::vector<uint8_t> descriptor(kBytes, 0);
  Eigen::VectorXf bits(8 * kBytes);
  descriptor[0] = 0x01;
  engine_data::ExpandDescriptorBits({descriptor.data(), kBytes}, bits);
  EXPECT_EQ(bits(0), 1.0f);
  EXPECT_EQ(bits.sum(), 1.0f);
  descriptor[0] = 0;
  descriptor[1] = 0x01;
  descriptor[63] = 0x80;
  engine_data::ExpandDescriptorBits({descriptor.data(), kBytes}, bits);
  EXPECT_EQ(bits(8), 1.0f);
  EXPECT_EQ(bits(511), 1.0f);
  // A sum of 2 also shows that the second call cleared bit 0, which the first call had set: the
  // output is overwritten, not added to.
  EXPECT_EQ(bits.sum(), 2.0f);
}

// Multiplying a matrix by a vector of zeros and ones equals adding the columns whose bit is set,
// which gives a reference result without using the code under test.
TEST(DescriptorProjectionTest, SumOfColumnsOverSetBits) {
  std::mt19937 engine(3);
  const engine_data::BinaryFeatureStore store = RandomStore(40, &engine);
  const Eigen::MatrixXf matrix = RandomMatrix(16, &engine);
  Eigen::MatrixXf from_list, from_store, ten_rows;
  ProjectDescriptors(Refs(store), matrix, 16, &from_list);
  ProjectDescriptors(store, matrix, 16, &from_store);
  // Asking for fewer dimensions than the matrix has rows must use its leading rows, so these ten
  // values are compared with the first ten of the full result.
  ProjectDescriptors(store, matrix, 10, &ten_rows);
  ASSERT_EQ(from_list.rows(), 16);
  ASSERT_EQ(from_list.cols(), 40);
  // This comparison is exact: the list and store overloads must agree to the last float bit, not
  // merely within a tolerance.
  EXPECT_EQ(from_list, from_store);
  ASSERT_EQ(ten_rows.rows(), 10);
  ASSERT_EQ(ten_rows.cols(), 40);
  for (int i = 0; i < store.Size(); ++i) {
    // The reference is accumulated in double, so the 1e-4 tolerance is left almost entirely to the
    // float rounding of the tested sum of up to 512 terms.
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(16);
    for (int bit = 0; bit < 8 * kBytes; ++bit) {
      if (store.GetDescriptor(i)[bit / 8] & (1 << (bit % 8))) {
        expected += matrix.col(bit).cast<double>();
      }
    }
    for (int d = 0; d < 16; ++d) {
      EXPECT_NEAR(from_list(d, i), expected(d), 1e-4) << i << "/" << d;
      if (d < 10) {
        EXPECT_NEAR(ten_rows(d, i), expected(d), 1e-4);
      }
    }
  }
}

// With no descriptors the call returns without resizing the output to 16 x 0. A caller that reuses
// a matrix therefore still finds the old contents, here the 3 x 2 block of sevens.
TEST(DescriptorProjectionTest, EmptyInputLeavesTheOutput) {
  const Eigen::MatrixXf before = Eigen::MatrixXf::Constant(3, 2, 7.0f);
  Eigen::MatrixXf out = before;
  ProjectDescriptors(DescriptorRefs(), Eigen::MatrixXf::Zero(16, 512), 16, &out);
  EXPECT_EQ(out, before);
  ProjectDescriptors(engine_data::BinaryFeatureStore(kBytes, 0), Eigen::MatrixXf::Zero(16, 512), 16,
                     &out);
  EXPECT_EQ(out, before);
}

TEST(DescriptorProjectionDeathTest, BadShapesAreFatal) {
  std::vector<uint8_t> bytes(kBytes, 0);
  const Eigen::MatrixXf matrix = Eigen::MatrixXf::Zero(16, 512);
  Eigen::MatrixXf out;
  EXPECT_DEATH(ProjectDescriptors({{bytes.data(), kBytes}}, matrix, 17, &out),
               "Check failed: projection_matrix.rows\\(\\) >= target_dimensions ");
  // 63 bytes are 504 bits against 512 columns. The length also breaks the multiple-of-16 rule, so
  // the expected message shows that the column check runs first.
  EXPECT_DEATH(ProjectDescriptors({{bytes.data(), 63}}, matrix, 16, &out),
               "Check failed: projection_matrix.cols\\(\\) == num_descriptor_bits ");
  // The first descriptor fits the 512 columns; the second has only 32 * 8 = 256 bits and is caught
  // while its bits are expanded. Mixed lengths in one list are fatal.
  EXPECT_DEATH(ProjectDescriptors({{bytes.data(), kBytes}, {bytes.data(), 32}}, matrix, 16, &out),
               "Check failed: matrix.rows\\(\\) == num_descriptor_bits The matrix passed must be "
               "preallocated to match the descriptor length in bits, which is 256\\.");
  // The matrix has 40 * 8 = 320 columns so that the column check passes and the length rule is
  // reached: 40 % 16 is 8.
  EXPECT_DEATH(ProjectDescriptors({{bytes.data(), 40}}, Eigen::MatrixXf::Zero(16, 320), 16, &out),
               "Check failed: num_descriptor_bytes % 16 == 0 ");
  EXPECT_DEATH(ProjectDescriptors({{bytes.data(), kBytes}}, matrix, 16, nullptr),
               "Check failed: projected_descriptors != nullptr ");
}

// Valid rays only within 100 pixels left and right of the centre and 80 above and below.
bool Pinhole(const Eigen::Vector2d& pixel, Eigen::Vector2d* normalized) {
  const Eigen::Vector2d offset = pixel - Eigen::Vector2d(320, 240);
  // The limits lie halfway between whole pixels, so an offset of 100 passes and 101 fails without
  // depending on rounding. On failure the output is left unwritten.
  if (std::fabs(offset.x()) >= 100.5 || std::fabs(offset.y()) >= 80.5) return false;
  *normalized = offset / 400.0;
  return true;
}

// The limits must come from the outermost pixels with a valid ray, not from the image corners.
// Here those are columns 220 and 420 and rows 160 and 320, giving -0.25 to 0.25 across and -0.2 to
// 0.2 down.
TEST(DescriptorProjectionTest, FieldOfViewSkipsInvalidBorderPixels) {
  const FieldOfView fov = ComputeFieldOfViewPixels(640, 480, Pinhole);
  EXPECT_DOUBLE_EQ(fov.first(0), -100.0 / 400);
  EXPECT_DOUBLE_EQ(fov.first(1), 100.0 / 400);
  EXPECT_DOUBLE_EQ(fov.second(0), -80.0 / 400);
  EXPECT_DOUBLE_EQ(fov.second(1), 80.0 / 400);
  // When no pixel has a ray, the left limit reaches half the image width and the call is fatal
  // instead of returning an empty range.
  EXPECT_DEATH(ComputeFieldOfViewPixels(640, 480,
                                        [](const Eigen::Vector2d&, Eigen::Vector2d*) { return false; }),
               "Check failed: horizontal_FOV_pixels_left\\(0\\) < camera_width / 2 ");
}

TEST(DescriptorProjectionTest, GravityRectifiedOrientations) {
  Eigen::VectorXf out = Eigen::VectorXf::Constant(2, 9.0f);
  // Empty input must leave the output alone, which the preset 9 makes visible.
  ComputeGravityRectifiedOrientations({}, Eigen::Vector3d(0, 1, 0), &out);
  EXPECT_EQ(out(0), 9.0f);
  ComputeGravityRectifiedOrientations({3.0f, 0.0f}, Eigen::Vector3d(0, 1, 0), &out);
  ASSERT_EQ(out.size(), 2);
  // Gravity along the image y axis adds pi / 2. 3.0 + 1.571 = 4.571 exceeds pi, so a full turn is
  // taken off and -1.712 remains; the second angle, 1.571, needs no wrapping.
  EXPECT_NEAR(out(0), 3.0 + M_PI / 2 - 2 * M_PI, 1e-6);
  EXPECT_NEAR(out(0), -1.712, 1e-3);
  EXPECT_NEAR(out(1), M_PI / 2, 1e-6);
}

// The two records run in parallel: column j of both describes the same keypoint.
struct LiveFrame {
  engine_data::FeatureMeasurements measurements;
  engine_data::UndistortedFeatureMeasurements undistorted;
};

// Each value is derived from its index j, such as feature id 100 + j, so a test can tell which
// source column a result came from. The length of `valid` sets the number of keypoints.
LiveFrame MakeFrame(const std::vector<uint8_t>& valid, std::mt19937* engine) {
  const int n = static_cast<int>(valid.size());
  LiveFrame frame;
  generic::UniqueIdFromSeed(5, &frame.measurements.id);
  frame.measurements.timestamp = 12.5;
  frame.measurements.measurements.resize(2, n);
  frame.undistorted.undistorted_measurements.resize(2, n);
  for (int j = 0; j < n; ++j) {
    frame.measurements.measurements.col(j) << 10.0 * j, 20.0 * j;
    frame.undistorted.undistorted_measurements.col(j) << 0.1 * j, 0.2 * j;
    frame.measurements.feature_ids.push_back(100 + j);
    frame.measurements.orientations.push_back(0.25f * j);
  }
  frame.undistorted.valid_undistorted_measurements = valid;
  frame.measurements.descriptors = RandomStore(n, engine);
  return frame;
}

// Flags 1, 0, 1, 1, 0, 1 keep source columns 0, 2, 3 and 5, packed in that order. The two index
// lists are inverses: source 3 maps to output 2 and output 2 back to 3, while dropped sources map
// to -1.
TEST(FeatureProjectionTest, LiveFrameKeepsTheValidMeasurements) {
  std::mt19937 engine(11);
  const LiveFrame frame = MakeFrame({1, 0, 1, 1, 0, 1}, &engine);
  const Eigen::MatrixXf matrix = RandomMatrix(16, &engine);
  int calls = 0;
  const DescriptorProjectionFunction project = [&](const DescriptorRefs& refs,
                                                   Eigen::MatrixXf* out) {
    ++calls;
    ProjectDescriptors(refs, matrix, 16, out);
  };
  const FieldOfView fov(Eigen::Vector2d(-1, 1), Eigen::Vector2d(-0.5, 0.5));
  ProjectedImage image;
  FeatureProjection::ProjectFeatureMeasurements(project, frame.measurements, frame.undistorted, 1,
                                                fov, Eigen::Vector3d(0, 1, 0), &image);
  EXPECT_EQ(calls, 1);
  const std::vector<int32_t> kept = {0, 2, 3, 5};
  EXPECT_EQ(image.keyframe_feature_indices, kept);
  EXPECT_EQ(image.projected_image_indices, (std::vector<int32_t>{0, -1, 1, 2, -1, 3}));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(image.projected_image_indices[image.keyframe_feature_indices[i]], static_cast<int>(i));
    EXPECT_EQ(image.feature_ids[i], 100 + kept[i]);
    EXPECT_EQ(image.measurements.col(i), frame.measurements.measurements.col(kept[i]));
    EXPECT_EQ(image.measurements_normalized.col(i),
              frame.undistorted.undistorted_measurements.col(kept[i]));
    // Comparing pointers shows that the image refers to the descriptor bytes of the frame, so the
    // frame must stay alive while these references are used.
    EXPECT_EQ(image.binary_descriptor_refs[i].data,
              frame.measurements.descriptors.GetDescriptor(kept[i]));
    // A live frame has no map landmarks yet, but the list still gets one invalid id per kept
    // keypoint to stay parallel with the others.
    EXPECT_FALSE(image.landmarks[i].IsValid());
    EXPECT_NEAR(image.gravity_rectified_orientations(i), 0.25 * kept[i] + M_PI / 2, 1e-6);
  }
  Eigen::MatrixXf direct;
  // Projecting the stored references again must give the same matrix, which ties column i of the
  // projection to reference i.
  ProjectDescriptors(image.binary_descriptor_refs, matrix, 16, &direct);
  EXPECT_EQ(image.projected_descriptors, direct);
  EXPECT_EQ(image.keyframe_id, frame.measurements.id);
  EXPECT_FALSE(image.dataset_id.IsValid());
  EXPECT_EQ(image.timestamp, 12.5);
  EXPECT_EQ(image.camera_index, 1);
  EXPECT_EQ(image.horizontal_fov_normalized, fov.first);
  EXPECT_EQ(image.rolling_shutter_compensated, 0);
  // A dropped keypoint is a normal answer of -1, whereas an index outside the six source keypoints
  // is fatal.
  EXPECT_EQ(image.GetProjectedImageIndex(4), -1);
  EXPECT_EQ(image.GetProjectedImageIndex(5), 3);
  EXPECT_DEATH(image.GetProjectedImageIndex(6),
               "Check failed: keypoint_index < static_cast<int>\\(projected_image_indices.size\\(\\)\\) ");
  EXPECT_DEATH(image.GetProjectedImageIndex(-1), "Check failed: keypoint_index >= 0 ");
}

TEST(FeatureProjectionTest, NoValidMeasurementStillCallsTheProjection) {
  std::mt19937 engine(12);
  const LiveFrame frame = MakeFrame({0, 0, 0}, &engine);
  int calls = 0;
  // Starting from 99 proves that the zero checked below was written by the callback.
  size_t refs_seen = 99;
  ProjectedImage image;
  FeatureProjection::ProjectFeatureMeasurements(
      [&](const DescriptorRefs& refs, Eigen::MatrixXf* out) {
        ++calls;
        refs_seen = refs.size();
        ProjectDescriptors(refs, Eigen::MatrixXf::Zero(16, 512), 16, out);
      },
      frame.measurements, frame.undistorted, 0, FieldOfView(), Eigen::Vector3d(0, 1, 0), &image);
  // The callback runs even for an empty list, so a projection function has to cope with zero
  // references.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(refs_seen, 0u);
  EXPECT_TRUE(image.feature_ids.empty());
  EXPECT_TRUE(image.landmarks.empty());
  EXPECT_EQ(image.measurements.cols(), 0);
  EXPECT_EQ(image.projected_descriptors.cols(), 0);
  EXPECT_EQ(image.projected_image_indices, (std::vector<int32_t>{-1, -1, -1}));
}

TEST(FeatureProjectionDeathTest, MismatchedFramesAreFatal) {
  std::mt19937 engine(13);
  LiveFrame frame = MakeFrame({1, 1}, &engine);
  // One orientation for two measurements breaks the parallel arrays. The callback does nothing, so
  // only the size check can end the process.
  frame.measurements.orientations.pop_back();
  ProjectedImage image;
  const auto project = [](const DescriptorRefs&, Eigen::MatrixXf*) {};
  EXPECT_DEATH(FeatureProjection::ProjectFeatureMeasurements(
                   project, frame.measurements, frame.undistorted, 0, FieldOfView(),
                   Eigen::Vector3d(0, 1, 0), &image),
               "Check failed: feature_measurements.orientations.size\\(\\) == num_measurements ");
  const LiveFrame good = MakeFrame({1, 1}, &engine);
  EXPECT_DEATH(FeatureProjection::ProjectFeatureMeasurements(
                   nullptr, good.measurements, good.undistorted, 0, FieldOfView(),
                   Eigen::Vector3d(0, 1, 0), &image),
               "Check failed: projection_function ");
}

}  // namespace
}  // namespace loop_closure
