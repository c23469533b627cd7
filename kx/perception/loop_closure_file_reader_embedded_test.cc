/*
 * Feeds the embedded loop-closure reader small in-memory tables of named bytes and checks the maps
 * it fills, the latest id it reports and the lines it logs. A test builds a TestTable and gives
 * its files and count to a reader; where log lines matter it opens a ScopedLogCapture before the
 * loads. Projection matrices go through a list of cases, and the other tests share one table with
 * a file of each kind.
 */
#include "kx/perception/loop_closure_file_reader_embedded.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "testing/log_lines.h"
#include "kx/perception/testing/encoder_files_for_test.h"

namespace kx {
namespace perception {
namespace {

using testing::kInvertedMultiIndices;
using testing::kProductQuantizers;
using testing::kProjectionMatrices;
using testing::ProductQuantizerBytes;
using testing::ProjectionMatrixBytes;
using testing::QuantizerBytes;
using testing::TestTable;

// Android log priorities: 4 is info, 5 is warning and 6 is error.
constexpr int kInfo = 4;
using testing::kA;
using testing::kB;
using testing::kPrevious;
using testing::Id;

constexpr int kWarning = 5;
constexpr int kError = 6;

// Only the tail of the name varies, because the version is read from there: "x_6" gives
// projection_matrix_16_x_6.p, still version 6, so two names can share a version.
std::string PmName(const std::string& last_piece) {
  return std::string(kProjectionMatrices) + "/projection_matrix_16_" + last_piece + ".p";
}

bool Logged(android_stand_in::ScopedLogCapture* capture, int priority, const std::string& message) {
  return ::testing::LoggedExactly(capture, priority, message);
}

const std::string kCouldNotFind =
    std::string("Could not find at least one file in ") + kProjectionMatrices + ".";

TEST(LoopClosureFileReaderEmbeddedTest, LoadAllProjectionMatrices) {
  struct Entry {
    std::string name;
    std::string bytes;
  };
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, int>> stored;  // id and version of each stored record
    std::string latest;                               // "" when it stays as it was
    std::vector<std::pair<int, std::string>> lines;   // logged, with their priority
    // In the rows below this is true exactly where latest is empty, even if a record was stored,
    // as with version 7 alone.
    bool could_not_find;
  };
  const std::string other = std::string(kInvertedMultiIndices) + "/inverted_multi_index_quantizer_16_6.p";
  // Version 6 decides the latest id: 5 then 6 gives kB, 6 then 5 gives kA, and 7 alone is stored
  // but leaves latest as it was. Records are kept by id and the first one wins: kA at 5 and again
  // at 6 stays at version 5 in the map, yet the version 6 file still makes kA the latest. A file
  // whose name and message disagree on the version is not stored. After bytes that fail to parse,
  // the version reads as 6, so the file named 5 also logs a mismatch.
  const Row kRows[] = {
      {"versions 5 then 6",
       {{PmName("5"), ProjectionMatrixBytes(5, kA)}, {PmName("6"), ProjectionMatrixBytes(6, kB)}},
       {{kA, 5}, {kB, 6}}, kB, {}, false},
      {"versions 6 then 5",
       {{PmName("6"), ProjectionMatrixBytes(6, kA)}, {PmName("5"), ProjectionMatrixBytes(5, kB)}},
       {{kA, 6}, {kB, 5}}, kA, {}, false},
      {"version 7 alone", {{PmName("7"), ProjectionMatrixBytes(7, kA)}}, {{kA, 7}}, "", {}, true},
      {"two of version 6: the first is the latest",
       {{PmName("6"), ProjectionMatrixBytes(6, kA)}, {PmName("x_6"), ProjectionMatrixBytes(6, kB)}},
       {{kA, 6}, {kB, 6}}, kA, {}, false},
      {"one id at 5 then 6: the first stays, the id is the latest",
       {{PmName("5"), ProjectionMatrixBytes(5, kA)}, {PmName("6"), ProjectionMatrixBytes(6, kA)}},
       {{kA, 5}}, kA, {}, false},
      {"name 6, message 5",
       {{PmName("6"), ProjectionMatrixBytes(5, kA)}},
       {}, "",
       {{kError, "File " + PmName("6") + " has version 6 encoded in filename, but internally stores 5"}},
       true},
      {"empty table", {}, {}, "", {}, true},
      {"entry of another folder",
       {{other, QuantizerBytes(6, kB)}, {PmName("6"), ProjectionMatrixBytes(6, kA)}},
       {{kA, 6}}, kA,
       {{kInfo, "file=" + other + " base_path=" + kProjectionMatrices},
        {kInfo, "no match to base path, skipping."},
        {kInfo, "file=" + PmName("6") + " base_path=" + kProjectionMatrices}},
       false},
      {"name without a version",
       {{PmName("x6"), ProjectionMatrixBytes(6, kA)}},
       {}, "", {{kWarning, "Failed to extract version number from " + PmName("x6")}}, true},
      {"digit followed by letters", {{PmName("6abc"), ProjectionMatrixBytes(6, kA)}}, {{kA, 6}}, kA, {}, false},
      {"missing id: reported and skipped, the next file still read",
       {{PmName("6"), ProjectionMatrixBytes(6, "")}, {PmName("x_6"), ProjectionMatrixBytes(6, kB)}},
       {{kB, 6}}, kB,
       {{kError, "Check failed: stored_type.id.IsValid() "}, {kError, "Failed to parse UUID from "}},
       false},
      {"malformed id",
       {{PmName("6"), ProjectionMatrixBytes(6, "not-an-id")}},
       {}, "",
       {{kError, "Check failed: stored_type.id.IsValid() "},
        {kError, "Failed to parse UUID from not-an-id"}},
       true},
      {"bytes that do not parse",
       {{PmName("6"), "\xff\xff"}}, {}, "",
       {{kError, "Could not read protobuf file from " + PmName("6")}}, true},
      {"bytes that do not parse, named 5",
       {{PmName("5"), "\xff\xff"}}, {}, "",
       {{kError, "Could not read protobuf file from " + PmName("5")},
        {kError, "File " + PmName("5") + " has version 5 encoded in filename, but internally stores 6"}},
       true},
      {"matrix that does not convert", {{PmName("6"), ProjectionMatrixBytes(6, kA, 5)}}, {}, "", {}, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    TestTable table;
    for (const Entry& e : row.entries) table.Add(e.name, e.bytes);
    LoopClosureFileReaderEmbedded reader(table.files(), table.count());
    loop_closure::ProjectionMatrixMap map;
    map[Id(kPrevious)] = loop_closure::ProjectionMatrixData();  // cleared by the call
    // Starts from an id that no row stores, so a latest that was left alone can be told from one
    // that was set.
    generic::UniqueId latest = Id(kPrevious);
    android_stand_in::ScopedLogCapture capture;
    reader.LoadAllProjectionMatrices("lens_invariant_ocvfreak", &map, &latest);

    // The ids within a row differ, so an equal size plus a hit for each id means the map holds
    // exactly these records. A surviving kPrevious entry would make it one too large.
    EXPECT_EQ(map.size(), row.stored.size());
    for (const auto& stored : row.stored) {
      const auto it = map.find(Id(stored.first));
      ASSERT_NE(it, map.end()) << stored.first;
      EXPECT_EQ(it->second.version, stored.second);
      EXPECT_EQ(it->second.id, Id(stored.first));
      EXPECT_EQ(it->second.projection_matrix.rows(), 2);
      EXPECT_EQ(it->second.projection_matrix(1, 2), 2.5f);
    }
    EXPECT_EQ(latest, Id(row.latest.empty() ? kPrevious : row.latest));
    // Only the presence of these lines is checked, so a row may log more than it lists. rfind with
    // position 0 is a prefix test: the UUID lines are looked up with Contains, the others must
    // match exactly.
    for (const auto& line : row.lines) {
      EXPECT_TRUE(line.second.rfind("Failed to parse UUID from ", 0) == 0
                      ? capture.Contains(line.first, line.second)
                      : Logged(&capture, line.first, line.second))
          << line.second;
    }
    // Checked both ways, unlike the lines above: the message must also be absent when a latest id
    // was found.
    EXPECT_EQ(Logged(&capture, kError, kCouldNotFind), row.could_not_find);
  }
}

// The built-in layout: one file of each kind, each in its own folder.
TestTable ThreeKinds() {
  // The order matters: tests pick the projection matrix as files()[2]. The three ids differ, so a
  // reader that took a file from the wrong folder would report the wrong id as the latest.
  TestTable table;
  table.Add(std::string(kInvertedMultiIndices) + "/inverted_multi_index_quantizer_16_6.p",
            QuantizerBytes(6, kA));
  table.Add(std::string(kProductQuantizers) + "/inverted_multi_index_product_quantizer_16_8_16_1_6.p",
            ProductQuantizerBytes(6, kB));
  table.Add(PmName("6"), ProjectionMatrixBytes(6, kPrevious));
  return table;
}

size_t CountLines(android_stand_in::ScopedLogCapture* capture, const std::string& message) {
  size_t n = 0;
  for (const auto& e : capture->Entries()) n += e.text.find(message) != std::string::npos;
  return n;
}

TEST(LoopClosureFileReaderEmbeddedTest, EachKindTakesTheFileInItsOwnFolder) {
  const TestTable table = ThreeKinds();
  LoopClosureFileReaderEmbedded reader(table.files(), table.count());
  // One capture spans all three loads, so the counts below add up from call to call.
  android_stand_in::ScopedLogCapture capture;

  loop_closure::QuantizerMap quantizers;
  generic::UniqueId latest_quantizer;
  reader.LoadAllInvertedMultiIndices("lens_invariant_ocvfreak", &quantizers, &latest_quantizer);
  ASSERT_EQ(quantizers.size(), 1u);
  EXPECT_EQ(latest_quantizer, Id(kA));
  EXPECT_EQ(quantizers[Id(kA)].num_descriptor_dimensions, 4);
  EXPECT_EQ(quantizers[Id(kA)].words_second_half.cols(), 4);
  // Three files, one in the right folder, so two are skipped.
  EXPECT_EQ(CountLines(&capture, "no match to base path, skipping."), 2u);

  loop_closure::ProductQuantizerMap product_quantizers;
  generic::UniqueId latest_product_quantizer;
  reader.LoadAllProductQuantizers("lens_invariant_ocvfreak", &product_quantizers,
                                  &latest_product_quantizer);
  ASSERT_EQ(product_quantizers.size(), 1u);
  EXPECT_EQ(latest_product_quantizer, Id(kB));
  EXPECT_EQ(product_quantizers[Id(kB)].number_of_centers, 3);
  EXPECT_EQ(product_quantizers[Id(kB)].quantizer_centers_first_half.cols(), 24);
  // This file belongs to another folder and is still named in the log, so the line alone does not
  // mean that a file was read.
  EXPECT_TRUE(Logged(&capture, kInfo,
                     std::string("file=") + table.files()[2].name + " base_path=" + kProductQuantizers));

  loop_closure::ProjectionMatrixMap matrices;
  generic::UniqueId latest_matrix;
  reader.LoadAllProjectionMatrices("lens_invariant_ocvfreak", &matrices, &latest_matrix);
  EXPECT_EQ(matrices.size(), 1u);
  EXPECT_EQ(latest_matrix, Id(kPrevious));
  // Two skips in each of three loads make 6.
  EXPECT_EQ(CountLines(&capture, "no match to base path, skipping."), 6u);
  EXPECT_EQ(CountLines(&capture, "Could not find at least one file in "), 0u);
}

TEST(LoopClosureFileReaderEmbeddedTest, SameMapForAnyDescriptorTypeAnyCallAndAnyClone) {
  const TestTable table = ThreeKinds();
  LoopClosureFileReaderEmbedded reader(table.files(), table.count());
  const std::unique_ptr<loop_closure::LoopClosureFileReaderBase> clone = reader.Clone();
  std::vector<std::pair<size_t, generic::UniqueId>> results;
  // Takes the base pointer so that the reader and its clone go through the same call. latest is
  // new each time, so no id carries over from an earlier load.
  auto load = [&](loop_closure::LoopClosureFileReaderBase* r, const std::string& type,
                  loop_closure::ProductQuantizerMap* map) {
    generic::UniqueId latest;
    r->LoadAllProductQuantizers(type, map, &latest);
    results.emplace_back(map->size(), latest);
  };
  loop_closure::ProductQuantizerMap map;
  load(&reader, "lens_invariant_ocvfreak", &map);
  load(&reader, "lens_invariant_ocvfreak", &map);  // the same map again: cleared first
  // The descriptor type does not choose the file: this load must give the same single record as
  // the two before it.
  load(&reader, "vtrack", &map);
  loop_closure::ProductQuantizerMap other;
  load(clone.get(), "ocvfreak", &other);
  for (const auto& r : results) {
    EXPECT_EQ(r.first, 1u);
    EXPECT_EQ(r.second, Id(kB));
  }
}

TEST(LoopClosureFileReaderEmbeddedTest, SingleFileLoadsAreNotOffered) {
  const TestTable table = ThreeKinds();
  LoopClosureFileReaderEmbedded reader(table.files(), table.count());
  android_stand_in::ScopedLogCapture capture;
  // A name the table does hold, so the refusals below do not come from a missing file.
  const std::string name = table.files()[2].name;

  loop_closure::ProjectionMatrixData matrix;
  // 99 is a marker: finding it again after the call shows that the version was not overwritten.
  // The other two outputs get the same marker.
  matrix.version = 99;
  EXPECT_FALSE(reader.LoadProjectionMatrix(name, &matrix));
  EXPECT_EQ(matrix.version, 99);
  EXPECT_FALSE(matrix.id.IsValid());
  loop_closure::InvertedMultiIndexQuantizerData quantizer;
  quantizer.version = 99;
  EXPECT_FALSE(reader.LoadInvertedMultiIndex(name, &quantizer));
  EXPECT_EQ(quantizer.version, 99);
  loop_closure::ProductQuantizerData product_quantizer;
  product_quantizer.version = 99;
  EXPECT_FALSE(reader.LoadProductQuantizer(name, &product_quantizer));
  EXPECT_EQ(product_quantizer.version, 99);
  EXPECT_EQ(product_quantizer.number_of_components, -1);

  for (const char* op : {"LoadProjectionMatrix", "LoadInvertedMultiIndex", "LoadProductQuantizer"}) {
    EXPECT_TRUE(Logged(&capture, kError, std::string("Unimplemented, seems to be unused: ") + op));
  }
}

TEST(LoopClosureFileReaderEmbeddedTest, NullOutputsAreFatal) {
  const TestTable table = ThreeKinds();
  LoopClosureFileReaderEmbedded reader(table.files(), table.count());
  loop_closure::ProjectionMatrixMap matrices;
  loop_closure::QuantizerMap quantizers;
  loop_closure::ProductQuantizerMap product_quantizers;
  generic::UniqueId id;
  // Each LoadAll method appears twice, with one output null at a time, so the quoted name shows
  // which check fired. The closing quote keeps 'product_quantizer' from matching
  // 'product_quantizers'.
  const std::pair<std::function<void()>, const char*> kCases[] = {
      {[&] { reader.LoadProjectionMatrix("", nullptr); }, "'projection_matrix' Must be non NULL"},
      {[&] { reader.LoadInvertedMultiIndex("", nullptr); }, "'inverted_multi_index' Must be non NULL"},
      {[&] { reader.LoadProductQuantizer("", nullptr); }, "'product_quantizer' Must be non NULL"},
      {[&] { reader.LoadAllProjectionMatrices("", nullptr, &id); },
       "'projection_matrices' Must be non NULL"},
      {[&] { reader.LoadAllProjectionMatrices("", &matrices, nullptr); },
       "'latest_projection_matrix_id' Must be non NULL"},
      {[&] { reader.LoadAllInvertedMultiIndices("", nullptr, &id); },
       "'inverted_multi_indices' Must be non NULL"},
      {[&] { reader.LoadAllInvertedMultiIndices("", &quantizers, nullptr); },
       "'latest_inverted_multi_index_id' Must be non NULL"},
      {[&] { reader.LoadAllProductQuantizers("", nullptr, &id); },
       "'product_quantizers' Must be non NULL"},
      {[&] { reader.LoadAllProductQuantizers("", &product_quantizers, nullptr); },
       "'latest_product_quantizer_id' Must be non NULL"},
  };
  // EXPECT_DEATH runs the call in a child process and searches its stderr for the message, so a
  // fatal check does not end the test and the next case can use the same reader.
  for (const auto& c : kCases) EXPECT_DEATH(c.first(), c.second);
}

}  // namespace
}  // namespace perception
}  // namespace kx
