// The map container on maps of the synthetic world.

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/testing/map_testing.h"

namespace map_structure {
namespace {

using map_testing::BuildSyntheticMap;
using map_testing::CheckMapConsistency;
using map_testing::SyntheticMap;
using map_testing::SyntheticMapOptions;

// Tests a map container by editing synthetic maps and comparing the result with expected counts
// and links. The builder returns the map with handles to its keyframes, cameras and IMU, so a test
// can still inspect an object after the map drops it. Scripted edits run in order on one map, with
// a consistency check after each. The copy test uses one text dump to compare values and one set
// of addresses to prove that objects are separate. Death tests break one precondition at a time
// and match the abort text.
size_t NumObservations(const Map& map) {
  size_t n = 0;
  for (const auto& landmark : map.point_landmarks()) n += landmark->incoming_visual_constraints.size();
  return n;
}

// The first landmark (in the order of the built keyframes' tables) with `count` observations and,
// when `same_keyframe` is set, all of them in one keyframe.
DPtr<PointLandmark> FindLandmark(const SyntheticMap& built, size_t count) {
  // The keyframe list belongs to the built struct and still holds keyframes that were removed from
  // the map, so the walk can meet landmarks that are gone.
  for (const auto& keyframe : built.keyframes) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        const DPtr<PointLandmark>& landmark = observation.GetLandmark();
        // The residency test must come first, because an observation may have no landmark to
        // dereference. The lookup in the map last skips landmarks that an earlier step removed.
        if (landmark.IsResident() && landmark->incoming_visual_constraints.size() == count &&
            built.map->HasPointLandmark(landmark.GetId())) {
          return landmark;
        }
      }
    }
  }
  // Marks the test as failed without leaving the function, so an empty handle is returned when no
  // landmark fits.
  ADD_FAILURE() << "no landmark with " << count << " observations";
  return DPtr<PointLandmark>();
}

// The step name goes into the failure text, since several edits share this check.
void ExpectConsistent(const Map& map, const std::string& step) {
  std::string error;
  EXPECT_TRUE(CheckMapConsistency(map, &error)) << step << ": " << error;
}

TEST(MapTest, SyntheticMapIsConsistent) {
  const SyntheticMap built = BuildSyntheticMap({});
  ExpectConsistent(*built.map, "built");
  EXPECT_EQ(built.map->GetNumKeyframes(), 5u);
  EXPECT_EQ(built.map->GetNumCameras(), 2u);
  EXPECT_GT(built.map->GetNumPointLandmarks(), 50u);
  // With at least two observations on each landmark, the later steps can ask for landmarks that
  // have exactly two.
  for (const auto& landmark : built.map->point_landmarks()) {
    EXPECT_GE(landmark->incoming_visual_constraints.size(), 2u);
  }
  geometry_toolbox::TypedTransformation<double> ecef_T_tarnel;
  // The transformation is optional, and the getter reports false until one has been set.
  EXPECT_FALSE(built.map->GetEcefToTarnel(&ecef_T_tarnel));
}

