#ifndef BASE_ENGINE_DATA_BINARY_FEATURE_STORE_H_
#define BASE_ENGINE_DATA_BINARY_FEATURE_STORE_H_

// The binary descriptors of one image packed in one contiguous byte buffer, descriptor after
// descriptor, so that matching works directly on the bytes.
//
//   engine_data::BinaryFeatureStore store(64, 800);   // descriptor size, count to reserve
//   store.Resize(n);                                   // n zeroed descriptors
//   std::memcpy(store.GetDescriptor(i), bytes, 64);

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace engine_data {

class BinaryFeatureStore {
 public:
  BinaryFeatureStore() = default;
  BinaryFeatureStore(int descriptor_size, int count_to_reserve);
  BinaryFeatureStore(const BinaryFeatureStore&) = default;
  BinaryFeatureStore& operator=(const BinaryFeatureStore&) = default;
  BinaryFeatureStore(BinaryFeatureStore&&) = default;
  BinaryFeatureStore& operator=(BinaryFeatureStore&&) = default;

  // Sets the descriptor size, drops every descriptor and reserves room for `count_to_reserve`.
  void Reset(int descriptor_size, int count_to_reserve);
  // Holds `count` descriptors; descriptors added by growing are zero.
  void Resize(int count);
  // Drops every descriptor; the descriptor size stays.
  void Clear();

  int Size() const { return num_features_; }
  int DescriptorSize() const { return descriptor_size_; }

  // Address of descriptor `index`; fatal unless index < Size().
  uint8_t* GetDescriptor(int index);
  const uint8_t* GetDescriptor(int index) const;

  // Exchanges contents with `other`, which must be another store.
  void Swap(BinaryFeatureStore* other);

 private:
  int32_t num_features_ = 0;
  int32_t descriptor_size_ = 0;
  std::vector<uint8_t, Eigen::aligned_allocator<uint8_t>> data_;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_BINARY_FEATURE_STORE_H_
