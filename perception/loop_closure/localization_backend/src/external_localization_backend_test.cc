/*
 * Checks a backend that takes its matches from a file, using small texts written to the temporary
 * directory. The fixture writes the text, initializes the backend with it, and then adds the two
 * map images whose landmarks the text names. Queries come from keyframes outside the map, and the
 * tests compare ranking, merging, the neighbor limit and logged errors. Malformed texts are loaded
 * directly and must end the process at the expected check.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/external_localization_backend.h"

#include <cmath>
#include <fstream>
#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_util::Id;
using testing_util::Literal;
using testing_util::MakeImage;
using Pose = geometry_toolbox::TypedTransformation<double>;

std::string WriteFile(const std::string& name, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of the next statement,
  // before anybody opens the path.
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Text form of an id, as the loader parses it back with FromString.
std::string S(uint64_t n) { return Id(n).ToString(); }

// Map landmarks 100 (seen by keyframes 0 and 1) and 101 (keyframe 1); the query keyframe 50 has
// three columns at x = 0, 0.01, 0.02 whose source keypoints are 20, 21, 22.
class ExternalBackendTest : public ::testing::Test {
 protected:
  // The file has to exist before the backend is initialized, since that is when it is read. The
  // map images can follow later because landmark ids are looked up during a query.
  bool Init(const std::string& file_text, int num_neighbors = 3) {
    options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(
        testing_util::BackendOptions("kd_tree", 16, 5.0, num_neighbors, 0.0));
    options_->precomputed_matches_file = WriteFile("matches.txt", file_text);
    provider_ = testing_util::MakeProvider(*options_, testing_util::RandomRecords(16, 4, 5));
    const bool ok = backend_.Init(*options_, *provider_);
    // The order of the two calls fixes the keyframe indices 0 and 1 that the tests expect. The
    // descriptors are zero since matching here does not compare them.
    backend_.AddProjectedImageWithLandmarks(
        MakeImage(Id(1), Eigen::MatrixXf::Zero(16, 1), {Id(100)}), Pose(),
        {{Id(100), Eigen::Vector3d::Zero()}});
    backend_.AddProjectedImageWithLandmarks(
        MakeImage(Id(2), Eigen::MatrixXf::Zero(16, 2), {Id(100), Id(101)}), Pose(),
        {{Id(100), Eigen::Vector3d::Zero()}, {Id(101), Eigen::Vector3d::Ones()}});
    return ok;
  }
  // The image has three columns, so the files may use keypoint indices 0 to 2, and the results
  // carry 20 to 22.
  map_transport::StructureMatches Query(uint64_t keyframe = 50) {
    map_transport::StructureMatches matches;
    backend_.GetStructureMatches(
        MakeImage(Id(keyframe), Eigen::MatrixXf::Zero(16, 3), {}, 0.0, {}, {20, 21, 22}),
        &matches);
    return matches;
  }

  // Options and provider are declared before the backend and so are destroyed after it.
  std::unique_ptr<loop_closure::LoopDetectorInitOptions> options_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  ExternalLocalizationBackend backend_;
};

TEST_F(ExternalBackendTest, MatchesFromFile) {
  // Keyframe 50: column 1 ranks 101 (2.0) over 100 (0.5, twice but apart after sorting only
  // once merged); column 2 has no matches. Keyframe 51 has only empty lines.
  const std::string text = "2\n" + S(50) + " 0 2\n" +
                           "1 0.01 0 3 " + S(100) + " 0.5 " + S(101) + " 2.0 " + S(100) +
                           " 0.5\n" +
                           "2 0.02 0 0\n" + S(51) + " 0 1\n0 0 0 0\n";
  ASSERT_TRUE(Init(text));
  // The file announces two keyframes, but one without a single match is not stored.
  EXPECT_EQ(backend_.precomputed_matches().NumKeyframes(), 1u);
  const map_transport::StructureMatches matches = Query();
  // Three pairs were listed for column 1, and the two equal ones for landmark 100 became one.
  ASSERT_EQ(matches.size(), 2u);
  // Source keypoint of column 1, not the column.
  EXPECT_EQ(matches[0].keypoint_index, 21);
  EXPECT_EQ(matches[0].landmark_index, backend_.Data().GetLandmarkIndex(Id(101)));
  EXPECT_FLOAT_EQ(matches[0].distance, std::exp(-2.0f));
  EXPECT_EQ(matches[0].keyframe_indices, (std::vector<int32_t>{1}));
  EXPECT_EQ(matches[0].neighbor_rank, -1);
  EXPECT_EQ(matches[0].descriptor_index, -1);
  EXPECT_EQ(matches[1].landmark_index, backend_.Data().GetLandmarkIndex(Id(100)));
  EXPECT_EQ(matches[1].keyframe_indices, (std::vector<int32_t>{0, 1}));

  android_stand_in::ScopedLogCapture capture;
  // A keyframe with nothing but empty keypoint lines is answered like one the file does not
  // mention.
  EXPECT_TRUE(Query(51).empty());
  EXPECT_TRUE(testing::LoggedExactly(&capture, 6, "No matches for keyframe " + S(51)));

  map_transport::StructureMatches local;
  // Id(1) is keyframe index 0. Landmark 101 is seen by index 1 alone and drops out; landmark 100
  // stays and still lists both observers.
  backend_.GetStructureMatchesLocal(
      MakeImage(Id(50), Eigen::MatrixXf::Zero(16, 3), {}, 0.0, {}, {20, 21, 22}),
      {{Id(1), 0}}, &local, 0.0);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].landmark_index, backend_.Data().GetLandmarkIndex(Id(100)));
  EXPECT_EQ(local[0].keyframe_indices, (std::vector<int32_t>{0, 1}));
}

TEST_F(ExternalBackendTest, OnlyNeighboursAfterTheSortMerge) {
  // The sorted order is 100, 101, 100 with scores 3, 2, 1. The equal landmarks are not next to
  // each other, so neither is merged away, and the limit of three lets all of them through.
  const std::string text = "1\n" + S(50) + " 0 1\n" + "0 0 0 3 " + S(100) + " 3 " + S(101) +
                           " 2 " + S(100) + " 1\n";
  ASSERT_TRUE(Init(text));
  const map_transport::StructureMatches matches = Query();
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_FLOAT_EQ(matches[2].distance, std::exp(-1.0f));
}

TEST_F(ExternalBackendTest, BestOnlyWithOneNeighbourAndNoReplacement) {
  // Landmark 300 has the best score and takes the single place, but the map does not contain it.
  // Landmark 101 does not move up, so the result is empty.
  const std::string text = "1\n" + S(50) + " 0 1\n" + "0 0 0 2 " + S(300) + " 5 " + S(101) +
                           " 0\n";
  ASSERT_TRUE(Init(text, /*num_neighbors=*/1));
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(Query().empty());
  EXPECT_TRUE(testing::LoggedExactly(&capture, 6,
                                     "Landmark id " + S(300) + " not present in the database."));
}

