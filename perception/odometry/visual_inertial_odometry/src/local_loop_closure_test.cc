/*
 * Exercises a store of loop-closure points through inserts, queries and ageing. Helpers build a
 * descriptor at a chosen bit distance from zero, a frame of features, and a store holding one
 * entry. The tests then query the store and compare the returned pairs, the entry's age and the id
 * reported as deleted. Age links the tests: a query without a match raises it, a match resets it,
 * and an insert into a full store picks its slot by it.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/local_loop_closure.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

using geometry_toolbox::TypedTransformation;
using Descriptor = std::array<uint8_t, 64>;
using Matches = std::vector<std::pair<int, int>>;

// Where Insert and Query both get this pose, a stored point projects back to the normalised
// coordinates it was inserted with.
const TypedTransformation<double> kIdentity;

// A descriptor of zeros with `first` bits set in the first half and `second` in the second.
Descriptor WithBits(int first, int second) {
  // Starting from zeros makes the Hamming distance to the zero descriptor equal first + second.
  // WithBits(10, 5) sets byte 0 to 0xFF, byte 1 to 0x03 and byte 32 to 0x1F, so the distance is
  // 15. Either count may reach 256, the bits in 32 bytes.
  Descriptor d{};
  for (int b = 0; b < first; ++b) d[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  for (int b = 0; b < second; ++b) d[32 + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return d;
}

struct Feature {
  Eigen::Vector2d undistorted;
  Descriptor descriptor;
  uint8_t laplacian = 0;
  bool valid = true;
};

struct Frame {
  engine_data::FeatureMeasurements features;
  engine_data::UndistortedFeatureMeasurements undistorted;
};

Frame MakeFrame(const std::vector<Feature>& list) {
  Frame f;
  const int n = static_cast<int>(list.size());
  f.features.descriptors.Reset(64, n);
  f.features.descriptors.Resize(n);
  f.undistorted = engine_data::UndistortedFeatureMeasurements(n);
  // Index i has to mean the same feature in all four containers, because a match names a feature
  // by its index alone.
  for (int i = 0; i < n; ++i) {
    std::memcpy(f.features.descriptors.GetDescriptor(i), list[i].descriptor.data(), 64);
    f.features.laplacian_minima.push_back(list[i].laplacian);
    f.undistorted.undistorted_measurements.col(i) = list[i].undistorted;
    f.undistorted.valid_undistorted_measurements[i] = list[i].valid;
  }
  return f;
}

// One entry stored at normalised point `at` (depth 2) with the zero descriptor.
LocalLoopClosure StoreOne(const Eigen::Vector2d& at, int id = 7) {
  LocalLoopClosure memory;
  int deleted = 0;
  const Descriptor zero{};
  // The third component is the inverse depth, so depth 2 is passed as 0.5.
  memory.Insert(id, kIdentity, Eigen::Vector3d(at.x(), at.y(), 0.5), 0, zero.data(), &deleted);
  // -1 reports that no earlier entry had to give way.
  EXPECT_EQ(deleted, -1);
  return memory;
}

TEST(LocalLoopClosureTest, QueryTable) {
  // The root is 2^-6 = 0.015625. The case scaled by 1.01 moves 0.01578, which squares to about
  // 0.000249 and passes the limit.
  const double r = std::sqrt(0.000244140625);  // exactly 2^-12 away when squared
  const Eigen::Vector2d at(0.1, -0.2);
  struct Case {
    const char* name;
    Eigen::Vector2d entry;
    std::vector<Feature> features;
    // Pairs are (feature index in the frame, slot in the store); with one stored entry the second
    // number is 0.
    Matches expected;
  };
  // Two limits act on the descriptor: at most 150 differing bits in the first half, and fewer than
  // 300 in total. In the tie case both features differ by 15 bits and index 0 stays; with 5 + 9 =
  // 14 the second feature wins.
  const Case cases[] = {
      {"squared distance exactly 2^-12 is a candidate",
       at, {{at + Eigen::Vector2d(r, 0.0), WithBits(0, 0)}}, {{0, 0}}},
      {"further away is not", at, {{at + Eigen::Vector2d(r * 1.01, 0.0), WithBits(0, 0)}}, {}},
      {"x^2 + y^2 exactly 16 is still tried",
       Eigen::Vector2d(4.0, 0.0), {{Eigen::Vector2d(4.0, 0.0), WithBits(0, 0)}}, {{0, 0}}},
      {"beyond the cone is not",
       Eigen::Vector2d(4.01, 0.0), {{Eigen::Vector2d(4.01, 0.0), WithBits(0, 0)}}, {}},
      {"first half 150, total 299 matches", at, {{at, WithBits(150, 149)}}, {{0, 0}}},
      {"total 300 does not", at, {{at, WithBits(150, 150)}}, {}},
      {"first half 151 does not", at, {{at, WithBits(151, 0)}}, {}},
      {"equal totals keep the lower index", at,
       {{at, WithBits(10, 5)}, {at, WithBits(5, 10)}}, {{0, 0}}},
      {"the closer descriptor wins", at,
       {{at, WithBits(10, 5)}, {at, WithBits(5, 9)}}, {{1, 0}}},
      {"other Laplacian sign is skipped", at, {{at, WithBits(0, 0), 1}}, {}},
      {"invalid undistortion is skipped", at, {{at, WithBits(0, 0), 0, false}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case puts the entry in slot 0 at age 0, which the age check below
    // relies on.
    LocalLoopClosure memory = StoreOne(c.entry);
    Frame frame = MakeFrame(c.features);
    Matches matches;
    memory.Query(frame.features, frame.undistorted, kIdentity, &matches);
    EXPECT_EQ(matches, c.expected);
    // A match resets the age; otherwise the query aged the entry by one.
    EXPECT_EQ(memory.age(0), c.expected.empty() ? 1u : 0u);
  }
}

TEST(LocalLoopClosureTest, BehindTheCameraNeverMatches) {
  // Stored in front of a camera turned half a turn about y: behind the identity camera.
  const TypedTransformation<double> turned(Eigen::Vector4d(0.0, 1.0, 0.0, 0.0),
                                           Eigen::Vector3d::Zero());
  LocalLoopClosure memory;
  int deleted = 0;
  const Descriptor zero{};
  memory.Insert(3, turned, Eigen::Vector3d(0.1, 0.0, 0.5), 0, zero.data(), &deleted);
  const Eigen::Vector4d P = memory.point(0);
  // A half turn about y negates x and z, so x / z is still 0.1. The feature therefore lies right
  // on the projection, and the depth sign is what must reject it.
  const Eigen::Vector2d projected = P.head<2>() / P.z();
  Frame frame = MakeFrame({{projected, zero}});
  Matches matches;
  memory.Query(frame.features, frame.undistorted, kIdentity, &matches);
  EXPECT_TRUE(matches.empty());
  // Seen from the turned camera it matches.
  Frame seen = MakeFrame({{Eigen::Vector2d(0.1, 0.0), zero}});
  memory.Query(seen.features, seen.undistorted, turned, &matches);
  EXPECT_EQ(matches, (Matches{{0, 0}}));
}

TEST(LocalLoopClosureTest, FullStoreOverwritesTheOldest) {
  LocalLoopClosure memory;
  const Descriptor zero{};
  int deleted = 0;
  // Each pass inserts one entry and then runs one query, so entry i goes through kCapacity - i
  // queries and slot 0 ends up the oldest.
  for (int i = 0; i < LocalLoopClosure::kCapacity; ++i) {
    EXPECT_EQ(memory.Insert(100 + i, kIdentity, Eigen::Vector3d(0, 0, 1), 0, zero.data(), &deleted),
              i);
    EXPECT_EQ(deleted, -1);
    // Age everything stored so far by one (no features: nothing matches).
    Frame empty = MakeFrame({});
    Matches matches;
    memory.Query(empty.features, empty.undistorted, kIdentity, &matches);
  }
  EXPECT_EQ(memory.size(), LocalLoopClosure::kCapacity);
  // With no free slot left, the oldest entry, slot 0 holding id 100, is replaced and its id handed
  // back.
  EXPECT_EQ(memory.Insert(200, kIdentity, Eigen::Vector3d(0, 0, 1), 0, zero.data(), &deleted), 0);
  EXPECT_EQ(deleted, 100);
  // A freed entry wins over every aged one.
  memory.set_age(5, LocalLoopClosure::kFreeAge);
  // Slot 5 was filled with id 100 + 5. Marking its age as free leaves the id in place, so the
  // insert still reports 105 as deleted.
  EXPECT_EQ(memory.Insert(201, kIdentity, Eigen::Vector3d(0, 0, 1), 0, zero.data(), &deleted), 5);
  EXPECT_EQ(deleted, 105);
  EXPECT_EQ(memory.size(), LocalLoopClosure::kCapacity);
}

TEST(LocalLoopClosureTest, EmptyStoreAndAgeing) {
  LocalLoopClosure memory;
  const Descriptor zero{};
  Frame frame = MakeFrame({{Eigen::Vector2d(0, 0), zero}});
  // Starts with a stale pair to show that Query empties the output even when nothing is stored.
  Matches matches{{1, 1}};
  memory.Query(frame.features, frame.undistorted, kIdentity, &matches);
  EXPECT_TRUE(matches.empty());
  // The query must not age an unused slot, or the slot would stop counting as free.
  EXPECT_EQ(memory.age(0), LocalLoopClosure::kFreeAge);

  // Two cameras query once each per frame: two per frame. Nothing matches far off.
  memory = StoreOne(Eigen::Vector2d(0.5, 0.5));
  Frame far = MakeFrame({{Eigen::Vector2d(-0.5, -0.5), zero}});
  for (int frame_index = 0; frame_index < 3; ++frame_index) {
    for (int camera = 0; camera < 2; ++camera) {
      memory.Query(far.features, far.undistorted, kIdentity, &matches);
    }
  }
  // Three frames times two cameras gives six queries without a match.
  EXPECT_EQ(memory.age(0), 6u);
  memory.Clear();
  EXPECT_EQ(memory.size(), 0);
  EXPECT_EQ(memory.feature_id(0), -1);
  EXPECT_EQ(memory.age(0), LocalLoopClosure::kFreeAge);
}

TEST(LocalLoopClosureDeathTest, Preconditions) {
  LocalLoopClosure memory;
  int deleted = 0;
  const Descriptor zero{};
  // The death-test statement runs in a child process, so the store here stays empty. The size
  // checks below must therefore fire before an empty store could end the query early.
  EXPECT_DEATH(memory.Insert(1, kIdentity, Eigen::Vector3d(0, 0, 1), 0, nullptr, &deleted),
               "'descriptor' Must be non NULL");
  EXPECT_DEATH(memory.Insert(1, kIdentity, Eigen::Vector3d(0, 0, 1), 0, zero.data(), nullptr),
               "'feature_id_deleted' Must be non NULL");
  Frame frame = MakeFrame({{Eigen::Vector2d(0, 0), zero}});
  EXPECT_DEATH(memory.Query(frame.features, frame.undistorted, kIdentity, nullptr),
               "'query_results' Must be non NULL");
  // Works on a copy, restored before the next case, so that a single container disagrees with the
  // feature count at a time.
  Frame bad = frame;
  bad.features.laplacian_minima.clear();
  Matches matches;
  EXPECT_DEATH(memory.Query(bad.features, bad.undistorted, kIdentity, &matches),
               "features.descriptors.Size\\(\\) == features.laplacian_minima.size\\(\\)");
  bad = frame;
  bad.undistorted.undistorted_measurements.resize(2, 2);
  EXPECT_DEATH(memory.Query(bad.features, bad.undistorted, kIdentity, &matches),
               "undistort_features.undistorted_measurements.cols\\(\\)");
  bad = frame;
  bad.undistorted.valid_undistorted_measurements.clear();
  EXPECT_DEATH(memory.Query(bad.features, bad.undistorted, kIdentity, &matches),
               "valid_undistorted_measurements.size\\(\\)");
}

}  // namespace
}  // namespace visual_inertial_odometry
