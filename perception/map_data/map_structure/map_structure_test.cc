// Handles, cameras, observation tables and keyframes.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/map_data/map_structure/camera.h"
#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/visual_constraints.h"

namespace map_structure {
namespace {

using camera_models::PinholeModel;

// A pinhole whose ray inversion fails at one pixel.
class HoleModel : public PinholeModel<double> {
 public:
  // The hole is a pixel position (x, y), not a row and column.
  HoleModel(int width, int height, const Eigen::Vector4d& params, Eigen::Vector2d hole)
      : PinholeModel<double>(width, height, params), hole_(hole) {}
  // At the hole it returns false and leaves `ray` unwritten; elsewhere the base model answers. The
  // comparison of doubles is exact, so the hole must be given at the very coordinates that are
  // queried, here whole numbers.
  bool PixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d* ray) const override {
    if (pixel == hole_) return false;
    return PinholeModel<double>::PixelToRay(pixel, ray);
  }
  // Copies as a HoleModel, so a clone keeps both the hole and the overridden PixelToRay. A clone
  // made as the base type would lose them.
  std::unique_ptr<camera_models::CameraModel<double>> Clone() const override {
    return std::make_unique<HoleModel>(*this);
  }

 private:
  Eigen::Vector2d hole_;
};

// Focal lengths 500 and 490, then the principal point (320, 240), in the order that PointOnto
// inverts. In the 64 x 48 cameras below, the principal point lies outside the image.
const Eigen::Vector4d kPinhole(500, 490, 320, 240);

// The camera-frame point that the pinhole above projects onto `pixel`.
Eigen::Vector3d PointOnto(double u, double v) {
  // Inverts the projection at depth 1: pixel (820, 730) gives (500 / 500, 490 / 490, 1) = (1, 1,
  // 1).
  return Eigen::Vector3d((u - 320) / 500, (v - 240) / 490, 1.0);
}

TEST(CameraTest, MaskMarksUninvertiblePixelsAndPixelsPastTheCutoff) {
  const Camera holed(HoleModel(64, 48, kPinhole, Eigen::Vector2d(0, 10)), 3,
                     geometry_toolbox::TypedTransformation<double>());
  // The mask is indexed by row and then column, so the hole at x = 0, y = 10 is entry (10, 0).
  EXPECT_FALSE(holed.valid_pixel_mask()(10, 0));
  EXPECT_TRUE(holed.valid_pixel_mask()(10, 1));
  // The hole is the single rejected pixel: 3072 - 1 = 3071.
  EXPECT_EQ(holed.valid_pixel_mask().count(), 64 * 48 - 1);

  PinholeModel<double> fisheye(640, 480, kPinhole);
  fisheye.set_cutoff_angle(true, 0.3);
  const Camera cut(fisheye, 0, geometry_toolbox::TypedTransformation<double>());
  // The four pixels fall on both sides of the cutoff: (320, 240) is at angle 0 and (460, 240) at
  // atan(0.28), about 0.273, both inside 0.3, while the corners (0, 0) and (639, 479) are at about
  // 0.68.
  for (const auto& [x, y] : {std::pair<int, int>{320, 240}, {0, 0}, {639, 479}, {320 + 140, 240}}) {
    // The angle between the pixel's ray and the optical axis, in radians, worked out here without
    // using the model.
    const double angle = std::atan(std::hypot((x - 320) / 500.0, (y - 240) / 490.0));
    EXPECT_EQ(cut.valid_pixel_mask()(y, x), angle <= 0.3) << x << " " << y;
  }
  // A copy owns its own model and keeps the mask.
  const Camera copy(cut);
  EXPECT_NE(&copy.camera_model(), &cut.camera_model());
  EXPECT_EQ(copy.valid_pixel_mask(), cut.valid_pixel_mask());
}

TEST(CameraTest, ProjectToValidPixelRoundsTowardZeroAndReadsTheMask) {
  const Camera holed(HoleModel(64, 48, kPinhole, Eigen::Vector2d(0, 10)), 3,
                     geometry_toolbox::TypedTransformation<double>());
  const Camera plain(PinholeModel<double>(64, 48, kPinhole), 3,
                     geometry_toolbox::TypedTransformation<double>());
  Eigen::Vector2d pixel;
  // x = -0.7 + 0.5 truncates to 0: row 10, column 0, which only the holed camera rejects.
  EXPECT_FALSE(holed.ProjectToValidPixel(PointOnto(-0.7, 10.2), &pixel));
  // The projected pixel is written even though the mask rejects it, and it is the unrounded value.
  EXPECT_NEAR(pixel.x(), -0.7, 1e-9);
  EXPECT_TRUE(plain.ProjectToValidPixel(PointOnto(-0.7, 10.2), &pixel));
  // -1.6 + 0.5 = -1.1 truncates to -1, which is left of the image.
  EXPECT_FALSE(plain.ProjectToValidPixel(PointOnto(-1.6, 10), &pixel));
  // A point behind the camera has no valid projection.
  EXPECT_FALSE(plain.ProjectToValidPixel(Eigen::Vector3d(0, 0, -1), &pixel));
  // 63.6 + 0.5 = 64.1 truncates to 64, one past the last column, 63.
  EXPECT_FALSE(plain.ProjectToValidPixel(PointOnto(63.6, 10), &pixel));

  Eigen::Vector2d normalized;
  // The pixel is far outside the 64 x 48 image and still converts, so this call depends on the ray
  // inversion and not on the image bounds.
  EXPECT_TRUE(plain.PixelToNormalizedPoint(Eigen::Vector2d(820, 730), &normalized));
  EXPECT_TRUE(normalized.isApprox(Eigen::Vector2d(1.0, 1.0)));
  // The value 7 is a marker: it shows that a failed conversion leaves the output as it was.
  normalized.setConstant(7);
  EXPECT_FALSE(holed.PixelToNormalizedPoint(Eigen::Vector2d(0, 10), &normalized));
  EXPECT_EQ(normalized, Eigen::Vector2d(7, 7));
}

// Builds a table of n zero keypoints whose observations have no landmark. Keypoints, descriptors,
// feature ids and landmarks must have equal lengths, which is why the store is resized to n before
// it is handed over.
VisualConstraints Table(size_t n) {
  engine_data::BinaryFeatureStore descriptors(32, static_cast<int>(n));
  descriptors.Resize(static_cast<int>(n));
  return VisualConstraints(KeypointVector(n, Keypoint::Zero()), std::move(descriptors),
                           std::vector<int32_t>(n, 0), std::vector<DPtr<PointLandmark>>(n));
}

TEST(VisualConstraintsTest, SigmaWeightsAndIteration) {
  VisualConstraints table = Table(5);
  EXPECT_TRUE(table.sigma_weights().empty());
  // The first weight set on a table without weights extends the sequence to the table's size, with
  // zero for the other observations.
  table.SetSigmaWeight(3, 0.5f);
  EXPECT_EQ(table.sigma_weights(), (std::vector<float>{0, 0, 0, 0.5f, 0}));

  const VisualConstraints three = Table(3);
  // The end iterator's index equals the table's size.
  EXPECT_EQ(three.end().index(), 3u);
  std::vector<size_t> visited;
  for (const auto& observation : three) visited.push_back(observation.index());
  EXPECT_EQ(visited, (std::vector<size_t>{0, 1, 2}));
}

TEST(VisualConstraintsTest, EmptyRollingShutterSequencesSkipTheirLengthCheck) {
  // Two observations with both rolling shutter sequences empty: empty means absent, so their
  // length is not compared with the two keypoints.
  engine_data::BinaryFeatureStore descriptors(32, 2);
  descriptors.Resize(2);
  const VisualConstraints table(KeypointVector(2, Keypoint::Zero()), std::move(descriptors),
                                {1, 2}, std::vector<DPtr<PointLandmark>>(2), {1.f, 1.f}, {}, {});
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_FALSE(table.HasRsCompensatedKeypoints());
}

TEST(VisualConstraintsDeathTest, ConstructionChecksInOrder) {
  auto store = [](int n) {
    engine_data::BinaryFeatureStore s(32, n);
    s.Resize(n);
    return s;
  };
  // Two keypoints are the reference length; the cases below make another sequence differ from it.
  const KeypointVector two(2, Keypoint::Zero());
  const std::vector<DPtr<PointLandmark>> two_landmarks(2);
  const Vector2dVector one_rs(1, Eigen::Vector2d::Zero());
  // A death test runs its statement in a child process, so this test goes on afterwards. The
  // expected text is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(VisualConstraints(two, store(1), {1, 2}, two_landmarks),
               "Check failed: keypoints.size\\(\\) == descriptors.Size\\(\\) \\(2 vs. 1\\)");
  EXPECT_DEATH(VisualConstraints(two, store(2), {1}, two_landmarks),
               "Check failed: keypoints.size\\(\\) == feature_ids.size\\(\\)");
  EXPECT_DEATH(VisualConstraints(two, store(2), {1, 2}, {DPtr<PointLandmark>()}),
               "Check failed: keypoints.size\\(\\) == point_landmarks.size\\(\\)");
  // An empty weight sequence with keypoints fails the weight check first.
  EXPECT_DEATH(VisualConstraints(two, store(1), {1, 2}, two_landmarks, {}),
               "Check failed: keypoints.size\\(\\) == sigma_weights.size\\(\\) \\(2 vs. 0\\)");
  // The two rolling shutter sequences are compared with each other, 1 against 0, before either is
  // compared with the keypoints.
  EXPECT_DEATH(VisualConstraints(two, store(2), {1, 2}, two_landmarks, {1, 1}, one_rs, {}),
               "Check failed: rs_compensated_keypoints.size\\(\\) == "
               "rs_compensated_undistorted_keypoints.size\\(\\)");
  // The rolling shutter sequences now agree with each other, so the comparison with the two
  // keypoints fails. The weights are empty here too, which shows that this check comes before the
  // weight check.
  EXPECT_DEATH(VisualConstraints(two, store(2), {1, 2}, two_landmarks, {}, one_rs, one_rs),
               "Check failed: keypoints.size\\(\\) == rs_compensated_keypoints.size\\(\\)");
  const VisualConstraints table = Table(2);
  EXPECT_DEATH(table.GetKeypoint(2), "Check failed: index < keypoints_.size\\(\\) \\(2 vs. 2\\)");
  // The table has two observations but no weights, so even index 0 is out of range.
  EXPECT_DEATH(table.GetSigmaWeight(0), "Check failed: index < sigma_weights_.size\\(\\)");
  // Moving an iterator to the end is allowed; the index is checked when the landmark is read.
  EXPECT_DEATH((table.begin() + 2).GetLandmark(),
               "Check failed: index_ < visual_constraints_->point_landmarks_.size\\(\\)");
}

