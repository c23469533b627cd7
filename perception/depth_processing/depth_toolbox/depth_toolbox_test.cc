/*
 * Tests TransformPointCloud on small hand-computed clouds, on an empty cloud and on a null output,
 * and then checks the types, defaults and defining files of the alignment and normal-estimation
 * flags. Fill and Point move points between Eigen vectors and a cloud's raw float rows, so that
 * expectations can be written as vectors. The flag test reads no cloud; it provokes registration
 * clashes in child processes and matches the message they print.
 */
#include "perception/depth_processing/depth_toolbox/depth_toolbox.h"

#include <type_traits>

#include "base/commandlineflags/commandlineflags.h"
#include "base/commandlineflags/flag_registry.h"
#include "base/geometry_toolbox/quaternion.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_double(icp_convergance_threshold);
DECLARE_double(icp_knn_error_epsilon);
DECLARE_double(icp_max_corresp_dist);
DECLARE_int32(icp_max_iterations);
DECLARE_int32(icp_min_corresp);
DECLARE_int32(normal_estimation_k_neighbors);
DECLARE_double(normal_estimation_knn_error_epsilon);
DECLARE_double(normal_estimation_max_radius);
DECLARE_int32(normal_estimation_min_neighbors);

namespace depth_toolbox {
namespace {

using geometry_toolbox::TypedTransformation;

// Reallocate has to come first: the clouds passed in here are built with zero points and have no
// rows to write to.
void Fill(engine_data::PointCloud* cloud, std::initializer_list<Eigen::Vector4f> points) {
  cloud->Reallocate(points.size());
  int i = 0;
  for (const auto& p : points) {
    for (int k = 0; k < 4; ++k) cloud->points[i][k] = p(k);
    ++i;
  }
}

Eigen::Vector4f Point(const engine_data::PointCloud& cloud, int i) {
  return Eigen::Vector4f(cloud.points[i][0], cloud.points[i][1], cloud.points[i][2],
                         cloud.points[i][3]);
}

// Worked by hand: (1, 0, 0) turns to (0, 1, 0) and shifts to (0, 1, 1); (0, 2, -1) turns to (-2,
// 0, -1) and shifts to (-2, 0, 0). The fourth values 0.5 and 3 must come through untouched.
TEST(TransformPointCloud, RotatesTranslatesAndKeepsTheFourthValue) {
  // R maps x to y: a quarter turn about z.
  const Eigen::Vector4d q = geometry_toolbox::RotationMatrixToQuaternion(
      (Eigen::Matrix3d() << 0, -1, 0, 1, 0, 0, 0, 0, 1).finished());
  const TypedTransformation<double> A_T_B(q, Eigen::Vector3d(0, 0, 1));
  // Settles the direction of the rotation before the cloud is tested: the inverse turn would give
  // (0, -1, 1), and the failures below would then point at the wrong code.
  ASSERT_TRUE((A_T_B * Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(0, 1, 1)));

  engine_data::PointCloud input(0, 1, 123, 456, 7);
  Fill(&input, {Eigen::Vector4f(1, 0, 0, 0.5f), Eigen::Vector4f(0, 2, -1, 3)});
  input.point_values = Eigen::VectorXd::LinSpaced(2, 1, 2);
  // A pose with its own rotation and translation, so that composing in the wrong order or dropping
  // the input's pose changes the result.
  const TypedTransformation<double> input_pose(
      geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.4, 1, 0, 0)),
      Eigen::Vector3d(5, 6, 7));
  input.cloud_pose = input_pose;

  // Starts with another size and with nines in the header, so a value left over from the old
  // output shows up.
  engine_data::PointCloud output(3, 9, 9, 9, 9);
  TransformPointCloud(A_T_B, input, &output);
  ASSERT_EQ(output.num_points, 2u);
  EXPECT_TRUE(Point(output, 0).isApprox(Eigen::Vector4f(0, 1, 1, 0.5f), 1e-6f));
  EXPECT_TRUE(Point(output, 1).isApprox(Eigen::Vector4f(-2, 0, 0, 3), 1e-6f));
  EXPECT_EQ(output.version, 1);
  EXPECT_EQ(output.timestamp_ns, 123);
  EXPECT_EQ(output.second_timestamp_ns, 456);
  EXPECT_EQ(output.frame_index, 7);
  EXPECT_EQ(output.point_values, input.point_values);
  const TypedTransformation<double> expected_pose = A_T_B * input_pose;
  EXPECT_TRUE(output.cloud_pose.quaternion().isApprox(expected_pose.quaternion()));
  EXPECT_TRUE(output.cloud_pose.translation().isApprox(expected_pose.translation()));
  // Rules out an output pose that is merely A_T_B with the input's pose ignored.
  EXPECT_FALSE(output.cloud_pose.translation().isApprox(A_T_B.translation()));
  // The input is left as it was.
  EXPECT_EQ(Point(input, 0), Eigen::Vector4f(1, 0, 0, 0.5f));
}

