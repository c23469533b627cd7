#ifndef PERCEPTION_DEPTH_PROCESSING_DEPTH_TOOLBOX_DEPTH_TOOLBOX_H_
#define PERCEPTION_DEPTH_PROCESSING_DEPTH_TOOLBOX_DEPTH_TOOLBOX_H_

// Moving a point cloud into another frame:
//
//   engine_data::PointCloud C_cloud;
//   depth_toolbox::TransformPointCloud(C_T_I, I_cloud, &C_cloud);
//
// Every point's x, y, z is mapped by A_T_B (single precision); the fourth value, the header and
// the per-point values are copied unchanged, and the output's pose is A_T_B composed with the
// input's pose. The output's previous buffer is handed back through its return function.

#include "base/engine_data/point_cloud.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace depth_toolbox {

// `cloud_out` must not be null (fatal); it may not be `cloud_in` itself.
void TransformPointCloud(const geometry_toolbox::TypedTransformation<double>& A_T_B,
                         const engine_data::PointCloud& cloud_in,
                         engine_data::PointCloud* cloud_out);

}  // namespace depth_toolbox

#endif  // PERCEPTION_DEPTH_PROCESSING_DEPTH_TOOLBOX_DEPTH_TOOLBOX_H_
