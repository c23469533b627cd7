/*
 * Checks which keys the factory accepts, what the built models contain and how failures are
 * reported. The failure tests start a log capture before the call and then inspect its entries,
 * since silence for an unknown key and two lines for a bad parameter count are both part of the
 * contract.
 */
#include "perception/image_processing/camera_models/camera_model_factory.h"

#include "android_stand_in/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/image_processing/camera_models/testing/test_models.h"

namespace camera_models {
namespace {

using testing_models::Params;
using ::testing::EndsWith;

TEST(CameraModelFactory, BuildsAPinholeWithDefaults) {
  const auto model = CameraModelFactory<double>().BuildCameraModel(
      "pinhole_fu_fv_u0_v0", Params({500, 500, 320, 240}), 640, 480);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->image_width(), 640);
  EXPECT_EQ(model->image_height(), 480);
  // The builder receives only parameters and size, so this value and the two after it come from
  // the model's own defaults.
  EXPECT_EQ(model->shutter_readout_time(), 0.0);
  EXPECT_EQ(model->rolling_shutter_direction(), kVertical);
  EXPECT_FALSE(model->has_cutoff_angle());
  EXPECT_EQ(model->camera_type(), "pinhole_fu_fv_u0_v0");
}

TEST(CameraModelFactory, EveryKeyBuildsItsModel) {
  const CameraModelFactory<double> factory;
  // Also shows that the six registrations use distinct keys, as a shared key would lower the
  // count.
  EXPECT_EQ(factory.size(), 6u);
  for (const auto& c : testing_models::AllTestCameras()) {
    const auto model = factory.BuildCameraModel(c.type, c.params, 320, 240);
    ASSERT_NE(model, nullptr) << c.type;
    EXPECT_EQ(model->camera_type(), c.type);
    EXPECT_EQ(model->NumParams(), c.params.size());
    EXPECT_EQ(model->params(), c.params);
  }
}

TEST(CameraModelFactory, UnknownKeysGiveNullSilently) {
  const CameraModelFactory<double> factory;
  android_stand_in::ScopedLogCapture capture;
  // Near misses of a real key, such as a capital letter, a trailing space or a bare prefix, must
  // not match.
  for (const char* key : {"Pinhole_fu_fv_u0_v0", "pinhole_fu_fv_u0_v0 ", "", "calibu"}) {
    EXPECT_EQ(factory.BuildCameraModel(key, Params({500, 500, 320, 240}), 640, 480), nullptr)
        << "'" << key << "'";
  }
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(CameraModelFactory, WrongParameterCountLogsTwice) {
  android_stand_in::ScopedLogCapture capture;
  // Stderr is captured too and its text dropped, which keeps the expected errors out of the test
  // output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CameraModelFactory<double>().BuildCameraModel(
                "calibu_fu_fv_u0_v0_w", Params({300, 300, 320, 240, 0.9, 0}), 640, 480),
            nullptr);
  testing::internal::GetCapturedStderr();
  const auto& entries = capture.Entries();
  // Six values are given where the model takes five. SetParams reports the lengths first, then the
  // builder names the camera type, so the order of the entries matters.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, 6);
  EXPECT_THAT(entries[0].text, EndsWith(" Wrong sized parameter vector: 6. Expected 5\n"));
  EXPECT_EQ(entries[1].priority, 6);
  EXPECT_THAT(entries[1].text,
              EndsWith(" Building camera of type calibu_fu_fv_u0_v0_w: SetParams failed!\n"));
}

TEST(CameraModelFactory, RegisteringAgainReplacesTheBuilder) {
  CameraModelFactory<double> factory;
  factory.RegisterCameraModelType<PinholeModel>();
  // The key already exists, so its entry is overwritten and the count stays at six.
  EXPECT_EQ(factory.size(), 6u);
  EXPECT_NE(factory.BuildCameraModel("pinhole_fu_fv_u0_v0", Params({1, 1, 0, 0}), 2, 2), nullptr);
}

}  // namespace
}  // namespace camera_models
