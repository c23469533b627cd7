// Relocalisation on the revisit world: the first session is the map (image by image, and as a
// product-quantised summary map); second-session frames go through the three query paths of the
// localizer and the relocalisation verification. Accepted shares are held by floors set a little
// below their first measurement.

#include <cstdio>
#include <memory>
#include <string>

#include "Eigen/Geometry"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/localization_backend/testing/summary_map_test_util.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"
#include "testing/revisit_world.h"

namespace localization {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;
// Turns degrees into radians, and doubles as the one-degree limit that RunPaths puts on
// theta_error.
constexpr double kDeg = M_PI / 180.0;

// The order matters: RunPaths casts 0, 1 and 2 to this type, and the Shares arrays and the printed
// names use the same positions.
enum class Path { kFull, kPrior, kTracking };

// Summary maps carry orientations measured from the observers' gravity, so their orientation
// test is off (min_cosine -1).
loop_closure::LoopDetectorInitOptions Options(const std::string& engine, bool orientation_test) {
  // Starts from the on-device preset and replaces just the engine and the matching options, so the
  // verification options come out the same whichever arguments are passed.
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  options.loop_detector_engine = engine;
  const auto& m = options.matching_engine_options;
  // The matching options are rebuilt whole, with the preset's values passed back in. m refers to
  // the very member being assigned, which works because the new object is complete before the
  // assignment overwrites the old one. A cosine cannot fall below -1, so that threshold lets every
  // orientation pair through.
  options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
      16, m.num_closest_words_for_nn_search(), m.knn_search_epsilon(), m.knn_max_radius(),
      m.num_neighbors(), m.vote_filter_type(),
      orientation_test ? m.min_orientation_cosine_similarity() : -1.0, false,
      m.inverted_file_block_storage_size());
  return options;
}

