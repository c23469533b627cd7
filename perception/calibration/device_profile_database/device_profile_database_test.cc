/*
 * Exercises fingerprint splitting, path joining, directory listing and the profile lookup built on
 * them, using real files. The ProfileDirectory tests start from an empty temporary directory,
 * write a few profiles into it and ask for a load. The camera_indexes key in a written profile
 * tells which file was parsed, and the returned path tells which name was chosen. Failure tests
 * also capture the log, because the result alone does not distinguish one cause from another.
 */
#include "perception/calibration/device_profile_database/device_profile_database.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"

namespace calibration {
namespace {

// Release 8.1.0 yields major "8" and minor "1", so a profile named only for release 8 is a less
// specific match that must still be found.
constexpr char kFingerprint[] = "vendor/prodx/devy:8.1.0/BUILD/42:user/keys";

// Members are public because the setup lambdas in FailuresAndTheirLines reach them through a plain
// ProfileDirectory pointer.
class ProfileDirectory : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/profiles_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following Load reads it.
    std::ofstream(dir_ + "/" + name) << text;
  }

  bool Load(const std::string& fingerprint, brenvik::DeviceProfileProto* profile,
            std::string* path) {
    return LoadDeviceProfileFromProtoDirectory(dir_, fingerprint, profile, path);
  }

  std::string dir_;
};

