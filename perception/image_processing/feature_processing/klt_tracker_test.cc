/*
 * Checks keypoint tracking against images whose motion is known exactly. The direct tests render a
 * formula twice, the second time shifted, pass both to the tracker and compare the position it
 * returns with the shift that was drawn; others cover border limits, flat patches and reads at the
 * edge of a buffer. The wrapper tests check the refusal of a semi-planar image, the rotation
 * prediction with its compacted output, and the choice of seeds. Views and images borrow their
 * pixel vectors, so the vectors have to outlive them.
 */
#include "perception/image_processing/feature_processing/klt_tracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/engine_data/image2.h"
#include "perception/image_processing/feature_processing/klt_tracker_wrapper.h"

namespace klt_tracker {
namespace {

// The wrapper tests depend on this size too: MakeImage writes it into the header, and the
// intrinsics put the principal point at its centre, (80, 60).
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// A smooth texture, sampled exactly at any position: an image of it shifted by (dx, dy) is
// rendered from the formula, not resampled.
double Texture(double x, double y) {
  // The amplitudes add up to 110, so values stay within 18 to 238 and the clamp in Render never
  // flattens a peak. The three waves run in different directions, which gives a patch gradients
  // along both axes; a single wave would leave the position along its crests undetermined.
  return 128.0 + 50.0 * std::sin(0.31 * x + 0.12 * y) + 40.0 * std::cos(0.23 * y - 0.17 * x) +
         20.0 * std::sin(0.11 * x * 0.7 + 0.29 * y);
}

// Pixel (x, y) shows the texture at (x - dx, y - dy): content moves by (+dx, +dy).
std::vector<uint8_t> Render(double dx, double dy, int width = kWidth, int height = kHeight) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rounding to the nearest grey level leaves an error of up to half a level per pixel. This
      // is why the tests compare positions with a tolerance of 0.05 pixel and not exactly.
      pixels[y * width + x] =
          static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, Texture(x - dx, y - dy)))));
    }
  }
  return pixels;
}

// The view points into the vector without copying and uses the width as stride, so rows must be
// packed without padding.
KltImage View(const std::vector<uint8_t>& pixels, int width = kWidth, int height = kHeight) {
  return KltImage{width, height, width, pixels.data()};
}

// The position is filled in for lost keypoints as well; LostKeypoints relies on that.
struct Result {
  uint8_t status;
  float x, y;
};

// Runs Track on vectors of one element. The prediction goes in through nx and ny, which Track
// overwrites with its result; status goes in empty, so reading status[0] relies on Track sizing
// it.
Result TrackOne(KltTracker* tracker, const KltImage& prev, const KltImage& next, float x, float y,
                float predicted_x, float predicted_y) {
  std::vector<float> px{x}, py{y}, nx{predicted_x}, ny{predicted_y};
  std::vector<uint8_t> status;
  tracker->Track(prev, next, px, py, &nx, &ny, &status);
  return Result{status[0], nx[0], ny[0]};
}

TEST(KltTrackerTest, TracksASubPixelShiftFromAnOffPrediction) {
  const std::vector<uint8_t> prev = Render(0.0, 0.0);
  for (const auto& shift : {Eigen::Vector2d(0.37, -0.62), Eigen::Vector2d(2.25, 1.8),
                            Eigen::Vector2d(-1.43, 0.91)}) {
    const std::vector<uint8_t> next = Render(shift.x(), shift.y());
    // One tracker serves the whole grid of 36 keypoints for a shift, so its patch and gradient
    // buffers are reused from one keypoint to the next.
    KltTracker tracker;
    for (float x = 30.f; x < 130.f; x += 17.3f) {
      for (float y = 25.f; y < 95.f; y += 13.7f) {
        // Predictions a pixel and a half off the truth.
        const Result r = TrackOne(&tracker, View(prev), View(next), x, y,
                                  x + shift.x() + 1.1f, y + shift.y() - 1.0f);
        ASSERT_EQ(r.status, 1) << x << " " << y;
        // The start is about 1.49 pixels away (1.1 and 1.0 along the axes), so landing within 0.05
        // shows that the iterations did the work and not the prediction.
        EXPECT_NEAR(r.x, x + shift.x(), 0.05) << x << " " << y;
        EXPECT_NEAR(r.y, y + shift.y(), 0.05) << x << " " << y;
      }
    }
  }
}

