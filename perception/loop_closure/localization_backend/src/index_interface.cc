/*
 * Supplies the projection of binary descriptors to short float vectors, a quantised cosine of
 * orientation differences, and a check on result shapes. For one descriptor type the constructor
 * precomputes, per byte position and byte value, the sum of the matrix columns of the set bits, so
 * projecting becomes one table entry added per byte. ProjectDescriptors sizes the output and takes
 * either the table or the general matrix routine; the table path then selects a kernel by CPU and
 * dimension. The kernels add positions in the same order, so switching between them does not
 * change the floats.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/index_interface.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/logging/logging.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"

namespace localization {
namespace {

// Serves both as the number of orientation bins and as the number of values a descriptor byte can
// take, so it cannot be changed for the angles alone.
constexpr int kNumBins = 256;
constexpr int kDescriptorBytes = kNumDescriptorBits / 8;

// Entry (i, j) is the cosine of the angle between the centres of bins i and j, built as cos a cos
// b + sin a sin b so that only 256 sines and cosines are computed. Bin 0 is centred half a step
// above -pi, at about -3.129.
struct CosineTable {
  CosineTable() {
    const float step = static_cast<float>(2.0 * M_PI / kNumBins);
    float cosines[kNumBins];
    float sines[kNumBins];
    for (int i = 0; i < kNumBins; ++i) {
      const float theta = static_cast<float>((i + 0.5) * static_cast<double>(step) - M_PI);
      cosines[i] = std::cos(theta);
      sines[i] = std::sin(theta);
    }
    for (int i = 0; i < kNumBins; ++i) {
      for (int j = 0; j < kNumBins; ++j) {
        const float value = cosines[i] * cosines[j] + sines[i] * sines[j];
        // Rounding can push the sum slightly outside [-1, 1], which a caller taking an arccosine
        // could not accept.
        entries[i][j] = std::min(1.0f, std::max(-1.0f, value));
      }
    }
  }
  float entries[kNumBins][kNumBins];
};

// Every dimension's sum runs over the positions in order, so the floats are those of summing
// one dimension at a time; N > 0 fixes the width at compile time so the sums vectorise.
template <int N>
void ProjectByTable(
    const ProjectionLut& lut,
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected) {
  const int dimensions = N > 0 ? N : lut.dimensions;
  const float* entries = lut.entries.data();
  // Used only when the width is known at run time (N = 0); otherwise it stays empty and the sums
  // live in the fixed array below, which has length 1 for N = 0 because C++ has no zero-length
  // arrays.
  std::vector<float> spilled(N > 0 ? 0 : static_cast<size_t>(dimensions));
  float in_registers[N > 0 ? N : 1];
  float* sum = N > 0 ? in_registers : spilled.data();
  for (size_t k = 0; k < descriptors.size(); ++k) {
    const unsigned char* bytes = descriptors[k].data;
    for (int d = 0; d < dimensions; ++d) sum[d] = 0.0f;
    for (int position = 0; position < kDescriptorBytes; ++position) {
      // The table is laid out by position, then byte value, then dimension. With 10 dimensions,
      // byte value 5 at position 2 starts at (256 * 2 + 5) * 10 = 5170.
      const float* entry = entries + (kNumBins * position + bytes[position]) * dimensions;
      for (int d = 0; d < dimensions; ++d) sum[d] += entry[d];
    }
    float* out = projected->col(static_cast<Eigen::Index>(k)).data();
    for (int d = 0; d < dimensions; ++d) out[d] = sum[d];
  }
}

#if defined(__x86_64__)
using DescriptorRefs =
    std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>;

// GCC 12 warns about the intrinsics' own undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Byte positions outermost within a chunk of descriptors: the chunk's sums and bytes stay in
// the first-level cache while the table is read one position's slice (256 entries) after the
// other, not at 64 scattered places per descriptor. Each sum still adds the positions in order;
// adds only, so no contraction can change a rounding. The lanes past N are neither read nor
// written.
template <int N>
__attribute__((target("avx512f"))) void ProjectByTableAvx512(const float* entries,
                                                             const DescriptorRefs& descriptors,
                                                             float* out) {
  // One bit per dimension: N = 10 gives 0x3ff and N = 16 gives 0xffff. The shift is done in 32
  // bits, so N = 16 does not lose its top bit before the subtraction.
  constexpr __mmask16 kLanes = static_cast<__mmask16>((1u << N) - 1);
  constexpr size_t kChunk = 128;
  for (size_t first = 0; first < descriptors.size(); first += kChunk) {
    const size_t end = std::min(descriptors.size(), first + kChunk);
    // The sums are accumulated directly in the output, whose contents are undefined after a
    // resize, so they must start from zero.
    for (size_t k = first; k < end; ++k) {
      _mm512_mask_storeu_ps(out + N * k, kLanes, _mm512_setzero_ps());
    }
    for (int position = 0; position < kDescriptorBytes; ++position) {
      const float* row = entries + kNumBins * N * position;
      for (size_t k = first; k < end; ++k) {
        float* sum = out + N * k;
        // For N = 10 a full 16-lane load of the final entry would run past the table, and a full
        // store would overwrite the start of the next descriptor's column; the mask prevents both.
        const __m512 entry = _mm512_maskz_loadu_ps(kLanes, row + N * descriptors[k].data[position]);
        _mm512_mask_storeu_ps(sum, kLanes,
                              _mm512_add_ps(_mm512_maskz_loadu_ps(kLanes, sum), entry));
      }
    }
  }
}

// Sixteen dimensions as two registers of eight; B descriptors side by side, so that their
// chains of adds overlap.
template <int B>
__attribute__((target("avx2"))) inline void ProjectBlockAvx2(const float* entries,
                                                             const DescriptorRefs& descriptors,
                                                             size_t first, float* out) {
  const unsigned char* bytes[B];
  // The sums stay in local variables and reach the output only after the last position, so out
  // need not be zeroed beforehand.
  __m256 sums[B][2];
  for (int b = 0; b < B; ++b) {
    bytes[b] = descriptors[first + b].data;
    sums[b][0] = sums[b][1] = _mm256_setzero_ps();
  }
  for (int position = 0; position < kDescriptorBytes; ++position) {
    const float* row = entries + kNumBins * 16 * position;
    for (int b = 0; b < B; ++b) {
      const float* entry = row + 16 * bytes[b][position];
      sums[b][0] = _mm256_add_ps(sums[b][0], _mm256_loadu_ps(entry));
      sums[b][1] = _mm256_add_ps(sums[b][1], _mm256_loadu_ps(entry + 8));
    }
  }
  for (int b = 0; b < B; ++b) {
    _mm256_storeu_ps(out + 16 * (first + b), sums[b][0]);
    _mm256_storeu_ps(out + 16 * (first + b) + 8, sums[b][1]);
  }
}

__attribute__((target("avx2"))) void ProjectByTable16Avx2(const float* entries,
                                                          const DescriptorRefs& descriptors,
                                                          float* out) {
  // Four descriptors need eight running sums, which leaves room among AVX2's sixteen vector
  // registers for the loaded entries.
  constexpr int kBlock = 4;
  size_t k = 0;
  for (; k + kBlock <= descriptors.size(); k += kBlock) {
    ProjectBlockAvx2<kBlock>(entries, descriptors, k, out);
  }
  // The remaining zero to three descriptors go one at a time: ten descriptors make two blocks of
  // four and two single ones.
  for (; k < descriptors.size(); ++k) ProjectBlockAvx2<1>(entries, descriptors, k, out);
}
#pragma GCC diagnostic pop

// Chosen once, during static initialisation. __builtin_cpu_init comes first so that the feature
// data is ready when queried, and the wider instruction set is tested first because the first
// match wins.
const internal::ProjectionKernel kBestProjectionKernel = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return internal::ProjectionKernel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return internal::ProjectionKernel::kAvx2;
  return internal::ProjectionKernel::kPortable;
}();
#endif

// The table is never deleted, so it can still be used while other static objects are being
// destroyed.
const CosineTable& GetCosineTable() {
  static const CosineTable* table = new CosineTable();  // thread-safe one-time initialisation
  return *table;
}

}  // namespace

namespace internal {

ProjectionKernel BestProjectionKernel() {
#if defined(__x86_64__)
  return kBestProjectionKernel;
#else
  return ProjectionKernel::kPortable;
#endif
}

// Runs a requested kernel where it has a version for the table's width, and otherwise drops to a
// simpler one. AVX-512 covers 10 and 16 dimensions and AVX2 covers 16, so kAvx2 with 10 dimensions
// ends in the portable loop, as do other widths.
void ProjectByTableWith(
    ProjectionKernel kernel, const ProjectionLut& lut,
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected) {
  // Running an unsupported kernel would raise an illegal instruction. The comparison relies on the
  // enumerators being ordered from the least to the most demanding.
  CHECK(kernel <= BestProjectionKernel());
  // The kernels write through raw pointers with a stride of one column, so a wrong shape would put
  // values in the wrong place or outside the matrix.
  CHECK(projected->rows() == lut.dimensions);
  CHECK(projected->cols() == static_cast<Eigen::Index>(descriptors.size()));
#if defined(__x86_64__)
  const float* entries = lut.entries.data();
  if (kernel == ProjectionKernel::kAvx512 && lut.dimensions == 16) {
    ProjectByTableAvx512<16>(entries, descriptors, projected->data());
    return;
  }
  if (kernel == ProjectionKernel::kAvx512 && lut.dimensions == 10) {
    ProjectByTableAvx512<10>(entries, descriptors, projected->data());
    return;
  }
  // AVX-512 with 16 dimensions has already returned, so what arrives here is the AVX2 request.
  if (kernel != ProjectionKernel::kPortable && lut.dimensions == 16) {
    ProjectByTable16Avx2(entries, descriptors, projected->data());
    return;
  }
#endif
  switch (lut.dimensions) {
    case 10:
      ProjectByTable<10>(lut, descriptors, projected);
      break;
    case 16:
      ProjectByTable<16>(lut, descriptors, projected);
      break;
    default:
      ProjectByTable<0>(lut, descriptors, projected);
  }
}

}  // namespace internal

int OrientationBin(float angle) {
  constexpr double kBinsPerRadian = static_cast<float>(kNumBins / (2.0 * M_PI));
  constexpr double kTwoPi = 2.0 * M_PI;
  constexpr float kPi = static_cast<float>(M_PI);
  if (!std::isfinite(angle)) return 0;
  double wrapped = angle;
  // Whole turns bring any other float into [-pi, pi), so pi falls into bin 0 beside bin 255.
  if (angle < -kPi || angle >= kPi) {
    // Shifting by pi first lets the remainder count from the start of bin 0: 5.0 becomes 8.142,
    // leaves 1.858, and ends as -1.283 in bin 75.
    wrapped = std::fmod(wrapped + M_PI, kTwoPi);
    // fmod keeps the sign of its first argument, so angles below -pi leave a negative remainder:
    // -4.0 leaves -0.858, which becomes 5.425 and lands in bin 221.
    if (wrapped < 0.0) wrapped += kTwoPi;
    wrapped -= M_PI;
  }
  const int bin = static_cast<int>(std::trunc((wrapped + M_PI) * kBinsPerRadian));
  // The clamp keeps the result a valid table index whatever rounding does at the two ends of the
  // range.
  return std::min(kNumBins - 1, std::max(0, bin));
}

// Approximates cos(a - b) from the bin centres. Each finite angle moves by at most about half a
// bin, so the difference is off by at most about 0.025 radians. For 1.0 and 5.0 the bins are 168
// and 75, giving about -0.6532 against an exact -0.6536.
float OrientationCosine(float a, float b) {
  return GetCosineTable().entries[OrientationBin(a)][OrientationBin(b)];
}

// Results take one column per query and one row per neighbour. The matrices are const here, so the
// caller has to size them beforehand.
void CheckResultsPreallocated(const Eigen::MatrixXf& query_features, int num_neighbors,
                              const Eigen::MatrixXi* indices, const Eigen::MatrixXf* distances) {
  CHECK(indices->rows() == num_neighbors)
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->rows() == num_neighbors)
      << "The distances parameter must be pre-allocated to hold all results.";
  CHECK(indices->cols() == query_features.cols())
      << "The indices parameter must be pre-allocated to hold all results.";
  CHECK(distances->cols() == query_features.cols())
      << "The distances parameter must be pre-allocated to hold all results.";
}

IndexInterface::IndexInterface(const loop_closure::LoopDetectorInitOptions& options,
                               const loop_closure::ProjectionMatrixData& projection_matrix)
    : options_(options), projection_matrix_(projection_matrix) {
  const int target_dimensions = options.matching_engine_options.projected_descriptor_dimensions();
  // Only the first target_dimensions rows are used, so a matrix with more rows is accepted.
  CHECK(projection_matrix.projection_matrix.rows() >=
        options.matching_engine_options.projected_descriptor_dimensions())
      << "Projection matrix has " << projection_matrix.projection_matrix.rows()
      << " rows, but target dimension of " << target_dimensions << " requested.";
  // Other descriptor types leave the table empty, which is what sends ProjectDescriptors to the
  // general matrix routine.
  if (options.feature_descriptor != "lens_invariant_ocvfreak") return;
  const Eigen::MatrixXf& matrix = projection_matrix.projection_matrix;
  CHECK(target_dimensions <= matrix.rows());
  CHECK(matrix.cols() == static_cast<int>(kNumDescriptorBits));
  projection_lut_.dimensions = target_dimensions;
  // The zero fill is needed, not just tidy: the loop below starts at v = 1, so the entry for byte
  // value 0 keeps these zeros and the others build on it.
  projection_lut_.entries.assign(
      static_cast<size_t>(kDescriptorBytes) * kNumBins * static_cast<size_t>(target_dimensions),
      0.0f);
  // A byte's entry sums the columns of its set bits from the lowest bit up, starting at 0. The
  // highest bit's column is the last term, so an entry is the entry of the byte without that
  // bit plus that column: the same adds in the same order, one per entry.
  for (int b = 0; b < kDescriptorBytes; ++b) {
    float* slice = &projection_lut_.entries[static_cast<size_t>(kNumBins * b * target_dimensions)];
    for (int v = 1; v < kNumBins; ++v) {
      // For v = 13 (binary 1101) the highest bit is 3, so the entry is that of 5 plus column 8 * b
      // + 3. Clearing a bit gives a smaller value, so going upwards in v guarantees that the entry
      // it builds on is finished.
      const int high = 31 - __builtin_clz(static_cast<unsigned>(v));
      const float* rest = slice + (v ^ (1 << high)) * target_dimensions;
      float* entry = slice + v * target_dimensions;
      for (int d = 0; d < target_dimensions; ++d) entry[d] = rest[d] + matrix(d, 8 * b + high);
    }
  }
}

// Wraps the store's descriptors in references and hands them to the overload below, so both entry
// points share the table path. Without a table, the store goes straight to the general routine.
void IndexInterface::ProjectDescriptors(const engine_data::BinaryFeatureStore& descriptors,
                                        Eigen::MatrixXf* projected_descriptors) const {
  CHECK_NOTNULL(projected_descriptors);
  if (projection_lut_.empty()) {
    const int n = options_.matching_engine_options.projected_descriptor_dimensions();
    projected_descriptors->resize(n, descriptors.Size());
    loop_closure::ProjectDescriptors(descriptors, projection_matrix_.projection_matrix, n,
                                     projected_descriptors);
    return;
  }
  std::vector<engine_data::FeatureDescriptorConstRef> refs;
  refs.reserve(descriptors.Size());
  for (int i = 0; i < descriptors.Size(); ++i) {
    refs.emplace_back(descriptors.GetDescriptor(i), descriptors.DescriptorSize());
  }
  ProjectDescriptors(refs, projected_descriptors);
}

void IndexInterface::ProjectDescriptors(
    const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& descriptors,
    Eigen::MatrixXf* projected_descriptors) const {
  CHECK_NOTNULL(projected_descriptors);
  if (projection_lut_.empty()) {
    const int n = options_.matching_engine_options.projected_descriptor_dimensions();
    projected_descriptors->resize(n, static_cast<Eigen::Index>(descriptors.size()));
    loop_closure::ProjectDescriptors(descriptors, projection_matrix_.projection_matrix, n,
                                     projected_descriptors);
    return;
  }
  // Sets exactly the shape ProjectByTableWith checks for. The old contents need no clearing, since
  // the kernels overwrite every column.
  projected_descriptors->resize(projection_lut_.dimensions,
                                static_cast<Eigen::Index>(descriptors.size()));
  internal::ProjectByTableWith(internal::BestProjectionKernel(), projection_lut_, descriptors,
                               projected_descriptors);
}

size_t IndexInterface::SizeInBytes() const {
  const Eigen::MatrixXf& matrix = projection_matrix_.projection_matrix;
  return sizeof(projection_lut_) +
         static_cast<size_t>(matrix.rows() * matrix.cols()) * sizeof(float) +
         sizeof(projection_matrix_.version) + sizeof(projection_matrix_.id) +
         sizeof(projection_matrix_.projection_matrix);
}

}  // namespace localization
