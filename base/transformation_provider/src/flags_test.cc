/*
 * Pins the default of each pose provider flag and checks through protobuf reflection that the
 * PoseStatistics message is linked in with its time series fields. The flags are only declared
 * here, so the test must be linked with the source that defines them. Whoever changes a default
 * has to change the expected value as well.
 */
#include "base/commandlineflags/commandlineflags.h"
#include "base/transformation_provider/proto/transformation_provider/PoseStatistics.pb.h"
#include "gtest/gtest.h"

DECLARE_bool(tp_enable_3dof_fallback);
DECLARE_bool(tp_enable_high_rate_pose);
DECLARE_bool(tp_enable_low_latency_imu_integration);
DECLARE_bool(tp_enable_smooth_pose);
DECLARE_bool(publish_tarnel_T_body_from_vio);
DECLARE_int32(tp_buffer_capacity_seconds);
DECLARE_double(tp_max_integration_time_window);

namespace {

TEST(TransformationProviderFlags, Defaults) {
  const struct {
    const char* name;
    bool value;
    bool expected;
  } bools[] = {
      {"tp_enable_3dof_fallback", FLAGS_tp_enable_3dof_fallback, false},
      {"tp_enable_high_rate_pose", FLAGS_tp_enable_high_rate_pose, true},
      {"tp_enable_low_latency_imu_integration", FLAGS_tp_enable_low_latency_imu_integration, true},
      {"tp_enable_smooth_pose", FLAGS_tp_enable_smooth_pose, true},
      {"publish_tarnel_T_body_from_vio", FLAGS_publish_tarnel_T_body_from_vio, true},
  };
  // The name is printed on failure, as the loop alone would not tell which flag differs.
  for (const auto& b : bools) EXPECT_EQ(b.value, b.expected) << b.name;
  EXPECT_EQ(FLAGS_tp_buffer_capacity_seconds, 3600);
  // 1.5 has an exact binary form, so no tolerance is needed.
  EXPECT_EQ(FLAGS_tp_max_integration_time_window, 1.5);
}

TEST(PoseStatistics, ResolvesTheTimeSeriesPointThroughItsImport) {
  // The lookup takes the full name with its package and gives null for an unknown one, hence the
  // fatal assertion before the first use.
  const auto* message = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "transformation_provider.PoseStatistics");
  ASSERT_NE(message, nullptr);
  for (const char* name : {"vio_latency_us_data_points", "imu_latency_us_data_points"}) {
    const auto* field = message->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_TRUE(field->is_repeated());
    EXPECT_EQ(field->message_type()->full_name(), "timeseries_gatherer.Int64TimeseriesDataPoint");
  }
}

}  // namespace
