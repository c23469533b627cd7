/*
 * Maps a whole cloud with one matrix product and one added column, building the result in a local
 * cloud that is swapped into the output as the last step.
 */
#include "perception/depth_processing/depth_toolbox/depth_toolbox.h"

#include <Eigen/Core>

#include "base/logging/logging.h"

namespace depth_toolbox {

void TransformPointCloud(const geometry_toolbox::TypedTransformation<double>& A_T_B,
                         const engine_data::PointCloud& cloud_in,
                         engine_data::PointCloud* cloud_out) {
  CHECK_NOTNULL(cloud_out);
  engine_data::PointCloud transformed(cloud_in.num_points, cloud_in.version,
                                      cloud_in.timestamp_ns, cloud_in.second_timestamp_ns,
                                      cloud_in.frame_index);
  // The fourth row of the product carries each point's fourth value through unscaled.
  Eigen::Matrix4f M = Eigen::Matrix4f::Zero();
  M.topLeftCorner<3, 3>() = A_T_B.R().cast<float>();
  M(3, 3) = 1.0f;
  // The fourth entry stays zero, so the translation does not shift the points' fourth value.
  Eigen::Vector4f t = Eigen::Vector4f::Zero();
  t.head<3>() = A_T_B.translation().cast<float>();
  const int n = static_cast<int>(cloud_in.num_points);
  // An empty cloud can have a null buffer, so points[0] must not be touched.
  if (n > 0) {
    // Seen column by column, the four floats of each point form one column.
    const Eigen::Map<const Eigen::Matrix4Xf> in(&cloud_in.points[0][0], 4, n);
    Eigen::Map<Eigen::Matrix4Xf> out(&transformed.points[0][0], 4, n);
    out.noalias() = M * in;
    out.colwise() += t;
  }
  transformed.point_values = cloud_in.point_values;
  transformed.cloud_pose = A_T_B * cloud_in.cloud_pose;
  cloud_out->Swap(&transformed);
}

}  // namespace depth_toolbox
