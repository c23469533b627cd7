#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_CHANNELS_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_CHANNELS_H_

// Every channel of the perception graph: one tag class per channel, with its payload `type` and
// its name `kName`, which equals the tag's identifier. One name, one payload type: the registry
// finds a channel's typed subscriber list by name alone.
//
// The payload records belong to the nodes that publish them; only their names are needed here.

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"

namespace Eigen {
template <class T>
class aligned_allocator;
}  // namespace Eigen

namespace engine_data {
class DebugFeatureMatches;
class EstimatedLandmarks;
class EstimatedPlanes;
class FeatureMeasurements;
class FeatureTracksAndIMUMeasurements;
class Image2;
class ImageMetaData;
class ImuMeasurement;
class OdometryState;
class PointCloud;
class SparseMappingState;
class VioDebugData;
class VioStatus;
class ViwlsData;
class ViwlsStatus;
}  // namespace engine_data

namespace image_cache {
template <typename ImageType, typename MetaDataType>
class ClaimCheck;
}  // namespace image_cache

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

using ImageClaimCheck = image_cache::ClaimCheck<engine_data::Image2, engine_data::ImageMetaData>;
using ImuMeasurementVector =
    std::vector<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;

namespace channels {

#define VELTRO_CHANNEL(NAME, ...)                    \
  struct NAME {                                      \
    using type = __VA_ARGS__;                        \
    static constexpr const char kName[] = #NAME;     \
  }

VELTRO_CHANNEL(IMU_MEASUREMENTS, engine_data::ImuMeasurement);
VELTRO_CHANNEL(BATCH_IMU_MEASUREMENTS, std::shared_ptr<const ImuMeasurementVector>);
VELTRO_CHANNEL(FISHEYE_IMAGE, ImageClaimCheck);
VELTRO_CHANNEL(STEREO_FISHEYE_IMAGE, std::pair<ImageClaimCheck, ImageClaimCheck>);
VELTRO_CHANNEL(RAW_FEATURES, std::shared_ptr<const engine_data::FeatureMeasurements>);
VELTRO_CHANNEL(FEATURE_TRACKS_AND_IMU_MEASUREMENTS,
               std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>);
VELTRO_CHANNEL(KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS,
               std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>);
VELTRO_CHANNEL(DEBUG_FEATURE_MATCHES, std::shared_ptr<const engine_data::DebugFeatureMatches>);
VELTRO_CHANNEL(VIO_STATUS, std::shared_ptr<const engine_data::VioStatus>);
VELTRO_CHANNEL(LIGHT_VIO_STATUS, std::shared_ptr<const engine_data::OdometryState>);
VELTRO_CHANNEL(VIO_DEBUG_DATA, std::shared_ptr<const engine_data::VioDebugData>);
VELTRO_CHANNEL(ESTIMATED_LANDMARKS, std::shared_ptr<const engine_data::EstimatedLandmarks>);
VELTRO_CHANNEL(VIO_POINT_CLOUD, std::shared_ptr<const engine_data::PointCloud>);
VELTRO_CHANNEL(VIO_RESET, Empty);
VELTRO_CHANNEL(WORLD_POSE_NODE_CHANGED, const pose_manager::PoseNode*);
VELTRO_CHANNEL(FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS,
               std::tuple<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>,
                          std::shared_ptr<const engine_data::VioStatus>>);
VELTRO_CHANNEL(VIO_STATUS_AND_FEATURES_IMU,
               std::pair<std::shared_ptr<const engine_data::VioStatus>,
                         std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>);
VELTRO_CHANNEL(MAP_STRUCTURE_CONSTRAINTS,
               std::shared_ptr<const map_transport::StructureBasedRelocalizationData>);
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