TEST_F(ExternalBackendTest, ScoreZeroGivesDistanceOne) {
  ASSERT_TRUE(Init("1\n" + S(50) + " 0 1\n" + "0 0 0 1 " + S(101) + " 0\n", 1));
  const map_transport::StructureMatches matches = Query();
  ASSERT_EQ(matches.size(), 1u);
  // Exact comparison is fine here because exp(0) is exactly 1.
  EXPECT_EQ(matches[0].distance, 1.0f);
}

// Sets up the options by hand, because the fixture's Init writes a file and would replace the
// path. The directory in this path does not exist.
TEST_F(ExternalBackendTest, UnopenableFile) {
  options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(
      testing_util::BackendOptions("kd_tree", 16, 5.0, 3, 0.0));
  options_->precomputed_matches_file = ::testing::TempDir() + "/missing/none.txt";
  provider_ = testing_util::MakeProvider(*options_, testing_util::RandomRecords(16, 4, 5));
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(backend_.Init(*options_, *provider_));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, 6,
      "Could not open file " + options_->precomputed_matches_file +
          " for loading precomputed structure matches."));
}

TEST(ExternalBackendDeathTest, MalformedFiles) {
  // Start of a keyframe header; each case appends its own keypoint count.
  const std::string kf = S(50) + " 0 ";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Each text breaks one rule of the format. The expected messages quote the checked conditions,
  // so rewording a CHECK in the loader means changing the entry here.
  const std::vector<Case> cases = {
      {"missing pair", "1\n" + kf + "1\n0 0 0 2 " + S(100) + " 1\n",
       "Check failed: match_counter == num_matches"},
      {"missing keypoint line", "1\n" + kf + "2\n0 0 0 1 " + S(100) + " 1\n",
       "Check failed: kp_counter == num_keypoints"},
      {"missing keyframe", "2\n" + kf + "1\n0 0 0 1 " + S(100) + " 1\n",
       "Check failed: kf_counter == num_keyframes"},
      {"largest count and no lines", "18446744073709551615\n",
       "Check failed: kf_counter == num_keyframes"},
      {"repeated keyframe", "2\n" + kf + "1\n0 0 0 1 " + S(100) + " 1\n" + kf + "0\n",
       "Check failed: !precomputed_matches_.HasMatchesForKeyframe(query_kf_cam_id) "},
      {"repeated keypoint",
       "1\n" + kf + "2\n0 0 0 1 " + S(100) + " 1\n0 0 0 1 " + S(100) + " 1\n",
       "Check failed: kp_matches.emplace("},
      {"invalid keyframe id", "1\nnot-an-id 0 0\n", "Check failed: query_keyframe_id.IsValid() "},
      {"invalid landmark id", "1\n" + kf + "1\n0 0 0 1 zzz 1\n",
       "Check failed: landmark_id.IsValid() "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile("bad.txt", c.text);
    ExternalLocalizationBackend backend;
    // EXPECT_DEATH reads its pattern as a regular expression, and some messages contain
    // parentheses and dots, so they go through Literal. The crash happens in a child process,
    // which lets the loop go on with the next case.
    EXPECT_DEATH(backend.LoadPrecomputedMatches(path), Literal(c.message));
  }
}

TEST_F(ExternalBackendTest, DivergingLocationDies) {
  // Column 1 agrees in x, while y is 0.000001 instead of 0. That distance is the tolerance itself,
  // and the check demands less. Loading succeeds because locations are compared during the query.
  ASSERT_TRUE(Init("1\n" + S(50) + " 0 1\n" + "1 0.01 0.000001 1 " + S(100) + " 1\n"));
  EXPECT_DEATH(Query(), "diverge\\.");
}

}  // namespace
}  // namespace localization
