/*
 * Checks stereo matching on hand-built keypoint sets and on a rendered room, and the bin grid's
 * walk along a segment. MakeSet turns normalised points into matching pixel and undistorted
 * measurements under a distortion-free camera, so a case can be stated in normalised coordinates
 * alone. The matcher tests fill a BinGrid from camera 1's undistorted points first and then hand
 * it to MatchStereoFeatures together with both sets and the transform from camera 0 to camera 1.
 * The random engines have fixed seeds, so a failure repeats from run to run.
 */
#include "perception/image_processing/feature_processing/stereo_matcher.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/engine_data/binary_feature_store.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/image_processing/feature_processing/rolling_shutter_compensation.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "testing/synthetic/world.h"

namespace stereo_matcher {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFocal = 250.0;

std::unique_ptr<camera_models::CameraModel<double>> MakeCamera() {
  Eigen::VectorXd params(7);
  // Both focal lengths are equal, the principal point is the image centre and the three distortion
  // terms are zero. MakeSet relies on this: a pixel is just 250 times the normalised point plus
  // (160, 120).
  params << kFocal, kFocal, 160.0, 120.0, 0.0, 0.0, 0.0;
  return camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_k1_k2_k3", params, kWidth, kHeight);
}

// Keypoints given by their normalised positions; pixel positions follow from the camera.
struct KeypointSet {
  engine_data::FeatureMeasurements features;
  engine_data::UndistortedFeatureMeasurements undistorted;
};

// The three vectors run in parallel, one entry per keypoint, and each descriptor holds 64 bytes.
// Empty vectors give a valid set with zero columns.
KeypointSet MakeSet(const std::vector<Eigen::Vector2d>& points,
                    const std::vector<std::vector<uint8_t>>& descriptors,
                    const std::vector<float>& orientations) {
  KeypointSet s;
  const int n = static_cast<int>(points.size());
  s.features.measurements.resize(2, n);
  s.features.orientations = orientations;
  s.features.scales.assign(n, 1.0f);
  s.features.laplacian_minima.assign(n, 1);
  // The store gets its room and its row count before the loop, which writes straight into the rows
  // through GetDescriptor.
  s.features.descriptors.Reset(64, n);
  s.features.descriptors.Resize(n);
  s.undistorted = engine_data::UndistortedFeatureMeasurements(n);
  for (int i = 0; i < n; ++i) {
    s.features.measurements.col(i) = points[i] * kFocal + Eigen::Vector2d(160, 120);
    s.undistorted.undistorted_measurements.col(i) = points[i];
    s.undistorted.valid_undistorted_measurements[i] = 1;
    std::copy(descriptors[i].begin(), descriptors[i].end(), s.features.descriptors.GetDescriptor(i));
  }
  return s;
}

std::vector<uint8_t> RandomDescriptor(std::mt19937* rng) {
  std::vector<uint8_t> d(64);
  for (auto& b : d) b = static_cast<uint8_t>((*rng)() & 0xff);
  return d;
}

// `first` bits flipped in the first 32 bytes, `second` in the last 32.
std::vector<uint8_t> Flip(std::vector<uint8_t> d, int first, int second) {
  // Bits are flipped from byte 0 upwards without repeats, so the Hamming distance to the input is
  // exactly `first` plus `second`. For 71 bits, bytes 0 to 7 are inverted whole and byte 8 loses
  // its low 7 bits to the flip. Each count must stay within 256, the bits in one half.
  for (int k = 0; k < first; ++k) d[k / 8] ^= static_cast<uint8_t>(1u << (k % 8));
  for (int k = 0; k < second; ++k) d[32 + k / 8] ^= static_cast<uint8_t>(1u << (k % 8));
  return d;
}

double Radians(double degrees) { return degrees * M_PI / 180.0; }

// Camera 1 sits 0.1 m to the right of camera 0, parallel: a camera-0 keypoint at the centre
// has its epipolar segment from (-1, 0) (0.1 m away) to (0, 0) (infinity) on camera 1's plane.
TEST(StereoMatcherTest, CandidateFilters) {
  const auto camera = MakeCamera();
  // A point at depth z on camera 0's centre ray lands at x = -0.1 / z in camera 1, so the
  // candidate at (-0.05, 0) lies 2 m away and the one at (-0.1, 0) 1 m away.
  const geometry_toolbox::TypedTransformation<double> C1_T_C0(Eigen::Vector4d(0, 0, 0, 1),
                                                              Eigen::Vector3d(-0.1, 0, 0));
  std::mt19937 rng(3);
  const std::vector<uint8_t> d0 = RandomDescriptor(&rng);
  struct Candidate {
    Eigen::Vector2d point;
    int first_half_bits, second_half_bits;
    float orientation_degrees;
  };
  struct Case {
    const char* name;
    float orientation0_degrees;
    std::vector<Candidate> candidates;
    int expected_partner;  // -1: no match
  };
  // A score is 512 minus the number of differing bits: 56 + 56 flips give 400, 61 + 61 give 390
  // and 64 + 64 give 384. The cases bracket each limit from both sides. The total of 141 keeps its
  // first half at 70, which alone is accepted, so only the total can reject it. The orientations
  // 350 and 5 are 15 degrees apart across the wrap, 350 and 15 are 25 apart.
  const Case cases[] = {
      {"scores 400 and 390: margin 10", 0.f, {{{-0.05, 0}, 56, 56, 0.f}, {{-0.1, 0}, 61, 61, 0.f}}, -1},
      {"scores 400 and 384: margin 16", 0.f, {{{-0.05, 0}, 56, 56, 0.f}, {{-0.1, 0}, 64, 64, 0.f}}, 0},
      {"first half 71", 0.f, {{{-0.05, 0}, 71, 0, 0.f}}, -1},
      {"first half 70", 0.f, {{{-0.05, 0}, 70, 0, 0.f}}, 0},
      {"total 141", 0.f, {{{-0.05, 0}, 70, 71, 0.f}}, -1},
      {"orientations 350 and 5", 350.f, {{{-0.05, 0}, 10, 10, 5.f}}, 0},
      {"orientations 350 and 15", 350.f, {{{-0.05, 0}, 10, 10, 15.f}}, -1},
      {"off the line, within 0.01 of infinity", 0.f, {{{0.0, -0.008}, 10, 10, 0.f}}, 0},
      {"off the line, 0.02 from infinity", 0.f, {{{0.0, -0.02}, 10, 10, 0.f}}, -1},
      {"on the far side of infinity", 0.f, {{{0.05, 0}, 10, 10, 0.f}}, -1},
  };
  for (const Case& c : cases) {
    const KeypointSet set0 = MakeSet({Eigen::Vector2d(0, 0)}, {d0},
                                     {static_cast<float>(Radians(c.orientation0_degrees))});
    std::vector<Eigen::Vector2d> points;
    std::vector<std::vector<uint8_t>> descriptors;
    std::vector<float> orientations;
    for (const Candidate& k : c.candidates) {
      points.push_back(k.point);
      // Deriving the candidate from d0 fixes its distance to the camera-0 keypoint, whatever bytes
      // the random engine gave.
      descriptors.push_back(Flip(d0, k.first_half_bits, k.second_half_bits));
      orientations.push_back(static_cast<float>(Radians(k.orientation_degrees)));
    }
    const KeypointSet set1 = MakeSet(points, descriptors, orientations);
    BinGrid bins(*camera, 25, 19);
    // The grid indexes the camera-1 set, because that is the side searched along the epipolar
    // segment.
    bins.Fill(set1.undistorted);
    StereoMatches matches;
    MatchStereoFeatures(set0.features, set1.features, set0.undistorted, set1.undistorted, bins,
                        C1_T_C0, StereoMatcherOptions(), &matches);
    if (c.expected_partner < 0) {
      EXPECT_TRUE(matches.empty()) << c.name;
    } else {
      ASSERT_EQ(matches.size(), 1u) << c.name;
      // A match is the camera-0 index followed by the camera-1 index; camera 0 has a single
      // keypoint here, hence the 0.
      EXPECT_EQ(matches[0], std::make_pair(0, c.expected_partner)) << c.name;
    }
  }
}

TEST(StereoMatcherTest, AnEmptyCameraOneSetGivesNoMatches) {
  const auto camera = MakeCamera();
  std::mt19937 rng(4);
  const KeypointSet set0 = MakeSet({Eigen::Vector2d(0, 0)}, {RandomDescriptor(&rng)}, {0.f});
  const KeypointSet set1 = MakeSet({}, {}, {});
  BinGrid bins(*camera, 25, 19);
  bins.Fill(set1.undistorted);
  // The output starts with a stale pair, so returning early without clearing it would fail the
  // test.
  StereoMatches matches{{5, 5}};
  MatchStereoFeatures(set0.features, set1.features, set0.undistorted, set1.undistorted, bins,
                      geometry_toolbox::TypedTransformation<double>(), StereoMatcherOptions(),
                      &matches);
  EXPECT_TRUE(matches.empty());
}

TEST(BinGridTest, SegmentsCrossNeighbouringBinsFromStartToEnd) {
  const auto camera = MakeCamera();
  const BinGrid bins(*camera, 25, 19);
  const int columns = static_cast<int>(bins.bin_limit_right().size()) + 1;
  ASSERT_EQ(columns, 15);  // limits at x = 0, 25, ..., 325
  std::mt19937 rng(5);
  // At a focal length of 250, 0.8 is 200 pixels from the centre, so x runs from -40 to 360 and y
  // from -80 to 320. Segments therefore also start, end and run outside the image, in the
  // outermost bins.
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  for (int trial = 0; trial < 500; ++trial) {
    const Eigen::Vector2d a(u(rng), u(rng)), b(u(rng), u(rng));
    const std::vector<int32_t> path = bins.BinsAlongSegment(a, b);
    const int start = bins.BinIndex(a), end = bins.BinIndex(b);
    // A bin index is row times columns plus column. From bin 33 (row 2, column 3) to bin 66 (row
    // 4, column 6) the differences are 3 and 2, and a walk that crosses one bin edge at a time
    // visits 3 + 2 + 1 = 6 bins.
    const int di = end % columns - start % columns, dk = end / columns - start / columns;
    ASSERT_EQ(static_cast<int>(path.size()), std::abs(di) + std::abs(dk) + 1) << trial;
    EXPECT_EQ(path.front(), start);
    EXPECT_EQ(path.back(), end);
    // Unit steps together with the minimal length checked above mean the path never turns back or
    // skips a bin diagonally.
    for (size_t k = 1; k < path.size(); ++k) {
      const int step_i = std::abs(path[k] % columns - path[k - 1] % columns);
      const int step_k = std::abs(path[k] / columns - path[k - 1] / columns);
      EXPECT_EQ(step_i + step_k, 1) << trial;
    }
  }
}

TEST(BinGridTest, ASegmentThroughABinCornerEnds) {
  const auto camera = MakeCamera();
  const BinGrid bins(*camera, 25, 19);
  // This is where a vertical and a horizontal bin limit meet. Segments centred on it reach both
  // limits at the same moment, up to rounding, which is the tie a walk could step past without
  // finding its end bin.
  const double x = bins.bin_limit_right()[6], y = bins.bin_limit_bottom()[5];
  for (const Eigen::Vector2d& d : {Eigen::Vector2d(0.01, 0.01), Eigen::Vector2d(-0.01, 0.01),
                                   Eigen::Vector2d(0.02, -0.02)}) {
    const Eigen::Vector2d a = Eigen::Vector2d(x, y) - d, b = Eigen::Vector2d(x, y) + d;
    const std::vector<int32_t> path = bins.BinsAlongSegment(a, b);
    EXPECT_EQ(path.front(), bins.BinIndex(a));
    EXPECT_EQ(path.back(), bins.BinIndex(b));
    // The end bins are diagonal neighbours, so the walk needs at most one bin between them.
    EXPECT_LE(path.size(), 3u);
  }
}

// Two views of the synthetic room from a rig with a 0.1 m baseline and a slight roll between the
// cameras, rendered by casting rays: every match must point at the same scene point.
class RenderedStereoTest : public ::testing::Test {
 protected:
  // Each pixel averages four rays at a quarter pixel either side of its centre, which softens the
  // aliasing that would disturb the detector. Pixel centres lie at integer coordinates, as in the
  // camera model's projection.
  static std::vector<uint8_t> Render(const replay::SyntheticWorld& world, const Eigen::Matrix3d& G_R_C,
                                     const Eigen::Vector3d& G_p_C) {
    std::vector<uint8_t> pixels(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        double sum = 0.0;
        for (int j = 0; j < 2; ++j) {
          for (int i = 0; i < 2; ++i) {
            const Eigen::Vector3d ray((x - 0.25 + 0.5 * i - 160.0) / kFocal,
                                      (y - 0.25 + 0.5 * j - 120.0) / kFocal, 1.0);
            sum += world.Intensity(world.CastRay(G_p_C, G_R_C * ray));
          }
        }
        // Adding 0.5 before the floor rounds to nearest, and the cap at 255 keeps the cast to one
        // byte from wrapping.
        pixels[y * kWidth + x] = static_cast<uint8_t>(std::min(255.0, std::floor(sum / 4 + 0.5)));
      }
    }
    return pixels;
  }
};