TEST(KltTrackerTest, AnExactPredictionConvergesInTheFirstIteration) {
  const std::vector<uint8_t> prev = Render(0.0, 0.0);
  const std::vector<uint8_t> next = Render(0.5, 0.25);
  KltTracker full, one_step;
  // With one iteration allowed, this tracker has to stop after the first step. Equal results from
  // the default limit of 30 then show that the other tracker stopped there too.
  one_step.max_iterations_ = 1;
  for (float x = 30.f; x < 130.f; x += 21.f) {
    const float y = 60.f;
    const Result a = TrackOne(&full, View(prev), View(next), x, y, x + 0.5f, y + 0.25f);
    const Result b = TrackOne(&one_step, View(prev), View(next), x, y, x + 0.5f, y + 0.25f);
    ASSERT_EQ(a.status, 1);
    ASSERT_EQ(b.status, 1);
    // The first step is below the 0.1 pixel threshold, so no second one is taken.
    EXPECT_LT(std::hypot(a.x - (x + 0.5f), a.y - (y + 0.25f)), 0.1f);
    // Exact equality is intended: both trackers run the same arithmetic on the same input, so a
    // second step in one of them would show up as a difference.
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
  }
}

TEST(KltTrackerTest, LostKeypoints) {
  const std::vector<uint8_t> textured = Render(0.0, 0.0);
  const std::vector<uint8_t> flat(kWidth * kHeight, 90);
  const std::vector<uint8_t> moved_left = Render(-8.0, 0.0);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* prev;
    const std::vector<uint8_t>* next;
    float x, y, predicted_x, predicted_y;
    uint8_t status;
  };
  // The limits differ at the two ends: x = 8 is kept, while y = 112, which is 120 - 8, is already
  // lost. In the last row the content moves 8 pixels left, so the keypoint at x = 12 belongs at 4;
  // it starts at 7.5 and has to move further towards the edge.
  const Case cases[] = {
      {"x 7.9 fails the border test", &textured, &textured, 7.9f, 50.f, 7.9f, 50.f, 0},
      {"x 8 passes it", &textured, &textured, 8.f, 50.f, 8.f, 50.f, 1},
      {"y beyond H - 8", &textured, &textured, 50.f, kHeight - 8.f, 50.f, kHeight - 8.f, 0},
      {"prediction closer than 7.5", &textured, &textured, 50.f, 50.f, 7.4f, 50.f, 0},
      {"constant patch", &flat, &flat, 50.f, 50.f, 50.f, 50.f, 0},
      {"drifts out of the image", &textured, &moved_left, 12.f, 60.f, 7.5f, 60.f, 0},
  };
  for (const Case& c : cases) {
    KltTracker tracker;
    const Result r = TrackOne(&tracker, View(*c.prev), View(*c.next), c.x, c.y, c.predicted_x,
                              c.predicted_y);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Of the names above only the first contains "border", so the exact comparison applies to the
    // keypoint at 7.9. Renaming a case can therefore switch this check on or off.
    if (std::string(c.name).find("border") != std::string::npos) {
      // Lost before any sampling: the output is the start.
      EXPECT_EQ(r.x, c.predicted_x);
      EXPECT_EQ(r.y, c.predicted_y);
    }
  }
}

// Under AddressSanitizer this reads a buffer of exactly W x H bytes: the patch's padding column
// of a keypoint in the last valid column would lie past the right edge, and past the buffer's
// end on the last rows.
TEST(KltTrackerTest, ReadsNothingOutsideAnExactlySizedBuffer) {
  constexpr int kW = 48, kH = 40;
  const std::vector<uint8_t> prev_pixels = Render(0.0, 0.0, kW, kH);
  const std::vector<uint8_t> next_pixels = Render(0.3, 0.2, kW, kH);
  // Arrays of exactly 48 x 40 = 1920 bytes, so a read one byte past the last pixel falls outside
  // the allocation and the sanitizer can report it.
  std::unique_ptr<uint8_t[]> prev(new uint8_t[kW * kH]);
  std::unique_ptr<uint8_t[]> next(new uint8_t[kW * kH]);
  std::copy(prev_pixels.begin(), prev_pixels.end(), prev.get());
  std::copy(next_pixels.begin(), next_pixels.end(), next.get());
  const KltImage a{kW, kH, kW, prev.get()};
  const KltImage b{kW, kH, kW, next.get()};
  KltTracker tracker;
  std::vector<float> px, py, nx, ny;
  // Sixteen keypoints from four positions per axis: the first valid column or row, and three near
  // the far limit, for x 39, 39.5 and 39.99 against W - 8 = 40. The fractional ones need bilinear
  // neighbours one pixel further out.
  for (float x : {8.f, kW - 9.f, kW - 8.5f, kW - 8.01f}) {
    for (float y : {8.f, kH - 9.f, kH - 8.5f, kH - 8.01f}) {
      px.push_back(x);
      py.push_back(y);
      // Starts follow the drawn shift of (0.3, 0.2) and are bounded just inside W - 7.5 and H -
      // 7.5, so the next image is sampled near its far edges as well. The largest x here is 40.29
      // against a bound of 40.49.
      nx.push_back(std::min(x + 0.3f, kW - 7.51f));
      ny.push_back(std::min(y + 0.2f, kH - 7.51f));
    }
  }
  std::vector<uint8_t> status;
  // Which keypoints survive is not asserted, merely that one status comes back for each; the reads
  // made on the way are the subject of the test.
  tracker.Track(a, b, px, py, &nx, &ny, &status);
  EXPECT_EQ(status.size(), px.size());
}

