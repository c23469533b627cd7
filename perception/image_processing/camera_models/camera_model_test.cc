/*
 * Checks the CameraModel contract in two ways. Typed tests run in float and double over the shared
 * list of test cameras, building each one at 640 x 480, changing it through setters and comparing
 * it with a clone, a rescaled or converted copy, or a model rebuilt from its projection function.
 * Plain tests use the pinhole model, whose results can be worked out by hand, for defaults,
 * setters and wrong parameter counts.
 */
#include "perception/image_processing/camera_models/camera_model.h"

#include <cmath>
#include <memory>

#include "android_stand_in/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/image_processing/camera_models/testing/test_models.h"

namespace camera_models {
namespace {

using testing_models::AllTestCameras;
using testing_models::Params;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Has no general definition: only the double and float specialisations below exist, so using
// another type fails at link time.
template <typename T>
std::unique_ptr<CameraModel<T>> Build(const testing_models::TestCamera& c);

template <>
std::unique_ptr<CameraModel<double>> Build(const testing_models::TestCamera& c) {
  return CameraModelFactory<double>().BuildCameraModel(c.type, c.params, 640, 480);
}
// The factory builds double models only, so the float one is converted from it. The double result
// is dereferenced unchecked, so the camera needs a known key and the right number of parameters.
template <>
std::unique_ptr<CameraModel<float>> Build(const testing_models::TestCamera& c) {
  return Build<double>(c)->AsFloat();
}

// The fixture is empty because each test builds its own models.
template <typename T>
class CameraModelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CameraModelTest, Precisions);

TYPED_TEST(CameraModelTest, ProjectionFunctionRebuildsAnEqualModel) {
  using T = TypeParam;
  for (const auto& c : AllTestCameras()) {
    SCOPED_TRACE(c.type);
    for (const bool with_cutoff : {false, true}) {
      // Built anew on each pass, since the previous pass set a cutoff or destroyed its model.
      auto model = Build<T>(c);
      ASSERT_NE(model, nullptr);
      model->set_shutter_readout_time(0.03);
      // Not the default direction, so losing it on the way would show. IsEqual ignores the
      // direction, which is why it is checked separately below.
      model->set_rolling_shutter_direction(kHorizontal);
      if (with_cutoff) model->set_cutoff_angle(true, T(1.2));
      const auto f = model->projection_function();
      EXPECT_EQ(f->camera_type, c.type);
      EXPECT_EQ(f->num_params, model->NumParams());
      // A copy, because params() is a view into the model, and these values are still needed after
      // the model is destroyed.
      const VectorX<T> params = model->params();
      const auto rebuilt =
          f->build_camera_model(f->image_width, f->image_height, f->shutter_readout_time,
                                f->rolling_shutter_direction, f->cutoff_angle, params);
      ASSERT_NE(rebuilt, nullptr);
      // Zero tolerance demands identical values, and comparing both ways round checks that
      // equality is symmetric.
      EXPECT_TRUE(model->IsEqual(*rebuilt, T(0)));
      EXPECT_TRUE(rebuilt->IsEqual(*model, T(0)));
      // Without a cutoff the bundle carries pi, which the builder must turn back into "no cutoff"
      // rather than a cutoff of pi.
      EXPECT_EQ(rebuilt->has_cutoff_angle(), with_cutoff);
      EXPECT_EQ(rebuilt->rolling_shutter_direction(), kHorizontal);

      // The bundle's function projects like the model, and the model it came from may go.
      const Vector3<T> point(T(0.2), T(-0.1), T(1.5));
      Vector2<T> expected;
      ASSERT_TRUE(model->PointToPixel(point, &expected));
      model.reset();
      Vector2<T> pixel;
      EXPECT_TRUE(f->point_to_pixel(params, point, pixel, NoParamsJacobian<T>(),
                                    NoPointJacobian<T>()));
      EXPECT_EQ(pixel, expected);
    }
  }
}

TYPED_TEST(CameraModelTest, FloatDoubleRoundTripKeepsEverythingButRounding) {
  using T = TypeParam;
  for (const auto& c : AllTestCameras()) {
    SCOPED_TRACE(c.type);
    auto model = Build<T>(c);
    model->set_shutter_readout_time(0.025);
    model->set_rolling_shutter_direction(kHorizontal);
    model->set_cutoff_angle(true, T(1.1));
    // For a float model the precision was already lost in Build; for a double model it is lost
    // here.
    const auto back = model->AsFloat()->AsDouble();
    EXPECT_EQ(back->camera_type(), c.type);
    EXPECT_EQ(back->image_width(), 640);
    EXPECT_EQ(back->image_height(), 480);
    // Exact in both precisions, because the readout time is a double whatever T is.
    EXPECT_EQ(back->shutter_readout_time(), 0.025);
    EXPECT_EQ(back->rolling_shutter_direction(), kHorizontal);
    EXPECT_TRUE(back->has_cutoff_angle());
    // 1.1 has no exact float value, so the expected result is the nearest float widened to double,
    // not the double 1.1.
    EXPECT_EQ(back->cutoff_angle(), static_cast<double>(1.1f));
    for (int i = 0; i < c.params.size(); ++i) {
      // Rounding to float changes a value by at most about 6e-8 of its size, which is within this
      // bound. A zero coefficient gives a zero bound and still passes, as zero converts exactly.
      EXPECT_NEAR(back->params()(i), c.params(i), 1e-7 * std::abs(c.params(i)));
    }
  }
}

TYPED_TEST(CameraModelTest, IsEqualComparesWhatDefinesTheCamera) {
  using T = TypeParam;
  for (const auto& c : AllTestCameras()) {
    SCOPED_TRACE(c.type);
    const auto model = Build<T>(c);
    EXPECT_TRUE(model->IsEqual(*model, T(0)));

    auto other = model->Clone();
    other->set_rolling_shutter_direction(kHorizontal);
    EXPECT_TRUE(model->IsEqual(*other, T(0))) << "direction is not compared";

    other = model->Clone();
    other->set_cutoff_angle(true, T(1));
    // The angles pi and 1 differ by about 2.14, well within the tolerance of 10, so the result has
    // to come from the has-cutoff flags.
    EXPECT_FALSE(model->IsEqual(*other, T(10))) << "cutoff on one side only";
    EXPECT_FALSE(other->IsEqual(*model, T(10)));

    for (int i = 0; i < model->NumParams(); ++i) {
      VectorX<T> p = model->params();
      p(i) += T(0.5);
      other = model->Clone();
      other->SetParams(p);
      // The 0.5 shift lies between the two tolerances, so each parameter must be compared by its
      // absolute difference. The upper one is 0.6 rather than 0.5 to leave room for float
      // rounding.
      EXPECT_FALSE(model->IsEqual(*other, T(0.25))) << "parameter " << i;
      EXPECT_TRUE(model->IsEqual(*other, T(0.6))) << "parameter " << i;
    }

    other = model->Clone();
    other->set_shutter_readout_time(0.01);
    EXPECT_FALSE(model->IsEqual(*other, T(0.001)));
    other->set_image_width(641);
    // A tolerance of 1 now covers the readout difference of 0.01, leaving the width to decide. 641
    // against 640 must fail although it differs by just 1, so sizes are compared exactly.
    EXPECT_FALSE(model->IsEqual(*other, T(1)));
  }
  // Same numbers, other key: Poly2 and the field-of-view model with k1 both take six.
  const auto poly2 = Build<T>({"calibu_fu_fv_u0_v0_k1_k2", Params({300, 305, 320, 240, 0.9, 0})});
  const auto fov1 = Build<T>({"calibu_fu_fv_u0_v0_w_k1", Params({300, 305, 320, 240, 0.9, 0})});
  EXPECT_FALSE(poly2->IsEqual(*fov1, T(1)));
}

TYPED_TEST(CameraModelTest, ProjectionFunctionWritesMinusOneBehindTheCamera) {
  using T = TypeParam;
  for (const auto& c : AllTestCameras()) {
    SCOPED_TRACE(c.type);
    // The model is a temporary that is gone after this statement; the returned bundle works
    // without it.
    const auto f = Build<T>(c)->projection_function();
    const VectorX<T> params = c.params.cast<T>();
    for (const T z : {T(0), T(-1)}) {
      // Starts from a value other than -1, so the check below proves that the pixel was written.
      // The models' own PointToPixel leaves it alone for such points; the function object fills it
      // in.
      Vector2<T> pixel(T(7), T(7));
      EXPECT_FALSE(f->point_to_pixel(params, Vector3<T>(T(0.1), T(0.1), z), pixel,
                                     NoParamsJacobian<T>(), NoPointJacobian<T>()));
      EXPECT_EQ(pixel, Vector2<T>(T(-1), T(-1)));
    }
  }
}

TYPED_TEST(CameraModelTest, RescaleKeepsPixelCentres) {
  using T = TypeParam;
  for (const auto& c : AllTestCameras()) {
    SCOPED_TRACE(c.type);
    Eigen::VectorXd p = c.params;
    // The middle of 640 columns when pixel centres are integers: (640 - 1) / 2. The row below
    // follows the same rule for 480.
    p(2) = 319.5;
    p(3) = 239.5;
    auto model = Build<T>({c.type, p});
    model->set_shutter_readout_time(0.02);
    model->set_rolling_shutter_direction(kHorizontal);
    model->set_cutoff_angle(true, T(1.3));
    const auto half = model->Rescale(320, 240);
    EXPECT_EQ(half->image_width(), 320);
    EXPECT_EQ(half->image_height(), 240);
    EXPECT_EQ(half->params()(0), model->params()(0) / T(2));
    EXPECT_EQ(half->params()(1), model->params()(1) / T(2));
    // The half-pixel shift matters: (319.5 + 0.5) / 2 - 0.5 = 159.5, again the middle of the
    // image, whereas plain halving would give 159.75.
    EXPECT_EQ(half->params()(2), T(159.5));
    EXPECT_EQ(half->params()(3), T(119.5));
    // Distortion acts on normalised coordinates, which do not depend on the resolution.
    EXPECT_EQ(half->distortion_coefficients(), model->distortion_coefficients());
    EXPECT_EQ(half->shutter_readout_time(), 0.02);
    EXPECT_EQ(half->rolling_shutter_direction(), kHorizontal);
    EXPECT_EQ(half->cutoff_angle(), T(1.3));
    // The original is untouched.
    EXPECT_EQ(model->image_width(), 640);
  }
}

TEST(CameraModel, DefaultsAndSetters) {
  PinholeModel<float> f;
  EXPECT_EQ(f.rolling_shutter_direction(), kVertical);
  EXPECT_EQ(f.shutter_readout_time(), 0.0);
  EXPECT_FALSE(f.has_cutoff_angle());
  EXPECT_EQ(f.cutoff_angle(), static_cast<float>(M_PI));
  EXPECT_EQ(f.image_width(), 0);
  EXPECT_EQ(f.params(), Eigen::Vector4f::Zero());

  PinholeModel<double> model(640, 480, Params({500, 500, 320, 240}));
  EXPECT_EQ(model.distortion_coefficients().size(), 0);
  EXPECT_EQ(model.pinhole_params(), Eigen::Vector4d(500, 500, 320, 240));
  // With the flag false the angle passed in is ignored and the getter reports pi.
  model.set_cutoff_angle(false, 1.0);
  EXPECT_EQ(model.cutoff_angle(), M_PI);
  model.set_cutoff_angle(true, 1.0);
  EXPECT_EQ(model.cutoff_angle(), 1.0);
  // Only a readout above zero counts as rolling: a negative one does not, while even 1e-9 does.
  const struct {
    double readout;
    bool rolling;
  } readouts[] = {{0.0, false}, {-0.01, false}, {1e-9, true}, {0.03, true}};
  for (const auto& r : readouts) {
    model.set_shutter_readout_time(r.readout);
    EXPECT_EQ(model.has_rolling_shutter(), r.rolling) << r.readout;
  }
}

TEST(CameraModel, SetParamsOfTheWrongSizeChangesNothing) {
  PinholeModel<double> model(640, 480, Params({500, 500, 320, 240}));
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(model.SetParams(Params({1, 2, 3, 4, 5})));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].priority, 6);
  EXPECT_THAT(capture.Entries()[0].text, EndsWith(" Wrong sized parameter vector: 5. Expected 4\n"));
  EXPECT_EQ(model.params(), Eigen::Vector4d(500, 500, 320, 240));
  Eigen::Vector3d ray;
  model.PixelToRay(Eigen::Vector2d(570, 240), &ray);
  // The ray is not normalised: z is fu * fv = 500 * 500, so only its ratios matter, here x/z =
  // (570 - 320) / 500 = 0.5. A changed z would mean the rejected call had touched the derived
  // values.
  EXPECT_EQ(ray(2), 250000.0) << "precomputed values unchanged";

  EXPECT_TRUE(model.SetParams(Params({400, 400, 300, 200})));
  Eigen::Vector2d pixel;
  ASSERT_TRUE(model.PointToPixel(Eigen::Vector3d(1, 0, 2), &pixel));
  // 400 * 1/2 + 300 = 500 and 400 * 0/2 + 200 = 200, so the projection uses the new parameters.
  EXPECT_EQ(pixel, Eigen::Vector2d(500, 200));
}

