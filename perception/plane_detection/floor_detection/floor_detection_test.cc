/*
 * Checks floor detection on small synthetic landmark sets: first the histogram search for
 * candidates, then the validation of one candidate, then both together in a cluttered scene, and
 * last the re-weighting step and the null checks. Points are placed by world z while results are
 * heights, so expected values carry the opposite sign. Each test builds its own detector, limited
 * to five candidates, and shares no state with the others.
 */
#include "perception/plane_detection/floor_detection/floor_detection.h"

#include <cmath>

#include <gtest/gtest.h>

namespace floor_detection {
namespace {

using plane_detection_with_nodes::PlaneLandmark;
using Transformation = geometry_toolbox::TypedTransformation<double>;

PlaneLandmark At(double x, double y, double z) {
  PlaneLandmark l;
  l.position = Eigen::Vector3d(x, y, z);
  return l;
}

// The world height of the middle of histogram bin b.
double BinMiddleZ(int b) { return 5.0 - (b - 0.5) * 0.05; }

// A camera at `height` above the world origin, looking straight down.
Transformation CameraLookingDownFrom(double height) {
  // The quaternion holds x first and w last, so this is a half turn about x, which points the
  // camera's z axis along world -z. The detector takes C_T_W, hence the inverse.
  const Transformation W_T_C(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(0, 0, height));
  return W_T_C.Inverse();
}

// The side is (n - 1) * spacing: 6 points at 0.2 span 1.0 m, 12 points at 0.35 span 3.85 m.
PlaneLandmarks Grid(double x0, double y0, double z, int n, double spacing) {
  PlaneLandmarks out;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) out.push_back(At(x0 + i * spacing, y0 + j * spacing, z));
  }
  return out;
}

// The cases come in pairs one landmark apart, to pin the threshold at each total: 8 are enough
// among 40, but 20 are too few among 200.
TEST(FindCandidateHeightsTest, ThresholdGrowsWithTheLandmarkCount) {
  const struct {
    int total;
    int in_bin;
    bool candidate;
  } kCases[] = {{40, 7, false}, {40, 8, true}, {200, 20, false},
                {200, 21, true}, {300, 25, false}, {300, 26, true}};
  FloorDetection detector(5);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.total << " landmarks, " << c.in_bin << " in one bin");
    PlaneLandmarks landmarks;
    // The filler at z = 10 lies outside the histogram, so it can form no candidate, yet it still
    // raises the threshold through the total count.
    for (int i = 0; i < c.total; ++i) landmarks.push_back(At(0, 0, i < c.in_bin ? -1.0 : 10.0));
    std::vector<double> heights;
    EXPECT_EQ(c.candidate, detector.FindCandidateHeights(landmarks, &heights));
    if (c.candidate) {
      ASSERT_EQ(heights.size(), 1u);
      EXPECT_DOUBLE_EQ(heights[0], 1.0);
    }
  }
}

TEST(FindCandidateHeightsTest, RangeOfTheHistogram) {
  const struct {
    double z;
    bool candidate;
  } kCases[] = {{5.0, true}, {-3.0, true}, {5.01, false}, {-3.01, false}};
  FloorDetection detector(5);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.z);
    PlaneLandmarks landmarks(10, At(0, 0, c.z));
    std::vector<double> heights;
    EXPECT_EQ(c.candidate, detector.FindCandidateHeights(landmarks, &heights));
    if (c.candidate) {
      EXPECT_EQ(heights, std::vector<double>{-c.z});
    }
  }
  // z = 5 is the first bin, z = -3 the last: a landmark in the neighbouring bin joins each.
  for (const auto& edge : {std::make_pair(5.0, 1), std::make_pair(-3.0, 159)}) {
    // Bins 0 and 160 have a neighbour on one side only. At z = 5 the mean is (8 * 5 + 4.975) / 9 =
    // 4.9972, so the lone landmark of bin 1 must be counted too.
    PlaneLandmarks landmarks(8, At(0, 0, edge.first));
    landmarks.push_back(At(0, 0, BinMiddleZ(edge.second)));
    std::vector<double> heights;
    ASSERT_TRUE(detector.FindCandidateHeights(landmarks, &heights));
    EXPECT_DOUBLE_EQ(heights[0], -(8 * edge.first + BinMiddleZ(edge.second)) / 9);
  }
}

// Bin 101 is heavy enough to stand alone, since bin 130 passes with 9, but it is already part of
// the candidate around bin 100. The two middles are z = 0.025 and -0.025, which gives a height of
// -0.125 / 35 = -0.0036.
TEST(FindCandidateHeightsTest, AdjacentHeavyBinsGiveOneCandidate) {
  PlaneLandmarks landmarks;
  for (int i = 0; i < 20; ++i) landmarks.push_back(At(0, 0, BinMiddleZ(100)));
  for (int i = 0; i < 15; ++i) landmarks.push_back(At(0, 0, BinMiddleZ(101)));
  for (int i = 0; i < 9; ++i) landmarks.push_back(At(0, 0, BinMiddleZ(130)));
  FloorDetection detector(5);
  std::vector<double> heights;
  ASSERT_TRUE(detector.FindCandidateHeights(landmarks, &heights));
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(heights[0], -(20 * BinMiddleZ(100) + 15 * BinMiddleZ(101)) / 35, 1e-12);
  EXPECT_NEAR(heights[1], -BinMiddleZ(130), 1e-12);
}

