// The table step on files written at build time, and the built-in table's shape.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "gtest/gtest.h"
#include "kx/perception/embedded_file.h"
#include "kx/perception/testing/embedded_file_for_test.h"

namespace kx {
namespace perception {
namespace testing {
// The return types must match the linked definitions exactly, as the linker does not notice a
// difference in them.
const EmbeddedFile* GetEmbeddedTestFiles();
size_t GetEmbeddedTestFileCount();
}  // namespace testing
namespace {

using testing::Hex;
using testing::Md5sum;
using testing::ReadFile;

TEST(EmbedFilesTest, TableHoldsEachFileWithItsZeroByteDigestAndAZeroEntry) {
  const struct {
    // The entry's name in the table, which differs from the file's name under EMBED_TEST_DIR.
    const char* name;
    const char* file;
  } kExpected[] = {
      {"share/a/empty_1.p", "empty"},
      {"share/a/bytes_2.p", "bytes"},
      {"share/b/large_3.p", "large"},
  };
  ASSERT_EQ(testing::GetEmbeddedTestFileCount(), 3u);
  const EmbeddedFile* table = testing::GetEmbeddedTestFiles();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kExpected[i].name);
    const std::string path = std::string(EMBED_TEST_DIR) + "/" + kExpected[i].file;
    const std::string bytes = ReadFile(path);
    const EmbeddedFile& entry = table[i];
    EXPECT_STREQ(entry.name, kExpected[i].name);
    ASSERT_EQ(entry.size, bytes.size());
    // Built from pointer and size, because file contents may include zero bytes that would cut a C
    // string short.
    EXPECT_EQ(std::string(entry.data, entry.size), bytes);
    // The terminator is not counted in size; for the empty file it is the byte at data[0].
    EXPECT_EQ(entry.data[entry.size], '\0');
    const std::string md5 = Md5sum(path);
    // The 16 digest bytes make 32 hex digits, so an unusable md5 result stops the test here.
    ASSERT_EQ(md5.size(), 32u);
    EXPECT_EQ(Hex(entry.md5digest), md5);
  }
  EXPECT_GT(table[1].size, 256u);  // every byte value went through
  EXPECT_GT(table[2].size, 100000u);
  // Index 3 is one past the three files; a reader can stop at the null name without knowing the
  // count.
  const EmbeddedFile& last = table[3];
  EXPECT_EQ(last.name, nullptr);
  EXPECT_EQ(last.data, nullptr);
  EXPECT_EQ(last.size, 0u);
  const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(last.md5digest, zero, 16), 0);
}

TEST(EmbedFilesTest, BuiltInTableEndsWithTheZeroEntryAfterItsCount) {
  const EmbeddedFile* table = GetEmbeddedLoopClosureFiles();
  const size_t count = GetEmbeddedLoopClosureFileCount();
  // An empty table passes too: the loop is skipped and table[0] must be the zero entry.
  for (size_t i = 0; i < count; ++i) {
    ASSERT_NE(table[i].name, nullptr);
    EXPECT_EQ(table[i].data[table[i].size], '\0');
  }
  EXPECT_EQ(table[count].name, nullptr);
  EXPECT_EQ(table[count].size, 0u);
}

}  // namespace
}  // namespace perception
}  // namespace kx
