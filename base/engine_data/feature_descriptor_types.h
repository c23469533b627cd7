#ifndef BASE_ENGINE_DATA_FEATURE_DESCRIPTOR_TYPES_H_
#define BASE_ENGINE_DATA_FEATURE_DESCRIPTOR_TYPES_H_

// Names of the binary descriptor types.

namespace engine_data {

// The descriptor type of the learned encoders that ship with the runtime.
inline constexpr char kFeatureDetectorLIFT[] = "lens_invariant_ocvfreak";

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_FEATURE_DESCRIPTOR_TYPES_H_
