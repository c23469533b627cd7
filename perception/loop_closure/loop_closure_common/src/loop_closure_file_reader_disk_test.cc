/*
 * Runs LoopClosureFileReaderDisk on real files in a temporary tree. Each test writes encoder bytes
 * under the layout root, descriptor type, set folder, then points a reader at the root and checks
 * the records, the latest id and the captured log lines. Outputs often start with a leftover
 * record or id, so that clearing a map can be told apart from leaving a value alone. Log captures
 * are scoped objects and see only what is logged while they live.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_disk.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "gtest/gtest.h"
#include "testing/log_lines.h"
#include "kx/perception/testing/encoder_files_for_test.h"

namespace loop_closure {
namespace {

using kx::perception::testing::ProductQuantizerBytes;
using kx::perception::testing::ProjectionMatrixBytes;
using kx::perception::testing::QuantizerBytes;

using kx::perception::testing::Id;
using kx::perception::testing::kA;
using kx::perception::testing::kB;
using kx::perception::testing::kPrevious;

// These are Android's log priority values; a higher number is more severe.
constexpr int kWarning = 5;
constexpr int kError = 6;
constexpr char kType[] = "lens_invariant_ocvfreak";

// A folder tree of its own under the test's temporary folder, removed afterwards.
class TempRoot {
 public:
  TempRoot() {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/lc_disk_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer; the
    // resulting name is copied into root_.
    root_ = mkdtemp(&pattern[0]);
  }
  ~TempRoot() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  const std::string& root() const { return root_; }
  std::string Folder(const std::string& set) const { return root_ + "/" + kType + "/" + set; }
  // Creates one level at a time, because mkdir does not make parents. For "a/b" it makes root/a
  // and then root/a/b. Levels that already exist just make mkdir fail, which is harmless, so
  // repeated calls are fine.
  void MakeFolder(const std::string& relative) const {
    std::string path = root_;
    size_t begin = 0;
    while (begin < relative.size()) {
      size_t end = relative.find('/', begin);
      if (end == std::string::npos) end = relative.size();
      path += "/" + relative.substr(begin, end - begin);
      mkdir(path.c_str(), 0755);
      begin = end + 1;
    }
  }
  std::string Write(const std::string& set, const std::string& name,
                    const std::string& bytes) const {
    MakeFolder(std::string(kType) + "/" + set);
    const std::string path = Folder(set) + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader can open the path. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::string root_;
};

bool Logged(android_stand_in::ScopedLogCapture* capture, int priority, const std::string& message) {
  return ::testing::LoggedExactly(capture, priority, message);
}

TEST(LoopClosureFileReaderDiskTest, LoadAllProjectionMatrices) {
  struct File {
    std::string name;
    std::string bytes;
  };
  // One folder load: the files to write, then the expected map, latest id and log lines. Stored
  // records and the latest id are listed separately because a record can be kept without becoming
  // the latest, as with version 7.
  struct Row {
    const char* what;
    std::vector<File> files;
    std::vector<std::pair<std::string, int>> stored;  // id and version of each record
    std::string latest;                               // "" when it stays as it was
    std::vector<std::pair<int, std::string>> lines;   // "@" stands for the set folder
  };
  // Expected whenever no file could become the latest, even if a record was stored.
  const std::string kCouldNotFind = "Could not find at least one file in @.";
  const Row kRows[] = {
      {"versions 5 and 6",
       {{"projection_matrix_16_5.p", ProjectionMatrixBytes(5, kA)},
        {"projection_matrix_16_6.p", ProjectionMatrixBytes(6, kB)}},
       {{kA, 5}, {kB, 6}}, kB, {}},
      {"version 7 alone is kept but never the latest",
       {{"projection_matrix_16_7.p", ProjectionMatrixBytes(7, kA)}},
       {{kA, 7}}, "", {{kError, kCouldNotFind}}},
      {"name says 6, file stores 5",
       {{"projection_matrix_16_6.p", ProjectionMatrixBytes(5, kA)}},
       {}, "",
       {{kError, "File @/projection_matrix_16_6.p has version 6 encoded in filename, but "
                 "internally stores 5"},
        {kError, kCouldNotFind}}},
      {"names without a version, other suffixes and hidden files",
       {{"notes.p", ProjectionMatrixBytes(6, kB)},
        {"readme.txt", ProjectionMatrixBytes(6, kB)},
        {".hidden_6.p", ProjectionMatrixBytes(6, kB)},
        {"projection_matrix_16_6.p", ProjectionMatrixBytes(6, kA)}},
       {{kA, 6}}, kA, {{kWarning, "Failed to extract version number from @/notes.p"}}},
      {"one id twice: the higher trailing number is read first and wins",
       {{"a_16_5.p", ProjectionMatrixBytes(5, kA)}, {"b_16_6.p", ProjectionMatrixBytes(6, kA)}},
       {{kA, 6}}, kA, {}},
      {"bytes that do not parse",
       {{"projection_matrix_16_6.p", std::string("\xff\xff\xff", 3)}},
       {}, "",
       {{kError, "Failed to parse protobuf from file: @/projection_matrix_16_6.p"},
        {kError, "Could not read protobuf file from @/projection_matrix_16_6.p"},
        {kError, kCouldNotFind}}},
      {"a matrix whose values do not fill it is an unreadable file",
       {{"projection_matrix_16_6.p", ProjectionMatrixBytes(6, kA, /*values=*/5)},
        {"projection_matrix_16_5.p", ProjectionMatrixBytes(5, kB)}},
       {{kB, 5}}, kB,
       {{kError, "Could not read protobuf file from @/projection_matrix_16_6.p"}}},
      {"a record without an id",
       {{"projection_matrix_16_6.p", ProjectionMatrixBytes(6, "")}},
       {}, "",
       {{kError, "Check failed: stored_type.id.IsValid() "}, {kError, kCouldNotFind}}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // A fresh tree for each row keeps files of earlier rows out of the folder.
    TempRoot tree;
    for (const File& f : row.files) tree.Write("projection_matrices", f.name, f.bytes);
    const std::string folder = tree.Folder("projection_matrices");
    LoopClosureFileReaderDisk reader(tree.root());
    // The leftover record must be gone after the load; the size check below would count it.
    ProjectionMatrixMap matrices{{Id(kPrevious), ProjectionMatrixData()}};
    generic::UniqueId latest = Id(kPrevious);
    android_stand_in::ScopedLogCapture capture;
    reader.LoadAllProjectionMatrices(kType, &matrices, &latest);
    // Fatal on mismatch, so at() below is not reached with a map of the wrong size.
    ASSERT_EQ(matrices.size(), row.stored.size());
    for (const auto& s : row.stored) {
      ASSERT_EQ(matrices.count(Id(s.first)), 1u) << s.first;
      EXPECT_EQ(matrices.at(Id(s.first)).version, s.second);
    }
    // An empty expectation means that the id set before the load has to survive it.
    EXPECT_EQ(latest, Id(row.latest.empty() ? kPrevious : row.latest));
    for (const auto& line : row.lines) {
      std::string message = line.second;
      const size_t at = message.find('@');
      // The folder name is random, so it can be filled in only now. Only the first "@" is
      // replaced, and no expected line has more than one.
      if (at != std::string::npos) message.replace(at, 1, folder);
      EXPECT_TRUE(Logged(&capture, line.first, message)) << message;
    }
    // A row without expected lines must log nothing at warning level or above; lower priorities
    // are allowed.
    if (row.lines.empty()) {
      for (const auto& e : capture.Entries()) EXPECT_LT(e.priority, kWarning) << e.text;
    }
    // Files with another suffix or a leading dot have to be skipped silently, not merely rejected,
    // so their names may not show up in any message.
    for (const auto& e : capture.Entries()) {
      EXPECT_EQ(e.text.find("readme"), std::string::npos);
      EXPECT_EQ(e.text.find("hidden"), std::string::npos);
    }
  }
}

