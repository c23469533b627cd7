#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CAMERA_TABLES_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CAMERA_TABLES_H_

// Per-camera look-up tables handed through triangulation, formulation and outlier rejection:
// camera id -> (un)distortion table. A table may be empty; a missing or null entry falls back to
// the camera model.

#include <memory>
#include <unordered_map>

#include "base/generic/unique_id.h"

namespace geometry_toolbox {
class DistortionLUTBase;
class UndistortionLUTBase;
}  // namespace geometry_toolbox

namespace visual_inertial_optimization {

using DistortionTables =
    std::unordered_map<generic::UniqueId, std::shared_ptr<const geometry_toolbox::DistortionLUTBase>,
                       generic::UniqueIdHash>;
using UndistortionTables = std::unordered_map<
    generic::UniqueId, std::shared_ptr<const geometry_toolbox::UndistortionLUTBase>,
    generic::UniqueIdHash>;

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_CAMERA_TABLES_H_
