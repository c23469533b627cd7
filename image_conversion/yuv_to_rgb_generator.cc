// Generator of the pipeline `yuvToRgbHalide`: YUV planes with any pixel and row strides and any
// chroma subsampling to interleaved RGBA8888, one row per parallel task.

#include "Halide.h"

namespace {

using Halide::cast;
using Halide::clamp;
using Halide::Expr;
using Halide::Func;
using Halide::select;
using Halide::Var;

class YuvToRgbGenerator : public Halide::Generator<YuvToRgbGenerator> {
 public:
  Input<Buffer<uint8_t>> yByte{"yByte", 2};
  Input<Buffer<uint8_t>> cbByte{"cbByte", 2};
  Input<Buffer<uint8_t>> crByte{"crByte", 2};
  Input<uint8_t> chWSampling{"chWSampling", 0};
  Input<uint8_t> chHSampling{"chHSampling", 0};
  Output<Buffer<uint8_t>> rgb{"rgb", 3};

  void generate() {
    // Halide's integer division floors and gives 0 for a divisor of 0.
    Expr cx = x / cast<int32_t>(chWSampling);
    Expr cy = y / cast<int32_t>(chHSampling);
    Expr luma = cast<int32_t>(yByte(x, y));
    Expr cb = cast<uint32_t>(cbByte(cx, cy));
    Expr cr = cast<uint32_t>(crByte(cx, cy));

    // 16.16 fixed point; the offsets hold the chroma bias of 128.
    Expr r = luma + cast<int32_t>((cr * 91881) >> 16) - 179;
    Expr g = luma - cast<int32_t>((cb * 22544 + cr * 46802) >> 16) + 135;
    Expr b = luma + cast<int32_t>((cb * 116130) >> 16) - 226;

    rgb(c, x, y) = cast<uint8_t>(select(c == 0, clamp(r, 0, 255),
                                        c == 1, clamp(g, 0, 255),
                                        c == 2, clamp(b, 0, 255),
                                        255));
  }

  void schedule() {
    // Camera planes are often interleaved: only the output must be dense in its channels.
    yByte.dim(0).set_stride(Expr());
    cbByte.dim(0).set_stride(Expr());
    crByte.dim(0).set_stride(Expr());
    rgb.dim(0).set_stride(1);
    rgb.bound(c, 0, 4).unroll(c).parallel(y);
  }

 private:
  Var c{"c"}, x{"x"}, y{"y"};
};

}  // namespace

HALIDE_REGISTER_GENERATOR(YuvToRgbGenerator, yuv_to_rgb)
