// Generators of the pipelines `yuvToRgbHalide` (YUV planes with any pixel and row strides and any
// chroma subsampling) and `yuvPairsToRgbHalide` (semi-planar chroma read as 16-bit pairs) to
// interleaved RGBA8888, a strip of whole rows per parallel task. Rows of the common camera layouts
// are computed in vector registers; every layout gives the same bytes.

#include <vector>

#include "Halide.h"

namespace {

using Halide::cast;
using Halide::saturating_cast;
using Halide::Expr;
using Halide::Func;
using Halide::select;
using Halide::Var;

// The conversion and its schedule, shared by the two generators below.
class YuvToRgbPipeline {
 public:
  // R = Y + ((V * 91881) >> 16) - 179
  // G = Y - ((U * 22544 + V * 46802) >> 16) + 135
  // B = Y + ((U * 116130) >> 16) - 226
  // in 16.16 fixed point, the offsets holding the chroma bias of 128, all clamped to a byte.
  // Evaluated exactly in 16-bit lanes: for a coefficient k = 65536 + k' and a byte s,
  // (s * k) >> 16 == s + ((s * k') >> 16); the two G products are summed before the shift, so
  // the carry out of their low halves is added to their high halves. The chroma terms are
  // computed once per chroma sample; no sum can overflow, so adding luma last changes nothing.
  // `cb` and `cr` are uint16 samples of a chroma position (x, y).
  static void DefineChroma(Func chroma, Expr cb, Expr cr) {
    Expr low_u = cb * cast<uint16_t>(22544);  // wraps: the low half
    Expr low_v = cr * cast<uint16_t>(46802);
    Expr carry = cast<int16_t>(low_u + low_v < low_u);
    chroma(x(), y()) = {cast<int16_t>(cr) + High(cr, 91881 - 65536) - 179,
                        135 - (High(cb, 22544) + High(cr, 46802) + carry),
                        cast<int16_t>(cb) + High(cb, 116130 - 65536) - 226};
  }

  // Below AVX-512, repeating each chroma column's terms for its luma columns takes shuffles
  // across vector halves on every row: the terms are spread once per strip to one entry per
  // luma column (`columns`), from which the rows read whole vectors. AVX-512 repeats them with
  // one permute per vector, cheaper than a pass over spread rows.
  static bool SpreadsChroma(const Halide::Target& target) {
    return !target.has_feature(Halide::Target::AVX512_Skylake);
  }

  static void DefineRgb(const Halide::Target& target, Func rgb, Func columns, Func chroma,
                        Expr luma_byte, Expr ch_w_sampling, Expr ch_h_sampling) {
    // Halide's integer division floors and gives 0 for a divisor of 0.
    Expr cx = x() / cast<int32_t>(ch_w_sampling);
    Expr cy = y() / cast<int32_t>(ch_h_sampling);
    Expr luma = cast<int16_t>(luma_byte);
    const bool spread = SpreadsChroma(target);
    if (spread) columns(x(), y()) = chroma(cx, y());
    const Halide::FuncRef terms = spread ? columns(x(), cy) : chroma(cx, cy);
    rgb(c(), x(), y()) = select(c() == 0, saturating_cast<uint8_t>(luma + terms[0]),
                                c() == 1, saturating_cast<uint8_t>(luma + terms[1]),
                                c() == 2, saturating_cast<uint8_t>(luma + terms[2]),
                                cast<uint8_t>(255));
  }