// One map edited step by step; after each step the invariants hold and the counts are exact.
TEST(MapTest, ScriptedEdits) {
  SyntheticMapOptions options;
  options.num_keyframes = 3;
  SyntheticMap built = BuildSyntheticMap(options);
  Map& map = *built.map;
  // These are copies of the handles, so B stays alive and can be examined after the map has
  // removed it.
  const DPtr<Keyframe> A = built.keyframes[0], B = built.keyframes[1], C = built.keyframes[2];

  // The three numbers are signed differences from the counts taken just before the step runs, not
  // totals.
  struct Step {
    std::string name;
    std::function<void()> run;
    int keyframes, landmarks, observations;  // changes
  };
  // The lambdas capture by reference and run only in the loop below, so what they use must be
  // declared out here and live until then.
  DPtr<PointLandmark> fresh;
  std::vector<Step> steps;

  // Onto an observation whose landmark has two: the landmark leaves with both observations.
  steps.push_back({"AddVisualConstraint onto a two-observation landmark",
                   [&] {
                     // The handle is copied to keep the landmark alive once the map has dropped
                     // it.
                     const DPtr<PointLandmark> old = FindLandmark(built, 2);
                     // Copied by value, because the edit empties the vector that this element
                     // comes from.
                     const ConstraintRef ref = old->incoming_visual_constraints[0];
                     fresh = Map::NewPointLandmark();
                     // The new landmark must be in the map before an observation can be given its
                     // id. Landmarks: one added and one dropped, so 0 in total. Observations: the
                     // old landmark loses 2 and the new one gains 1, so -1.
                     map.AddPointLandmark(fresh);
                     map.AddVisualConstraint(ref.GetKeyframe().GetId(), ref.GetCameraIndex(),
                                             ref.GetConstraintIndex(), fresh.GetId());
                     EXPECT_FALSE(map.HasPointLandmark(old.GetId()));
                     EXPECT_TRUE(old->incoming_visual_constraints.empty());
                   },
                   0, 0, -1});
  steps.push_back({"RemoveVisualConstraint cascades",
                   [&] {
                     const DPtr<PointLandmark> two = FindLandmark(built, 2);
                     // Removing one of two observations would leave a landmark with a single one,
                     // so the landmark goes too and takes the other along: -1 landmark and -2
                     // observations.
                     map.RemoveVisualConstraint(two->incoming_visual_constraints[1], two);
                     EXPECT_FALSE(map.HasPointLandmark(two.GetId()));
                   },
                   0, -1, -2});
  steps.push_back({"RemovePointLandmark of an unknown id",
                   [&] {
                     android_stand_in::ScopedLogCapture capture;
                     const generic::UniqueId unknown(0x8123, 0x2000000000000042);
                     // Removing an unknown id logs a message and leaves the map as it was, whereas
                     // looking up an unknown id aborts.
                     map.RemovePointLandmark(unknown);
                     EXPECT_TRUE(capture.Contains(
                         5, "Point landmark " + unknown.ToString() + " does not exist in the map."));
                   },
                   0, 0, 0});
  steps.push_back({"a summary-map landmark outlives its last observation",
                   [&] {
                     const DPtr<PointLandmark> kept = FindLandmark(built, 2);
                     // This flag exempts the landmark from removal when its observations run out.
                     kept->is_from_localization_summary_map = true;
                     // One removal still costs two observations, because the remaining one is
                     // released as well; only the landmark itself stays, with an empty list.
                     map.RemoveVisualConstraint(kept->incoming_visual_constraints[0], kept);
                     EXPECT_TRUE(map.HasPointLandmark(kept.GetId()));
                     EXPECT_TRUE(kept->incoming_visual_constraints.empty());
                   },
                   0, 0, -2});
  steps.push_back({"MergeLandmarks of two landmarks of one keyframe camera",
                   [&] {
                     // Takes the first two distinct landmarks seen by one camera of C, so that
                     // after the merge one landmark has two observations in the same table.
                     std::vector<DPtr<PointLandmark>> pair;
                     const VisualConstraints& table = C->GetVisualConstraints(0);
                     for (const auto& observation : table) {
                       const auto& landmark = observation.GetLandmark();
                       // Unassigned observations are skipped, and so is a repeat of the first
                       // landmark, which could not be merged with itself.
                       if (landmark.IsResident() && (pair.empty() || pair[0] != landmark)) {
                         pair.push_back(landmark);
                       }
                       if (pair.size() == 2) break;
                     }
                     ASSERT_EQ(pair.size(), 2u);
                     const DPtr<PointLandmark> sink = pair[0], source = pair[1];
                     // Puts a marginal constraint on the source landmark, so that the merge has
                     // one to move to the sink.
                     map.GetMarginalConstraints().Add(
                         A, C, source, MarginalLandmarkKeyframePairConstraint::MatrixA::Identity(),
                         MarginalLandmarkKeyframePairConstraint::VectorB::Zero(),
                         MarginalLandmarkKeyframePairConstraint::StateEstimate::Zero());
                     // Counted before the merge, which moves the source's observations away.
                     const size_t total = sink->incoming_visual_constraints.size() +
                                          source->incoming_visual_constraints.size();
                     // Copied by value to show that the merge keeps the sink's position and does
                     // not blend in the source's.
                     const Eigen::Vector3d sink_point = sink->G_point;
                     map.MergeLandmarks(sink, source);
                     EXPECT_FALSE(map.HasPointLandmark(source.GetId()));
                     EXPECT_EQ(sink->incoming_visual_constraints.size(), total);
                     EXPECT_EQ(sink->G_point, sink_point);
                     // Compares each pair once: the merged list must not hold the same observation
                     // twice.
                     for (size_t i = 0; i < total; ++i) {
                       for (size_t j = i + 1; j < total; ++j) {
                         EXPECT_FALSE(sink->incoming_visual_constraints[i] ==
                                      sink->incoming_visual_constraints[j]);
                       }
                     }
                     // The constraint must be found under the sink's id and also point to the
                     // sink's object; changing only one of the two would leave the index and the
                     // data in disagreement.
                     const auto* moved = map.GetMarginalConstraints().ConstraintsOfLandmark(sink.GetId());
                     ASSERT_NE(moved, nullptr);
                     EXPECT_EQ((*moved)[0]->landmark.Get(), sink.Get());
                     EXPECT_TRUE(map.GetMarginalConstraints().IsLandmarkUnconstrained(source.GetId()));
                   },
                   0, -1, 0});
  // Filled in by the loop below just before the removal, because the numbers depend on what the
  // earlier steps left. The zeros in this step's entry are replaced then.
  int only_b_landmarks = 0, b_observations = 0;
  steps.push_back({"RemoveKeyframe B of A -> B -> C, merging",
                   [&] {
                     // Size and samples are saved first, because the removal appends to A's
                     // samples and unlinks B.
                     const size_t a_samples = A->imu_constraint.imu_measurements.size();
                     const engine_data::ImuMeasurementVector b_samples =
                         B->imu_constraint.imu_measurements;
                     // The last sample of A and the first of B have the same timestamp. The merge
                     // keeps one of them, so 10 samples joined with 10 would give 19.
                     ASSERT_EQ(A->imu_constraint.imu_measurements.back().timestamp,
                               b_samples.front().timestamp);
                     map.RemoveKeyframe(B.GetId(), true);
                     // The chain is closed in both directions: A now ends at C, and C names A as
                     // its predecessor.
                     EXPECT_EQ(A->imu_constraint.end_keyframe.Get(), C.Get());
                     EXPECT_EQ(C->incoming_imu_constraint.Get(), A.Get());
                     ASSERT_EQ(A->imu_constraint.imu_measurements.size(),
                               a_samples + b_samples.size() - 1);
                     // The index a_samples is the first place after A's own samples. It holds B's
                     // second sample, as B's first would repeat the boundary.
                     EXPECT_EQ(A->imu_constraint.imu_measurements[a_samples].timestamp,
                               b_samples[1].timestamp);
                     // The removed keyframe, still held by this test, must no longer refer to its
                     // former neighbours.
                     EXPECT_FALSE(B->incoming_imu_constraint.GetId().IsValid());
                     EXPECT_FALSE(B->imu_constraint.end_keyframe.GetId().IsValid());
                   },
                   -1, 0, 0});

  for (Step& step : steps) {
    // True when the name starts with this prefix, which singles out the last step.
    if (step.name.rfind("RemoveKeyframe", 0) == 0) {
      // Landmarks seen only by B leave with it; others lose B's observations.
      for (const auto& landmark : map.point_landmarks()) {
        int in_b = 0;
        for (const auto& ref : landmark->incoming_visual_constraints) {
          // The comparison adds 1 for each observation made in B and 0 otherwise.
          in_b += ref.GetKeyframe().GetId() == B.GetId();
        }
        b_observations += in_b;
        // A landmark leaves when its observations are all in B: with 2 of 2 it goes, with 2 of 3
        // it stays with one. The test for more than zero excludes the summary-map landmark kept by
        // an earlier step, where 0 == 0 would count it by mistake.
        only_b_landmarks +=
            in_b > 0 && in_b == static_cast<int>(landmark->incoming_visual_constraints.size());
      }
      step.landmarks = -only_b_landmarks;
      step.observations = -b_observations;
    }
    // The counts are cast to signed integers so that negative changes can be added without
    // wrapping.
    const int keyframes = static_cast<int>(map.GetNumKeyframes());
    const int landmarks = static_cast<int>(map.GetNumPointLandmarks());
    const int observations = static_cast<int>(NumObservations(map));
    // A failed ASSERT inside the lambda returns from the lambda only, so the counts and the
    // consistency check below still run.
    step.run();
    EXPECT_EQ(static_cast<int>(map.GetNumKeyframes()), keyframes + step.keyframes) << step.name;
    EXPECT_EQ(static_cast<int>(map.GetNumPointLandmarks()), landmarks + step.landmarks)
        << step.name;
    EXPECT_EQ(static_cast<int>(NumObservations(map)), observations + step.observations)
        << step.name;
    ExpectConsistent(map, step.name);
  }
  // Makes sure B had observations at all; otherwise the removal step would have expected no change
  // and proved little.
  EXPECT_GT(only_b_landmarks + b_observations, 0);
}