TEST(LoopClosureFileReaderDiskTest, QuantizersAndProductQuantizersFromTheirFolders) {
  TempRoot tree;
  tree.Write("inverted_multi_indices", "inverted_multi_index_quantizer_16_6.p",
             QuantizerBytes(6, kA));
  tree.Write("product_quantizers", "inverted_multi_index_product_quantizer_16_8_16_1_6.p",
             ProductQuantizerBytes(6, kB));
  // The original reader is a temporary that is gone after this statement, so the loads below also
  // prove that the clone holds its own root path.
  auto reader = LoopClosureFileReaderDisk(tree.root()).Clone();
  QuantizerMap quantizers;
  ProductQuantizerMap products;
  generic::UniqueId latest_quantizer, latest_product;
  reader->LoadAllInvertedMultiIndices(kType, &quantizers, &latest_quantizer);
  reader->LoadAllProductQuantizers(kType, &products, &latest_product);
  ASSERT_EQ(quantizers.size(), 1u);
  EXPECT_EQ(latest_quantizer, Id(kA));
  EXPECT_EQ(quantizers.at(Id(kA)).words_first_half.cols(), 4);
  EXPECT_EQ(quantizers.at(Id(kA)).num_descriptor_dimensions, 4);
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(latest_product, Id(kB));
  EXPECT_EQ(products.at(Id(kB)).quantizer_centers_second_half.cols(), 24);
}