  // `chroma_cases`: conditions under which the chroma terms get code of their own (a known
  // chroma pixel stride or byte order); `dense_luma`: whether luma has pixel stride 1.
  template <typename Output>
  static void Schedule(const Halide::Target& target, Output& rgb, Func columns, Func chroma,
                       Expr dense_luma, Expr ch_w_sampling, const std::vector<Expr>& chroma_cases) {
    const int lanes = target.natural_vector_size<uint8_t>();
    Var c = YuvToRgbPipeline::c(), x = YuvToRgbPipeline::x(), y = YuvToRgbPipeline::y();
    Var xs("xs"), xo("xo"), xi("xi"), yo("yo"), yi("yi");
    rgb.dim(0).set_stride(1);
    rgb.bound(c, 0, 4).unroll(c);

    // Rows start at column 0 (as the JNI glue describes them), so that the vectorizer knows
    // which luma columns share a chroma column.
    rgb.dim(1).set_min(0);
    // One vector of pixels per step: with two, the four channel vectors of the RGBA interleave
    // no longer fit the AVX2 registers.
    rgb.split(x, xo, xi, lanes, Halide::TailStrategy::GuardWithIf);
    // Strips of four rows are the parallel tasks (rows stay whole): 4:2:0 rows then share the
    // chroma work of their chroma row, and the pool's lock is taken once per four rows.
    rgb.split(y, yo, yi, kStripRows, Halide::TailStrategy::GuardWithIf).unroll(yi).parallel(yo);

    // The chroma terms of a strip are computed once into dense rows (whatever the chroma pixel
    // stride). On the stack: a heap block per strip costs more than the rows.
    chroma.compute_at(rgb, yo)
        .store_in(Halide::MemoryType::Stack)
        .vectorize(x, lanes / 2, Halide::TailStrategy::GuardWithIf);
    for (const Expr& known : chroma_cases) chroma.specialize(known);
    // Without spread terms, each run of pixels copies its part of the chroma rows to a small
    // block and repeats the terms from there.
    const bool spread = SpreadsChroma(target);
    if (spread) {
      columns.compute_at(rgb, yo)
          .store_in(Halide::MemoryType::Stack)
          .vectorize(x, lanes, Halide::TailStrategy::GuardWithIf);
      for (int subsampling : {2, 1}) columns.specialize(ch_w_sampling == subsampling);
    } else {
      chroma.in(rgb).compute_at(rgb, xo).vectorize(x, lanes / 2, Halide::TailStrategy::GuardWithIf);
    }

    // Wide rows are converted in runs of columns, each run row-parallel, which bounds the
    // chroma rows a task keeps on the stack.
    Halide::Stage wide = rgb.specialize(rgb.dim(1).extent() > kRunPixels)
                             .split(xo, xs, xo, kRunPixels / lanes,
                                    Halide::TailStrategy::GuardWithIf)
                             .reorder(c, xi, xo, yi, yo, xs);
    // Rows of dense luma and RGBA get vector code (reading spread terms, whatever the chroma
    // subsampling; or repeating them, for 4:2:x and 4:4:4); any other layout is computed one
    // pixel at a time.
    Expr dense = dense_luma && rgb.dim(1).stride() == 4;
    for (Halide::Stage stage : {wide, Halide::Stage(rgb)}) {
      if (spread) {
        stage.specialize(dense).vectorize(xi);
      } else {
        for (int subsampling : {2, 1}) {
          stage.specialize(dense && ch_w_sampling == subsampling).vectorize(xi);
        }
      }
    }
  }

  static Var c() { return Var("c"); }
  static Var x() { return Var("x"); }
  static Var y() { return Var("y"); }

 private:
  // (sample * k) >> 16 for a 16-bit k: one high-half multiply per lane (Halide 14 keeps this
  // operator in its Internal namespace).
  static Expr High(Expr sample, int k) {
    return cast<int16_t>(Halide::Internal::mul_shift_right(sample, cast<uint16_t>(k), 16));
  }

  static constexpr int kStripRows = 4;
  // A multiple of every target's step. A task keeps at most 12 * kRunPixels bytes of chroma terms
  // per row of its strip on the stack (96 KiB for 4:4:4, 36 KiB for 4:2:0).
  static constexpr int kRunPixels = 2048;
};

// YUV planes with any pixel and row strides and any chroma subsampling.
class YuvToRgbGenerator : public Halide::Generator<YuvToRgbGenerator> {
 public:
  Input<Buffer<uint8_t>> yByte{"yByte", 2};
  Input<Buffer<uint8_t>> cbByte{"cbByte", 2};
  Input<Buffer<uint8_t>> crByte{"crByte", 2};
  Input<uint8_t> chWSampling{"chWSampling", 0};
  Input<uint8_t> chHSampling{"chHSampling", 0};
  Output<Buffer<uint8_t>> rgb{"rgb", 3};

