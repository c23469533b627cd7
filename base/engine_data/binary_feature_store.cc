/*
 * Packs equal-sized descriptors into one byte vector, so an index maps to an address by a single
 * multiplication. Reset, Resize, Clear and Swap each update the count together with the vector,
 * which keeps the bounds checks in GetDescriptor truthful.
 */
#include "base/engine_data/binary_feature_store.h"

#include <utility>

#include "base/logging/logging.h"

namespace engine_data {

BinaryFeatureStore::BinaryFeatureStore(int descriptor_size, int count_to_reserve) {
  Reset(descriptor_size, count_to_reserve);
}

void BinaryFeatureStore::Reset(int descriptor_size, int count_to_reserve) {
  descriptor_size_ = descriptor_size;
  // Emptying before the reserve means that a reallocation has no old bytes to carry over.
  Clear();
  data_.reserve(static_cast<size_t>(count_to_reserve) * descriptor_size_);
}

void BinaryFeatureStore::Resize(int count) {
  num_features_ = count;
  // Widening first keeps the product out of 32-bit int arithmetic.
  data_.resize(static_cast<size_t>(count) * descriptor_size_, 0);
}

void BinaryFeatureStore::Clear() {
  num_features_ = 0;
  data_.clear();
}

uint8_t* BinaryFeatureStore::GetDescriptor(int index) {
  CHECK_GE(index, 0);
  CHECK_LT(index, num_features_);
  return data_.data() + static_cast<size_t>(index) * descriptor_size_;
}

const uint8_t* BinaryFeatureStore::GetDescriptor(int index) const {
  CHECK_GE(index, 0);
  CHECK_LT(index, num_features_);
  return data_.data() + static_cast<size_t>(index) * descriptor_size_;
}

void BinaryFeatureStore::Swap(BinaryFeatureStore* other) {
  CHECK_NOTNULL(other);
  CHECK(other != this);
  std::swap(num_features_, other->num_features_);
  std::swap(descriptor_size_, other->descriptor_size_);
  data_.swap(other->data_);
}

}  // namespace engine_data