TEST(MapTest, RemoveKeyframeWithoutMergeCutsTheChain) {
  SyntheticMapOptions options;
  options.num_keyframes = 3;
  SyntheticMap built = BuildSyntheticMap(options);
  const DPtr<Keyframe> A = built.keyframes[0], B = built.keyframes[1], C = built.keyframes[2];
  const size_t a_samples = A->imu_constraint.imu_measurements.size();
  // Without merging, the removal leaves a gap: A loses its end keyframe but keeps its own samples
  // unchanged, and C loses its predecessor.
  built.map->RemoveKeyframe(B.GetId(), false);
  EXPECT_FALSE(A->imu_constraint.end_keyframe.GetId().IsValid());
  EXPECT_EQ(A->imu_constraint.imu_measurements.size(), a_samples);
  EXPECT_FALSE(C->incoming_imu_constraint.GetId().IsValid());
  ExpectConsistent(*built.map, "removed without merge");
}

// Gathers the addresses of a map's objects as untyped pointers, so that different types fit in one
// set. Photometric images are left out, because a copied map shares them with its source.
template <typename T>
std::set<const void*> Addresses(const Map& map) {
  std::set<const void*> out;
  for (const auto& [id, keyframe] : map.keyframes()) {
    out.insert(keyframe.Get());
    // Null pointers are skipped: a null from each of two maps would look like a shared object.
    if (keyframe->generalized_vi_constraint) out.insert(keyframe->generalized_vi_constraint.get());
  }
  for (const auto& [id, camera] : map.cameras()) out.insert(camera.Get());
  for (const auto& [id, imu] : map.imus()) out.insert(imu.Get());
  for (const auto& landmark : map.point_landmarks()) out.insert(landmark.Get());
  for (const auto& constraint : map.GetMarginalConstraints().constraints()) out.insert(constraint.get());
  return out;
}