  void generate() {
    Var x = YuvToRgbPipeline::x(), y = YuvToRgbPipeline::y();
    YuvToRgbPipeline::DefineChroma(chroma, cast<uint16_t>(cbByte(x, y)),
                                   cast<uint16_t>(crByte(x, y)));
    YuvToRgbPipeline::DefineRgb(get_target(), rgb, columns, chroma, yByte(x, y), chWSampling,
                                chHSampling);
  }

  void schedule() {
    // Camera planes are often interleaved: only the output must be dense in its channels.
    yByte.dim(0).set_stride(Expr());
    cbByte.dim(0).set_stride(Expr());
    crByte.dim(0).set_stride(Expr());
    // Planar or interleaved chroma.
    std::vector<Expr> strides;
    for (int stride : {2, 1}) {
      strides.push_back(cbByte.dim(0).stride() == stride && crByte.dim(0).stride() == stride);
    }
    YuvToRgbPipeline::Schedule(get_target(), rgb, columns, chroma, yByte.dim(0).stride() == 1,
                               chWSampling, strides);
  }

 private:
  Func chroma{"chroma"}, columns{"columns"};
};

// Semi-planar chroma (NV21, NV12): each U and V pair read as one 16-bit sample, split with a
// shift and a mask. Byte planes with a pixel stride of 2 make Halide 14 gather every other chroma
// byte one at a time, as it must not read past the last sample of an outside buffer; the pairs
// are read as whole vectors instead.
class YuvPairsToRgbGenerator : public Halide::Generator<YuvPairsToRgbGenerator> {
 public:
  Input<Buffer<uint8_t>> yByte{"yByte", 2};
  // The pair at chroma position (x, y), in the machine's (little-endian) byte order.
  Input<Buffer<uint16_t>> chromaPairs{"chromaPairs", 2};
  // 0 when V is the first byte of a pair (NV21), 8 when U is (NV12).
  Input<uint8_t> crShift{"crShift", 0, 0, 8};
  Input<uint8_t> chWSampling{"chWSampling", 0};
  Input<uint8_t> chHSampling{"chHSampling", 0};
  Output<Buffer<uint8_t>> rgb{"rgb", 3};

  void generate() {
    Var x = YuvToRgbPipeline::x(), y = YuvToRgbPipeline::y();
    Expr pair = chromaPairs(x, y);
    Expr cr_shift = cast<uint16_t>(crShift);
    Expr cr = (pair >> cr_shift) & cast<uint16_t>(0xff);
    Expr cb = (pair >> (cast<uint16_t>(8) - cr_shift)) & cast<uint16_t>(0xff);
    YuvToRgbPipeline::DefineChroma(chroma, cb, cr);
    YuvToRgbPipeline::DefineRgb(get_target(), rgb, columns, chroma, yByte(x, y), chWSampling,
                                chHSampling);
  }

  void schedule() {
    yByte.dim(0).set_stride(Expr());
    // NV21 and NV12 split their pairs with constant shifts.
    YuvToRgbPipeline::Schedule(get_target(), rgb, columns, chroma, yByte.dim(0).stride() == 1,
                               chWSampling, {crShift == 0, crShift == 8});
  }

 private:
  Func chroma{"chroma"}, columns{"columns"};
};

}  // namespace

HALIDE_REGISTER_GENERATOR(YuvToRgbGenerator, yuv_to_rgb)
HALIDE_REGISTER_GENERATOR(YuvPairsToRgbGenerator, yuv_pairs_to_rgb)
