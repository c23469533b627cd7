/*
 * Checks keypoint border removal, pruning, descriptor computation and the export to measurements,
 * using hand-placed keypoints and synthetic images with known geometry. The pruning tests give
 * keypoints distinct responses where they need to recognise them afterwards, so a list of
 * responses shows both what survived and in which order. The log tests capture lines while
 * wrappers are being constructed, because the lens mode is chosen and reported there. The recall
 * tests run the whole extractor on two views of one texture and match descriptors under the true
 * mapping between the views. Thresholds there are statistical, while the pruning expectations are
 * exact.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_lift_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/descriptor_evaluation.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace {

using cpu_feature_detector_wrapper::DetectorWrapper;
using CPUFeatureExtractor::FeatureExtractorWrapper;
using LaplacianDetector::ScaleSpaceKeypoint;
using LaplacianDetector::synthetic::GrayImage;
namespace synthetic = LaplacianDetector::synthetic;

// The principal point in Camera() is the centre of this pixel grid: (640 - 1) / 2 = 319.5 and (480
// - 1) / 2 = 239.5. Changing the size means changing those two values and many hand-computed
// positions below.
constexpr int kW = 640, kH = 480;

// Packs the four pinhole values first and the distortion coefficients after them, so {0.9} gives a
// vector of five. The CHECK stops the test run at once if the factory returns no model, instead of
// letting a null camera select another descriptor mode unnoticed.
std::unique_ptr<camera_models::CameraModel<double>> Camera(const std::string& type,
                                                           std::vector<double> distortion) {
  Eigen::VectorXd params(4 + distortion.size());
  params.head(4) << 300, 300, 319.5, 239.5;
  for (size_t i = 0; i < distortion.size(); ++i) params[4 + i] = distortion[i];
  auto camera = camera_models::CameraModelFactory<double>().BuildCameraModel(type, params, kW, kH);
  CHECK(camera != nullptr);
  return camera;
}

// The braces zero the fields that are not set here, so orientation and is_minimum start at 0. Raw
// and refined positions are equal, which lets a test ignore which of the two the code under test
// reads.
ScaleSpaceKeypoint Kp(float x, float y, float response, int octave = 0, float level = 1.0f) {
  ScaleSpaceKeypoint kp{};
  kp.x = x;
  kp.y = y;
  kp.refined_x = x;
  kp.refined_y = y;
  kp.refined_level = level;
  kp.octave = octave;
  kp.response = response;
  kp.edge_score = 2.0f;
  return kp;
}

// The smaller side decides. For 6 x 100 the widths are 6, 3 and 1, so octave 2 fails the two-pixel
// minimum and two octaves remain; 1 x 1 fails at octave 0 already.
TEST(FeatureExtractionWrappersTest, OctaveLimit) {
  EXPECT_EQ(CPUFeatureExtractor::UsableOctaves(1, 1, 4), 0);
  EXPECT_EQ(CPUFeatureExtractor::UsableOctaves(640, 480, 4), 4);
  EXPECT_EQ(CPUFeatureExtractor::UsableOctaves(6, 100, 4), 2);
}

// Keypoints come in pairs on either side of the limit, and the comparison is strict: 17.0 is
// dropped and 17.01 kept, and at the bottom 463 is dropped and 462.99 kept. The last pair shows
// that the margin follows the level. Even responses mark the survivors.
TEST(FeatureExtractionWrappersTest, BorderRemovalUsesThePatternSizeOfTheLevel) {
  // Level 0: pattern size 17; level 2: scale index 16, pattern size ceil(16 * 2) + 1 = 33.
  std::vector<ScaleSpaceKeypoint> kps = {Kp(17.0f, 100, 1, 0, 0.0f), Kp(17.01f, 100, 2, 0, 0.0f),
                                         Kp(100, kH - 17.0f, 3, 0, 0.0f),
                                         Kp(100, kH - 17.01f, 4, 0, 0.0f),
                                         Kp(33.0f, 100, 5, 1, 2.0f), Kp(33.01f, 100, 6, 1, 2.0f)};
  DetectorWrapper::RemoveBorderKeypoints(4, kW, kH, &kps);
  std::vector<float> kept;
  for (const auto& kp : kps) kept.push_back(kp.response);
  EXPECT_EQ(kept, (std::vector<float>{2, 4, 6}));
}

// Reduces a result to its responses in output order, so one comparison covers membership and order
// together.
std::vector<float> Responses(const std::vector<ScaleSpaceKeypoint>& kps) {
  std::vector<float> r;
  for (const auto& kp : kps) r.push_back(kp.response);
  return r;
}

// Within a bucket the stronger keypoint comes first, hence 9 before 8. The weak top-left keypoint
// still leads the output because its bucket is emitted first; had x = 320 counted as left, the
// result would start with 9.
TEST(FeatureExtractionWrappersTest, PruningBucketsAndHalfLines) {
  // Output order is bucket by bucket (top-left, top-right, bottom-left, bottom-right): the
  // keypoint on x = W/2 follows the top-left one, so it is in a right-hand bucket; the one on
  // y = H/2 follows the top-left one too, so it is in a lower bucket.
  std::vector<ScaleSpaceKeypoint> kps = {Kp(320, 50, 9), Kp(400, 50, 8), Kp(100, 50, 1)};
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &kps);
  EXPECT_EQ(Responses(kps), (std::vector<float>{1, 9, 8}));
  kps = {Kp(100, 240, 9), Kp(100, 400, 8), Kp(100, 50, 1)};
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &kps);
  EXPECT_EQ(Responses(kps), (std::vector<float>{1, 9, 8}));
  // An empty list has to pass through without any element being read, and stay empty.
  std::vector<ScaleSpaceKeypoint> none;
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &none);
  EXPECT_TRUE(none.empty());
}

// Guards the exact output order, not just the ranking. std::sort is not stable, so sorting indices
// or using another algorithm could give a different order among ties and fail here.
TEST(FeatureExtractionWrappersTest, PruningKeepsTheOrderOfTiesOfASortOfWholeKeypoints) {
  // One bucket, no duplicates, room for all: the output is the sorted list, whose order among
  // equal responses and edge scores is whatever std::sort of the keypoints themselves leaves.
  std::vector<ScaleSpaceKeypoint> kps;
  // The grid has 70 points per row, 2 pixels apart, and ends at (143, 13), well inside the
  // top-left bucket. Three responses times two edge scores give six groups of 50 ties each.
  for (int i = 0; i < 300; ++i) {
    kps.push_back(Kp(5.0f + 2.0f * (i % 70), 5.0f + 2.0f * (i / 70), static_cast<float>(i % 3)));
    kps.back().edge_score = static_cast<float>(i % 2);
  }
  std::vector<ScaleSpaceKeypoint> want = kps;
  // Stronger response first, then lower edge score. This must stay the same ordering as the one
  // used by the pruning, or the expected list loses its meaning.
  std::sort(want.begin(), want.end(), [](const ScaleSpaceKeypoint& a, const ScaleSpaceKeypoint& b) {
    if (a.response != b.response) return a.response > b.response;
    return a.edge_score < b.edge_score;
  });
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &kps);
  ASSERT_EQ(kps.size(), want.size());
  for (size_t i = 0; i < kps.size(); ++i) {
    EXPECT_EQ(kps[i].refined_x, want[i].refined_x) << i;
    EXPECT_EQ(kps[i].refined_y, want[i].refined_y) << i;
  }
}

// Two keypoints merge when they are less than a pixel apart and their levels differ by at most
// 0.5. From level 1, levels 0.5 and 1.5 merge while 1.51 does not. Distance is Euclidean: offsets
// of 0.8 in both axes give about 1.13 pixels, so both keypoints stay.
TEST(FeatureExtractionWrappersTest, PruningNearDuplicates) {
  struct Case {
    float x, y;          // the stronger keypoint, at level 1
    float dx, dy;        // the weaker one's offset
    float weaker_level;
    size_t out;
  };
  // The corner case moves from (111.8, 51.8) to (112.3, 52.3), from cell (27, 12) to (28, 13), so
  // a search of one cell alone would miss the pair. The left-edge case goes from x = -0.3 to 0.3,
  // where truncation and floor give different cells for the negative value.
  const Case cases[] = {
      {100, 50, 0.5f, 0, 1.5f, 1},
      {100, 50, 0.5f, 0, 0.5f, 1},
      {100, 50, 0.5f, 0, 1.51f, 2},
      {100, 50, 0.5f, 0, 2.5f, 2},
      // Across a corner of the pruning's 4-pixel cells, and across the image's left edge.
      {111.8f, 51.8f, 0.5f, 0.5f, 1.0f, 1},
      {-0.3f, 10, 0.6f, 0, 1.0f, 1},
      // Neighbouring cells, a pixel or more apart.
      {3.5f, 10, 1.1f, 0, 1.0f, 2},
      {3.5f, 10, 0.8f, 0.8f, 1.0f, 2},
  };
  for (const Case& c : cases) {
    // The responses 9 and 5 fix which keypoint is the stronger. Only the count is checked, so this
    // test does not tell which one survives a merge.
    std::vector<ScaleSpaceKeypoint> kps = {Kp(c.x, c.y, 9, 0, 1.0f),
                                           Kp(c.x + c.dx, c.y + c.dy, 5, 0, c.weaker_level)};
    keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &kps);
    EXPECT_EQ(kps.size(), c.out) << c.x << " " << c.y << " " << c.weaker_level;
  }
}

TEST(FeatureExtractionWrappersTest, PruningQuotaCentreAndHighOctaves) {
  // O = 5: two octave groups, octaves 2, 3 and 4 share the second; Q = 800 / 10 = 80.
  std::vector<ScaleSpaceKeypoint> kps;
  // Three blocks with separate response ranges: 1000 to 1199 outside the centre, 500 to 599 in the
  // centre, both octave 4, and 1 to 300 in the centre at octave 0. Neighbours are a full pixel
  // apart, so none are lost as duplicates and the counts depend on quotas alone.
  for (int i = 0; i < 200; ++i) kps.push_back(Kp(20 + i % 100, 20 + i / 100, 1000 + i, 4));
  for (int i = 0; i < 100; ++i) kps.push_back(Kp(200 + i, 200, 500 + i, 4));  // centre, octave 4
  for (int i = 0; i < 300; ++i) kps.push_back(Kp(330 + i % 100, 250 + i / 100, 1 + i, 0));  // centre
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 5, &kps);
  int octave4 = 0, octave4_centre = 0, centre = 0;
  for (const auto& kp : kps) {
    // The centre is the middle half of each axis: 640 / 4 = 160 to 480, and 480 / 4 = 120 to 360.
    const bool in_centre = kp.refined_x > 160 && kp.refined_x < 480 && kp.refined_y > 120 &&
                           kp.refined_y < 360;
    centre += in_centre;
    if (kp.octave == 4) {
      ++octave4;
      octave4_centre += in_centre;
    }
  }
  // First pass: 80 octave-4 keypoints (the strongest, not central) and 80 central octave-0 ones;
  // the centre pass tops the centre up to 160 with octave-4 ones; the fill pass adds only the
  // 220 remaining octave-0 keypoints.
  EXPECT_EQ(octave4, 160);
  // The totals follow from the passes: 80 + 80 octave-4 keypoints, 80 + 300 central ones, and 160
  // + 300 = 460 overall. The result stays below 800 although 140 octave-4 keypoints are left over,
  // since the fill pass does not take them.
  EXPECT_EQ(octave4_centre, 80);
  EXPECT_EQ(centre, 380);
  EXPECT_EQ(kps.size(), 460u);

  // With far more candidates than room, the output must reach the limit exactly. The seed makes
  // runs repeatable, but the order in which the three draws are evaluated as arguments is
  // unspecified, so only the count is compared and no position.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ux(0, kW - 1), uy(0, kH - 1), ur(0, 100);
  std::vector<ScaleSpaceKeypoint> many;
  for (int i = 0; i < 3000; ++i) many.push_back(Kp(ux(rng), uy(rng), ur(rng), i % 4));
  keypoint_pruning::SortAndDistributeKeypoints(800, kW, kH, 4, &many);
  EXPECT_EQ(many.size(), 800u);
}

// Gives the first keypoint a different value in nearly every field, so that two swapped
// assignments would show. The values are exactly representable in binary, which is why plain
// equality works even after widening to double.
TEST(FeatureExtractionWrappersTest, FillFeatureMeasurementsMapsEveryField) {
  FeatureExtractorWrapper extractor(kW, kH, kW, 4, 800, nullptr, false, false);
  std::vector<ScaleSpaceKeypoint> kps = {Kp(10.5f, 20.25f, 3.5f, 1, 2.5f), Kp(1, 2, 4)};
  kps[0].orientation = 0.75f;
  kps[0].edge_score = 6.0f;
  kps[0].is_minimum = 1;
  engine_data::BinaryFeatureStore descriptors(64, 2);
  descriptors.Resize(2);
  // Marks the last byte of the last descriptor, so a copy that stops short in either direction is
  // noticed.
  descriptors.GetDescriptor(1)[63] = 0xAB;
  engine_data::FeatureMeasurements fm;
  // Three stale ids for two keypoints: the call must shrink the vector and also overwrite what
  // remains with zeros.
  fm.feature_ids = {5, 6, 7};
  extractor.FillFeatureMeasurements(kps, descriptors, &fm);
  ASSERT_EQ(fm.measurements.cols(), 2);
  EXPECT_EQ(fm.measurements(0, 0), 10.5);
  EXPECT_EQ(fm.measurements(1, 0), 20.25);
  EXPECT_EQ(fm.feature_ids, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(fm.orientations[0], 0.75f);
  EXPECT_EQ(fm.scales[0], 2.5f);
  EXPECT_EQ(fm.laplacian_scores[0], 3.5f);
  EXPECT_EQ(fm.edge_scores[0], 6.0f);
  EXPECT_EQ(fm.laplacian_minima, (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(fm.descriptors.Size(), 2);
  EXPECT_EQ(fm.descriptors.GetDescriptor(1)[63], 0xAB);
}

// The number and kind of distortion coefficients choose the lens mode, and the log reports the
// choice. Priorities are those of the Android log: 4 is info, 5 is warning and 6 is error. A lens
// request with an unsupported model falls back to plain FREAK instead of aborting.
TEST(FeatureExtractionWrappersTest, LogLinesAndLensModes) {
  struct Case {
    std::string name;
    std::unique_ptr<camera_models::CameraModel<double>> camera;
    bool lens_requested;
    int priority;
    std::string line;
    bool lens_active;
  };
  // Case owns its camera through a unique_ptr and cannot be copied, so the entries are pushed one
  // at a time; an initializer list would need copies.
  std::vector<Case> cases;
  cases.push_back({"fov", Camera("calibu_fu_fv_u0_v0_w", {0.9}), true, 4,
                   "Input image is from ftheta fisheye camera.", true});
  cases.push_back({"poly3", Camera("calibu_fu_fv_u0_v0_k1_k2_k3", {0.1, 0, 0}), true, 4,
                   "Input image is from narrow FoV camera.", true});
  // Two coefficients: plain FREAK with an ERROR line, and the process goes on.
  cases.push_back({"poly2", Camera("calibu_fu_fv_u0_v0_k1_k2", {0.1, 0}), true, 6,
                   "Unknown input image type. Computing default FREAK descriptors.", false});
  cases.push_back({"off", Camera("calibu_fu_fv_u0_v0_w", {0.9}), false, 4,
                   "Computing FREAK descriptors with no lens invariance.", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a line logged by an earlier one from satisfying this
    // check. It must exist before the wrapper, whose constructor writes the lines.
    android_stand_in::ScopedLogCapture capture;
    cpu_lift::CpuLiftWrapper lift(c.lens_requested, kW, kH, kW, 800, c.camera.get(), true, 16.0f,
                                  4);
    EXPECT_EQ(lift.lens_invariant(), c.lens_active);
    EXPECT_TRUE(capture.Contains(c.priority, c.line));
    // Compared in both directions: the plain-FREAK line has to appear when the lens mode is off
    // and must be absent when it is on.
    EXPECT_EQ(capture.Contains(4, "Computing FREAK descriptors and not lens invariant freak."),
              !c.lens_active);
  }
  android_stand_in::ScopedLogCapture capture;
  auto fov = Camera("calibu_fu_fv_u0_v0_w", {0.9});
  cpu_lift::CpuLiftWrapper lift(true, kW, kH, kW, 800, fov.get(), true, 16.0f, 4);
  // The line lists the pinhole values, the image size and then the coefficients, including the
  // trailing space, so its format is part of what is tested.
  EXPECT_TRUE(capture.Contains(
      4, "Computing lens invariant FREAK descriptors using camera intrinsics: 300 300 319.5 239.5 "
         "640 480 0.9 "));
  FeatureExtractorWrapper extractor(kW, kH, kW, 4, 800, nullptr, true, false);
  EXPECT_TRUE(capture.Contains(4, "Max number of features to extract: 800"));
  EXPECT_TRUE(capture.Contains(5, "Using ocvfreak, but Quarlo uses LIFT descriptors by default."));
  EXPECT_TRUE(capture.Contains(4, "Running memory optimized C++ DoG code."));
  // Passing false for the optimized flag selects the reference code. The capture still holds the
  // earlier lines, which does no harm because the two messages differ.
  DetectorWrapper reference(kW, kH, kW, 4, false);
  EXPECT_TRUE(capture.Contains(4, "Running reference C++ DoG code."));
}

// A uniform image has no DoG extrema. Both outputs start with one stale entry, so the test shows
// that they are really cleared; finding nothing still counts as success.
TEST(FeatureExtractionWrappersTest, NoKeypointsGiveEmptyOutputs) {
  const GrayImage image = synthetic::Uniform(kW, kH, 100);
  FeatureExtractorWrapper extractor(kW, kH, kW, 4, 800, nullptr, false, false);
  std::vector<ScaleSpaceKeypoint> kps = {Kp(1, 1, 1)};
  engine_data::BinaryFeatureStore descriptors(64, 1);
  descriptors.Resize(1);
  EXPECT_TRUE(extractor.ExtractFeatures(image.pixels.data(), &kps, &descriptors));
  EXPECT_TRUE(kps.empty());
  EXPECT_EQ(descriptors.Size(), 0);
}

// The descriptor wrapper does not prune for its caller: three keypoints against a limit of two
// must abort. The name ends in DeathTest so that GoogleTest runs the suite before the others, and
// the parentheses are escaped because the message is matched as a regular expression.
TEST(FeatureExtractionWrappersDeathTest, TooManyKeypointsForTheDescriptor) {
  const GrayImage image = synthetic::Uniform(kW, kH, 100);
  cpu_lift::CpuLiftWrapper lift(false, kW, kH, kW, 2, nullptr, true, 16.0f, 4);
  std::vector<ScaleSpaceKeypoint> kps(3, Kp(100, 100, 1));
  engine_data::BinaryFeatureStore descriptors;
  EXPECT_DEATH(lift.ComputeDescriptors(image.pixels.data(), &kps, &descriptors),
               "Check failed: static_cast<int>\\(keypoints->size\\(\\)\\) <= "
               "max_features_to_extract_ Num of Input keypoints should be <= user specified "
               "max_features. Call keypoint_pruning::SortAndDistributeKeypoints\\(\\) for pruning.");
}

// Recall of mutual nearest neighbours between an image and its warp by a known homography.
double WarpRecall(FeatureExtractorWrapper* extractor, const GrayImage& image,
                  const synthetic::Homography& H) {
  const GrayImage warped = synthetic::Warp(image, H, 0);
  std::vector<ScaleSpaceKeypoint> ka, kb;
  engine_data::BinaryFeatureStore da, db;
  // Both images pass through the same extractor, so the second call also exercises its reuse after
  // an earlier frame.
  extractor->ExtractFeatures(image.pixels.data(), &ka, &da);
  extractor->ExtractFeatures(warped.pixels.data(), &kb, &db);
  std::vector<descriptor_evaluation::Point> pa, pb;
  for (const auto& kp : ka) pa.push_back({kp.refined_x, kp.refined_y});
  for (const auto& kp : kb) pb.push_back({kp.refined_x, kp.refined_y});
  // The point lists and descriptor rows are matched by index, so points must be collected in
  // keypoint order without skipping any. A match counts as correct within 2 pixels of the mapped
  // position.
  return descriptor_evaluation::MatchRecall(pa, da.GetDescriptor(0), pb, db.GetDescriptor(0), 64,
                                            descriptor_evaluation::HomographyMap(H), 2.0);
}

// The three coefficients are zero, yet their count still enables the lens mode. The camera then
// behaves as a plain pinhole, so both descriptor modes face the same limits.
TEST(FeatureExtractionWrappersTest, RecallUnderKnownHomographies) {
  const GrayImage image = synthetic::Texture(kW, kH, 17);
  auto camera = Camera("calibu_fu_fv_u0_v0_k1_k2_k3", {0, 0, 0});
  for (bool lens : {false, true}) {
    SCOPED_TRACE(lens ? "lens-invariant" : "plain");
    FeatureExtractorWrapper extractor(kW, kH, kW, 4, 800, camera.get(), true, lens);
    struct Case {
      double degrees, scale, perspective;
    };
    double at0 = 0, at90 = 0;
    for (const Case& c : {Case{0, 1, 0}, Case{30, 1, 0}, Case{90, 1, 0}, Case{180, 1, 0},
                          Case{0, 0.85, 0}, Case{0, 1.2, 0}, Case{10, 1, 2e-4}}) {
      const double recall = WarpRecall(
          &extractor, image, synthetic::SimilarityWithPerspective(kW, kH, c.degrees, c.scale,
                                                                  c.perspective));
      EXPECT_GE(recall, 0.5) << c.degrees << " " << c.scale << " " << c.perspective;
      // The scale test keeps the 0.85 and 1.2 cases, which also have zero degrees, from
      // overwriting the unrotated baseline.
      if (c.degrees == 0 && c.scale == 1) at0 = recall;
      if (c.degrees == 90) at90 = recall;
    }
    // Rotation invariance is judged against that baseline: a quarter turn may change recall by at
    // most 0.1, even if both values are well above 0.5.
    EXPECT_LE(std::fabs(at0 - at90), 0.1);
  }
}

}  // namespace

namespace {

// A textured plane z = 1 seen through a field-of-view lens, once as it is and once shifted so
// that the patch at the image centre lands near the top-left corner, squeezed by the lens.
struct LensScene {
  std::unique_ptr<camera_models::CameraModel<double>> camera;
  GrayImage texture = synthetic::Texture(1024, 1024, 41);

  // Bilinear lookup at 300 texels per plane unit with the origin at texel 512, so X = 0.5 reads
  // column 662. Points whose four neighbours are not all inside the texture give 0, which appears
  // as black.
  double Texel(double X, double Y) const {
    const double tx = 512 + 300 * X, ty = 512 + 300 * Y;
    const int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= texture.width || y0 + 1 >= texture.height) return 0;
    const double fx = tx - x0, fy = ty - y0;
    return (texture.at(x0, y0) * (1 - fx) + texture.at(x0 + 1, y0) * fx) * (1 - fy) +
           (texture.at(x0, y0 + 1) * (1 - fx) + texture.at(x0 + 1, y0 + 1) * fx) * fy;
  }
  // Turns each pixel into a ray, meets the plane at ray / z and subtracts the shift, so texture
  // seen at plane point P without a shift appears at P + shift. Interpolation cannot leave the
  // range of its four input bytes, so the rounded value fits in eight bits.
  GrayImage Render(const Eigen::Vector2d& shift) const {
    GrayImage out(kW, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        Eigen::Vector3d ray;
        camera->PixelToRay(Eigen::Vector2d(x, y), &ray);
        out.at(x, y) = static_cast<uint8_t>(std::lround(
            Texel(ray.x() / ray.z() - shift.x(), ray.y() / ray.z() - shift.y())));
      }
    }
    return out;
  }
};

// Compares both descriptor modes on a view change that the lens turns into a local distortion. The
// shift is the plane point seen at pixel (100, 80), so the content at the optical axis moves
// there.
TEST(FeatureExtractionWrappersTest, LensInvariancePaysOnAWideAngleLens) {
  LensScene scene;
  scene.camera = Camera("calibu_fu_fv_u0_v0_w", {0.9});
  Eigen::Vector3d corner_ray;
  scene.camera->PixelToRay(Eigen::Vector2d(100, 80), &corner_ray);
  const Eigen::Vector2d shift = corner_ray.head<2>() / corner_ray.z();
  const GrayImage a = scene.Render(Eigen::Vector2d::Zero());
  const GrayImage b = scene.Render(shift);

  constexpr double kPatchRadius = 140;
  double recall[2];
  for (bool lens : {false, true}) {
    FeatureExtractorWrapper extractor(kW, kH, kW, 4, 800, scene.camera.get(), true, lens);
    std::vector<ScaleSpaceKeypoint> ka, kb;
    engine_data::BinaryFeatureStore da, db;
    extractor.ExtractFeatures(a.pixels.data(), &ka, &da);
    extractor.ExtractFeatures(b.pixels.data(), &kb, &db);
    std::vector<descriptor_evaluation::Point> pa, pb;
    // Only the patch at the centre of the first image counts.
    engine_data::BinaryFeatureStore patch(64, da.Size());
    // Point i in pa must belong to row i in patch, so both grow in the same iteration and a
    // skipped keypoint adds to neither.
    for (int k = 0; k < da.Size(); ++k) {
      if (std::hypot(ka[k].refined_x - 319.5, ka[k].refined_y - 239.5) > kPatchRadius) continue;
      pa.push_back({ka[k].refined_x, ka[k].refined_y});
      patch.Resize(patch.Size() + 1);
      std::memcpy(patch.GetDescriptor(patch.Size() - 1), da.GetDescriptor(k), 64);
    }
    // Recall over a handful of points would say little, so the test stops here if the patch yields
    // 30 or fewer.
    ASSERT_GT(pa.size(), 30u);
    for (const auto& kp : kb) pb.push_back({kp.refined_x, kp.refined_y});
    recall[lens] = descriptor_evaluation::MatchRecall(
        pa, patch.GetDescriptor(0), pb, db.GetDescriptor(0), 64,
        [&](const descriptor_evaluation::Point& p, descriptor_evaluation::Point* q) {
          Eigen::Vector3d ray;
          if (!scene.camera->PixelToRay(Eigen::Vector2d(p[0], p[1]), &ray)) return false;
          Eigen::Vector2d pixel;
          Eigen::Vector3d P = ray / ray.z();
          // Adds the shift that Render() subtracts. With the opposite sign the expected positions
          // would lie on the wrong side and correct matches would count as misses.
          P.head<2>() += shift;
          if (!scene.camera->PointToPixel(P, &pixel)) return false;
          *q = {pixel.x(), pixel.y()};
          return true;
        },
        2.0);
  }
  // Only the ordering is required, because the absolute recall depends on the texture and on how
  // strongly the lens squeezes the patch.
  EXPECT_GT(recall[1], recall[0]);
}

}  // namespace