// Every id and value of two maps, as text, for comparing copies.
std::string Describe(const Map& map) {
  std::vector<std::string> lines;
  // The first line describes the map itself and stays in front of the sorted ones.
  lines.push_back(map.GetId().ToString() + " " + std::to_string(map.GetUpdateCount()) + " " +
                  std::to_string(map.GetDateMs()) + " " + map.GetDescriptorType());
  for (const auto& [id, keyframe] : map.keyframes()) {
    std::ostringstream line;
    // Seventeen significant digits distinguish any two different doubles, so a small change in a
    // position shows in the text.
    line.precision(17);
    line << id << " " << keyframe->timestamp << " " << keyframe->G_T_I.T().transpose()
         << " " << keyframe->bw_v_ba.transpose() << " " << keyframe->imu.GetId() << " "
         << keyframe->imu_constraint.end_keyframe.GetId() << " "
         << keyframe->imu_constraint.imu_measurements.size() << " "
         << keyframe->incoming_imu_constraint.GetId();
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      // Links are written as ids and not as addresses, since a copy has equal ids but different
      // objects.
      line << " cam " << keyframe->GetCamera(c).GetId();
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        line << " " << observation.GetKeypoint().transpose() << " " << observation.GetLandmark().GetId();
      }
    }
    lines.push_back(line.str());
  }
  for (const auto& landmark : map.point_landmarks()) {
    std::ostringstream line;
    line.precision(17);
    line << landmark.GetId() << " " << landmark->G_point.transpose() << " "
         << landmark->is_from_localization_summary_map;
    // References are written in the order in which they are stored, so a copy must keep that order
    // to compare equal.
    for (const auto& ref : landmark->incoming_visual_constraints) {
      line << " " << ref.GetKeyframe().GetId() << "/" << ref.GetCameraIndex() << "/"
           << ref.GetConstraintIndex();
    }
    lines.push_back(line.str());
  }
  for (const auto& constraint : map.GetMarginalConstraints().constraints()) {
    std::ostringstream line;
    line << "marginal " << constraint->start_keyframe.GetId() << " " << constraint->end_keyframe.GetId()
         << " " << constraint->landmark.GetId() << " " << constraint->A.trace();
    lines.push_back(line.str());
  }
  // Sorting makes the text independent of the order in which the map's containers are walked. The
  // first line is excluded so that it stays at the top.
  std::sort(lines.begin() + 1, lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(MapTest, DeepCopySharesNothingAndCopiesEverything) {
  SyntheticMap built = BuildSyntheticMap({});
  Map& source = *built.map;
  const DPtr<PointLandmark> some = *source.point_landmarks().begin();
  // The calls from here on fill the optional parts, so that the copy has something to carry over
  // in each of them.
  source.GetMarginalConstraints().Add(
      built.keyframes[0], built.keyframes[1], some,
      MarginalLandmarkKeyframePairConstraint::MatrixA::Identity(),
      MarginalLandmarkKeyframePairConstraint::VectorB::Zero(),
      MarginalLandmarkKeyframePairConstraint::StateEstimate::Zero());
  source.AddGeneralizedVIConstraint(built.keyframes[1].GetId(), built.keyframes[2].GetId(),
                                    Eigen::Matrix<double, 32, 1>::Zero(),
                                    Eigen::Matrix<double, 30, 1>::Zero(),
                                    Eigen::Matrix<double, 30, 30>::Identity());
  built.keyframes[0]->photometric_data = std::make_unique<PhotometricData>();
  built.keyframes[0]->photometric_data->images[0] = std::make_shared<int>(1);
  auto summary = std::make_shared<LocalizationSummaryMap>();
  summary->keypoint_orientations_ = Eigen::VectorXf::Constant(3, 0.5f);
  source.SetLocalizationSummaryMap(summary);
  // Sets a translation of (1, 2, 3), whose last component is read back from the copy below.
  source.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(1, 2, 3)));

  // Taken before the copy is made, and used again at the end to show that the source did not
  // change.
  const std::string before = Describe(source);
  Map copy(source);
  EXPECT_EQ(copy.GetId(), source.GetId());
  EXPECT_EQ(Describe(copy), before);
  ExpectConsistent(copy, "copy");

  const std::set<const void*> a = Addresses<void>(source), b = Addresses<void>(copy);
  std::vector<const void*> shared;
  // The algorithm needs sorted ranges, which std::set provides. An address found in both sets
  // would be an object that the two maps share.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  EXPECT_TRUE(shared.empty());
  const DPtr<Keyframe> copied_keyframe = copy.GetKeyframe(built.keyframes[0].GetId());
  // Images are the exception to the separation: both maps hold the same image object.
  EXPECT_EQ(copied_keyframe->photometric_data->images[0],
            built.keyframes[0]->photometric_data->images[0]);
  // The summary map is duplicated, so the pointers differ while the contents agree.
  EXPECT_NE(copy.GetLocalizationSummaryMap(), summary);
  EXPECT_EQ(copy.GetLocalizationSummaryMap()->keypoint_orientations_, summary->keypoint_orientations_);
  // The copied constraint must point to the copy's landmark; a handle that still led to the source
  // would tie the two maps together.
  EXPECT_EQ(copy.GetMarginalConstraints().constraints()[0]->landmark.Get(),
            copy.GetPointLandmark(some.GetId()).Get());
  geometry_toolbox::TypedTransformation<double> ecef_T_tarnel;
  ASSERT_TRUE(copy.GetEcefToTarnel(&ecef_T_tarnel));
  // Row 2, column 3 of the matrix is the z translation set above.
  EXPECT_EQ(ecef_T_tarnel.T()(2, 3), 3.0);

  // Edits stay in the copy; a copy of the copy equals the source.
  const Map copy_of_copy(copy);
  copy.GetPointLandmark(some.GetId())->G_point.x() += 1.0;
  // Index 4 is the last of the five keyframes, so this removal asks for a merge with no later
  // keyframe to join.
  copy.RemoveKeyframe(built.keyframes[4].GetId(), true);
  EXPECT_EQ(Describe(source), before);
  EXPECT_EQ(Describe(copy_of_copy), before);
}