// Wraps pixels in an engine image of the fixed test size, so the vector must hold at least 160 x
// 120 bytes. The release callback does nothing, because the vector keeps ownership.
engine_data::Image2 MakeImage(const std::vector<uint8_t>& pixels, int32_t format) {
  QuarloHalImage header = {};
  header.format = format;
  header.width = kWidth;
  header.height = kHeight;
  header.stride = kWidth;
  header.data = const_cast<uint8_t*>(pixels.data());
  return engine_data::Image2(header, [](QuarloHalImage*) {});
}

TEST(KltTrackerWrapperDeathTest, ASemiPlanarImageIsFatal) {
  // A luma plane plus half-size interleaved chroma takes 160 x 120 x 3 / 2 = 28800 bytes. The mono
  // image uses the first 19200 of them.
  const std::vector<uint8_t> pixels(kWidth * kHeight * 3 / 2, 100);
  const engine_data::Image2 nv21 = MakeImage(pixels, FORMAT_YUV420_SP);
  const engine_data::Image2 mono = MakeImage(pixels, FORMAT_MONO8);
  feature_processing::KltTrackerWrapper klt;
  engine_data::UndistortedFeatureMeasurements undistorted(0);
  Eigen::Matrix2Xd tracked;
  feature_processing::KltMatches matches;
  const auto lut = geometry_toolbox::MakeDistortionLUT(
      (Eigen::VectorXd(7) << 100, 100, 80, 60, 0, 0, 0).finished());
  // No keypoints are passed, so the plane check has to fire before any tracking. The expected
  // message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(klt.TrackWithKlt(nv21, mono, Eigen::Matrix2Xd(2, 0), undistorted,
                                Eigen::Matrix3d::Identity(), *lut, &tracked, &matches),
               "prev_img.num_planes\\(\\) == 1u");
}

TEST(KltTrackerWrapperTest, TracksThroughTheRotationPrediction) {
  // Pinhole, f = 100: a rotation about the camera's y axis moves the image sideways.
  const Eigen::VectorXd intrinsics = (Eigen::VectorXd(7) << 100, 100, 80, 60, 0, 0, 0).finished();
  const auto lut = geometry_toolbox::MakeDistortionLUT(intrinsics);
  const std::vector<uint8_t> prev_pixels = Render(0.0, 0.0);
  // The rotation predicts about 2 pixels to the right; the image moves by exactly that.
  const double angle = std::atan(0.02);
  // The prediction is exact at the image centre alone. The keypoint at (40, 30) is predicted near
  // (42.3, 30.2) while the content moves to (42, 30), so the tracker still has a correction to
  // make.
  const std::vector<uint8_t> next_pixels = Render(2.0, 0.0);
  const engine_data::Image2 prev = MakeImage(prev_pixels, FORMAT_MONO8);
  const engine_data::Image2 next = MakeImage(next_pixels, FORMAT_MONO8);
  Eigen::Matrix2Xd pixels(2, 3);
  pixels << 80, 40, 3, 60, 30, 60;  // the third is too close to the border
  engine_data::UndistortedFeatureMeasurements undistorted(3);
  for (int i = 0; i < 3; ++i) {
    // Inverse of the pinhole projection: (40, 30) becomes (-0.4, -0.3).
    undistorted.undistorted_measurements.col(i) =
        (pixels.col(i) - Eigen::Vector2d(80, 60)) / 100.0;
  }
  const Eigen::Matrix3d R = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
  feature_processing::KltTrackerWrapper klt;
  Eigen::Matrix2Xd tracked;
  feature_processing::KltMatches matches;
  klt.TrackWithKlt(prev, next, pixels, undistorted, R, *lut, &tracked, &matches);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0], std::make_pair(0, 0));
  EXPECT_EQ(matches[1], std::make_pair(1, 1));
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(tracked(1, k), pixels(1, k), 0.05);
    EXPECT_NEAR(tracked(0, k), pixels(0, k) + 2.0, 0.05);
  }
}