TEST_F(RenderedStereoTest, MatchesAgreeWithTheTrueDepth) {
  const replay::SyntheticWorld world(11);
  const auto camera = MakeCamera();
  // Camera 0 faces +x of the room from 1.2 m up; image x to -y, image y down.
  Eigen::Matrix3d G_R_C0;
  // The columns are camera 0's axes written in room coordinates; the third is the cross product of
  // the first two, so this is a proper rotation.
  G_R_C0.col(0) = Eigen::Vector3d(0, -1, 0);
  G_R_C0.col(1) = Eigen::Vector3d(0, 0, -1);
  G_R_C0.col(2) = Eigen::Vector3d(1, 0, 0);
  const Eigen::Vector3d G_p_C0(0.5, 0.3, 1.2);
  const Eigen::Matrix3d C0_R_C1 = Eigen::AngleAxisd(Radians(3.0), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Vector3d C0_p_C1(0.1, 0.0, 0.0);
  const Eigen::Matrix3d G_R_C1 = G_R_C0 * C0_R_C1;
  const Eigen::Vector3d G_p_C1 = G_p_C0 + G_R_C0 * C0_p_C1;
  const std::vector<uint8_t> image0 = Render(world, G_R_C0, G_p_C0);
  const std::vector<uint8_t> image1 = Render(world, G_R_C1, G_p_C1);

  CPUFeatureExtractor::FeatureExtractorWrapper extractor(kWidth, kHeight, kWidth, 4, 800,
                                                         camera.get(), true, true);
  const auto lut = geometry_toolbox::MakeUndistortionLUT(camera->params());
  engine_data::FeatureMeasurements features[2];
  engine_data::UndistortedFeatureMeasurements undistorted[2];
  const std::vector<uint8_t>* images[2] = {&image0, &image1};
  for (int c = 0; c < 2; ++c) {
    std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints;
    engine_data::BinaryFeatureStore descriptors;
    ASSERT_TRUE(extractor.ExtractFeatures(images[c]->data(), &keypoints, &descriptors));
    extractor.FillFeatureMeasurements(keypoints, descriptors, &features[c]);
    feature_processing::UndistortMeasurements(features[c], *lut, &undistorted[c]);
  }
  // Without a floor on the number of features, and later of matches, the agreement ratio could
  // pass on next to nothing.
  ASSERT_GT(features[0].measurements.cols(), 100);

  // C1_T_C0 maps camera-0 coordinates into camera 1.
  const geometry_toolbox::TypedTransformation<double> C0_T_C1(
      geometry_toolbox::RotationMatrixToQuaternion(C0_R_C1), C0_p_C1);
  BinGrid bins(*camera, 25, 19);
  bins.Fill(undistorted[1]);
  StereoMatches matches;
  MatchStereoFeatures(features[0], features[1], undistorted[0], undistorted[1], bins,
                      C0_T_C1.Inverse(), StereoMatcherOptions(), &matches);
  ASSERT_GT(matches.size(), 50u);

  int agree = 0;
  // The true partner comes from the scene: the camera-0 keypoint's ray is cast to its surface
  // point, and that point is projected into camera 1. A match agrees if its camera-1 keypoint lies
  // within 1.5 pixels of the projection, which leaves room for detector error.
  for (const auto& [i, p] : matches) {
    const Eigen::Vector3d ray = undistorted[0].undistorted_measurements.col(i).homogeneous();
    const replay::RayHit hit = world.CastRay(G_p_C0, G_R_C0 * ray);
    ASSERT_TRUE(hit.hit);
    // Subtracting the camera position and applying the transposed rotation inverts camera 1's
    // pose, bringing the room point into its frame.
    const Eigen::Vector3d C1_point = G_R_C1.transpose() * (hit.G_point - G_p_C1);
    const Eigen::Vector2d expected = C1_point.head<2>() / C1_point.z() * kFocal + Eigen::Vector2d(160, 120);
    if ((expected - features[1].measurements.col(p)).norm() < 1.5) ++agree;
  }
  EXPECT_GE(agree, 0.95 * matches.size()) << agree << " of " << matches.size();
}

}  // namespace
}  // namespace stereo_matcher