TEST(MapDeathTest, CopyWithAConstraintOnARemovedLandmarkAborts) {
  SyntheticMap built = BuildSyntheticMap({});
  const DPtr<PointLandmark> some = *built.map->point_landmarks().begin();
  built.map->GetMarginalConstraints().Add(
      built.keyframes[0], built.keyframes[1], some,
      MarginalLandmarkKeyframePairConstraint::MatrixA::Identity(),
      MarginalLandmarkKeyframePairConstraint::VectorB::Zero(),
      MarginalLandmarkKeyframePairConstraint::StateEstimate::Zero());
  // Removing the landmark leaves its marginal constraint in place. Copying looks up the landmark
  // of each constraint among the copied landmarks, finds none and aborts, so such a constraint
  // must be gone before a map is copied.
  built.map->RemovePointLandmark(some.GetId());
  EXPECT_DEATH(Map copy(*built.map), "Check failed: landmark_iter != landmarks.end\\(\\) ");
}

TEST(MapTest, DestroyingAMapFreesEverything) {
  // Weak pointers observe the objects without keeping them alive. Neighbouring keyframes hold
  // handles to each other, so the objects are freed only if destroying the map breaks these
  // cycles.
  std::vector<std::weak_ptr<Keyframe>> keyframes;
  std::vector<std::weak_ptr<PointLandmark>> landmarks;
  // Declared outside the block, so this one handle outlives the map.
  DPtr<Camera> camera;
  {
    SyntheticMap built = BuildSyntheticMap({});
    built.map->AddGeneralizedVIConstraint(
        built.keyframes[0].GetId(), built.keyframes[1].GetId(), Eigen::Matrix<double, 32, 1>::Zero(),
        Eigen::Matrix<double, 30, 1>::Zero(), Eigen::Matrix<double, 30, 30>::Zero());
    for (const auto& keyframe : built.keyframes) keyframes.push_back(keyframe.GetShared());
    for (const auto& landmark : built.map->point_landmarks()) landmarks.push_back(landmark.GetShared());
    camera = built.cameras[0];
    // Destroyed at the end of the block as well, so the checks also cover a map that has been
    // copied.
    const Map copy(*built.map);
  }
  for (const auto& keyframe : keyframes) EXPECT_TRUE(keyframe.expired());
  for (const auto& landmark : landmarks) EXPECT_TRUE(landmark.expired());
  // The map, its copy and the builder's handles are gone, which leaves this handle as the only
  // owner.
  EXPECT_EQ(camera.GetUseCount(), 1);
}

