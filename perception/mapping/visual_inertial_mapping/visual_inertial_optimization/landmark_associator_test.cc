/*
 * Drives a LandmarkAssociator through a scripted history of feature tracks and checks the
 * candidates, landmarks and lookup tables it holds along the way. The fixture adds each keyframe
 * to a small test world's map first and to the associator second, and the script's steps share
 * that state, so a step relies on the ones before it. After a step runs, both the map's
 * consistency and the associator's invariants are checked. Two standalone tests cover Reset with a
 * second map and the static conflict test between lists of observations.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "testing/log_lines.h"

namespace visual_inertial_optimization {
namespace {

using namespace testing_worlds;  // NOLINT

class LandmarkAssociatorScript : public ::testing::Test {
 protected:
  // 10.0 is the pixel gate that the 10.5 px and 10.0 px steps probe from both sides.
  LandmarkAssociatorScript()
      : owned_(std::make_unique<LandmarkAssociator>(world_.map, 10.0)), associator_(*owned_) {}

  // A keyframe at x = 0.1 * index (timestamp 1 + index) with features given as (id, world point)
  // or (id, pixel), added to the map and then to the associator.
  DPtr<Keyframe> Add(int index, const std::vector<std::pair<int32_t, Eigen::Vector3d>>& points,
                     const std::vector<Feature>& pixels = {}, const Transformation* pose = nullptr) {
    // The override lets a step put the keyframe at the origin, where the distance to a projected
    // point is a round number; index still sets the timestamp.
    const Transformation G_T_I = pose != nullptr ? *pose : Translation(0.1 * index, 0, 0);
    std::vector<Feature> features;
    // Points come before raw pixels in the feature list, and that order decides which candidate
    // counts as first seen in the keyframe.
    for (const auto& [id, point] : points) features.push_back({world_.Pixel(G_T_I, 0, point), id});
    features.insert(features.end(), pixels.begin(), pixels.end());
    const DPtr<Keyframe> keyframe = world_.AddKeyframe(1.0 + index, G_T_I, {features});
    associator_.AddKeyframe(keyframe);
    return keyframe;
  }

  // Null means the id has no candidate. Ids that share a candidate give the same pointer, so
  // merges can be checked by comparing pointers.
  const LandmarkCandidate* CandidateOf(int32_t id) const {
    const auto it = associator_.feature_id_to_candidate().find(id);
    return it == associator_.feature_id_to_candidate().end() ? nullptr : &*it->second;
  }
  // An id without an entry gives a default DPtr, so callers can ask IsResident without looking the
  // id up first.
  DPtr<PointLandmark> LandmarkOf(int32_t id) const {
    const auto it = associator_.feature_id_to_landmark().find(id);
    return it == associator_.feature_id_to_landmark().end() ? DPtr<PointLandmark>() : it->second;
  }
  std::vector<int> TrackLengths(const std::vector<int32_t>& ids) const {
    std::vector<int> lengths;
    // The keypoints are placeholders that match the ids in number; the lengths expected here
    // depend on the ids alone.
    associator_.GetTrackLengths(ids, map_structure::KeypointVector(ids.size()), &lengths);
    return lengths;
  }
  void ExpectConsistent() {
    std::string error;
    EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(*world_.map, &error)) << error;
    EXPECT_TRUE(associator_.CheckInvariants(&error)) << error;
  }

  // Declaration order matters: the constructor builds the associator from world_.map and then
  // binds associator_ to what owned_ points to.
  MiniWorld world_;
  std::unique_ptr<LandmarkAssociator> owned_;
  // Refers to the object in owned_, so it must not be used once owned_ has been reset.
  LandmarkAssociator& associator_;
};

TEST_F(LandmarkAssociatorScript, ScriptedKeyframes) {
  const Eigen::Vector3d P17(0, 0, 4), P30(1, 0, 5), P40(-0.5, 0.2, 3), P50(0.3, 0.3, 6);
  // Sized up front so that steps can assign by index and later steps can name earlier keyframes.
  std::vector<DPtr<Keyframe>> k(12);
  const Transformation origin = Translation(0, 0, 0);
  // Shared by the merge steps, so a refused merge is seen to clear what an earlier merge left
  // here.
  generic::UniqueId sink, source;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"an unassociated id opens a candidate",
       [&] {
         k[0] = Add(0, {{17, P17}});
         ASSERT_NE(CandidateOf(17), nullptr);
         EXPECT_EQ(CandidateOf(17)->observations.size(), 1u);
         // A tracked id with one observation already reports 2 and an unknown id 1. From two
         // observations on, the length equals the count, as the next steps show.
         EXPECT_EQ(TrackLengths({17, 99}), (std::vector<int>{2, 1}));
       }},
      {"the next keyframe appends to it",
       [&] {
         k[1] = Add(1, {{17, P17}});
         EXPECT_EQ(CandidateOf(17)->observations.size(), 2u);
         EXPECT_EQ(TrackLengths({17}), std::vector<int>{2});
       }},
      {"three observations give three",
       [&] {
         k[2] = Add(2, {{17, P17}});
         EXPECT_EQ(TrackLengths({17}), std::vector<int>{3});
       }},
      {"candidates are listed newest first",
       [&] {
         k[3] = Add(3, {{30, P30}});
         // Ids 30 and 31 are the same world point seen in different keyframes, which lets a later
         // step merge them without a conflict.
         k[4] = Add(4, {{31, P30}});
         std::vector<LandmarkCandidate*> candidates;
         associator_.GetLandmarkCandidates(&candidates);
         EXPECT_EQ(candidates, (std::vector<LandmarkCandidate*>{
                                   const_cast<LandmarkCandidate*>(CandidateOf(31)),
                                   const_cast<LandmarkCandidate*>(CandidateOf(30)),
                                   const_cast<LandmarkCandidate*>(CandidateOf(17))}));
       }},
      {"two observations of one candidate in one keyframe and camera are both kept",
       [&] {
         // Must be the pose Add gives index 5, 0.1 * 5 = 0.5, for the pixel to be where P40
         // appears in that keyframe.
         const Eigen::Vector2d p40 = world_.Pixel(Translation(0.5, 0, 0), 0, P40);
         k[5] = Add(5, {{17, P17}}, {{p40, 40}, {p40 + Eigen::Vector2d(1, 0), 40}, {p40, 41}});
         EXPECT_EQ(CandidateOf(40)->observations.size(), 2u);
         std::vector<LandmarkCandidate*> listed;
         associator_.GetCandidatesForKeyframe(k[5].GetId(), &listed);
         // Each once, in order of first appearance.
         EXPECT_EQ(listed, (std::vector<LandmarkCandidate*>{
                               const_cast<LandmarkCandidate*>(CandidateOf(17)),
                               const_cast<LandmarkCandidate*>(CandidateOf(40)),
                               const_cast<LandmarkCandidate*>(CandidateOf(41))}));
       }},
      {"a candidate becomes a landmark",
       [&] {
         LandmarkCandidate* candidate = const_cast<LandmarkCandidate*>(CandidateOf(17));
         const DPtr<PointLandmark> landmark = associator_.CreateLandmarkFromCandidate(candidate);
         // The point is set by hand because the later gating steps measure the pixel distance from
         // its projection.
         landmark->G_point = P17;
         EXPECT_TRUE(landmark->is_valid);
         EXPECT_EQ(CandidateOf(17), nullptr);
         EXPECT_EQ(LandmarkOf(17), landmark);
         // The observations from keyframes 0, 1, 2 and 5 carry over to the landmark, giving 4.
         EXPECT_EQ(TrackLengths({17}), std::vector<int>{4});
       }},
      {"merging a candidate into a landmark seen in the same keyframe and camera is refused",
       [&] {
         // Both tracks have an observation in keyframe 5, camera 0. The refusal must leave the two
         // sides as they were.
         EXPECT_FALSE(associator_.MergeFeatureTracks(17, 40, false, &sink, &source));
         EXPECT_FALSE(sink.IsValid());
         EXPECT_FALSE(source.IsValid());
         EXPECT_EQ(CandidateOf(40)->observations.size(), 2u);
         EXPECT_EQ(LandmarkOf(17)->incoming_visual_constraints.size(), 4u);
       }},
      {"10.5 px from a valid landmark is dropped",
       [&] {
         // P17 is straight ahead of the origin pose and projects to (320, 240), so the error is
         // 330.5 - 320 = 10.5 px. The observation is neither attached nor used to open a candidate
         // for id 17.
         k[6] = Add(6, {}, {{Eigen::Vector2d(330.5, 240), 17}}, &origin);
         EXPECT_EQ(LandmarkOf(17)->incoming_visual_constraints.size(), 4u);
         EXPECT_EQ(CandidateOf(17), nullptr);
       }},
      {"exactly 10.0 px is attached",
       [&] {
         // 330 - 320 = 10.0 px equals the gate, which therefore includes its limit.
         k[7] = Add(7, {}, {{Eigen::Vector2d(330, 240), 17}}, &origin);
         EXPECT_EQ(LandmarkOf(17)->incoming_visual_constraints.size(), 5u);
       }},
      {"a candidate merges into a landmark; then both ids name the same landmark",
       [&] {
         k[8] = Add(8, {{50, P17}});
         EXPECT_TRUE(associator_.MergeFeatureTracks(17, 50, true, &sink, &source));
         EXPECT_EQ(sink, LandmarkOf(17).GetId());
         // The source was a candidate, so there is no landmark id to report for it.
         EXPECT_FALSE(source.IsValid());
         EXPECT_EQ(LandmarkOf(50), LandmarkOf(17));
         EXPECT_FALSE(associator_.MergeFeatureTracks(17, 50, true, &sink, &source));
         // sink was valid after the merge above, so this shows that the refusal clears it. Merging
         // two ids of one landmark counts as a refusal.
         EXPECT_FALSE(sink.IsValid());
       }},
      {"an invalid landmark (a) merges into a valid one (b)",
       [&] {
         const DPtr<PointLandmark> a = associator_.CreateLandmarkFromCandidate(
             const_cast<LandmarkCandidate*>(CandidateOf(30)));
         // Validity, not argument order, picks the survivor: id 30 is passed first, yet its
         // landmark is the one removed.
         a->is_valid = false;
         const DPtr<PointLandmark> b = associator_.CreateLandmarkFromCandidate(
             const_cast<LandmarkCandidate*>(CandidateOf(31)));
         b->G_point = P30;
         EXPECT_TRUE(associator_.MergeFeatureTracks(30, 31, true, &sink, &source));
         EXPECT_EQ(sink, b.GetId());
         EXPECT_EQ(source, a.GetId());
         EXPECT_FALSE(world_.map->HasPointLandmark(a.GetId()));
         EXPECT_EQ(LandmarkOf(30), b);
         EXPECT_EQ(b->incoming_visual_constraints.size(), 2u);
       }},
      {"candidates sharing a keyframe and camera are not merged; others are",
       [&] {
         // 60 and 61 meet in keyframe 9 and conflict, while 62 and 63 lie in different keyframes.
         // 64 gets no partner, so it vanishes when keyframe 10 is removed.
         k[9] = Add(9, {{60, P40}, {61, P50}, {62, P40}});
         k[10] = Add(10, {{63, P40}, {64, P50}});
         EXPECT_FALSE(associator_.MergeFeatureTracks(60, 61, false, &sink, &source));
         EXPECT_EQ(CandidateOf(60)->observations.size(), 1u);
         EXPECT_EQ(CandidateOf(61)->observations.size(), 1u);
         EXPECT_TRUE(associator_.MergeFeatureTracks(62, 63, false, &sink, &source));
         EXPECT_EQ(CandidateOf(63), CandidateOf(62));
         EXPECT_EQ(CandidateOf(62)->observations.size(), 2u);
         // The merge succeeded, yet no landmark was involved, so sink stays invalid. Success has
         // to be read from the return value.
         EXPECT_FALSE(sink.IsValid());
       }},
      {"removed keyframes are forgotten",
       [&] {
         // The associator is told while the keyframes are still in the map; the map drops them at
         // the end of the step, before the consistency check.
         associator_.RemoveKeyframes({k[10], k[8]});
         // 64 lived only in keyframe 10; 62 + 63 keep their observation in keyframe 9.
         EXPECT_EQ(CandidateOf(64), nullptr);
         // The merged candidate lives on under 62, but 63 was observed only in keyframe 10 and so
         // loses its entry.
         EXPECT_EQ(CandidateOf(63), nullptr);
         ASSERT_NE(CandidateOf(62), nullptr);
         EXPECT_EQ(CandidateOf(62)->observations.size(), 1u);
         EXPECT_EQ(CandidateOf(62)->observations[0].GetKeyframe(), k[9]);
         EXPECT_EQ(associator_.keyframe_to_candidates().count(k[10].GetId()), 0u);
         // 50 was seen only in keyframe 8; 17 continues elsewhere.
         EXPECT_FALSE(LandmarkOf(50).IsResident());
         EXPECT_TRUE(LandmarkOf(17).IsResident());
         world_.map->RemoveKeyframe(k[10].GetId(), true);
         world_.map->RemoveKeyframe(k[8].GetId(), true);
       }},
      {"a track continuing after its removed keyframes starts a new candidate",
       [&] {
         k[11] = Add(11, {{50, P17}});
         ASSERT_NE(CandidateOf(50), nullptr);
         // Id 50 used to name landmark 17's landmark; a single observation shows that the old link
         // is not revived.
         EXPECT_EQ(CandidateOf(50)->observations.size(), 1u);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    ExpectConsistent();
    // An ASSERT inside a step returns only from that step's lambda, so the failure is looked up
    // here to keep later steps from running on broken state.
    if (HasFatalFailure()) return;
  }

  // Destruction reports its tables.
  const size_t landmark_ids = associator_.feature_id_to_landmark().size();
  // The sizes are read before the reset, since associator_ refers to a destroyed object
  // afterwards.
  const size_t candidate_ids = associator_.feature_id_to_candidate().size();
  const size_t candidates = associator_.landmark_candidates().size();
  ASSERT_GT(landmark_ids, 0u);
  ASSERT_GT(candidates, 0u);
  // Opened just before the destruction, because the comparison below expects the destructor's four
  // messages and nothing else.
  android_stand_in::ScopedLogCapture capture;
  owned_.reset();
  const std::vector<std::string> logged = testing_worlds::InfoMessages(&capture);
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "Total number of unique processed features: " +
                    std::to_string(landmark_ids + candidate_ids),
                "Number of unique landmarks with at least two measurements: " +
                    std::to_string(landmark_ids),
                "Total number of landmarks in the map: " +
                    std::to_string(world_.map->GetNumPointLandmarks()),
                "Total number of landmark candidates: " + std::to_string(candidates)}));
}

TEST(LandmarkAssociatorTest, ResetForgetsEverythingAndTakesTheNewMap) {
  MiniWorld world;
  LandmarkAssociator associator(world.map, 10.0);
  const Transformation origin = Translation(0, 0, 0);
  for (int k = 0; k < 3; ++k) {
    // Id 1 recurs in the three keyframes and becomes the landmark, while 2 + k gives ids 2, 3 and
    // 4 one observation each. Reset thus starts with both landmarks and candidates to forget.
    associator.AddKeyframe(world.AddKeyframe(k, Translation(0.1 * k, 0, 0),
                                             {{{Eigen::Vector2d(300, 200), 1},
                                               {Eigen::Vector2d(100, 100), 2 + k}}}));
  }
  associator.CreateLandmarkFromCandidate(&*associator.feature_id_to_candidate().at(1));
  ASSERT_FALSE(associator.feature_id_to_landmark().empty());

  MiniWorld other;
  associator.Reset(other.map);
  EXPECT_TRUE(associator.landmark_candidates().empty());
  EXPECT_TRUE(associator.feature_id_to_candidate().empty());
  EXPECT_TRUE(associator.feature_id_to_landmark().empty());
  EXPECT_TRUE(associator.keyframe_to_candidates().empty());
  EXPECT_EQ(associator.map(), other.map);
  // Works on the new map from now on.
  associator.AddKeyframe(other.AddKeyframe(1.0, origin, {{{Eigen::Vector2d(300, 200), 1}}}));
  // Id 1 had three observations on the old map, so a count of 1 shows that nothing was carried
  // over.
  EXPECT_EQ(associator.feature_id_to_candidate().at(1)->observations.size(), 1u);
  std::string error;
  EXPECT_TRUE(associator.CheckInvariants(&error)) << error;
}

TEST(LandmarkAssociatorTest, ConflictTestGivesTheSameAnswerOnBothPaths) {
  std::vector<DPtr<Keyframe>> k;
  // Bare keyframes that hold no constraints are enough: the answer has to come from the keyframe
  // and camera index of the references.
  for (int i = 0; i < 4; ++i) k.emplace_back(NewId(), std::make_shared<Keyframe>());
  const std::vector<ConstraintRef> a = {ConstraintRef(k[0], 0, 3), ConstraintRef(k[1], 0, 0),
                                        ConstraintRef(k[2], 1, 7), ConstraintRef(k[0], 1, 1)};
  // Never conflicts with a.
  const ConstraintRef other(k[3], 0, 0);
  struct Row {
    ConstraintRef b;
    bool conflict;
  };
  // A conflict needs both keyframe and camera to match. List a holds keyframe 1 with camera 0, so
  // (1, camera 0) conflicts and (1, camera 1) does not.
  const std::vector<Row> rows = {
      {ConstraintRef(k[1], 0, 9), true},   // keypoint indices are not compared
      {ConstraintRef(k[1], 1, 0), false},  {ConstraintRef(k[2], 1, 0), true},
      {ConstraintRef(k[2], 0, 7), false},  {ConstraintRef(k[0], 1, 3), true},
      {ConstraintRef(k[3], 1, 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.b.GetCameraIndex() << " " << row.b.GetConstraintIndex());
    // The same reference is tried alone, last and first, since the answer must depend neither on
    // the list's length nor on the position of the conflict.
    EXPECT_EQ(LandmarkAssociator::HasConflictingObservations(a, {row.b}), row.conflict);
    EXPECT_EQ(LandmarkAssociator::HasConflictingObservations(a, {other, row.b}), row.conflict);
    EXPECT_EQ(LandmarkAssociator::HasConflictingObservations(a, {row.b, other}), row.conflict);
  }
  EXPECT_FALSE(LandmarkAssociator::HasConflictingObservations({}, {other}));
  EXPECT_FALSE(LandmarkAssociator::HasConflictingObservations(a, {}));
}

}  // namespace
}  // namespace visual_inertial_optimization
