#include "image_conversion/yuv_to_rgb.h"

#include <HalideRuntime.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "yuvPairsToRgbHalide.h"
#include "yuvToRgbHalide.h"

// The builds of each level, past the dispatcher (their names hold dashes, hence quoted).
int YuvToRgbAvx512(halide_buffer_t*, halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t,
                   halide_buffer_t*) __asm__(
    "\"_Z128yuvToRgbHalide-x86-64-linux-avx-avx2-avx512-avx512_skylake-avx512_cannonlake-f16c-fma-"
    "sse41-c_plus_plus_name_mangling-no_runtimeP15halide_buffer_tS0_S0_hhS0_\"");
int YuvToRgbAvx2(halide_buffer_t*, halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t,
                 halide_buffer_t*) __asm__(
    "\"_Z88yuvToRgbHalide-x86-64-linux-avx-avx2-f16c-fma-sse41-c_plus_plus_name_mangling-no_"
    "runtimeP15halide_buffer_tS0_S0_hhS0_\"");
int YuvToRgbSse41(halide_buffer_t*, halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t,
                  halide_buffer_t*) __asm__(
    "\"_Z70yuvToRgbHalide-x86-64-linux-sse41-c_plus_plus_name_mangling-no_runtimeP15halide_"
    "buffer_tS0_S0_hhS0_\"");
int YuvPairsToRgbAvx512(halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t, uint8_t,
                        halide_buffer_t*) __asm__(
    "\"_Z133yuvPairsToRgbHalide-x86-64-linux-avx-avx2-avx512-avx512_skylake-avx512_cannonlake-"
    "f16c-fma-sse41-c_plus_plus_name_mangling-no_runtimeP15halide_buffer_tS0_hhhS0_\"");
int YuvPairsToRgbAvx2(halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t, uint8_t,
                      halide_buffer_t*) __asm__(
    "\"_Z93yuvPairsToRgbHalide-x86-64-linux-avx-avx2-f16c-fma-sse41-c_plus_plus_name_mangling-no_"
    "runtimeP15halide_buffer_tS0_hhhS0_\"");
int YuvPairsToRgbSse41(halide_buffer_t*, halide_buffer_t*, uint8_t, uint8_t, uint8_t,
                       halide_buffer_t*) __asm__(
    "\"_Z75yuvPairsToRgbHalide-x86-64-linux-sse41-c_plus_plus_name_mangling-no_runtimeP15halide_"
    "buffer_tS0_hhhS0_\"");

namespace image_conversion {
namespace {

// The runtime's default handler aborts the process; a rejected call must only return its status.
void ReportPipelineError(void* /*user_context*/, const char* message) {
  const size_t length = std::strlen(message);
  const bool ends_line = length > 0 && message[length - 1] == '\n';
  std::fprintf(stderr, "yuvToRgbHalide: %s%s", message, ends_line ? "" : "\n");
}

void InstallErrorHandler() {
  static const bool installed = (halide_set_error_handler(&ReportPipelineError), true);
  (void)installed;
}

bool HasAllBuffers(const YuvToRgbBuffers& b) {
  return b.y.data != nullptr && b.u.data != nullptr && b.v.data != nullptr &&
         b.out.data != nullptr;
}

// The output pixels as a region: four bytes each.
StridedRegion Output(const YuvToRgbLayout& l) {
  return {0, l.width, l.out_pixel_stride, l.height, l.out_row_stride, 4};
}

// Whether every sample the image reads or writes lies inside its buffer.
bool AccessesFit(const YuvToRgbLayout& l, const YuvToRgbBuffers& b) {
  const int64_t chroma_width = ChromaExtent(l.width, l.chroma_width_subsampling);
  const int64_t chroma_height = ChromaExtent(l.height, l.chroma_height_subsampling);
  return FitsInside({l.y_offset, l.width, l.y_pixel_stride, l.height, l.y_row_stride, 1},
                    b.y.capacity) &&
         FitsInside({l.u_offset, chroma_width, l.uv_pixel_stride, chroma_height,
                     l.uv_row_stride, 1},
                    b.u.capacity) &&
         FitsInside({l.v_offset, chroma_width, l.uv_pixel_stride, chroma_height,
                     l.uv_row_stride, 1},
                    b.v.capacity) &&
         FitsInside(Output(l), b.out.capacity);
}

halide_dimension_t Dimension(int32_t extent, int32_t stride) {
  return halide_dimension_t(0, extent, stride);
}

halide_buffer_t Plane(uint8_t* host, halide_dimension_t* dims, int32_t dimensions) {
  halide_buffer_t buffer{};
  buffer.host = host;
  buffer.type = halide_type_t(halide_type_uint, 8);
  buffer.dimensions = dimensions;
  buffer.dim = dims;
  return buffer;
}

// The first byte of each U and V pair, when the two planes interleave in one plane with the pairs
// on 2-byte boundaries (NV21, NV12): the pairs can then be read as 16-bit samples.
uint8_t* ChromaPairs(const YuvToRgbLayout& l, const YuvToRgbBuffers& b) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const auto u = reinterpret_cast<uintptr_t>(b.u.data + l.u_offset);
  const auto v = reinterpret_cast<uintptr_t>(b.v.data + l.v_offset);
  const uintptr_t first = u < v ? u : v;
  if (l.uv_pixel_stride == 2 && l.uv_row_stride % 2 == 0 && (u < v ? v - u : u - v) == 1 &&
      first % 2 == 0) {
    return u < v ? b.u.data + l.u_offset : b.v.data + l.v_offset;
  }
#endif
  return nullptr;
}

}  // namespace

int32_t ChromaExtent(int32_t luma_extent, int32_t subsampling) {
  // 64-bit: the most negative extent from Java must not overflow.
  return static_cast<int32_t>((int64_t{luma_extent} - 1) / subsampling + 1);
}

