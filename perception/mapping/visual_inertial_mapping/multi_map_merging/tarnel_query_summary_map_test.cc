// A map that holds a localization summary map is loaded into a localizer from the summary map,
// with the encoder files read from disk.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "base/generic/random_generator.h"
#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/localization_backend/testing/summary_map_test_util.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/testing/merge_test_world.h"
#include "testing/revisit_world.h"

namespace multi_map_merging {
namespace {

namespace trainer = loop_closure::encoder_trainer;

// The world's encoders as the disk reader's folder tree, removed again at the end.
class EncoderTree {
 public:
  // The three encoder files go into one subfolder each below the feature folder. The property is
  // set last, and it holds the root above that folder, so it points at a tree that is already
  // complete.
  explicit EncoderTree(const trainer::Encoders& encoders) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a string literal.
    char pattern[] = "/tmp/summary_map_encodersXXXXXX";
    root_ = mkdtemp(pattern);
    const std::string base = root_ + "/lens_invariant_ocvfreak";
    Write(base, "projection_matrices", trainer::kProjectionMatrixFile,
          trainer::SerializeProjectionMatrix(encoders.projection_matrix));
    Write(base, "inverted_multi_indices", trainer::kQuantizerFile,
          trainer::SerializeQuantizer(encoders.quantizer));
    Write(base, "product_quantizers", trainer::kProductQuantizerFile,
          trainer::SerializeProductQuantizer(encoders.product_quantizer));
    android_stand_in::SetSystemProperty("ro.quarlo.loop_closure_path", root_);
  }
  // The property is cleared before the folder goes, so it does not name a deleted folder.
  ~EncoderTree() {
    android_stand_in::ClearSystemProperty("ro.quarlo.loop_closure_path");
    std::filesystem::remove_all(root_);
  }

 private:
  // create_directories makes missing parents and accepts existing ones, so the calls can come in
  // any order. The temporary stream closes at the end of its statement, which puts the bytes on
  // disk before the next step.
  void Write(const std::string& base, const std::string& set, const std::string& name,
             const std::string& bytes) {
    std::filesystem::create_directories(base + "/" + set);
    std::ofstream(base + "/" + set + "/" + name, std::ios::binary) << bytes;
  }

  std::string root_;
};

// Fills a backend with one lap, turns it into a product-quantised summary, attaches that to a map
// of the same lap and updates a localizer whose options name another engine and dimension. The
// checks then cover options, counts, positions, the log and a real query.
TEST(UpdateLocalizerTest, LoadsASummaryMapAloneWithItsEncodersFromDisk) {
  // Set before the world is built, so that random draws made from there on repeat from run to run.
  FLAGS_random_generator_use_random_seed = false;
  const testing::RevisitWorld world(testing::RevisitWorldOptions{});
  const EncoderTree tree(world.encoders());
  const std::vector<testing::RevisitFrame> lap = world.Session(0, 0, 1);

  // The first session's map as a product-quantised summary map, inside a map of the same frames.
  loop_closure::LoopDetectorInitOptions pq_options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  pq_options.loop_detector_engine = "inverted_multi_index_pq";
  // The source backend is handed its encoders in memory here; the folder tree is there for the
  // localizer made further down.
  auto provider = localization::testing_util::MakeProvider(
      pq_options, {world.encoders().projection_matrix, world.encoders().quantizer,
                   world.encoders().product_quantizer});
  localization::LocalizationBackend source;
  ASSERT_TRUE(source.Init(pq_options, *provider));
  for (const testing::RevisitFrame& frame : lap) {
    localization::LandmarkPositions landmarks;
    for (const generic::UniqueId& id : frame.image.landmarks) {
      landmarks.emplace_back(id, world.LandmarkPosition(id));
    }
    source.AddProjectedImageWithLandmarks(frame.image, frame.G_T_C, landmarks);
  }
  std::shared_ptr<map_structure::LocalizationSummaryMap> summary = localization::testing_util::SummaryOf(
      source, pq_options, localization::testing_util::Form::kPQ, lap, world.encoders());
  // The summary has to carry its own dimension and encoder ids, because the localizer's options
  // are made to disagree with them. The ids belong to the same encoders that were written to disk
  // above.
  summary->projected_descriptor_dimensionality = 16;
  summary->projection_matrix_id = world.encoders().projection_matrix.id;
  summary->product_quantizer_id = world.encoders().product_quantizer.id;
  const std::shared_ptr<map_structure::Map> map = world.BuildMap(lap);
  map->SetLocalizationSummaryMap(summary);

  // A localizer made for a whole-map KD-tree of 8 dimensions: the summary map decides.
  loop_closure::LoopDetectorInitOptions options = pq_options;
  options.loop_detector_engine = "kd_tree";
  options.matching_engine_options.set_projected_descriptor_dimensions(8);
  auto localizer = localization::Localizer::Create(options);
  // Opened right before the update, so that the entries searched below include what the update
  // logs.
  android_stand_in::ScopedLogCapture capture;
  UpdateLocalizer(*map, localizer.get());

  // The options went in as kd_tree with 8 dimensions and must come out as the summary's engine
  // with 16.
  EXPECT_EQ(localizer->GetOptions().loop_detector_engine, "inverted_multi_index_pq");
  EXPECT_EQ(localizer->GetOptions().matching_engine_options.projected_descriptor_dimensions(), 16);
  EXPECT_EQ(localizer->GetNumKeyframes(), static_cast<int>(lap.size()));
  // Samples landmarks 0, 97, 194 and so on. A landmark index is the column in the summary's
  // position matrix, and the comparison is exact because positions are to be taken over unchanged.
  for (int l = 0; l < summary->landmark_positions.cols(); l += 97) {
    EXPECT_EQ(localizer->GetLandmarkPosition(l), summary->landmark_positions.col(l));
  }
  // Nothing of the map's keyframes went in.
  for (const auto& entry : capture.Entries()) {
    // This matches on message text, so the string must follow the wording of the log it looks for.
    EXPECT_EQ(entry.text.find("Localizer refreshing"), std::string::npos) << entry.text;
  }
  // The query frame comes from another session than the stored lap, so a match has to be found
  // across sessions.
  const testing::RevisitFrame query = world.Session(1, 0, 1)[7];
  EXPECT_FALSE(localizer->Query(query.image, localization::QueryOptions()).matches.empty());

  merge_testing::WorldLocalizer other_kind;
  // WorldLocalizer shares the base class but is not a localization::Localizer. The death check
  // runs the call in a child process, so the abort does not end this test; the pattern is a
  // regular expression, hence the escaped full stop.
  EXPECT_DEATH(UpdateLocalizer(*map, &other_kind),
               "A localization summary map is loaded only into a localization::Localizer\\.");
}

}  // namespace
}  // namespace multi_map_merging
