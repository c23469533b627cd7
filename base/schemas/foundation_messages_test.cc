// Statistics, event and time-series messages.

#include <cstring>
#include <string>

#include "base/statistics/proto/statistics/Statistics.pb.h"
#include "gtest/gtest.h"
#include "infrastructure/timeseries_event_logger/proto/timeseries_event_logger/Events.pb.h"
#include "infrastructure/timeseries_gatherer/proto/timeseries_gatherer/TimeseriesStatistics.pb.h"

namespace {

// Copies the eight bytes in host order, which equals the wire format's little-endian order only on
// a little-endian host.
std::string Double(double v) {
  char raw[8];
  std::memcpy(raw, &v, 8);
  return std::string(raw, 8);
}

TEST(StatisticsProtoTest, ValuesAreWrittenOneByOneAndReadPackedToo) {
  statistics::StatisticsProto stat;
  stat.set_tag("t");
  for (double v : {1.0, 2.0, 3.0}) stat.add_value(v);
  // Tag byte 0x11 is field 2 with wire type 1 (2 * 8 + 1), a fixed 64-bit value, and it is
  // repeated before every element.
  const std::string unpacked =
      std::string("\x0A\x01t", 3) + "\x11" + Double(1) + "\x11" + Double(2) + "\x11" + Double(3);
  EXPECT_EQ(stat.SerializeAsString(), unpacked);

  // Here 0x12 is field 2 with wire type 2, length-delimited, followed once by the length 0x18: 24
  // bytes for three doubles.
  const std::string packed =
      std::string("\x0A\x01t", 3) + "\x12\x18" + Double(1) + Double(2) + Double(3);
  statistics::StatisticsProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(packed));
  // Parsers accept both encodings of a repeated number, but writing follows the schema, so packed
  // input comes back out unpacked.
  EXPECT_EQ(parsed.SerializeAsString(), unpacked);
}

TEST(FoundationMessagesTest, TimestampsAreInt64Everywhere) {
  const google::protobuf::Descriptor* messages[] = {
      timeseries_gatherer::Int64TimeseriesDataPoint::descriptor(),
      timeseries_gatherer::Int32TimeseriesDataPoint::descriptor(),
      timeseries_gatherer::DoubleTimeseriesDataPoint::descriptor(),
      timeseries_event_logger::Event::descriptor(),
  };
  for (const auto* m : messages) {
    // Looked up by number, since that is what identifies a field on the wire; the name is checked
    // separately.
    const auto* field = m->FindFieldByNumber(1);
    ASSERT_NE(field, nullptr) << m->full_name();
    EXPECT_EQ(field->name(), "relative_timestamp_us");
    EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_INT64) << m->full_name();
  }
  EXPECT_EQ(timeseries_gatherer::Int32TimeseriesDataPoint::descriptor()->FindFieldByName("value")
                ->type(),
            google::protobuf::FieldDescriptor::TYPE_INT32);
}

}  // namespace