void YuvToRgba8888(const YuvToRgbLayout& l, const YuvToRgbBuffers& b) {
  if (l.width <= 0 || l.height <= 0) return;
  // A factor of 0 would divide by zero; a negative one would walk the chroma planes backwards.
  if (l.chroma_width_subsampling < 1 || l.chroma_height_subsampling < 1) return;
  if (!HasAllBuffers(b) || !AccessesFit(l, b) || !ItemsDisjoint(Output(l))) return;

  const uint8_t* y = b.y.data + l.y_offset;
  const uint8_t* u = b.u.data + l.u_offset;
  const uint8_t* v = b.v.data + l.v_offset;
  // Indices rather than running pointers: with negative strides a pointer stepped past the last
  // sample would leave the buffer.
  for (int32_t i = 0; i < l.height; ++i) {
    const int64_t y_row = static_cast<int64_t>(i) * l.y_row_stride;
    const int64_t uv_row =
        static_cast<int64_t>(i / l.chroma_height_subsampling) * l.uv_row_stride;
    uint8_t* out = b.out.data + static_cast<int64_t>(i) * l.out_row_stride;
    int64_t y_at = y_row;
    int64_t uv_at = uv_row;
    int64_t out_at = 0;
    int32_t in_group = 0;
    for (int32_t j = 0; j < l.width; ++j) {
      YuvToRgbaPixel(y[y_at], u[uv_at], v[uv_at], out + out_at);
      y_at += l.y_pixel_stride;
      out_at += l.out_pixel_stride;
      if (++in_group == l.chroma_width_subsampling) {
        in_group = 0;
        uv_at += l.uv_pixel_stride;
      }
    }
  }
}

YuvToRgbPipelines PipelinesFor(X86Level level) {
  switch (level) {
    case X86Level::kAvx512:
      return {&YuvToRgbAvx512, &YuvPairsToRgbAvx512};
    case X86Level::kAvx2:
      return {&YuvToRgbAvx2, &YuvPairsToRgbAvx2};
    case X86Level::kSse41:
      break;
  }
  return {&YuvToRgbSse41, &YuvPairsToRgbSse41};
}

int HalideYuvToRgba8888(const YuvToRgbLayout& l, const YuvToRgbBuffers& b) {
  // The dispatchers take the best level the CPU has.
  return HalideYuvToRgba8888(l, b, {&yuvToRgbHalide, &yuvPairsToRgbHalide});
}

int HalideYuvToRgba8888(const YuvToRgbLayout& l, const YuvToRgbBuffers& b,
                        const YuvToRgbPipelines& pipelines) {
  // A missing host pointer would turn the call into a bounds query that rewrites the shapes.
  if (!HasAllBuffers(b)) return halide_error_code_buffer_argument_is_null;
  // The pipeline takes the factors as uint8; a truncated factor would pick other chroma samples.
  if (l.chroma_width_subsampling < 1 || l.chroma_height_subsampling < 1) {
    return halide_error_code_param_too_small;
  }
  if (l.chroma_width_subsampling > 255 || l.chroma_height_subsampling > 255) {
    return halide_error_code_param_too_large;
  }
  if (!AccessesFit(l, b)) return halide_error_code_access_out_of_bounds;
  // Overlapping output pixels would have parallel strips write the same bytes.
  if (!ItemsDisjoint(Output(l))) return halide_error_code_constraint_violated;

  InstallErrorHandler();
  // Halide 14 has no legacy buffer_t (nor its upgrade entry), so the planes are described
  // directly as halide_buffer_t, all mins 0.
  const int32_t chroma_width = ChromaExtent(l.width, l.chroma_width_subsampling);
  const int32_t chroma_height = ChromaExtent(l.height, l.chroma_height_subsampling);
  halide_dimension_t y_dims[2] = {Dimension(l.width, l.y_pixel_stride),
                                  Dimension(l.height, l.y_row_stride)};
  halide_dimension_t u_dims[2] = {Dimension(chroma_width, l.uv_pixel_stride),
                                  Dimension(chroma_height, l.uv_row_stride)};
  halide_dimension_t v_dims[2] = {u_dims[0], u_dims[1]};
  halide_dimension_t out_dims[3] = {Dimension(4, 1), Dimension(l.width, l.out_pixel_stride),
                                    Dimension(l.height, l.out_row_stride)};
  halide_buffer_t y_buffer = Plane(b.y.data + l.y_offset, y_dims, 2);
  halide_buffer_t out_buffer = Plane(b.out.data, out_dims, 3);
  if (uint8_t* pairs = ChromaPairs(l, b)) {
    halide_dimension_t pair_dims[2] = {Dimension(chroma_width, 1),
                                       Dimension(chroma_height, l.uv_row_stride / 2)};
    halide_buffer_t pair_buffer = Plane(pairs, pair_dims, 2);
    pair_buffer.type = halide_type_t(halide_type_uint, 16);
    const bool v_first = pairs == b.v.data + l.v_offset;
    return pipelines.pairs(&y_buffer, &pair_buffer, v_first ? 0 : 8,
                           static_cast<uint8_t>(l.chroma_width_subsampling),
                           static_cast<uint8_t>(l.chroma_height_subsampling), &out_buffer);
  }
  halide_buffer_t u_buffer = Plane(b.u.data + l.u_offset, u_dims, 2);
  halide_buffer_t v_buffer = Plane(b.v.data + l.v_offset, v_dims, 2);
  return pipelines.planar(&y_buffer, &u_buffer, &v_buffer,
                          static_cast<uint8_t>(l.chroma_width_subsampling),
                          static_cast<uint8_t>(l.chroma_height_subsampling), &out_buffer);
}

}  // namespace image_conversion
