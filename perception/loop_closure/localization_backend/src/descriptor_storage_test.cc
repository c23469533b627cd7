#include "perception/loop_closure/localization_backend/include/localization_backend/descriptor_storage.h"

#include "gtest/gtest.h"

namespace localization {
namespace inverted_index {
namespace {

using FloatStorage = DescriptorStorage<Eigen::MatrixXf, Eigen::VectorXf>;

// A grouped block lays its items out by word, in id order within a word; every id still finds
// its own column and orientation, and ungrouped blocks keep ids as locations.
TEST(DescriptorStorageTest, GroupedBlockKeepsEveryItemReachableById) {
  FloatStorage storage(8);
  WordIndices plain_words = {5, 2};
  Eigen::MatrixXf plain(2, 2);
  plain << 10, 11, 20, 21;
  Eigen::VectorXf plain_orientations(2);
  plain_orientations << 0.5f, 0.6f;
  EXPECT_EQ(storage.AddWrappedBlock(&plain_words, plain, plain_orientations), 0);

  WordIndices words = {3, 1, 3, 0, 1};
  Eigen::MatrixXf columns(2, 5);
  columns << 0, 1, 2, 3, 4, 100, 101, 102, 103, 104;
  Eigen::VectorXf orientations(5);
  orientations << 0.0f, 0.1f, 0.2f, 0.3f, 0.4f;
  const Eigen::MatrixXf original = columns;
  EXPECT_EQ(storage.AddBlock(&words, &columns, &orientations, /*group_by_word=*/true), 8);
  EXPECT_EQ(columns.size(), 0);

  // Slots by (word, id): ids 11, 9, 12, 8, 10.
  const std::vector<int> expected_locations = {11, 9, 12, 8, 10};
  for (int i = 0; i < 5; ++i) {
    const int id = 8 + i;
    const int location = storage.Location(id);
    EXPECT_EQ(location, expected_locations[i]) << id;
    EXPECT_EQ(storage.IdAt(location), id);
    const int slot = storage.Position(location);
    EXPECT_EQ(storage.Descriptors(1).col(slot), original.col(i)) << id;
    EXPECT_EQ(storage.Orientations(1)[slot], 0.1f * i) << id;
    EXPECT_EQ(storage.WordIndex(id), std::vector<int>({3, 1, 3, 0, 1})[i]);
  }
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(storage.Location(id), id);
    EXPECT_EQ(storage.IdAt(id), id);
  }
}

}  // namespace
}  // namespace inverted_index
}  // namespace localization