TEST(FingerprintTest, Splits) {
  struct Case {
    const char* fingerprint;
    bool ok;
    const char* model;
    const char* board;
    const char* major;
    const char* minor;
  };
  // The third case has a colon further on, in "42:user", but none in its device field, so it must
  // fail. The fourth has the colon but an empty release after it, which fails as well. Release
  // "10" has no dot and succeeds with an empty minor part.
  const Case cases[] = {
      {kFingerprint, true, "prodx", "devy", "8", "1"},
      {"vendor/prodx/devy:10/BUILD/42:user/keys", true, "prodx", "devy", "10", ""},
      {"vendor/prodx/devy/BUILD/42:user/keys", false, "", "", "", ""},
      {"vendor/prodx/devy:/BUILD/42:user/keys", false, "", "", "", ""},
      {"vendor/prodx", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    // Filled beforehand so that an output which is cleared can be told from one which is never
    // touched.
    std::string model = "x", board = "x", major = "x", minor = "x";
    EXPECT_EQ(GetDeviceProfileDataFromBuildFingerprint(c.fingerprint, &model, &board, &major,
                                                       &minor),
              c.ok);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(board, c.board);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

TEST(JoinPathTest, OneSlashAtTheSeam) {
  EXPECT_EQ(file::JoinPath("dir/", "/x"), "dir/x");
  EXPECT_EQ(file::JoinPath("dir", "x"), "dir/x");
  EXPECT_EQ(file::JoinPath("dir/", "x"), "dir/x");
  EXPECT_EQ(file::JoinPath("dir", "/x"), "dir/x");
  EXPECT_EQ(file::JoinPath("", "x"), "x");
  EXPECT_EQ(file::JoinPath("dir", ""), "dir");
}

// Both files fit the fingerprint. The name with product, device and major release must beat the
// one with the device alone, and key 2 rather than key 6 proves that its content was the one
// parsed.
TEST_F(ProfileDirectory, MostSpecificNameWins) {
  Write("device_profile_devy.proto", "camera_indexes { key: 6 value: 6 }");
  Write("device_profile_prodx_slash_devy_colon_8.proto", "camera_indexes { key: 2 value: 2 }");
  brenvik::DeviceProfileProto profile;
  std::string path;
  ASSERT_TRUE(Load(kFingerprint, &profile, &path));
  EXPECT_EQ(path, dir_ + "/device_profile_prodx_slash_devy_colon_8.proto");
  EXPECT_EQ(profile.camera_indexes().count(2), 1u);
}

// The minor part is empty here, so the name has to end in "_colon_10" with no trailing dot.
TEST_F(ProfileDirectory, ReleaseWithoutDotMatchesTheMajorName) {
  Write("device_profile_prodx_slash_devy_colon_10.proto", "camera_indexes { key: 2 value: 2 }");
  brenvik::DeviceProfileProto profile;
  std::string path;
  ASSERT_TRUE(Load("vendor/prodx/devy:10/BUILD/42:user/keys", &profile, &path));
  EXPECT_EQ(path, dir_ + "/device_profile_prodx_slash_devy_colon_10.proto");
}

// Each row prepares a directory whose load must fail, leave the path alone and log either nothing
// or exactly one error containing the given text.
TEST_F(ProfileDirectory, FailuresAndTheirLines) {
  struct Case {
    const char* name;
    std::function<void(ProfileDirectory*)> setup;
    const char* fingerprint;
    std::string message;  // empty: nothing logged
  };
  // The two silent rows are the directory that holds no regular file and the fingerprint that does
  // not split. In the unparsable row a valid device-only profile lies beside the broken one, so a
  // fallback to it would turn the expected failure into a success.
  const Case cases[] = {
      {"case differs",
       [](ProfileDirectory* t) { t->Write("device_profile_Prodx_slash_devy.proto", "x: 1"); },
       kFingerprint, "Device profile for " + std::string(kFingerprint) + " does not exist in "},
      {"subdirectory never counts",
       [](ProfileDirectory* t) { mkdir((t->dir_ + "/device_profile_devy.proto").c_str(), 0755); },
       kFingerprint, ""},
      {"unparsable winner, no lower rank tried",
       [](ProfileDirectory* t) {
         t->Write("device_profile_prodx_slash_devy.proto", "not a profile");
         t->Write("device_profile_devy.proto", "camera_indexes { key: 6 value: 6 }");
       },
       kFingerprint, "Could not parse device profile at "},
      {"empty winner",
       [](ProfileDirectory* t) { t->Write("device_profile_devy.proto", ""); }, kFingerprint,
       "Device profile from "},
      {"no colon",
       [](ProfileDirectory* t) { t->Write("device_profile_devy.proto", "camera_indexes { key: 6 value: 6 }"); },
       "vendor/prodx/devy/BUILD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so that directory is removed before a new one is
    // made for the row. The last row's directory is left to the framework's own TearDown.
    TearDown();
    SetUp();
    c.setup(this);
    // Starts after the setup step, so the entries counted below come from the load.
    android_stand_in::ScopedLogCapture capture;
    brenvik::DeviceProfileProto profile;
    std::string path = "unchanged";
    EXPECT_FALSE(Load(c.fingerprint, &profile, &path));
    EXPECT_EQ(path, "unchanged");
    if (c.message.empty()) {
      EXPECT_TRUE(capture.Entries().empty());
    } else {
      ASSERT_EQ(capture.Entries().size(), 1u);
      // Priority 6 is ANDROID_LOG_ERROR.
      EXPECT_EQ(capture.Entries()[0].priority, 6);
      EXPECT_NE(capture.Entries()[0].text.find(c.message), std::string::npos)
          << capture.Entries()[0].text;
    }
  }
}

TEST_F(ProfileDirectory, MissingDirectory) {
  android_stand_in::ScopedLogCapture capture;
  brenvik::DeviceProfileProto profile;
  std::string path;
  const std::string missing = dir_ + "/none";
  EXPECT_FALSE(LoadDeviceProfileFromProtoDirectory(missing, kFingerprint, &profile, &path));
  EXPECT_TRUE(capture.Contains(6, "Could not open " + missing + "  errno:No such file or directory"));
}

TEST_F(ProfileDirectory, GetFilesKeepsFilesAndLinksOnly) {
  Write("a.proto", "");
  ASSERT_EQ(symlink("a.proto", (dir_ + "/link.proto").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // The old element must be gone afterwards: the listing replaces the vector's contents and does
  // not append to them.
  std::vector<std::string> files = {"stale"};
  ASSERT_TRUE(generic::GetFiles(dir_, &files));
  // Directory listing order is unspecified, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.proto", "link.proto"}));
}

TEST_F(ProfileDirectory, EntriesOfUnknownTypeAreLookedUp) {
  Write("a.proto", "");
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // With DT_UNKNOWN the answer comes from lstat: true for the file, false for the directory and
  // false for a name that does not exist. The last check passes DT_DIR for a regular file and
  // expects false, since a known type is decisive without a lookup.
  EXPECT_TRUE(generic::internal::IsFileOrLink(dir_, "a.proto", DT_UNKNOWN));
  EXPECT_FALSE(generic::internal::IsFileOrLink(dir_, "sub", DT_UNKNOWN));
  EXPECT_FALSE(generic::internal::IsFileOrLink(dir_, "gone", DT_UNKNOWN));
  EXPECT_FALSE(generic::internal::IsFileOrLink(dir_, "a.proto", DT_DIR));
}

}  // namespace
}  // namespace calibration