TEST(DPtrTest, CopiesShareAndResetReleases) {
  generic::UniqueId id(0x8001, 0x2000000000000001);
  // A handle may carry an id without data; it is then not resident.
  DPtr<PointLandmark> first(id, nullptr);
  EXPECT_FALSE(first.IsResident());
  DPtr<Keyframe> keyframe(id, std::make_shared<Keyframe>());
  EXPECT_EQ(keyframe.GetUseCount(), 1);
  DPtr<Keyframe> copy = keyframe;
  EXPECT_EQ(keyframe.GetUseCount(), 2);
  // Reset clears the id and gives up ownership in this handle alone; the other keeps both.
  copy.Reset();
  EXPECT_FALSE(copy.GetId().IsValid());
  EXPECT_EQ(keyframe.GetUseCount(), 1);
  EXPECT_EQ(keyframe.GetId(), id);
}

// The word selects the id: two calls with the same word give handles with equal ids to separate
// Camera objects.
DPtr<Camera> MakeCamera(uint64_t word) {
  return DPtr<Camera>(generic::UniqueId(word, 1),
                      std::make_shared<Camera>(PinholeModel<double>(8, 6, kPinhole), 0,
                                               geometry_toolbox::TypedTransformation<double>()));
}

TEST(KeyframeTest, CamerasAndCopies) {
  Keyframe keyframe;
  // The returned index is the camera's position in order of addition, and it is what the getters
  // take.
  EXPECT_EQ(keyframe.AddCamera(MakeCamera(1), Eigen::Vector3d(0, 0, -1)), 0u);
  EXPECT_EQ(keyframe.AddCamera(MakeCamera(2), Eigen::Vector3d(0, -1, 0)), 1u);
  EXPECT_EQ(keyframe.GetGravity(1), Eigen::Vector3d(0, -1, 0));

  // Optional parts that are null in the source stay null in the copy.
  Keyframe bare_copy(keyframe);
  EXPECT_EQ(bare_copy.generalized_vi_constraint, nullptr);
  EXPECT_EQ(bare_copy.photometric_data, nullptr);

  keyframe.generalized_vi_constraint = std::make_unique<GeneralizedVIConstraint>();
  keyframe.photometric_data = std::make_unique<PhotometricData>();
  keyframe.photometric_data->images[2] = std::make_shared<int>(4);
  Keyframe copy(keyframe);
  // The constraint is copied by value, so this write must not reach the source, whose entry stays
  // zero.
  copy.generalized_vi_constraint->A(3, 4) = 2.0;
  EXPECT_EQ(keyframe.generalized_vi_constraint->A(3, 4), 0.0);
  EXPECT_NE(copy.photometric_data.get(), keyframe.photometric_data.get());
  // The photometric container is new, but its images and the cameras are shared with the source.
  EXPECT_EQ(copy.photometric_data->images[2], keyframe.photometric_data->images[2]);
  EXPECT_EQ(copy.GetCamera(0).Get(), keyframe.GetCamera(0).Get());
}

TEST(KeyframeDeathTest, CameraIndexChecks) {
  Keyframe keyframe;
  keyframe.AddCamera(MakeCamera(1), Eigen::Vector3d::Zero());
  // A second Camera object with the same id is refused, so redundancy does not depend on the
  // object's address.
  EXPECT_DEATH(keyframe.AddCamera(MakeCamera(1), Eigen::Vector3d::Zero()),
               "Check failed: camera_and_constraint_it == cameras_and_constraints_.end\\(\\) : "
               "Redundant camera.");
  EXPECT_DEATH(keyframe.GetGravity(1), "Check failed: cameras_and_constraints_.size\\(\\) > index "
                                       "\\(1 vs. 1\\) Requesting gravity vector for a "
                                       "non-existing camera.");
  EXPECT_DEATH(keyframe.GetCamera(3), "Requesting a non-existing camera.");
  EXPECT_DEATH(keyframe.GetVisualConstraints(1),
               "Requesting visual constraint for a non-existing camera.");
}

}  // namespace
}  // namespace map_structure
