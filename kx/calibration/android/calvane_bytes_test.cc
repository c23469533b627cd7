// Reads the bytes that the Java check got from libcalvane (in another process: this one links the
// message schemas, which libcalvane registers too) and compares them with the profile they came
// from.

#include <fstream>
#include <sstream>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/device_profile_proto/proto/device_profile.pb.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CalvaneBytesTest, BytesParseIntoTheFixtureProfile) {
  brenvik::DeviceProfileProto fixture;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Read(VELTRO_CALVANE_FIXTURE), &fixture));
  const std::string bytes = Read(VELTRO_CALVANE_BYTES);
  ASSERT_FALSE(bytes.empty());
  brenvik::DeviceProfileProto returned;
  ASSERT_TRUE(returned.ParseFromString(bytes));

  google::protobuf::util::MessageDifferencer differencer;
  // Their order follows the provider's hash maps.
  differencer.TreatAsSet(
      brenvik::DeviceProfileProto::descriptor()->FindFieldByName("extrinsic_calibrations"));
  std::string report;
  differencer.ReportDifferencesToString(&report);
  EXPECT_TRUE(differencer.Compare(fixture, returned)) << report;
}

}  // namespace
