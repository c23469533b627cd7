/*
 * Tests the bookkeeping that ties landmarks, keyframes and descriptors together in
 * LocalizationBackendData. The random test makes the same edits to the real data and to a plain
 * reference model, then compares the accessors after every step. The other tests pin down single
 * edits with known numbers, the read-only state after loading a summary map, and the checks that
 * end the process on misuse. Landmarks and a keyframe have to be registered before an observation
 * can link them, and the tests follow that order.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend_data.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_util::Id;
using Pose = geometry_toolbox::TypedTransformation<double>;

// The bookkeeping written plainly: what every accessor must answer.
struct ReferenceModel {
  // An entry stays in place after removal, with only its valid flag cleared, so landmark indices
  // stay stable for the whole run.
  struct Landmark {
    generic::UniqueId id;
    bool valid = true;
    Eigen::Vector3d position;
    // Descriptor numbers in the order they were added. A landmark named twice in one image gets
    // two entries here.
    std::vector<int> descriptors;
    // Keyframe indices, added once per image. If the same keyframe later brings another image that
    // sees the landmark, its index is listed again.
    std::vector<int> observers;
  };
  std::vector<Landmark> landmarks;
  std::map<uint64_t, int> index_of;  // landmark number -> index
  // Landmark indices for each keyframe index, in the order the images first name them, with the
  // same once-per-image rule as observers.
  std::vector<std::vector<int>> keyframe_landmarks;
  std::map<uint64_t, int> keyframe_of;  // keyframe number -> index
  // Maps a descriptor number to a landmark index, or to -1 for numbers that were skipped and
  // belong to no landmark.
  std::vector<int> descriptor_landmark;
};

// Compares through the public accessors only. The size checks are ASSERTs because the loops below
// index by the model's sizes. A failed ASSERT leaves just this function, so the caller has to look
// at HasFailure itself.
void ExpectEqual(const LocalizationBackendData& data, const ReferenceModel& ref) {
  ASSERT_EQ(data.NumLandmarks(), ref.landmarks.size());
  for (size_t l = 0; l < ref.landmarks.size(); ++l) {
    const ReferenceModel::Landmark& r = ref.landmarks[l];
    const int li = static_cast<int>(l);
    EXPECT_EQ(data.GetLandmarkId(li), r.id);
    EXPECT_EQ(data.GetLandmarkIndex(r.id), li);
    // Looking up by id still succeeds for a removed landmark, whereas HasLandmarkIndex below
    // follows the valid flag.
    EXPECT_TRUE(data.HasLandmark(r.id));
    EXPECT_EQ(data.IsLandmarkValid(li), r.valid);
    EXPECT_EQ(data.HasLandmarkIndex(li), r.valid);
    EXPECT_EQ(data.GetLandmarkPosition(li), r.position);
    EXPECT_EQ(data.GetDescriptorIndicesForLandmark(li), r.descriptors);
    EXPECT_EQ(data.GetKeyframeIndicesForLandmark(li), r.observers);
  }
  ASSERT_EQ(data.NumEntries(), ref.keyframe_landmarks.size());
  for (size_t k = 0; k < ref.keyframe_landmarks.size(); ++k) {
    EXPECT_EQ(data.GetLandmarkIndicesForKeyframe(static_cast<int>(k)), ref.keyframe_landmarks[k]);
  }
  for (size_t d = 0; d < ref.descriptor_landmark.size(); ++d) {
    EXPECT_EQ(data.GetLandmarkIndexForDescriptor(static_cast<int>(d)), ref.descriptor_landmark[d]);
  }
  // The first index past the end must be answered with false.
  EXPECT_FALSE(data.HasLandmarkIndex(static_cast<int>(ref.landmarks.size())));
}

// Ids come from small pools so that 400 steps often hit the same landmark or keyframe again, which
// exercises updates, repeated removals and repeated images. The fixed seed lets a failure be
// reproduced.
TEST(LocalizationBackendDataTest, RandomEditsMatchReferenceModel) {
  std::mt19937 rng(45);
  std::uniform_real_distribution<double> uniform(-5.0, 5.0);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  LocalizationBackendData data;
  ReferenceModel ref;
  for (int step = 0; step < 400; ++step) {
    // Values 0 to 3 add or move a landmark, 4 and 5 remove, and 6 to 9 add observations. While no
    // landmark exists yet, 6 to 9 edit nothing and the step only compares.
    const int op = pick(10);
    if (op < 4) {  // add or move a landmark
      // Added ids lie in 1000 to 1039. Removal below draws from 1000 to 1049, so 1040 to 1049 are
      // never known to the data.
      const uint64_t n = 1000 + pick(40);
      const Eigen::Vector3d p(uniform(rng), uniform(rng), uniform(rng));
      const int index = data.AddOrUpdateLandmark(Id(n), p);
      auto it = ref.index_of.find(n);
      if (it == ref.index_of.end()) {
        it = ref.index_of.emplace(n, static_cast<int>(ref.landmarks.size())).first;
        ref.landmarks.push_back({Id(n), true, p, {}, {}});
      }
      // Only the position is written for a known landmark. Its valid flag is left alone, so moving
      // a removed landmark does not bring it back.
      ref.landmarks[it->second].position = p;
      EXPECT_EQ(index, it->second);
    } else if (op < 6) {  // remove some landmarks, some unknown
      std::vector<generic::UniqueId> ids;
      for (int i = 0; i < 3; ++i) {
        const uint64_t n = 1000 + pick(50);
        ids.push_back(Id(n));
        // The count test must come first: operator[] on an unknown number would insert it with
        // index 0 and damage the model.
        if (ref.index_of.count(n)) ref.landmarks[ref.index_of[n]].valid = false;
      }
      data.RemoveLandmarks(ids);
    } else if (!ref.index_of.empty()) {  // one image of a keyframe
      const uint64_t kf = 1 + pick(8);
      // With only eight keyframe ids, this often repeats one. A repeat must return the index given
      // the first time, not a new one.
      const int kf_idx = data.AddKeyframe({Id(kf), 0}, Pose(), {});
      if (!ref.keyframe_of.count(kf)) {
        ref.keyframe_of[kf] = static_cast<int>(ref.keyframe_landmarks.size());
        ref.keyframe_landmarks.emplace_back();
      }
      EXPECT_EQ(kf_idx, ref.keyframe_of[kf]);
      // Leaves a gap of 0 to 2 descriptor numbers. With 7 numbers in use, a gap of 2 and a count
      // of 3, the offset is 9 and the table grows to 12, where 7 and 8 keep -1.
      const int offset = static_cast<int>(ref.descriptor_landmark.size()) + pick(3);
      std::vector<generic::UniqueId> landmarks;
      std::vector<int32_t> keypoints;
      const int count = 1 + pick(5);
      ref.descriptor_landmark.resize(offset + count, -1);
      std::vector<int> seen;
      for (int i = 0; i < count; ++i) {
        auto it = ref.index_of.begin();
        // The draw may repeat a landmark within one image and may pick a removed one, so removed
        // landmarks go on collecting descriptors and observers.
        std::advance(it, pick(static_cast<int>(ref.index_of.size())));
        landmarks.push_back(Id(it->first));
        keypoints.push_back(i);
        const int l = it->second;
        ref.descriptor_landmark[offset + i] = l;
        ref.landmarks[l].descriptors.push_back(offset + i);
        // Every observation adds a descriptor, but the link between keyframe and landmark is made
        // only at the landmark's first appearance in this image.
        if (std::find(seen.begin(), seen.end(), l) == seen.end()) {
          seen.push_back(l);
          ref.landmarks[l].observers.push_back(kf_idx);
          ref.keyframe_landmarks[kf_idx].push_back(l);
        }
      }
      data.AddDescriptorObservations(offset, kf_idx, keypoints, landmarks);
    }
    data.CheckConsistency();
    ExpectEqual(data, ref);
    // Stops at the first step that differs, since later steps would only repeat the same mismatch.
    if (HasFailure()) return;
  }
}

TEST(LocalizationBackendDataTest, SingleEdits) {
  LocalizationBackendData data;
  const int a = data.AddOrUpdateLandmark(Id(1), Eigen::Vector3d(1, 2, 3));
  const int b = data.AddOrUpdateLandmark(Id(2), Eigen::Vector3d(4, 5, 6));
  const int kf = data.AddKeyframe({Id(10), 0}, Pose(), {});
  // Landmark 1 named twice in one image, after a gap of two descriptor numbers.
  data.AddDescriptorObservations(2, kf, {7, 8, 9}, {Id(1), Id(2), Id(1)});
  data.CheckConsistency();
  // The offset 2 gives the three observations the numbers 2, 3 and 4. Landmark 1 is named first
  // and third, so it owns 2 and 4, yet the keyframe appears once among its observers.
  EXPECT_EQ(data.GetDescriptorIndicesForLandmark(a), (std::vector<int>{2, 4}));
  EXPECT_EQ(data.GetKeyframeIndicesForLandmark(a), (std::vector<int>{kf}));
  EXPECT_EQ(data.GetLandmarkIndicesForKeyframe(kf), (std::vector<int>{a, b}));
  EXPECT_EQ(data.GetLandmarkIndexForDescriptor(0), -1);
  EXPECT_EQ(data.GetLandmarkIndexForDescriptor(1), -1);
  // Descriptor 4 is the third observation of the call, so it carries the third keypoint index, 9.
  EXPECT_EQ(data.GetObservation(4).keypoint_index, 9);
  EXPECT_EQ(data.GetObservation(4).keyframe_id, Id(10));
  // Counts the descriptors added, not the numbers up to the highest one: the gap at 0 and 1 is
  // left out.
  EXPECT_EQ(data.num_descriptors(), 3);
  // Cache hints read nothing outside the tables: gaps, -1 and indices past the end included.
  for (const int descriptor : {-1, 0, 2, 3, 4, 5, 1 << 20}) {
    for (int step = 0; step < 3; ++step) data.PrefetchDescriptor(descriptor, step);
  }

  // Removed, then re-added: moved but still removed.
  data.RemoveLandmarks({Id(1), Id(99)});
  // Id 99 was never added, and removing it has no effect on this. Landmark 1 gets its old index
  // back.
  EXPECT_EQ(data.AddOrUpdateLandmark(Id(1), Eigen::Vector3d(7, 7, 7)), a);
  EXPECT_FALSE(data.IsLandmarkValid(a));
  EXPECT_EQ(data.GetLandmarkPosition(a), Eigen::Vector3d(7, 7, 7));

  // Covariance unknown until the map provides it.
  EXPECT_TRUE(data.GetLandmarkCovariance(b).array().isNaN().all());
  map_structure::Map map;
  map_structure::DPtr<map_structure::PointLandmark> landmark(
      Id(2), std::make_shared<map_structure::PointLandmark>());
  landmark->G_point = Eigen::Vector3d(9, 9, 9);
  landmark->covariance = 2.0 * Eigen::Matrix3d::Identity();
  map.AddPointLandmark(landmark);
  android_stand_in::ScopedLogCapture capture;
  // Landmark 2 is in both the data and the map, so it takes over position and covariance. Landmark
  // 3 is in neither: it is logged and must not be created.
  data.UpdateLandmarks({Id(2), Id(3)}, map);
  EXPECT_TRUE(testing::LoggedExactly(&capture, 6, "Map doesn't contain landmark " + Id(3).ToString()));
  EXPECT_EQ(data.GetLandmarkCovariance(b), 2.0 * Eigen::Matrix3d::Identity());
  EXPECT_EQ(data.GetLandmarkPosition(b), Eigen::Vector3d(9, 9, 9));
  EXPECT_FALSE(data.HasLandmark(Id(3)));
}

// Two landmarks, three observers and four descriptors. In each constraint the first list holds
// descriptors and the second observers: landmark 0 has descriptors 0 and 2 and observers 0 and 1,
// landmark 1 has descriptors 1 and 3 and observers 1 and 2.
std::shared_ptr<map_structure::LocalizationSummaryMap> SmallSummaryMap() {
  auto summary = std::make_shared<map_structure::LocalizationSummaryMap>();
  summary->map_id = Id(77);
  summary->landmark_positions = Eigen::Matrix3Xd::Random(3, 2);
  summary->observer_positions = Eigen::Matrix3Xd::Random(3, 3);
  summary->observer_orientations = Eigen::Matrix4Xd::Zero(4, 3);
  // Makes each column (0, 0, 0, 1), the identity quaternion in Eigen's coefficient order. All
  // zeros would not be a rotation.
  summary->observer_orientations.row(3).setOnes();
  summary->landmark_constraints = {{{0, 2}, {0, 1}}, {{1, 3}, {1, 2}}};
  summary->projected_descriptors_ = Eigen::MatrixXf::Zero(16, 4);
  summary->keypoint_orientations_ = Eigen::VectorXf::Zero(4);
  return summary;
}

TEST(LocalizationBackendDataTest, SummaryMode) {
  const auto summary = SmallSummaryMap();
  std::vector<generic::UniqueId> first_ids;
  // Loads the same map into two fresh objects, to show that the keyframe ids made for its
  // observers are the same on each load.
  for (int load = 0; load < 2; ++load) {
    LocalizationBackendData data;
    data.LoadFromSummaryMap(summary);
    data.CheckConsistency();
    ASSERT_EQ(data.NumEntries(), 3u);
    for (int k = 0; k < 3; ++k) {
      if (load == 0) {
        first_ids.push_back(data.GetKeyframeCameraId(k).keyframe_id);
      } else {
        EXPECT_EQ(data.GetKeyframeCameraId(k).keyframe_id, first_ids[k]);
      }
      EXPECT_FALSE(data.GetKeyframeInfo(k).dataset_id.IsValid());
    }
    // Observer 1 is the one that both landmarks share.
    EXPECT_EQ(data.GetLandmarkIndicesForKeyframe(1), (std::vector<int>{0, 1}));
    EXPECT_EQ(data.GetLandmarkIndexForDescriptor(3), 1);
    for (const int descriptor : {-1, 3, 4}) {
      for (int step = 0; step < 3; ++step) data.PrefetchDescriptor(descriptor, step);
    }
    // Landmarks of a summary map are reached by index only. A lookup by id finds nothing, while
    // indices 0 and 1 are valid and 2 is past the end.
    EXPECT_FALSE(data.HasLandmark(Id(1)));
    EXPECT_TRUE(data.IsLandmarkValid(1));
    EXPECT_TRUE(data.HasLandmarkIndex(1));
    EXPECT_FALSE(data.HasLandmarkIndex(2));
    EXPECT_TRUE(data.GetLandmarkCovariance(0).array().isNaN().all());
    EXPECT_EQ(data.GetLandmarkPosition(1), summary->landmark_positions.col(1));
    data.ClearDerived();
    EXPECT_FALSE(data.InSummaryMode());
  }
  EXPECT_NE(first_ids[0], first_ids[1]);
}

// EXPECT_DEATH runs its statement in a child process, so the data here stays unchanged and one
// load serves all the cases.
TEST(LocalizationBackendDataDeathTest, SummaryModeRefusesEdits) {
  const auto summary = SmallSummaryMap();
  LocalizationBackendData data;
  data.LoadFromSummaryMap(summary);
  using testing_util::Literal;
  EXPECT_DEATH(data.GetLandmarkId(0),
               Literal("Check failed: summary_map_ == nullptr This method should not be called "
                       "with a loaded localization summary map."));
  EXPECT_DEATH(data.GetObservation(0),
               Literal("Check failed: !summary_map_ Observation information not available when "
                       "working off summary maps."));
  EXPECT_DEATH(data.AddOrUpdateLandmark(Id(1), Eigen::Vector3d::Zero()),
               Literal("Check failed: !summary_map_ Cannot load data and have a summary map."));
  EXPECT_DEATH(data.RemoveLandmarks({Id(1)}),
               Literal("Check failed: summary_map_ == nullptr Not valid to call with loaded "
                       "summary map."));
  EXPECT_DEATH(data.AddDescriptorObservations(4, 0, {0}, {Id(1)}),
               Literal("Check failed: !summary_map_ Cannot load data and have a summary map."));
}

// Landmark 2 was never added, so an observation naming it must end the process instead of storing
// a link to nowhere.
TEST(LocalizationBackendDataDeathTest, BrokenLinksAreReported) {
  LocalizationBackendData data;
  data.AddOrUpdateLandmark(Id(1), Eigen::Vector3d::Zero());
  data.AddKeyframe({Id(10), 0}, Pose(), {});
  EXPECT_DEATH(data.AddDescriptorObservations(0, 0, {0}, {Id(2)}),
               testing_util::Literal("Check failed: lm_idx.first < static_cast<int>(landmark_data_.size())"));
}

}  // namespace
}  // namespace localization