TEST(LoopClosureFileReaderDiskTest, MissingFoldersAndOtherTypesLoadNothing) {
  TempRoot tree;
  // Creates the descriptor folder but no set folder, which is what the first case needs.
  tree.MakeFolder(std::string(kType));
  const struct {
    std::string root;
    std::string type;
    std::string line;  // "" for none
  } kCases[] = {
      {tree.root(), kType, ""},  // no set folder
      {tree.root(), "vtrack",
       "Check failed: feature_descriptor == engine_data::kFeatureDetectorLIFT Detector vtrack not "
       "supported."},
      {tree.root() + "/absent", kType,
       "Check failed: generic::DirectoryExists(descriptor_sub_path) Path for feature-descriptor "
       "type " + tree.root() + "/absent/" + kType + " does not exist."},
  };
  for (const auto& c : kCases) {
    LoopClosureFileReaderDisk reader(c.root);
    // All cases must empty the map and keep the id, whether or not they log something.
    ProductQuantizerMap products{{Id(kPrevious), ProductQuantizerData()}};
    generic::UniqueId latest = Id(kPrevious);
    android_stand_in::ScopedLogCapture capture;
    reader.LoadAllProductQuantizers(c.type, &products, &latest);
    EXPECT_TRUE(products.empty());
    EXPECT_EQ(latest, Id(kPrevious));
    if (c.line.empty()) {
      // A missing set folder is a normal state, so not even a low-priority line is accepted.
      EXPECT_TRUE(capture.Entries().empty());
    } else {
      EXPECT_TRUE(Logged(&capture, kError, c.line)) << c.line;
    }
  }
}

TEST(LoopClosureFileReaderDiskTest, SingleFileLoads) {
  TempRoot tree;
  // The name says 6 while the record stores 4. A folder load would reject this file, but a
  // single-file load does not compare the two.
  const std::string good = tree.Write("x", "m_6.p", ProjectionMatrixBytes(4, kA));
  const std::string short_matrix = tree.Write("x", "s_6.p", ProjectionMatrixBytes(4, kB, 5));
  // The root does not exist, which shows that single-file loads use the full path and ignore the
  // root.
  LoopClosureFileReaderDisk reader("/nowhere");
  ProjectionMatrixData record;
  EXPECT_TRUE(reader.LoadProjectionMatrix(good, &record));
  EXPECT_EQ(record.version, 4);
  EXPECT_EQ(record.id, Id(kA));
  EXPECT_EQ(record.projection_matrix.rows(), 2);

  // One file parses but has too few values, the other does not exist; both must end in the same
  // error line.
  for (const std::string& path : {short_matrix, tree.root() + "/none.p"}) {
    ProjectionMatrixData untouched;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_FALSE(reader.LoadProjectionMatrix(path, &untouched));
    EXPECT_FALSE(untouched.id.IsValid());
    // A default record has version 6, while the short file stores 4, so 6 shows that nothing was
    // copied from the failed read.
    EXPECT_EQ(untouched.version, 6);
    EXPECT_TRUE(Logged(&capture, kError, "Could not read protobuf file from " + path));
  }
  QuantizerData quantizer;
  EXPECT_FALSE(reader.LoadInvertedMultiIndex(good, &quantizer));  // not a quantizer's matrices
  ProductQuantizerData product;
  EXPECT_FALSE(reader.LoadProductQuantizer(tree.root() + "/none.p", &product));
}

TEST(LoopClosureFilesPathTest, PropertyOrDefault) {
  TempRoot tree;
  android_stand_in::SetSystemProperty("ro.quarlo.loop_closure_path", tree.root());
  {
    // The inner scope ends this capture before the second one starts.
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(GetLoopClosureFilesPath(), tree.root());
    EXPECT_TRUE(capture.Entries().empty());
  }
  // The property is process-wide, so it is cleared both to reach the default and to keep it from
  // other tests.
  android_stand_in::ClearSystemProperty("ro.quarlo.loop_closure_path");
  android_stand_in::ScopedLogCapture capture;
  // Expects that the default folder is absent on the machine running the test. The path is
  // returned all the same, along with the error.
  EXPECT_EQ(GetLoopClosureFilesPath(), "/sdcard/config");
  EXPECT_TRUE(Logged(&capture, kError,
                     "Check failed: generic::DirectoryExists(loop_closure_files_path) Provided "
                     "root path for loop-closure files /sdcard/config does not exist."));
}

// The messages quote parameter names, so renaming a parameter in the reader breaks these matches.
// The root does not exist either, which shows that the null checks come before any folder access.
TEST(LoopClosureFileReaderDiskDeathTest, NullOutputsAreFatal) {
  LoopClosureFileReaderDisk reader("/nowhere");
  ProjectionMatrixMap matrices;
  generic::UniqueId id;
  EXPECT_DEATH(reader.LoadProjectionMatrix("x", nullptr), "'projection_matrix' Must be non NULL");
  EXPECT_DEATH(reader.LoadAllProjectionMatrices(kType, &matrices, nullptr),
               "'latest_projection_matrix_id' Must be non NULL");
  EXPECT_DEATH(reader.LoadAllProductQuantizers(kType, nullptr, &id),
               "'product_quantizers' Must be non NULL");
}

}  // namespace
}  // namespace loop_closure
