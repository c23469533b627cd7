/*
 * Checks identifier assignment with small hand-computed frames: one camera's continuation, the
 * merging of stereo pairs on its own with given counts, and both together over two consecutive
 * frames.
 */
#include "perception/image_processing/feature_processing/id_assigner.h"

#include <gtest/gtest.h>

namespace feature_processing {
namespace {

TEST(IdAssignerTest, MonoContinuesMatchedTracksAndNumbersTheRest) {
  MonoIdAssigner assigner;
  int32_t counter = 0;
  assigner.Assign(5, {}, &counter);
  EXPECT_EQ(assigner.current_ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(counter, 5);
  // Old keypoint 0 continues as new keypoint 2 with identifier 1, and old 3 as new 0 with
  // identifier 4. The unmatched keypoints 1 and 3 take 6 and 7.
  assigner.Assign(4, {{0, 2}, {3, 0}}, &counter);
  EXPECT_EQ(assigner.current_ids(), (std::vector<int32_t>{4, 6, 1, 7}));
  EXPECT_EQ(counter, 7);
}

TEST(IdAssignerTest, StereoKeepsTheLongerTrack) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids0, ids1;
    std::unordered_map<int32_t, int32_t> old_counts;
    std::vector<int32_t> expected0, expected1;
  } cases[] = {
      // Counts after this frame: 10 -> 3, 20 -> 5.
      {"longer track of camera 1 wins", {10, 11}, {20, 21}, {{10, 2}, {20, 4}}, {20, 11}, {20, 21}},
      {"camera 0 already holds 20", {10, 20}, {20, 21}, {{10, 2}, {20, 4}}, {10, 20}, {20, 21}},
      {"longer track of camera 0 wins", {10, 11}, {20, 21}, {{10, 4}, {20, 2}}, {10, 11}, {10, 21}},
      {"equal counts take camera 1's", {10, 11}, {20, 21}, {{10, 3}, {20, 3}}, {20, 11}, {20, 21}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are updated in place, so each case works on its own copy.
    std::unordered_map<int32_t, int32_t> counts = c.old_counts;
    ReconcileStereoIds(&counts, {{0, 0}}, &c.ids0, &c.ids1);
    EXPECT_EQ(c.ids0, c.expected0);
    EXPECT_EQ(c.ids1, c.expected1);
  }
}

TEST(IdAssignerTest, StereoFramesShareIdentifiersAcrossCameras) {
  IdAssigner assigner;
  int32_t counter = 0;
  // Before merging, camera 0 has {1, 2} and camera 1 has {3, 4, 5}, each seen once. Ties go to
  // camera 1, so keypoint 0 takes 5 and keypoint 1 takes 3.
  assigner.AssignIds({2, 3}, {{}, {}}, {{0, 2}, {1, 0}}, &counter);
  EXPECT_EQ(assigner.GetIds(0), (std::vector<int32_t>{5, 3}));
  EXPECT_EQ(assigner.GetIds(1), (std::vector<int32_t>{3, 4, 5}));
  // The next frame continues the reconciled identifiers.
  assigner.AssignIds({1, 1}, {{{0, 0}}, {{2, 0}}}, {{0, 0}}, &counter);
  EXPECT_EQ(assigner.GetIds(0), (std::vector<int32_t>{5}));
  EXPECT_EQ(assigner.GetIds(1), (std::vector<int32_t>{5}));
  // Both keypoints continue track 5, so no number is drawn in the second frame.
  EXPECT_EQ(counter, 5);
}

// The assigner holds two cameras, so 2 is the first index out of range.
TEST(IdAssignerDeathTest, CameraIndexBeyondTheCameras) {
  IdAssigner assigner;
  EXPECT_DEATH(assigner.GetIds(2), "camera_index < static_cast<int>\\(mono_id_assigners_.size\\(\\)\\)");
}

}  // namespace
}  // namespace feature_processing