TEST(KltTrackerWrapperTest, SeedsMatchedKeypointsFirstThenWellLocalisedUnmatchedOnes) {
  constexpr int n = 450;
  std::vector<engine_data::FeatureMeasurements> dog(1);
  std::vector<engine_data::UndistortedFeatureMeasurements> undistorted(1);
  dog[0].measurements.resize(2, n);
  dog[0].scales.assign(n, 1.0f);
  dog[0].edge_scores.assign(n, 2.0f);
  dog[0].feature_ids.resize(n);
  dog[0].timestamp = 3.5;
  dog[0].frame_index = 17;
  undistorted[0] = engine_data::UndistortedFeatureMeasurements(n);
  // Positions and ids differ for each index, and ids never equal an index, so a mix-up between id,
  // detection index and seed column makes a comparison below fail.
  for (int l = 0; l < n; ++l) {
    dog[0].measurements.col(l) = Eigen::Vector2d(l, 2 * l);
    undistorted[0].undistorted_measurements.col(l) = Eigen::Vector2d(0.001 * l, 0.0);
    undistorted[0].valid_undistorted_measurements[l] = 1;
    dog[0].feature_ids[l] = 1000 + 7 * l;
  }
  // 150 matched keypoints (every third, listed from the last), 300 unmatched.
  std::vector<feature_processing::KltMatches> temporal(1);
  // The second number of a match is the detection index. Listing them backwards shows that seeds
  // follow the order of the matches and not the order of the detections.
  for (int k = 149; k >= 0; --k) temporal[0].emplace_back(k, 3 * k);
  dog[0].scales[3] = 2.6f;                                  // matched, too coarse
  dog[0].scales[4] = 2.6f;                                  // unmatched, too coarse
  dog[0].edge_scores[1] = 8.0f;                             // unmatched, edge-like
  dog[0].edge_scores[6] = 8.0f;                             // matched: edge score not asked
  undistorted[0].valid_undistorted_measurements[2] = 0;     // unmatched, no undistortion
  undistorted[0].valid_undistorted_measurements[9] = 0;     // matched, no undistortion

  // Matches give 150 - 2 = 148 seeds, since 3 and 9 are ineligible. The remaining 52 come from
  // unmatched detections in ascending order, starting with 5, 7, 8 and ending at 82, so the limit
  // of 200 cuts the list short.
  std::vector<int32_t> expected;
  for (int k = 149; k >= 0; --k) {
    if (3 * k != 3 && 3 * k != 9) expected.push_back(3 * k);
  }
  ASSERT_EQ(expected.size(), 148u);
  for (int l = 0; l < n && expected.size() < 200; ++l) {
    if (l % 3 != 0 && l != 1 && l != 2 && l != 4) expected.push_back(l);
  }

  feature_processing::KltTrackerWrapper klt;
  std::vector<engine_data::FeatureMeasurements> seed(1);
  std::vector<engine_data::UndistortedFeatureMeasurements> seed_undistorted(1);
  std::vector<std::map<int32_t, int32_t>> id_to_index(1);
  klt.SeedFromDetections(1, 200, dog, undistorted, temporal, &seed, &seed_undistorted,
                         &id_to_index, 2.5f);
  ASSERT_EQ(seed[0].measurements.cols(), 200);
  EXPECT_EQ(seed[0].timestamp, 3.5);
  EXPECT_EQ(seed[0].frame_index, 17);
  ASSERT_EQ(id_to_index[0].size(), 200u);
  for (int k = 0; k < 200; ++k) {
    const int l = expected[k];
    EXPECT_EQ(seed[0].measurements.col(k), dog[0].measurements.col(l)) << k;
    EXPECT_EQ(seed_undistorted[0].undistorted_measurements.col(k),
              undistorted[0].undistorted_measurements.col(l));
    EXPECT_EQ(seed_undistorted[0].valid_undistorted_measurements[k], 1);
    EXPECT_EQ(seed[0].feature_ids[k], dog[0].feature_ids[l]);
    // The map leads from a feature id to the index in the detections, not to the seed's column k.
    EXPECT_EQ(id_to_index[0].at(dog[0].feature_ids[l]), l);
  }
}

}  // namespace
}  // namespace klt_tracker