TEST(FindCandidateHeightsTest, EqualBinsLowerIndexFirst) {
  PlaneLandmarks landmarks;
  for (int i = 0; i < 9; ++i) landmarks.push_back(At(0, 0, BinMiddleZ(120)));
  // Bin 40 is filled second, so the expected order comes from the bin index and not from the order
  // of the landmarks.
  for (int i = 0; i < 9; ++i) landmarks.push_back(At(0, 0, BinMiddleZ(40)));
  FloorDetection detector(5);
  std::vector<double> heights;
  ASSERT_TRUE(detector.FindCandidateHeights(landmarks, &heights));
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(heights[0], -BinMiddleZ(40), 1e-12);
}

// The square and the strip have similar point counts (36 and 30), so shape decides between them.
// The last case keeps the square and moves the camera from 1 m to 10 m above it. All points lie at
// the starting height, so 1.0 is expected whether or not the candidate is accepted.
TEST(EstimateFloorHeightTest, ShapesOfTheCluster) {
  PlaneLandmarks strip;
  for (int i = 0; i < 30; ++i) strip.push_back(At(-1.5 + 0.1 * i, 0.0, -1.0));
  const struct {
    const char* name;
    PlaneLandmarks landmarks;
    double camera_height;
    bool accepted;
  } kCases[] = {
      {"a square of points", Grid(-0.5, -0.5, -1.0, 6, 0.2), 0.0, true},
      {"points along one line", strip, 0.0, false},
      {"the same square far away", Grid(-0.5, -0.5, -1.0, 6, 0.2), 9.0, false},
  };
  FloorDetection detector(5);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    double height = 1.0;
    std::vector<int> inliers;
    detector.EstimateFloorHeight(CameraLookingDownFrom(c.camera_height), c.landmarks, &height,
                                 &inliers);
    EXPECT_EQ(c.accepted, !inliers.empty());
    EXPECT_NEAR(height, 1.0, 1e-12);
  }
}

// The wall's first two points (z = -1.4 and -1.36) fall in the floor's height band, but at x = 3
// they are 1.15 m from the floor's edge at x = 1.85. They must stay out of its cluster, which
// leaves exactly 12 * 12 = 144 inliers. The table keeps its 25 in the same way.
TEST(DetectFloorHeightsTest, FloorAmongClutter) {
  PlaneLandmarks landmarks = Grid(-2, -2, -1.4, 12, 0.35);
  const PlaneLandmarks table = Grid(0.5, 0.5, -0.65, 5, 0.2);
  landmarks.insert(landmarks.end(), table.begin(), table.end());
  // A wall: many landmarks spread over heights, none flat.
  for (int i = 0; i < 60; ++i) landmarks.push_back(At(3.0, -2 + 0.07 * i, -1.4 + 0.04 * i));
  FloorDetection detector(5);
  std::vector<double> heights;
  std::vector<std::vector<int>> inliers;
  ASSERT_TRUE(detector.DetectFloorHeights(CameraLookingDownFrom(0.0), landmarks, &heights,
                                          &inliers));
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(heights[0], 1.4, 1e-12);
  EXPECT_EQ(inliers[0].size(), 144u);
  EXPECT_NEAR(heights[1], 0.65, 1e-12);
  EXPECT_EQ(inliers[1].size(), 25u);
}

TEST(RefineHeightTest, OneReweightingStep) {
  FloorDetection detector(5);
  double refined = 0.0;
  EXPECT_TRUE(detector.RefineHeight(PlaneLandmarks(5, At(0, 0, -1.2)), &refined, 1.2));
  EXPECT_DOUBLE_EQ(refined, 1.2);
  // At h0 and 0.1 away: weights 1 and 0.5.
  EXPECT_TRUE(detector.RefineHeight({At(0, 0, -1.2), At(0, 0, -1.3)}, &refined, 1.2));
  // The weight is 1 / (1 + r * r) with r the distance from h0 over 0.1, so the result is 1.85 /
  // 1.5 = 1.2333.
  EXPECT_NEAR(refined, (1.2 + 0.5 * 1.3) / 1.5, 1e-12);
  // The sentinel shows that a failed call leaves the output untouched.
  refined = 7.0;
  EXPECT_FALSE(detector.RefineHeight({}, &refined, 1.2));
  EXPECT_EQ(refined, 7.0);
}

// The landmark lists are empty on purpose: the null check has to come before any early return for
// empty input.
TEST(FloorDetectionDeathTest, NullOutputs) {
  FloorDetection detector(5);
  std::vector<int> inliers;
  double h = 0;
  EXPECT_DEATH(detector.FindCandidateHeights({}, nullptr),
               "'candidate_floor_heights' Must be non NULL");
  EXPECT_DEATH(detector.EstimateFloorHeight(Transformation(), {}, nullptr, &inliers),
               "'W_floor_height_estimate' Must be non NULL");
  EXPECT_DEATH(detector.EstimateFloorHeight(Transformation(), {}, &h, nullptr),
               "'inlier_indices' Must be non NULL");
  EXPECT_DEATH(detector.RefineHeight({}, nullptr, 0.0),
               "'W_floor_height_estimate_refined' Must be non NULL");
}

}  // namespace
}  // namespace floor_detection
