/*
 * Computes FREAK descriptors for detected keypoints by passing them to a CPU LIFT wrapper, and
 * checks the format of lookup table files. Initialize() must run before Compute(), because it
 * creates that wrapper and decides from the camera's coefficient count whether the lens mode is
 * active. Compute() converts the keypoints, lets the wrapper fill a byte buffer and stores the
 * results in the caller's keypoints and descriptors. The conversion and byte buffers are members
 * reused from frame to frame, so one object must not serve two Compute() calls at the same time.
 */
#include "platform/quarlo_oem/cpu_feature_detector/freak_descriptor.h"

#include <cstring>

#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"

namespace gpu_freak {
namespace {

constexpr char kInvalidTables[] = "Invalid GPU FREAK lookup tables";

// Logs and returns the same text, so a caller that drops the status still leaves a trace.
absl::Status Invalid(const std::string& what) {
  LOG(ERROR) << kInvalidTables << ": " << what;
  return absl::DataLossError(std::string(kInvalidTables) + ": " + what);
}

// Reads one table: a 24-byte header of two 32-bit and two 64-bit fields, then the rows. The header
// must match the expected shape exactly before its numbers are used for an allocation, so a
// damaged file cannot ask for an arbitrary size. Fields are read in the machine's own byte order.
template <typename T>
absl::Status ReadTable(std::FILE* fp, int32_t expected_cols, int32_t expected_rows,
                       uint64_t expected_linestep, std::vector<T>* out_table) {
  static_assert(sizeof(T) == 4, "4-byte elements");
  out_table->clear();
  int32_t mat_cols = 0, mat_rows = 0;
  uint64_t mat_linestep = 0, mat_elemsize = 0;
  if (fread(&mat_cols, sizeof(mat_cols), 1, fp) != 1) return Invalid("short header (cols)");
  if (fread(&mat_rows, sizeof(mat_rows), 1, fp) != 1) return Invalid("short header (rows)");
  if (fread(&mat_linestep, sizeof(mat_linestep), 1, fp) != 1) {
    return Invalid("short header (linestep)");
  }
  if (fread(&mat_elemsize, sizeof(mat_elemsize), 1, fp) != 1) {
    return Invalid("short header (elemsize)");
  }
  if (mat_cols != expected_cols) return Invalid("mat_cols == expected_cols");
  if (mat_rows != expected_rows) return Invalid("mat_rows == expected_rows");
  if (mat_linestep != expected_linestep) return Invalid("mat_linestep == expected_linestep");
  if (mat_elemsize != sizeof(T)) return Invalid("mat_elemsize == expected_elemsize");
  const uint64_t bytes = static_cast<uint64_t>(mat_rows) * mat_linestep;
  // The size comes from the line step, so any row padding would be stored too. For 3 rows of
  // 2818048 bytes with 4-byte elements this is 3 * 704512 = 2113536 values.
  out_table->resize(static_cast<size_t>(mat_rows) * (mat_linestep / mat_elemsize));
  if (fread(out_table->data(), 1, bytes, fp) != bytes) {
    // Leaves no partly filled table behind after a short read.
    out_table->clear();
    return Invalid("short table data");
  }
  return absl::OkStatus();
}

}  // namespace

std::string LookupTableFilePath(const std::string& directory, int num_octaves) {
  char path[256];
  std::snprintf(path, sizeof(path), "%s/GPUFREAK_%d_octaves_%s.dat", directory.c_str(),
                num_octaves, "v1");
  return path;
}

absl::Status ReadLookupTable(std::FILE* fp, int32_t expected_cols, int32_t expected_rows,
                             uint64_t expected_linestep, std::vector<float>* out_table) {
  return ReadTable(fp, expected_cols, expected_rows, expected_linestep, out_table);
}

absl::Status ReadLookupTable(std::FILE* fp, int32_t expected_cols, int32_t expected_rows,
                             uint64_t expected_linestep, std::vector<int32_t>* out_table) {
  return ReadTable(fp, expected_cols, expected_rows, expected_linestep, out_table);
}

// Tries the first directory and then the second; the error names only the second path. Success
// means that the file has the expected size and four well-formed tables in this order. The data is
// read into locals, so the caller receives just a status.
absl::Status LoadFreakLookupTables(int num_octaves, const LookupTableDirectories& directories) {
  std::FILE* fp = std::fopen(LookupTableFilePath(directories.first, num_octaves).c_str(), "rb");
  if (fp == nullptr) {
    const std::string second = LookupTableFilePath(directories.second, num_octaves);
    fp = std::fopen(second.c_str(), "rb");
    if (fp == nullptr) {
      LOG(ERROR) << "Cannot open GPU FREAK lookup table file: " << second;
      return absl::NotFoundError("Cannot open GPU FREAK lookup table file: " + second);
    }
  }
  // Closes the file on every return below, including the early error returns.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fp, &std::fclose);
  std::fseek(fp, 0, SEEK_END);
  if (std::ftell(fp) != kFREAK_TABLE_FILESIZE) return Invalid("fsize == kFREAK_TABLE_FILESIZE");
  std::fseek(fp, 0, SEEK_SET);
  std::vector<float> table1;
  std::vector<int32_t> table2, table3, table4;
  // Each read continues where the previous one ended, so the order is fixed and the first failure
  // skips the rest. Line steps equal columns times 4 bytes, for example 512 * 4 = 2048, so rows
  // have no padding.
  absl::Status s = ReadLookupTable(fp, 704512, 3, 2818048, &table1);
  if (s.ok()) s = ReadLookupTable(fp, 512, 4, 2048, &table2);
  if (s.ok()) s = ReadLookupTable(fp, 512, 2, 2048, &table3);
  if (s.ok()) s = ReadLookupTable(fp, 64, 1, 256, &table4);
  if (!s.ok()) return s;
  // Together with the size check above, this shows that the four tables account for the whole file
  // with no bytes left over.
  if (std::ftell(fp) != kFREAK_TABLE_FILESIZE) return Invalid("ftell(fp) == kFREAK_TABLE_FILESIZE");
  return absl::OkStatus();
}

// Asking for the GPU ends the process here, before any frame is handled.
FreakDescriptor::FreakDescriptor(bool use_cpu) : use_cpu_(use_cpu) {
  if (!use_cpu) LOG(FATAL) << "Cannot use GPU FREAK. Code was not compiled with CUDA support.";
}

FreakDescriptor::~FreakDescriptor() = default;

bool FreakDescriptor::Initialize(int width, int height, int stride, int max_num_features,
                                 int num_octaves, bool rotation_invariant, bool lens_invariant,
                                 const camera_models::CameraModel<double>* camera) {
  width_ = width;
  height_ = height;
  stride_ = stride;
  max_num_features_ = max_num_features;
  rotation_invariant_ = rotation_invariant;
  // Four floats per feature. The clamp matters because a negative limit converted to size_t would
  // become a huge allocation.
  keypoint_buffer_.assign(4 * static_cast<size_t>(std::max(0, max_num_features)), 0.0f);
  frames_described_ = 0;
  LOG(INFO) << "Rotation invariance for ocv FREAK descriptor is: " << rotation_invariant;
  LOG(INFO) << "No. of octaves to be used in opencv descriptor module " << num_octaves;
  cpu_descriptor_ = std::make_unique<cpu_lift::CpuLiftWrapper>(
      lens_invariant, width, height, stride, max_num_features, camera, rotation_invariant,
      kFreakPatternScale, num_octaves);

  // A missing camera counts as zero coefficients and so takes the unrecognised branch below.
  const int num_coefficients =
      camera != nullptr ? static_cast<int>(camera->distortion_coefficients().size()) : 0;
  bool recognised = false;
  if (num_coefficients == 1) {
    LOG(INFO) << "Input image is from the fisheye camera.";
    is_fisheye_ = true;
    recognised = true;
  } else if (num_coefficients == 3) {
    LOG(INFO) << "Input image is from narrow FoV camera.";
    is_fisheye_ = false;
    recognised = true;
  } else {
    // Any other count, such as two, also sets the fisheye flag, but recognised stays false, so the
    // lens mode remains off. The error is logged only if that mode was requested.
    is_fisheye_ = true;
    if (lens_invariant) LOG(ERROR) << "Unknown input image type. Computing default FREAK descriptors.";
  }
  lens_width_ = width;
  lens_height_ = height;
  if (camera != nullptr) {
    const auto p = camera->pinhole_params();
    fx_ = static_cast<float>(p[0]);
    fy_ = static_cast<float>(p[1]);
    cx_ = static_cast<float>(p[2]);
    cy_ = static_cast<float>(p[3]);
    const auto d = camera->distortion_coefficients();
    // Coefficients are indexed only after their count is known, since d may be shorter than three.
    if (num_coefficients == 1) w_ = static_cast<float>(d[0]);
    if (num_coefficients == 3) {
      k1_ = static_cast<float>(d[0]);
      k2_ = static_cast<float>(d[1]);
      k3_ = static_cast<float>(d[2]);
    }
  }
  // Needs both the request and a known model: a request with two coefficients gives false.
  lens_invariant_active_ = lens_invariant && recognised;
  if (lens_invariant_active_) {
    LOG(INFO) << "Extracting Lens Invariant FREAK descriptors using camera intrinsics.";
  }
  initialized_ = true;
  return true;
}

void FreakDescriptor::Compute(const uint8_t* image,
                              std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                              engine_data::BinaryFeatureStore* current_feature_descriptors) {
  CHECK_NOTNULL(image);
  CHECK_NOTNULL(current_feature_descriptors);
  // Returns before the store is reset, so with no keypoints the descriptors keep their former
  // content and the frame is not counted.
  if (keypoints->empty()) return;
  const int n = static_cast<int>(keypoints->size());
  current_feature_descriptors->Reset(engine_data::kLIFTDescriptorBytes, n);
  current_feature_descriptors->Resize(n);
  if (!use_cpu_) LOG(FATAL) << "Code was not compiled with GPU support.";
  cpu_lift::ToLiftKeypoints(*keypoints, &lift_keypoints_);
  // The wrapper writes through a raw pointer, so the buffer must have its full size, n times the
  // descriptor length, before the call.
  descriptor_buffer_.resize(static_cast<size_t>(n) * engine_data::kLIFTDescriptorBytes);
  cpu_descriptor_->ComputeLiftDescriptors(image, &lift_keypoints_, descriptor_buffer_.data());
  // Needs the original list and the converted one in the same order, since results go back by
  // position.
  cpu_lift::StoreLiftResults(descriptor_buffer_, lift_keypoints_, keypoints,
                             current_feature_descriptors);
  current_feature_descriptors->Resize(n);
  ++frames_described_;
}

}  // namespace gpu_freak
