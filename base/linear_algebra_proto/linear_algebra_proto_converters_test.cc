/*
 * Checks the converters between Eigen values and messages: coefficient order, a round trip through
 * serialized bytes, normalisation, absent fields and null outputs. Expected quaternions are
 * written x, y, z, w, as in memory.
 */
#include "base/linear_algebra_proto/linear_algebra_proto_converters.h"

#include <string>

#include "gtest/gtest.h"

namespace brenvik {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

TEST(LinearAlgebraProtoConverters, QuaternionScalarTravelsFirst) {
  QuaternionProto q;
  ToProto(Eigen::Vector4d(0, 0, 0, 1), &q);
  EXPECT_EQ(q.w(), 1.0);
  // Zeros that were set explicitly still count as present.
  EXPECT_TRUE(q.has_x() && q.has_y() && q.has_z());
  EXPECT_EQ(q.x(), 0.0);
  const std::string wire = q.SerializeAsString();
  ASSERT_FALSE(wire.empty());
  // A protobuf tag is the field number shifted left by 3, or'ed with the wire type: 8 | 1 = 9.
  // Fields are written in number order, so w leads.
  EXPECT_EQ(wire[0], (1 << 3) | 1);  // field 1 (w), 64-bit
  Vector3Proto v;
  ToProto(Eigen::Vector3d(1, -2, 3), &v);
  EXPECT_EQ(v.x(), 1.0);
  EXPECT_EQ(v.y(), -2.0);
  EXPECT_EQ(v.z(), 3.0);
}

TEST(LinearAlgebraProtoConverters, TransformationRoundTrip) {
  const Transformation A_T_B(geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.7, 1, 2, -1)),
                             Eigen::Vector3d(0.1, -2.5, 7.25));
  TransformationProto message;
  ToProto<double>(A_T_B, &message);
  TransformationProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  Transformation back;
  FromProto<double>(parsed, &back);
  EXPECT_EQ(back.translation(), A_T_B.translation());
  // The translation is copied exactly, but FromProto divides the quaternion by its norm, which may
  // change the last bits.
  EXPECT_TRUE(back.quaternion().isApprox(A_T_B.quaternion(), 1e-15));
}

TEST(LinearAlgebraProtoConverters, FromProtoNormalisesButKeepsTheSign) {
  struct Case {
    const char* name;
    TransformationProto message;
    Eigen::Vector4d quaternion;
  };
  TransformationProto scaled, negative, no_q;
  scaled.mutable_q()->set_w(2.0);
  negative.mutable_q()->set_w(-1.0);
  no_q.mutable_p()->set_x(4.0);
  const Case cases[] = {
      {"scaled", scaled, Eigen::Vector4d(0, 0, 0, 1)},
      {"negative w", negative, Eigen::Vector4d(0, 0, 0, -1)},
      {"absent q", no_q, Eigen::Vector4d(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // Starts from values that no row expects, so a FromProto that left the output untouched would
    // fail.
    Transformation out(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d(9, 9, 9));
    FromProto<double>(c.message, &out);
    EXPECT_EQ(out.quaternion(), c.quaternion) << c.name;
  }
  Transformation out;
  FromProto<double>(no_q, &out);
  EXPECT_EQ(out.translation(), Eigen::Vector3d(4, 0, 0));
  FromProto<double>(scaled, &out);
  // The message has no p, so the 4 left by the previous call must be overwritten with zero.
  EXPECT_EQ(out.translation(), Eigen::Vector3d::Zero());
}

using LinearAlgebraProtoConvertersDeathTest = ::testing::Test;

TEST(LinearAlgebraProtoConvertersDeathTest, NullOutputs) {
  EXPECT_DEATH(FromProto<double>(TransformationProto(), nullptr), "Check failed: out != nullptr ");
  EXPECT_DEATH(ToProto<double>(Transformation(), nullptr), "Check failed: out != nullptr ");
  EXPECT_DEATH(ToProto(Eigen::Vector3d(0, 0, 0), static_cast<Vector3Proto*>(nullptr)), "Check failed: out != nullptr ");
}

}  // namespace
}  // namespace brenvik
