#ifndef IMAGE_CONVERSION_YUV_TO_RGB_H_
#define IMAGE_CONVERSION_YUV_TO_RGB_H_

// YUV (planar or semi-planar, any subsampling) to RGBA8888, by a fixed-point loop or by the
// generated pipeline `yuvToRgbHalide`. Both give the same bytes:
//   R = clamp(Y + ((V * 91881) >> 16) - 179)
//   G = clamp(Y - ((U * 22544 + V * 46802) >> 16) + 135)
//   B = clamp(Y + ((U * 116130) >> 16) - 226),  A = 255
// which is full-range BT.601 in 16.16 fixed point, the chroma bias of 128 folded into the offsets.
//
//   YuvToRgbLayout layout = ...;  // as the Java side describes the image
//   YuvToRgbBuffers buffers{GetDirectBuffer(env, y), ..., GetDirectBuffer(env, out)};
//   YuvToRgba8888(layout, buffers);                    // writes nothing when refused
//   int status = HalideYuvToRgba8888(layout, buffers);  // 0, or negative and nothing written

#include <cstdint>

#include "image_conversion/direct_buffer.h"

struct halide_buffer_t;

namespace image_conversion {

// Offsets and strides in bytes; offsets locate sample (0, 0) of each plane in its buffer. The
// two chroma planes share their strides, so interleaved chroma is two buffers over one memory
// with offsets one byte apart and pixel stride 2. Each `chroma_*_subsampling` luma columns
// (rows) share one chroma column (row). The output is written from the first byte of `out`.
struct YuvToRgbLayout {
  int32_t y_offset = 0;
  int32_t y_pixel_stride = 1;
  int32_t y_row_stride = 0;
  int32_t u_offset = 0;
  int32_t v_offset = 0;
  int32_t uv_pixel_stride = 1;
  int32_t uv_row_stride = 0;
  int32_t chroma_width_subsampling = 1;
  int32_t chroma_height_subsampling = 1;
  int32_t out_pixel_stride = 4;
  int32_t out_row_stride = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct YuvToRgbBuffers {
  DirectBuffer y;
  DirectBuffer u;
  DirectBuffer v;
  DirectBuffer out;
};

// Chroma samples covering `luma_extent` luma samples: the last, incomplete group counts once.
int32_t ChromaExtent(int32_t luma_extent, int32_t subsampling);

// One pixel of the fixed-point arithmetic; writes R, G, B, A.
inline void YuvToRgbaPixel(uint32_t y, uint32_t u, uint32_t v, uint8_t* rgba) {
  auto to_byte = [](int32_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
  };
  const int32_t luma = static_cast<int32_t>(y);
  rgba[0] = to_byte(luma + static_cast<int32_t>((v * 91881u) >> 16) - 179);
  rgba[1] = to_byte(luma - static_cast<int32_t>((u * 22544u + v * 46802u) >> 16) + 135);
  rgba[2] = to_byte(luma + static_cast<int32_t>((u * 116130u) >> 16) - 226);
  rgba[3] = 255;
}

// The fixed-point loop. Writes nothing when a buffer is missing, a subsampling factor is below 1,
// some access would fall outside its buffer, or two output pixels or rows would overlap (a pixel
// stride below 4, a row stride below a row's extent), which also bounds the work by the output's
// size.
void YuvToRgba8888(const YuvToRgbLayout& layout, const YuvToRgbBuffers& buffers);

// The generated pipeline on the Halide runtime's thread pool. Returns 0, or a negative Halide
// error code with nothing written: for a missing buffer, a subsampling factor outside [1, 255],
// overlapping output pixels or rows, an access outside a buffer, or whatever the pipeline's own
// checks reject.
int HalideYuvToRgba8888(const YuvToRgbLayout& layout, const YuvToRgbBuffers& buffers);

// The builds of the two generated pipelines (any layout; semi-planar chroma read as 16-bit pairs)
// for one x86 instruction-set level. The entry above takes the best level the CPU has; tests and
// benchmarks reach the others through the one below.
struct YuvToRgbPipelines {
  int (*planar)(halide_buffer_t* y, halide_buffer_t* cb, halide_buffer_t* cr, uint8_t ch_w_sampling,
                uint8_t ch_h_sampling, halide_buffer_t* rgb);
  int (*pairs)(halide_buffer_t* y, halide_buffer_t* pairs, uint8_t cr_shift, uint8_t ch_w_sampling,
               uint8_t ch_h_sampling, halide_buffer_t* rgb);
};
enum class X86Level { kAvx512, kAvx2, kSse41 };
YuvToRgbPipelines PipelinesFor(X86Level level);
int HalideYuvToRgba8888(const YuvToRgbLayout& layout, const YuvToRgbBuffers& buffers,
                        const YuvToRgbPipelines& pipelines);

}  // namespace image_conversion

#endif  // IMAGE_CONVERSION_YUV_TO_RGB_H_
