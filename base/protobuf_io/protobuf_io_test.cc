/*
 * Checks the file reader against real files in the test temp directory, using a matrix message
 * without required fields and an id message that has one. The fixture writes each input and
 * deletes it afterwards, while a log capture shows which error was logged. Success, open failure
 * and parse failure are told apart by the return value, the log text and what is left in the
 * message.
 */
#include "base/protobuf_io/protobuf_io.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "android_stand_in/log_capture.h"
#include "base/eigen_proto/proto/eigen_proto/Eigen.pb.h"
#include "base/engine_data_proto/proto/engine_data_proto/UniqueId.pb.h"
#include "gtest/gtest.h"

namespace protobuf_io {
namespace {

constexpr int kError = 6;

class ReadBinaryProtoFromFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    // The process id keeps test processes running at the same time from sharing a file; within one
    // process, the name must differ per input.
    const std::string path = ::testing::TempDir() + name + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    written_.push_back(path);
    return path;
  }
  ~ReadBinaryProtoFromFileTest() override {
    for (const auto& p : written_) std::remove(p.c_str());
  }

 private:
  std::vector<std::string> written_;
};

TEST_F(ReadBinaryProtoFromFileTest, Cases) {
  eigen_proto::proto::MatrixXd full;
  full.set_rows(1);
  full.set_cols(2);
  full.add_data(1.5);
  full.add_data(-2);
  const std::string bytes = full.SerializeAsString();
  const std::string missing = ::testing::TempDir() + "no_such_dir/matrix.pb";
  const struct {
    const char* name;
    std::string path;
    bool ok;
    std::string log;  // ERROR line expected, or empty for none
  } cases[] = {
      {"whole message", Write("whole", bytes), true, ""},
      {"empty file", Write("empty", ""), true, ""},
      {"missing file", missing, false, "Couldn't open " + missing + " for reading."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    eigen_proto::proto::MatrixXd read;
    read.set_rows(7);  // untouched on failure to open; cleared by a parse
    EXPECT_EQ(ReadBinaryProtoFromFile(c.path, &read), c.ok);
    if (c.log.empty()) {
      EXPECT_TRUE(capture.Entries().empty());
    } else {
      EXPECT_TRUE(capture.Contains(kError, c.log));
    }
    if (!c.ok) {
      EXPECT_EQ(read.rows(), 7u);
    } else if (c.path.find("whole") != std::string::npos) {
      EXPECT_EQ(read.SerializeAsString(), bytes);
    } else {
      // Zero bytes are a valid encoding of a message with no fields set, so the parse succeeds and
      // also clears the 7 set above.
      EXPECT_EQ(read.ByteSizeLong(), 0u);
    }
  }
}

TEST_F(ReadBinaryProtoFromFileTest, ParseFailures) {
  eigen_proto::proto::MatrixXd full;
  full.add_data(1.0);
  // Dropping three bytes from the end cuts into the last value, so the input runs out in the
  // middle of a field. The garbage case fails earlier: every 0xff byte has the varint continuation
  // bit set, so the first tag never ends.
  const std::string bytes = full.SerializeAsString();
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"truncated last field", Write("truncated", bytes.substr(0, bytes.size() - 3))},
      {"garbage", Write("garbage", "\xff\xff\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    eigen_proto::proto::MatrixXd read;
    EXPECT_FALSE(ReadBinaryProtoFromFile(c.path, &read));
    EXPECT_TRUE(capture.Contains(kError, "Failed to parse protobuf from file: " + c.path));
  }
  // A message with a required field does not accept an empty file.
  android_stand_in::ScopedLogCapture capture;
  engine_data_proto::IdInterface id;
  // Empty input has no malformed bytes; the parse returns false because it also requires the
  // finished message to be initialized.
  EXPECT_FALSE(ReadBinaryProtoFromFile(Write("empty_required", ""), &id));
  EXPECT_TRUE(capture.Contains(kError, "Failed to parse protobuf from file: "));
}

TEST(ReadBinaryProtoFromFileDeathTest, NullMessage) {
  EXPECT_DEATH(ReadBinaryProtoFromFile("x", nullptr), "'message' Must be non NULL");
}

}  // namespace
}  // namespace protobuf_io