TEST(CameraModel, BuilderWithTheWrongParameterCountGivesNull) {
  const auto f = PinholeModel<double>(640, 480, Params({500, 500, 320, 240})).projection_function();
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  // A bad length is an ordinary failure here, reported by a null result, unlike in the constructor
  // tested below.
  EXPECT_EQ(f->build_camera_model(640, 480, 0.0, kVertical, M_PI, Params({1, 2, 3})), nullptr);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(capture.Entries().size(), 2u);
  EXPECT_THAT(capture.Entries()[0].text, EndsWith(" Wrong sized parameter vector: 3. Expected 4\n"));
  EXPECT_THAT(capture.Entries()[1].text,
              EndsWith(" Building camera of type pinhole_fu_fv_u0_v0: SetParams failed!\n"));
}

// A constructor has no return value to signal failure, so a wrong length aborts the process.
// EXPECT_DEATH runs the statement in a child process and matches its stderr, and GoogleTest runs
// suites named *DeathTest before the others.
TEST(CameraModelDeathTest, ConstructorWithTheWrongParameterCountIsFatal) {
  EXPECT_DEATH(PinholeModel<double>(640, 480, Params({1, 2, 3, 4, 5})),
               HasSubstr("Check failed: static_cast<std::size_t>(params.rows()) == kNumParams "
                         "Wrong sized parameter vector: 5. Expected 4"));
}

}  // namespace
}  // namespace camera_models
