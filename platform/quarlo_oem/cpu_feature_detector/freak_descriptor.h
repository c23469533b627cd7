#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FREAK_DESCRIPTOR_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FREAK_DESCRIPTOR_H_

// gpu_freak::FreakDescriptor: the FREAK descriptor front of the detect-and-describe object. Only
// the CPU mode exists (through cpu_lift::CpuLiftWrapper); asking for the GPU mode is fatal.
//
//   gpu_freak::FreakDescriptor freak(/*use_cpu=*/true);
//   freak.Initialize(640, 480, 640, 800, 4, true, true, camera);
//   freak.Compute(pixels, &keypoints, &descriptors);
//
// The GPU mode's lookup-table file and its loader:
//
//   absl::Status s = gpu_freak::LoadFreakLookupTables(4);   // GPUFREAK_4_octaves_v1.dat

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/engine_data/binary_feature_store.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_lift_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace gpu_freak {

constexpr bool kLensInvariantFreak = true;
constexpr float kFreakPatternScale = 16.0f;
constexpr int64_t kFREAK_TABLE_FILESIZE = 8466784;

// Where the lookup-table file is looked for, in order.
struct LookupTableDirectories {
  std::string first = "/system/vendor/zentor/config/ocvfreak/ocvfreak_lut";
  std::string second = "/sdcard/config/ocvfreak/ocvfreak_lut";
};

// "<directory>/GPUFREAK_<num_octaves>_octaves_v1.dat", cut to 255 characters.
std::string LookupTableFilePath(const std::string& directory, int num_octaves);

// Reads one table (24-byte header, then rows x linestep bytes) at the file's position. A short
// read or a header other than expected gives an error and leaves `out_table` empty.
absl::Status ReadLookupTable(std::FILE* fp, int32_t expected_cols, int32_t expected_rows,
                             uint64_t expected_linestep, std::vector<float>* out_table);
absl::Status ReadLookupTable(std::FILE* fp, int32_t expected_cols, int32_t expected_rows,
                             uint64_t expected_linestep, std::vector<int32_t>* out_table);

// Opens the table file from the first directory, else the second, and checks and reads its four
// tables. Nothing in the runtime consumes them: they are released on return.
absl::Status LoadFreakLookupTables(int num_octaves,
                                   const LookupTableDirectories& directories = {});

class FreakDescriptor {
 public:
  explicit FreakDescriptor(bool use_cpu);
  virtual ~FreakDescriptor();

  bool Initialize(int width, int height, int stride, int max_num_features, int num_octaves,
                  bool rotation_invariant, bool lens_invariant,
                  const camera_models::CameraModel<double>* camera);
  void Compute(const uint8_t* image, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
               engine_data::BinaryFeatureStore* current_feature_descriptors);

  bool initialized() const { return initialized_; }
  bool lens_invariant_active() const { return lens_invariant_active_; }
  bool is_fisheye() const { return is_fisheye_; }
  int frames_described() const { return frames_described_; }

 private:
  bool initialized_ = false;
  bool use_cpu_ = false;
  bool lens_invariant_active_ = false;
  bool is_fisheye_ = false;
  int32_t lens_width_ = 0, lens_height_ = 0;
  float fx_ = 0, fy_ = 0, cx_ = 0, cy_ = 0;
  float w_ = 0;
  float k1_ = 0, k2_ = 0, k3_ = 0;
  int32_t width_ = 0, height_ = 0, stride_ = 0, max_num_features_ = 0;
  bool rotation_invariant_ = false;
  int32_t frames_described_ = 0;
  std::unique_ptr<cpu_lift::CpuLiftWrapper> cpu_descriptor_;
  float size_constant_ = 0;
  std::vector<float> keypoint_buffer_;
  std::vector<cpu_lift::LiftKeypoint> lift_keypoints_;
  std::vector<uint8_t> descriptor_buffer_;
};

}  // namespace gpu_freak

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_FREAK_DESCRIPTOR_H_
