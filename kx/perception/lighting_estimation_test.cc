/*
 * Checks the lighting estimate against hand-computed values and against Reference, a slower second
 * computation of the same mean. TestImage supplies the pixels, Feed pushes one image and reads
 * back its estimate, and RunBoth drives a fresh estimator and a fresh Reference in step so that
 * their phases agree. The later tests drive the estimator directly to cover the format check, the
 * age limit, switching off and images too small to sample.
 */
#include "kx/perception/lighting_estimation.h"

#include <cmath>
#include <memory>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace kx {
namespace perception {
namespace {

constexpr int64_t kMs = 1000000;

// A grey image that owns its pixels (luminance, plus a chroma plane for YUV).
struct TestImage {
  // A stride of 0 means the width. The buffer holds stride * height bytes, half as much again for
  // YUV, plus one spare byte: 64 x 36 YUV with stride 80 gives 80 * 36 * 3 / 2 + 1 = 4321.
  TestImage(int width, int height, int format = FORMAT_MONO8, int stride = 0) {
    header = {};
    header.format = format;
    header.width = width;
    header.height = height;
    header.stride = stride ? stride : width;
    pixels.assign(header.stride * height * (format == FORMAT_YUV420_SP ? 3 : 2) / 2 + 1, 0);
  }
  uint8_t& at(int row, int column) { return pixels[row * header.stride + column]; }
  // The header carries a bare pointer into `pixels`, so this object must stay alive, and the
  // buffer must not be resized, while the image is in use.
  std::shared_ptr<const engine_data::Image2> Make(int64_t t_ns) {
    header.data = pixels.data();
    header.timestamp_ns = t_ns;
    return std::make_shared<engine_data::Image2>(header, nullptr);
  }
  QuarloHalImage header;
  std::vector<uint8_t> pixels;
};

// Independent reference: visits every pixel and keeps the ones of the image's phase.
class Reference {
 public:
  // Repeats the estimator's float steps in the same order, including the division by the double
  // 255.0, so results can be compared with EXPECT_EQ. The image must have at least one pixel in
  // each phase used, as `count` is a divisor.
  float Next(TestImage& image) {
    const int w = image.header.width, h = image.header.height;
    int top = 0, bottom = h;
    if (16 * h > 9 * w) {
      top = (h - 9 * w / 16) / 2;
      bottom = top + 9 * w / 16;
    }
    int sum = 0, count = 0;
    for (int r = top; r < bottom; ++r) {
      for (int c = 0; c < w; ++c) {
        if ((r - top) % 10 == phase_ / 10 && c % 10 == phase_ % 10) {
          sum += image.at(r, c);
          ++count;
        }
      }
    }
    phase_ = (phase_ + 1) % 100;
    smoothed_ = 0.5f * (static_cast<float>(sum) / count) + 0.5f * smoothed_;
    return static_cast<float>(smoothed_ / 255.0);
  }

