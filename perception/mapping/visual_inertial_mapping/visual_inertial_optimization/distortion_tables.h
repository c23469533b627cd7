#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DISTORTION_TABLES_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DISTORTION_TABLES_H_

// The distortion look-up tables of a map's cameras, as triangulation, the problem formulation and
// the multi-map optimisation take them.

#include <memory>
#include <unordered_map>

#include "base/generic/unique_id.h"

namespace geometry_toolbox {
class DistortionLUTBase;
}  // namespace geometry_toolbox

namespace visual_inertial_optimization {

// Camera id -> distortion table; a missing or null entry falls back to the camera model.
using DistortionTables =
    std::unordered_map<generic::UniqueId, std::shared_ptr<const geometry_toolbox::DistortionLUTBase>,
                       generic::UniqueIdHash>;

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DISTORTION_TABLES_H_
