/*
 * Serializes two profile texts of the default sequence, its own and one produced from its
 * calibration, through the run-time schema and checks that each result parses into the same
 * message that DeviceProfileOf gives.
 */
#include "replay/session_replay/profile_bytes.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "testing/sequence/sequence.h"
#include "testing/sequence/sequence_profile.h"
#include "testing/sequence/text_profile.h"

namespace replay {
namespace {

// The bytes are the message the runtime's generated code reads from the same text, for both
// layouts' profiles.
TEST(ProfileBytesTest, BytesParseToTheGeneratedMessageOfTheText) {
  util::StatusOr<Sequence> read = ReadSequence(VELTRO_DEFAULT_SEQUENCE);
  ASSERT_TRUE(read.ok()) << read.status();
  Sequence sequence = std::move(read).ValueOrDie();
  for (const std::string& text :
       {sequence.profile_text, DeviceProfileText(sequence.calibration)}) {
    // DeviceProfileOf takes the whole sequence, so the text under test is put into it first. The
    // loop's list holds copies, so this assignment does not change the texts still to come.
    sequence.profile_text = text;
    std::string bytes;
    ASSERT_TRUE(DeviceProfileBytes(text, "device_profile.proto", VELTRO_SOURCE_DIR, &bytes).ok());
    brenvik::DeviceProfileProto expected, parsed;
    ASSERT_TRUE(DeviceProfileOf(sequence, &expected).ok());
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, expected))
        << parsed.DebugString() << "\n---\n" << expected.DebugString();
    EXPECT_EQ(parsed.cameras_size(), 2);
  }
}

}  // namespace
}  // namespace replay
