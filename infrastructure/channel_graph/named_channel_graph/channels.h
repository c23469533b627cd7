/*
 * Turns a list of macro lines into stateless tag structs, so a channel's payload type and name are
 * fixed at compile time and no tag object has to exist. Payload types are plain values, shared
 * pointers to const data, one raw pointer, or a tuple or pair bundling two shared pointers. The
 * generating macro is undefined after the last entry, so a new channel has to be added above that
 * point.
 */
#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_CHANNELS_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_CHANNELS_H_

// Every channel of the perception graph: one tag class per channel, with its payload `type` and
// its name `kName`, which equals the tag's identifier. One name, one payload type: the registry
// finds a channel's typed subscriber list by name alone.

#include <memory>
#include <tuple>
#include <utility>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/point_cloud.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"

// Records of the odometry, the pose manager, the mapping and loop detection; their owners define
// them.
namespace engine_data {
// Forward declarations are enough here, because an alias or a shared_ptr type may name an
// incomplete class. Code that looks inside such a payload must include the owner's header itself.
class OdometryState;
class VioDebugData;
class VioStatus;
}  // namespace engine_data

namespace localization {
class MapLoadingInformation;
}  // namespace localization

namespace map_transport {
class MapGlData;
class StructureBasedRelocalizationData;
}  // namespace map_transport

namespace pose_manager {
class PoseNode;
}  // namespace pose_manager

namespace named_channel_graph {
namespace channels {

// Variadic because the preprocessor splits arguments at the commas inside std::tuple<A, B>;
// __VA_ARGS__ joins the pieces again. VIO_RESET with Empty, for example, yields a struct VIO_RESET
// whose type is Empty and whose kName is "VIO_RESET".
#define VELTRO_CHANNEL(NAME, ...)                \
  struct NAME {                                  \
    using type = __VA_ARGS__;                    \
    static constexpr const char kName[] = #NAME; \
  }

VELTRO_CHANNEL(IMU_MEASUREMENTS, engine_data::ImuMeasurement);
VELTRO_CHANNEL(BATCH_IMU_MEASUREMENTS, std::shared_ptr<const engine_data::ImuMeasurementVector>);
VELTRO_CHANNEL(FISHEYE_IMAGE, engine_data::ImageClaimCheck);
VELTRO_CHANNEL(STEREO_FISHEYE_IMAGE, engine_data::ImageClaimCheckPair);
VELTRO_CHANNEL(RAW_FEATURES, std::shared_ptr<const engine_data::FeatureMeasurements>);
VELTRO_CHANNEL(FEATURE_TRACKS_AND_IMU_MEASUREMENTS,
               std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>);
// Same payload type as the channel above, so only the tag and its name keep the two apart.
VELTRO_CHANNEL(KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS,
               std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>);
VELTRO_CHANNEL(DEBUG_FEATURE_MATCHES, std::shared_ptr<const engine_data::DebugFeatureMatches>);
VELTRO_CHANNEL(VIO_STATUS, std::shared_ptr<const engine_data::VioStatus>);
// Carries an OdometryState, not the VioStatus of VIO_STATUS.
VELTRO_CHANNEL(LIGHT_VIO_STATUS, std::shared_ptr<const engine_data::OdometryState>);
VELTRO_CHANNEL(VIO_DEBUG_DATA, std::shared_ptr<const engine_data::VioDebugData>);
VELTRO_CHANNEL(ESTIMATED_LANDMARKS, std::shared_ptr<const engine_data::EstimatedLandmarks>);
VELTRO_CHANNEL(VIO_POINT_CLOUD, std::shared_ptr<const engine_data::PointCloud>);
VELTRO_CHANNEL(VIO_RESET, Empty);
// A raw pointer conveys no ownership: holding it does not keep the node alive.
VELTRO_CHANNEL(WORLD_POSE_NODE_CHANGED, const pose_manager::PoseNode*);
VELTRO_CHANNEL(FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS,
               std::tuple<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>,
                          std::shared_ptr<const engine_data::VioStatus>>);
// Holds the same two pointers as the channel above in the opposite order: the status is first here
// and second there.
VELTRO_CHANNEL(VIO_STATUS_AND_FEATURES_IMU,
               std::pair<std::shared_ptr<const engine_data::VioStatus>,
                         std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>);
VELTRO_CHANNEL(MAP_STRUCTURE_CONSTRAINTS,
               std::shared_ptr<const map_transport::StructureBasedRelocalizationData>);
// A by-value payload of a class only declared above, so code creating or copying one needs its
// full definition.
VELTRO_CHANNEL(MAP_GL_DATA, map_transport::MapGlData);
VELTRO_CHANNEL(VIWLS_DATA, std::shared_ptr<const engine_data::ViwlsData>);
VELTRO_CHANNEL(SPARSE_MAPPING_STATUS, engine_data::SparseMappingState);
VELTRO_CHANNEL(VIWLS_STATUS, engine_data::ViwlsStatus);
VELTRO_CHANNEL(VIWLS_MAP_UPDATE, std::shared_ptr<const localization::MapLoadingInformation>);
VELTRO_CHANNEL(PUBLISH_MAPS_SIGNAL, Empty);
VELTRO_CHANNEL(ESTIMATED_PLANES, std::shared_ptr<const engine_data::EstimatedPlanes>);

#undef VELTRO_CHANNEL

}  // namespace channels
}  // namespace named_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_CHANNELS_H_
