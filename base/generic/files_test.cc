/*
 * Checks the file helpers against real entries made in a throwaway directory: regular files,
 * links, a socket and a device for the type tests, and small sets of numbered names for the
 * listing. The expected lists spell out full paths, so they pin the joining of directory and name
 * as well as the order. Line logging is checked through a log capture.
 */
#include "base/generic/files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace generic {
namespace {

// Owns a fresh directory under /tmp and deletes it with its contents when the test's scope ends,
// so entries made by a test need no cleanup of their own.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/veltro_files_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Touch(const std::string& name) const {
    // The unnamed stream dies at the end of the statement, which closes the file before its path
    // is returned.
    std::ofstream(path_ + "/" + name) << "x";
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

TEST(FileTests, WholeFileTypeField) {
  TempDir dir;
  const std::string file = dir.Touch("file.txt");
  const std::string socket_path = dir.path() + "/sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  // Binding is what creates the socket's entry in the directory; without it stat would find
  // nothing at that path.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir.path() + "/file_link").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "/dir_link").c_str()), 0);

  struct Case {
    std::string path;
    bool file;
    bool directory;
  };
  const Case cases[] = {
      {file, true, false},
      {dir.path(), false, true},
      {socket_path, false, false},  // a socket is neither
      {"/dev/null", false, false},  // nor is a device
      {dir.path() + "/file_link", true, false},
      {dir.path() + "/dir_link", false, true},
      {dir.path() + "/missing", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // The path is streamed so that a failure names its case.
    EXPECT_EQ(FileExists(c.path), c.file) << c.path;
    EXPECT_EQ(DirectoryExists(c.path), c.directory) << c.path;
  }
  close(fd);
}

TEST(GetBasename, Forms) {
  EXPECT_EQ(GetBasename("a/b/c.txt"), "c.txt");
  EXPECT_EQ(GetBasename("c.txt"), "c.txt");
  EXPECT_EQ(GetBasename("a/b/"), "");
  EXPECT_EQ(GetBasename("/"), "");
  EXPECT_EQ(GetBasename(""), "");
}

TEST(ListFilesWithSuffix, OrdersAndFilters) {
  TempDir dir;
  for (const char* name : {"x_2.p", "x_3.p", "x_10.p", ".hidden_4.p", "y_5.txt"}) dir.Touch(name);
  const std::string d = dir.path();

  std::vector<std::string> files;
  EXPECT_EQ(ListFilesWithSuffix({d}, false, ".p", &files), 0);
  // The directory's random name may hold digits too, but the number in the file name comes later
  // in the path and is the one compared.
  EXPECT_EQ(files, (std::vector<std::string>{d + "/x_10.p", d + "/x_3.p", d + "/x_2.p"}));

  files.clear();
  ListFilesWithSuffix({d}, true, ".p", &files);
  // Byte order puts "x_10" before "x_2" because '1' is below '2'.
  EXPECT_EQ(files, (std::vector<std::string>{d + "/x_10.p", d + "/x_2.p", d + "/x_3.p"}));

  // Empty suffix keeps every entry that is not hidden; a trailing "/" gives "//".
  files.clear();
  ListFilesWithSuffix({d + "/"}, true, "", &files);
  EXPECT_EQ(files, (std::vector<std::string>{d + "//x_10.p", d + "//x_2.p", d + "//x_3.p",
                                             d + "//y_5.txt"}));
}

TEST(ListFilesWithSuffix, NumericOrderOverWholeTexts) {
  TempDir dir;
  const std::string run = dir.path() + "/run_42";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  std::ofstream(run + "/abc.p") << "x";
  // Earlier contents are ordered too. A name without digits ranks by its directory's number; a
  // longer run ranks higher, leading zeros included; a text without any digit comes last.
  std::vector<std::string> files = {"nodigits.q", "x_5/z.q", "run_9/z.q", "run_007/z.q"};
  ListFilesWithSuffix({run}, false, ".p", &files);
  // The keys behind this order are "007", "42", "9", "5" and the empty text.
  EXPECT_EQ(files, (std::vector<std::string>{"run_007/z.q", run + "/abc.p", "run_9/z.q", "x_5/z.q",
                                             "nodigits.q"}));
}

TEST(ListFilesWithSuffix, UnopenableDirectoryThrowsAfterEarlierOnes) {
  TempDir dir;
  dir.Touch("k_1.p");
  std::vector<std::string> files;
  try {
    // The good directory comes first, so its path is already in the list when the second one
    // throws.
    ListFilesWithSuffix({dir.path(), dir.path() + "/missing"}, false, ".p", &files);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), dir.path() + "/missing results in d == nullptr");
  }
  EXPECT_EQ(files, (std::vector<std::string>{dir.path() + "/k_1.p"}));
}

TEST(LogPerLine, OneMessagePerLine) {
  android_stand_in::ScopedLogCapture capture;
  // Keeps anything logged to stderr out of the test's own output.
  testing::internal::CaptureStderr();
  // Three lines: the two newlines in a row enclose an empty one, and the last has no newline of
  // its own.
  std::istringstream text("first\n\nlast without newline");
  LogPerLine(&text);
  testing::internal::GetCapturedStderr();
  const auto& entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].text.find(" first\n"), std::string::npos);
  // The empty line still gives a message, which ends right after the prefix's space.
  EXPECT_EQ(entries[1].text.substr(entries[1].text.size() - 2), " \n");
  EXPECT_NE(entries[2].text.find(" last without newline\n"), std::string::npos);
  for (const auto& e : entries) EXPECT_EQ(e.priority, 4);
}

TEST(LogPerLineDeathTest, NullStreamIsFatal) {
  // The message quotes the parameter's name, so renaming it in LogPerLine changes this text.
  EXPECT_DEATH(LogPerLine(nullptr), "'stream' Must be non NULL");
}

}  // namespace
}  // namespace generic