TEST(TransformPointCloud, IdentityCopiesAndEmptyStaysEmpty) {
  engine_data::PointCloud input(0, 1, 10, 20, 3);
  Fill(&input, {Eigen::Vector4f(1.5f, -2, 3, 4)});
  engine_data::PointCloud output;
  TransformPointCloud(TypedTransformation<double>(), input, &output);
  // Exact comparison works here, since multiplying by ones and zeros and adding zero leaves these
  // floats as they are.
  EXPECT_EQ(Point(output, 0), Point(input, 0));
  EXPECT_EQ(output.cloud_pose.quaternion(), input.cloud_pose.quaternion());

  const engine_data::PointCloud empty(0, 2, 30, 40, 5);
  const TypedTransformation<double> shift(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(1, 2, 3));
  // The output still holds one point from the call above, so this also shows that an empty input
  // replaces old contents. The header and pose are carried over even without points.
  TransformPointCloud(shift, empty, &output);
  EXPECT_EQ(output.num_points, 0u);
  EXPECT_EQ(output.points, nullptr);
  EXPECT_EQ(output.timestamp_ns, 30);
  EXPECT_EQ(output.cloud_pose.translation(), Eigen::Vector3d(1, 2, 3));
}

TEST(TransformPointCloudDeathTest, NullOutputIsFatal) {
  const engine_data::PointCloud input;
  EXPECT_DEATH(TransformPointCloud(TypedTransformation<double>(), input, nullptr),
               "'cloud_out' Must be non NULL");
}

// The alignment and normal-estimation flags keep their defaults; a second definition of each
// name with another type shows what the registry holds for it.
TEST(DepthToolboxFlagsDeathTest, RegisteredWithTheirTypesAndDefaults) {
  // The table below converts the integer flags to double, which would hide a changed type, so one
  // flag of each kind is pinned at compile time.
  static_assert(std::is_same_v<decltype(FLAGS_icp_max_iterations), int32_t>);
  static_assert(std::is_same_v<decltype(FLAGS_normal_estimation_max_radius), double>);
  const struct {
    const char* name;
    const char* file;
    const char* type;
    double value;
    double expected;
  } flags[] = {
      {"icp_convergance_threshold", "icp_alignment.cc", "double", FLAGS_icp_convergance_threshold,
       0.001},
      {"icp_knn_error_epsilon", "icp_alignment.cc", "double", FLAGS_icp_knn_error_epsilon, 0.5},
      {"icp_max_corresp_dist", "icp_alignment.cc", "double", FLAGS_icp_max_corresp_dist, 0.3},
      {"icp_max_iterations", "icp_alignment.cc", "int32", double(FLAGS_icp_max_iterations), 50},
      {"icp_min_corresp", "icp_alignment.cc", "int32", double(FLAGS_icp_min_corresp), 20},
      {"normal_estimation_k_neighbors", "normal_estimation.cc", "int32",
       double(FLAGS_normal_estimation_k_neighbors), 16},
      {"normal_estimation_knn_error_epsilon", "normal_estimation.cc", "double",
       FLAGS_normal_estimation_knn_error_epsilon, 0.5},
      {"normal_estimation_max_radius", "normal_estimation.cc", "double",
       FLAGS_normal_estimation_max_radius, 0.3},
      {"normal_estimation_min_neighbors", "normal_estimation.cc", "int32",
       double(FLAGS_normal_estimation_min_neighbors), 8},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(f.value, f.expected) << f.name;
    // The registry cuts its message at 254 characters: a one-letter file name leaves room.
    static std::string current, default_value;
    // Registering the name again as a string ends the process with code 1 and a message naming the
    // first definition's file and type. EXPECT_EXIT does this in a child process, so the registry
    // here stays unchanged and the loop can go on to the next flag.
    EXPECT_EXIT(base::FlagRegisterer(f.name, "string", "", "p", &current, &default_value),
                ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(std::string(f.file) + "' and 'p' with types '" + f.type + "'"))
        << f.name;
  }
}

}  // namespace
}  // namespace depth_toolbox