 private:
  int phase_ = 0;
  float smoothed_ = 0.0f;
};

// Needs an enabled estimator and an image that has a pixel in the current phase. The timestamp
// check proves that the estimate comes from this image and not an earlier one.
float Feed(LightingEstimation& lighting, TestImage& image, int64_t t_ns) {
  lighting.GetImageInput()(image.Make(t_ns));
  LightingInfo info;
  EXPECT_TRUE(lighting.GetLightingInfo(t_ns, &info).ok());
  EXPECT_EQ(info.timestamp_ns, t_ns);
  EXPECT_EQ(info.color_temperature, 6500.0f);
  return info.pixel_intensity;
}

// Runs `images` images through both and returns the intensities.
std::vector<float> RunBoth(TestImage& image, int images) {
  LightingEstimation lighting;
  lighting.SetEnabled(true);
  Reference reference;
  std::vector<float> out;
  for (int i = 0; i < images; ++i) {
    const float value = Feed(lighting, image, (i + 1) * 33 * kMs);
    EXPECT_EQ(value, reference.Next(image)) << "image " << i;
    out.push_back(value);
  }
  return out;
}

TEST(LightingEstimation, UniformImageConvergesByHalves) {
  TestImage image(640, 480);
  std::fill(image.pixels.begin(), image.pixels.end(), 200);
  const auto values = RunBoth(image, 3);
  // From 0, a mean of 200 gives 100, then 0.5 * 200 + 50 = 150, then 100 + 75 = 175.
  EXPECT_FLOAT_EQ(values[0], 100.0f / 255);
  EXPECT_FLOAT_EQ(values[1], 150.0f / 255);
  EXPECT_FLOAT_EQ(values[2], 175.0f / 255);
}

TEST(LightingEstimation, TallImagesUseTheCentredSixteenByNineBand) {
  struct Case {
    int width, height;
    float expected;
  } cases[] = {{640, 480, 0.0f}, {1920, 1080, 1.0f / 36}};
  // Only rows 0 to 59 are bright. In 640 x 480 the band starts at row 60 and misses them; 1920 x
  // 1080 is used whole, and 6 of its 108 sampled rows are bright, so the smoothed value is 0.5 * 6
  // / 108 = 1/36.
  for (const Case& c : cases) {
    TestImage image(c.width, c.height);
    for (int r = 0; r < 60; ++r) {
      for (int col = 0; col < c.width; ++col) image.at(r, col) = 255;
    }
    EXPECT_FLOAT_EQ(RunBoth(image, 1)[0], c.expected) << c.width << "x" << c.height;
  }
}

TEST(LightingEstimation, PhaseWalksTheCellColumnsThenRows) {
  TestImage image(640, 480);
  for (int r = 0; r < 480; ++r) {
    for (int col = 0; col < 640; col += 10) image.at(r, col) = 255;
  }
  const auto values = RunBoth(image, 11);
  // Only phase 0 of the first ten hits the bright columns, giving 1/2, which then halves with each
  // image. Image 11 is back at column offset 0, one row down: 0.5 + 2^-11 = 0.50048828125.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], std::ldexp(1.0f, -(i + 1))) << i;
  EXPECT_EQ(values[10], 0.50048828125f);

  // One bright pixel at cell offset (3, 7) is first read by image 38.
  TestImage dot(640, 480);
  dot.at(60 + 10 * 7 + 3, 10 * 5 + 7) = 255;
  const auto dots = RunBoth(dot, 40);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(dots[i], 0.0f) << i;
  EXPECT_GT(dots[37], 0.0f);
}

TEST(LightingEstimation, SemiPlanarReadsOnlyLuminanceAndHonoursStride) {
  TestImage mono(64, 36, FORMAT_MONO8, 80);
  TestImage yuv(64, 36, FORMAT_YUV420_SP, 80);
  for (int r = 0; r < 36; ++r) {
    for (int c = 0; c < 64; ++c) mono.at(r, c) = yuv.at(r, c) = static_cast<uint8_t>(r * 7 + c);
  }
  // Padding and chroma hold values that must not be read.
  for (int r = 0; r < 36; ++r) {
    for (int c = 64; c < 80; ++c) mono.at(r, c) = yuv.at(r, c) = 255;
  }
  std::fill(yuv.pixels.begin() + 80 * 36, yuv.pixels.end(), 255);
  // 100 images go through all phases, so every luminance pixel is read once. Padding is 255 in
  // both images, so equality alone would not reveal a read of it; the Reference inside RunBoth
  // does.
  EXPECT_EQ(RunBoth(mono, 100), RunBoth(yuv, 100));
}

TEST(LightingEstimation, UnexpectedFormatIsFatal) {
  TestImage raw(64, 36, FORMAT_RAW8);
  LightingEstimation lighting;
  lighting.SetEnabled(true);
  // EXPECT_DEATH matches its pattern against the stderr of the dying process, so the log is echoed
  // there from within the statement.
  EXPECT_DEATH(
      {
        android_stand_in::EchoLogTo(stderr);
        lighting.GetImageInput()(raw.Make(1));
      },
      "Check failed: image.format\\(\\) == FORMAT_YUV420_SP \\|\\| image.format\\(\\) == "
      "FORMAT_MONO8 Unexpected image format 2");
}

TEST(LightingEstimation, EstimateIsValidForAQuarterSecond) {
  TestImage image(64, 36);
  LightingEstimation lighting;
  lighting.SetEnabled(true);
  const int64_t t = 5000 * kMs;
  lighting.GetImageInput()(image.Make(t));
  LightingInfo info;
  EXPECT_TRUE(lighting.GetLightingInfo(t - 1000 * kMs, &info).ok());
  EXPECT_TRUE(lighting.GetLightingInfo(t + 250 * kMs, &info).ok());
  // A marker value, to show below that the failing call leaves `info` alone.
  info.pixel_intensity = 0.75f;
  const util::Status late = lighting.GetLightingInfo(t + 250 * kMs + 1, &info);
  EXPECT_TRUE(util::IsUnavailable(late));
  EXPECT_EQ(late.error_message(), "Could not get lighting estimation at time 5250000001");
  EXPECT_EQ(info.pixel_intensity, 0.75f);
}

TEST(LightingEstimation, DisablingClearsTheEstimateButKeepsTheSmoothing) {
  TestImage image(640, 480);
  std::fill(image.pixels.begin(), image.pixels.end(), 200);
  LightingEstimation lighting;
  // Off: images are ignored.
  lighting.GetImageInput()(image.Make(1000 * kMs));
  LightingInfo info;
  EXPECT_FALSE(lighting.GetLightingInfo(1000 * kMs, &info).ok());

  lighting.SetEnabled(true);
  EXPECT_FLOAT_EQ(Feed(lighting, image, 2000 * kMs), 100.0f / 255);
  lighting.SetEnabled(false);
  // Clearing sets the timestamp to 0, so a request at 100 ms is still within the 250 ms limit and
  // lets the cleared record be seen.
  ASSERT_TRUE(lighting.GetLightingInfo(100 * kMs, &info).ok());
  EXPECT_EQ(info.pixel_intensity, 0.0f);
  EXPECT_EQ(info.timestamp_ns, 0);
  EXPECT_EQ(info.color_temperature, 6500.0f);
  EXPECT_FALSE(lighting.GetLightingInfo(2000 * kMs, &info).ok());

  lighting.SetEnabled(true);
  // 0.5 * 200 + 0.5 * 100 = 150: the 100 from before the switch-off still counts. A reset would
  // give 100 again.
  EXPECT_FLOAT_EQ(Feed(lighting, image, 3000 * kMs), 150.0f / 255);
}

TEST(LightingEstimation, ImageWithNoSampledPixelOnlyAdvancesThePhase) {
  TestImage tiny(5, 2);  // phases with a column offset >= 5 sample nothing
  std::fill(tiny.pixels.begin(), tiny.pixels.end(), 100);
  LightingEstimation lighting;
  lighting.SetEnabled(true);
  auto input = lighting.GetImageInput();
  input(tiny.Make(100 * kMs));  // phase 0: mean 100
  for (int i = 1; i < 10; ++i) input(tiny.Make((100 + i) * kMs));
  LightingInfo info;
  ASSERT_TRUE(lighting.GetLightingInfo(110 * kMs, &info).ok());
  // Phases 1..4 fold in 100 each; phases 5..9 change nothing, not even the timestamp.
  EXPECT_FLOAT_EQ(info.pixel_intensity, 100.0f * (1 - std::ldexp(1.0f, -5)) / 255);
  EXPECT_EQ(info.timestamp_ns, 104 * kMs);
  EXPECT_TRUE(std::isfinite(info.pixel_intensity));
}

}  // namespace
}  // namespace perception
}  // namespace kx