// Disturbs a pose by a known amount. The direction (0.6, 0.8, 0) has length 1, so metres is the
// exact size of the shift: 0.3 gives (0.18, 0.24, 0). The yaw turns the camera about the global z
// axis and leaves its position alone, since only the rotation is multiplied by it.
Pose Moved(const Pose& G_T_C, double metres, double yaw_degrees) {
  const Eigen::Matrix3d yaw =
      Eigen::AngleAxisd(yaw_degrees * kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return Pose((Eigen::Matrix<double, 3, 4>() << yaw * G_T_C.R(),
               G_T_C.translation() + metres * Eigen::Vector3d(0.6, 0.8, 0.0))
                  .finished());
}

// The errors mean something only when accepted is true; otherwise they keep their zeros, so
// callers must test accepted first.
struct Outcome {
  bool accepted = false;
  double p_error = 0.0;
  double theta_error = 0.0;  // radians
};

// Verifies match groups in order until one is accepted.
Outcome Relocalize(Localizer* localizer, const testing::RevisitFrame& frame, Path path,
                   const loop_closure::LoopDetectorOptionsVerification& verification) {
  // The full-map path leaves the query at its defaults. The other two get a prior derived from the
  // true pose but moved off it, by 0.3 m and 3 degrees or, for tracking, by 0.01 m and 0.2
  // degrees.
  QueryOptions query;
  loop_detector::LocalizationMode mode = loop_detector::kLocalizationFullMap;
  if (path == Path::kPrior) {
    query.G_T_C = Moved(frame.G_T_C, 0.3, 3.0);
    query.max_distance = 3.0;
    mode = loop_detector::kLocalizationWithPrior;
  } else if (path == Path::kTracking) {
    query.G_T_C = Moved(frame.G_T_C, 0.01, 0.2);
    query.track_map = true;
    mode = loop_detector::kMapTracking;
  }
  const QueryResult result = localizer->Query(frame.image, query);
  std::vector<map_transport::StructureMatches> groups;
  // Tracking matches are read from the debug information and form a single group, so this path has
  // one attempt at verification where the others may have several.
  if (path == Path::kTracking) {
    groups.push_back(result.debug_information.structure_matches);
  } else {
    for (const StructureMatchGroup& group : result.matches) groups.push_back(group.structure_matches);
  }
  loop_detector::GeometryVerifier verifier;
  Outcome outcome;
  for (const map_transport::StructureMatches& matches : groups) {
    CameraData data;
    const int n = static_cast<int>(matches.size());
    data.undistorted_measurements.resize(2, n);
    data.G_p_landmarks.resize(3, n);
    // Entry i of the feature ids and column i of both matrices must describe the same pair. A
    // match names a keypoint, while the measurements are stored by projected image column, so the
    // index is translated before it is used.
    for (int i = 0; i < n; ++i) {
      const int column = frame.image.GetProjectedImageIndex(matches[i].keypoint_index);
      data.feature_ids.push_back(column);
      data.undistorted_measurements.col(i) = frame.image.measurements_normalized.col(column);
      data.G_p_landmarks.col(i) = localizer->GetLandmarkPosition(matches[i].landmark_index);
    }
    std::vector<int> inliers;
    bool corrupt = false;
    // The verifier sees the disturbed prior in query.G_T_C, never the true pose; frame.G_T_C is
    // used afterwards, to measure the error of the pose RANSAC found.
    if (!verifier.VerifyStructureMatches(verification, mode, false, -1, Pose(), query.G_T_C, &data,
                                         &inliers, &corrupt, nullptr)) {
      continue;
    }
    outcome.accepted = true;
    geometry_toolbox::ErrorBetweenTwoTransformation(frame.G_T_C, data.G_T_C_ransac, &outcome.p_error,
                                                    &outcome.theta_error);
    break;
  }
  return outcome;
}

// Results for one map, indexed by the value of Path. accepted is a share from 0 to 1, while the
// other two are counts of accepted frames whose pose is too far off.
struct Shares {
  double accepted[3] = {0, 0, 0};
  int off_5cm_1deg[3] = {0, 0, 0};
  int off_50cm_5deg[3] = {0, 0, 0};
};

// Sends each query frame through all three paths on the same localizer, finishing one path before
// starting the next.
Shares RunPaths(Localizer* localizer, const std::vector<testing::RevisitFrame>& queries,
           const loop_closure::LoopDetectorOptionsVerification& verification) {
  Shares shares;
  for (int p = 0; p < 3; ++p) {
    int accepted = 0;
    for (const testing::RevisitFrame& frame : queries) {
      const Outcome o = Relocalize(localizer, frame, static_cast<Path>(p), verification);
      if (!o.accepted) continue;
      ++accepted;
      // Each comparison adds 0 or 1, and exceeding either the distance or the angle is enough. The
      // counts nest: an error of 0.06 m with no rotation raises the first only, one of 0.6 m
      // raises both.
      shares.off_5cm_1deg[p] += o.p_error > 0.05 || o.theta_error > kDeg;
      shares.off_50cm_5deg[p] += o.p_error > 0.5 || o.theta_error > 5 * kDeg;
    }
    // Rejected frames stay in the divisor, so 19 accepted out of 20 give 0.95. The query list must
    // not be empty, or the share becomes NaN.
    shares.accepted[p] = static_cast<double>(accepted) / queries.size();
  }
  return shares;
}

// Pairs each landmark id of the image with its true position in the world, keeping the image's
// order, so the maps are built without triangulation error.
LandmarkPositions Landmarks(const testing::RevisitWorld& world,
                            const loop_closure::ProjectedImage& image) {
  LandmarkPositions out;
  for (const generic::UniqueId& id : image.landmarks) out.emplace_back(id, world.LandmarkPosition(id));
  return out;
}

// Takes the frames by value so that the kept ones can be moved out. Indices 0, 2, 4 and so on
// survive: five frames leave three.
std::vector<testing::RevisitFrame> EverySecond(std::vector<testing::RevisitFrame> frames) {
  std::vector<testing::RevisitFrame> out;
  for (size_t i = 0; i < frames.size(); i += 2) {
    // The world's camera: 800 x 600 pixels, f = 500, centred.
    frames[i].image.horizontal_fov_normalized = Eigen::Vector2d(-0.8, 0.8);
    // Half the image size over the focal length: 400 / 500 = 0.8 across and 300 / 500 = 0.6 down.
    frames[i].image.vertical_fov_normalized = Eigen::Vector2d(-0.6, 0.6);
    out.push_back(std::move(frames[i]));
  }
  return out;
}

TEST(RelocalizationRevisitTest, SecondSessionRelocalizesAgainstFirst) {
  // Random seeding is switched off so that the shares, which are held against tight floors, do not
  // drift between runs.
  FLAGS_random_generator_use_random_seed = false;
  for (const bool repeated : {false, true}) {
    testing::RevisitWorldOptions world_options;
    world_options.repeated_texture = repeated;
    const testing::RevisitWorld world(world_options);
    const testing_util::Records records = {world.encoders().projection_matrix,
                                           world.encoders().quantizer,
                                           world.encoders().product_quantizer};
    const std::vector<testing::RevisitFrame> map_frames = world.Session(0, 0, 1);
    const std::vector<testing::RevisitFrame> queries = EverySecond(world.Session(1, 0, 1));

    // Image by image.
    const loop_closure::LoopDetectorInitOptions options = Options("inverted_multi_index", true);
    auto provider = testing_util::MakeProvider(options, records);
    auto by_image = Localizer::Create(options);
    // Init receives a raw pointer. The provider is declared before the localizer and is therefore
    // destroyed after it.
    ASSERT_TRUE(by_image->Init(provider.get()));
    for (const testing::RevisitFrame& frame : map_frames) {
      by_image->AddProjectedImageWithLandmarks(frame.image, frame.G_T_C,
                                               Landmarks(world, frame.image));
    }
    // The same map as a product-quantised summary map.
    const loop_closure::LoopDetectorInitOptions pq_options = Options("inverted_multi_index_pq", false);
    auto pq_provider = testing_util::MakeProvider(pq_options, records);
    // This backend answers no queries; it is filled with the same frames and landmarks only so
    // that SummaryOf can build the summary map from it.
    LocalizationBackend source;
    ASSERT_TRUE(source.Init(pq_options, *pq_provider));
    for (const testing::RevisitFrame& frame : map_frames) {
      source.AddProjectedImageWithLandmarks(frame.image, frame.G_T_C, Landmarks(world, frame.image));
    }
    auto by_summary = Localizer::Create(pq_options);
    ASSERT_TRUE(by_summary->Init(pq_provider.get()));
    by_summary->LoadSummaryMap(testing_util::SummaryOf(source, pq_options, testing_util::Form::kPQ,
                                                       map_frames, world.encoders()));

    const char* names[3] = {"full", "prior", "tracking"};
    for (Localizer* localizer : {by_image.get(), by_summary.get()}) {
      const bool summary = localizer == by_summary.get();
      // Both maps are judged with the same verification options, so a difference in their shares
      // comes from the map form and its matching.
      const Shares s = RunPaths(localizer, queries, options.verification_options);
      for (int p = 0; p < 3; ++p) {
        std::printf("%s world, %s map, %s: accepted %.3f, off 5 cm/1 deg %d, off 0.5 m/5 deg %d\n",
                    repeated ? "repeated" : "plain", summary ? "summary" : "image", names[p],
                    s.accepted[p], s.off_5cm_1deg[p], s.off_50cm_5deg[p]);
        SCOPED_TRACE(std::string(names[p]) + (summary ? " summary" : " image") +
                     (repeated ? " repeated" : " plain"));
        // An accepted pose that is grossly wrong fails the test in both worlds. The finer limit is
        // asserted only without repeated texture; with it, the count is just printed.
        EXPECT_EQ(s.off_50cm_5deg[p], 0);
        if (!repeated) EXPECT_EQ(s.off_5cm_1deg[p], 0);
        EXPECT_GE(s.accepted[p], 0.95);  // 1.0 first measured on every path and map form
      }
    }

    // The rejection check needs one run only, against the plain world's map that by_image still
    // holds.
    if (repeated) continue;
    // Frames of an unrelated world are never accepted.
    testing::RevisitWorldOptions other_options;
    // Apart from the seed, the other world uses the default options, as the plain mapped world
    // does.
    other_options.seed = 46;
    const testing::RevisitWorld other(other_options);
    const Shares unrelated = RunPaths(by_image.get(), EverySecond(other.Session(0, 0, 1)),
                                 options.verification_options);
    // Map tracking is left out: it pairs landmarks with keypoints near their projection under the
    // prior, so in the same room with the true pose as prior any pairing agrees with it.
    std::printf("unrelated world: accepted full %.3f, prior %.3f, tracking %.3f\n",
                unrelated.accepted[0], unrelated.accepted[1], unrelated.accepted[2]);
    // Comparing exactly with zero is sound here: no accepted frames gives 0 / n, which is exactly
    // 0.0, and a single acceptance makes it positive.
    EXPECT_EQ(unrelated.accepted[0], 0.0);
    EXPECT_EQ(unrelated.accepted[1], 0.0);
  }
}

}  // namespace
}  // namespace localization
