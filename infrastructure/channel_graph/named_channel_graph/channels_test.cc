/*
 * Checks the channel tags in two ways: at run time that their names match their identifiers and
 * are distinct, and at compile time that selected payload types are exactly the expected ones.
 */
#include "infrastructure/channel_graph/named_channel_graph/channels.h"

#include <set>
#include <string>
#include <type_traits>

#include "gtest/gtest.h"

namespace named_channel_graph {
namespace {

TEST(ChannelsTest, EveryChannelIsNamedByItsIdentifier) {
  namespace ch = channels;
  // Each row pairs a tag's kName with a separately typed literal, and std::string makes the
  // comparison go by content rather than by address. The rows are kept by hand, so a new channel
  // is covered only once it gets a row here.
  const std::pair<std::string, std::string> names[] = {
      {ch::IMU_MEASUREMENTS::kName, "IMU_MEASUREMENTS"},
      {ch::BATCH_IMU_MEASUREMENTS::kName, "BATCH_IMU_MEASUREMENTS"},
      {ch::FISHEYE_IMAGE::kName, "FISHEYE_IMAGE"},
      {ch::STEREO_FISHEYE_IMAGE::kName, "STEREO_FISHEYE_IMAGE"},
      {ch::RAW_FEATURES::kName, "RAW_FEATURES"},
      {ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::kName, "FEATURE_TRACKS_AND_IMU_MEASUREMENTS"},
      {ch::KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS::kName, "KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS"},
      {ch::DEBUG_FEATURE_MATCHES::kName, "DEBUG_FEATURE_MATCHES"},
      {ch::VIO_STATUS::kName, "VIO_STATUS"},
      {ch::LIGHT_VIO_STATUS::kName, "LIGHT_VIO_STATUS"},
      {ch::VIO_DEBUG_DATA::kName, "VIO_DEBUG_DATA"},
      {ch::ESTIMATED_LANDMARKS::kName, "ESTIMATED_LANDMARKS"},
      {ch::VIO_POINT_CLOUD::kName, "VIO_POINT_CLOUD"},
      {ch::VIO_RESET::kName, "VIO_RESET"},
      {ch::WORLD_POSE_NODE_CHANGED::kName, "WORLD_POSE_NODE_CHANGED"},
      {ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS::kName,
       "FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS"},
      {ch::VIO_STATUS_AND_FEATURES_IMU::kName, "VIO_STATUS_AND_FEATURES_IMU"},
      {ch::MAP_STRUCTURE_CONSTRAINTS::kName, "MAP_STRUCTURE_CONSTRAINTS"},
      {ch::MAP_GL_DATA::kName, "MAP_GL_DATA"},
      {ch::VIWLS_DATA::kName, "VIWLS_DATA"},
      {ch::SPARSE_MAPPING_STATUS::kName, "SPARSE_MAPPING_STATUS"},
      {ch::VIWLS_STATUS::kName, "VIWLS_STATUS"},
      {ch::VIWLS_MAP_UPDATE::kName, "VIWLS_MAP_UPDATE"},
      {ch::PUBLISH_MAPS_SIGNAL::kName, "PUBLISH_MAPS_SIGNAL"},
      {ch::ESTIMATED_PLANES::kName, "ESTIMATED_PLANES"},
  };
  // The set drops repeated names, so two tags sharing one would leave it smaller than the table.
  std::set<std::string> distinct;
  for (const auto& name : names) {
    EXPECT_EQ(name.first, name.second);
    distinct.insert(name.first);
  }
  // Must equal the number of rows above; a duplicate among the 25 would give 24.
  EXPECT_EQ(distinct.size(), 25u);
}

// These checks are static_asserts, so a mismatch stops the build and the test body does nothing
// when run. is_same wants an exact match, including the const inside a shared_ptr or behind a
// pointer.
TEST(ChannelsTest, PayloadForms) {
  namespace ch = channels;
  static_assert(std::is_same<ch::IMU_MEASUREMENTS::type, engine_data::ImuMeasurement>::value, "");
  static_assert(
      std::is_same<ch::VIO_STATUS::type, std::shared_ptr<const engine_data::VioStatus>>::value, "");
  static_assert(std::is_same<ch::VIO_RESET::type, Empty>::value, "");
  static_assert(std::is_same<ch::PUBLISH_MAPS_SIGNAL::type, Empty>::value, "");
  static_assert(
      std::is_same<ch::WORLD_POSE_NODE_CHANGED::type, const pose_manager::PoseNode*>::value, "");
  static_assert(
      std::is_same<ch::SPARSE_MAPPING_STATUS::type, engine_data::SparseMappingState>::value, "");
  // Written in terms of FISHEYE_IMAGE's payload, so the stereo pair has to follow if the single
  // image's type changes.
  static_assert(std::is_same<ch::STEREO_FISHEYE_IMAGE::type,
                             std::pair<ch::FISHEYE_IMAGE::type, ch::FISHEYE_IMAGE::type>>::value,
                "");
}

}  // namespace
}  // namespace named_channel_graph