TEST(MapDeathTest, PreconditionsDieWithTheirTexts) {
  SyntheticMap built = BuildSyntheticMap({});
  Map& map = *built.map;
  const generic::UniqueId unknown(0x8123, 0x2000000000000042);
  const std::string unknown_text = unknown.ToString();
  // Builds a keyframe with one camera and one observation that has no landmark; the cases below
  // then spoil a single field of it. The IMU and camera handles carry only the ids of objects in
  // the map. The camera has to be added before its table can be assigned, because the table is
  // reached through a checked camera index.
  auto bare = [&] {
    auto keyframe = std::make_shared<Keyframe>();
    keyframe->imu = DPtr<imu_toolbox::LinearImuModel>(built.imu.GetId());
    keyframe->AddCamera(DPtr<Camera>(built.cameras[0].GetId()), Eigen::Vector3d::Zero());
    engine_data::BinaryFeatureStore descriptors(32, 1);
    descriptors.Resize(1);
    keyframe->GetVisualConstraints(0) = VisualConstraints(
        KeypointVector(1, Keypoint::Zero()), std::move(descriptors), {0}, {DPtr<PointLandmark>()});
    return DPtr<Keyframe>(generic::UniqueId(0x8999, 0x2000000000000099), keyframe);
  };
  // The text is a regular expression searched for in the output of the aborted process, so a part
  // of the message is enough.
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string text;
  };
  // Each case runs in its own child process, so a change that it makes to the map before aborting
  // does not reach the next case.
  const std::vector<Case> cases = {
      {"null keyframe", [&] { map.AddKeyframe(DPtr<Keyframe>(unknown)); },
       "Check failed: keyframe.IsResident\\(\\) : Keyframe pointer is null."},
      {"redundant keyframe", [&] { map.AddKeyframe(built.keyframes[0]); },
       "Check failed: keyframes_.find\\(keyframe.GetId\\(\\)\\) == keyframes_.end\\(\\) : Redundant "
       "keyframe."},
      {"incoming IMU",
       [&] {
         auto k = bare();
         k->incoming_imu_constraint = built.keyframes[0];
         map.AddKeyframe(k);
       },
       "Check failed: !\\(keyframe->incoming_imu_constraint.IsResident\\(\\)\\) : Incoming IMU "
       "constraint not empty!"},
      {"incoming generalized VI",
       [&] {
         auto k = bare();
         k->incoming_generalized_vi_constraint = built.keyframes[0];
         map.AddKeyframe(k);
       },
       ": Incoming generalized VI constraint not empty!"},
      {"landmark id",
       [&] {
         auto k = bare();
         // A valid id without data: the id alone is enough to be refused.
         k->GetVisualConstraints(0).SetPointLandmark(0, DPtr<PointLandmark>(unknown));
         map.AddKeyframe(k);
       },
       "Check failed: !visual_constraints_view.GetLandmark\\(\\).GetId\\(\\).IsValid\\(\\) : "
       "visual_constraints.point_landmarks ID not empty!"},
      {"landmark pointer",
       [&] {
         // The reverse of the case above: data with an invalid id passes the id check and is
         // stopped by the pointer check.
         auto k = bare();
         k->GetVisualConstraints(0).SetPointLandmark(
             0, DPtr<PointLandmark>(generic::UniqueId(), std::make_shared<PointLandmark>()));
         map.AddKeyframe(k);
       },
       ": visual_constraints.point_landmarks pointer not empty!"},
      {"IMU end", [&] {
         auto k = bare();
         k->imu_constraint.end_keyframe = built.keyframes[0];
         map.AddKeyframe(k);
       },
       ": IMU constraint keyframe not empty!"},
      {"IMU samples", [&] {
         auto k = bare();
         // One sample is enough, because a new keyframe must arrive with no IMU samples.
         k->imu_constraint.imu_measurements.resize(1);
         map.AddKeyframe(k);
       },
       "Check failed: keyframe->imu_constraint.imu_measurements.empty\\(\\) : IMU constraint "
       "measurements not empty!"},
      {"generalized VI", [&] {
         auto k = bare();
         k->generalized_vi_constraint = std::make_unique<GeneralizedVIConstraint>();
         map.AddKeyframe(k);
       },
       "Check failed: !\\(keyframe->generalized_vi_constraint\\) : Generalized VI constraint not "
       "empty!"},
      {"unknown camera", [&] {
         auto k = bare();
         // Replaces the known camera with an id that the map does not hold, so the camera lookup
         // by id fails.
         k->SetCamera(DPtr<Camera>(unknown), 0);
         map.AddKeyframe(k);
       },
       "Map does not have a camera with id " + unknown_text},
      {"merge with itself",
       [&] {
         const auto l = *map.point_landmarks().begin();
         map.MergeLandmarks(l, l);
       },
       "Check failed: sink_landmark != source_landmark A landmark can not be merged with itself."},
      {"merge unknown sink",
       [&] { map.MergeLandmarks(DPtr<PointLandmark>(unknown), *map.point_landmarks().begin()); },
       "Check failed: HasPointLandmark\\(sink_landmark.GetId\\(\\)\\) "},
      {"merge unknown source",
       [&] { map.MergeLandmarks(*map.point_landmarks().begin(), DPtr<PointLandmark>(unknown)); },
       "Check failed: HasPointLandmark\\(source_landmark.GetId\\(\\)\\) "},
      {"merge stale sink",
       [&] {
         auto it = map.point_landmarks().begin();
         const auto sink = *it;
         const auto source = *++it;
         // The id is in the map, so the membership check passes, but the handle leads to a
         // different object. Callers must pass handles obtained from this map and not rebuild them
         // from an id.
         map.MergeLandmarks(DPtr<PointLandmark>(sink.GetId(), std::make_shared<PointLandmark>()),
                            source);
       },
       "sink_landmark does not point to the data inside the map."},
      {"merge stale source",
       [&] {
         auto it = map.point_landmarks().begin();
         const auto sink = *it;
         const auto source = *++it;
         // The same mismatch on the other argument; the sink is genuine here, so its check passes
         // first.
         map.MergeLandmarks(sink,
                            DPtr<PointLandmark>(source.GetId(), std::make_shared<PointLandmark>()));
       },
       "source_landmark does not point to the data inside the map."},
      {"camera lookup", [&] { map.GetCamera(unknown); },
       "Check failed: cam_it != cameras_.end\\(\\) Map does not have a camera with id " +
           unknown_text},
      {"IMU lookup", [&] { map.GetImu(unknown); },
       "Check failed: imu_it != imus_.end\\(\\) Map does not have an IMU with id " + unknown_text},
      {"keyframe lookup", [&] { map.GetKeyframe(unknown); },
       "Check failed: keyframe != keyframes_.end\\(\\) Keyframe " + unknown_text +
           " is not in the map."},
      {"landmark lookup", [&] { map.GetPointLandmark(unknown); },
       "Check failed: iter != index_.end\\(\\) Point landmark " + unknown_text +
           " is not in the map."},
      {"redundant camera", [&] { map.AddCamera(built.cameras[0]); },
       "Check failed: cameras_.find\\(camera.GetId\\(\\)\\) == cameras_.end\\(\\) : Redundant "
       "camera."},
      {"missing back-reference",
       [&] {
         const auto l = *map.point_landmarks().begin();
         // The reference names observation 7 of the first keyframe's camera 0, which this landmark
         // does not list.
         map.RemoveVisualConstraint(ConstraintRef(built.keyframes[0], 0, 7), l);
       },
       "Constraint does not exist in point landmark - Keyframe: " +
           built.keyframes[0].GetId().ToString() + " Feature: 7"},
      {"marginalised twice",
       [&] {
         // The first call succeeds and the second aborts, so a keyframe can be marked only once.
         map.MarkKeyframeAsMarginalized(built.keyframes[0].GetId());
         map.MarkKeyframeAsMarginalized(built.keyframes[0].GetId());
       },
       ": Keyframe " + built.keyframes[0].GetId().ToString() + " has already been marginalized."},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(c.run(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace map_structure
