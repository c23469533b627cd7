#include "image_conversion/yuv_to_rgb.h"

#include <HalideRuntime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "image_conversion/tintra_jni.h"
#include "testing/embedded_jvm.h"
#include "yuvToRgbHalide.h"

namespace {

constexpr uint8_t kFill = 0xEE;

JNIEnv* Env() { return testing_jvm::Env(); }

jobject Direct(std::vector<uint8_t>* bytes) {
  return Env()->NewDirectByteBuffer(bytes->data(), static_cast<jlong>(bytes->size()));
}

// The 17 Java arguments of both entries.
struct Call {
  jobject y = nullptr;
  jint y_offset = 0, y_pixel_stride = 1, y_row_stride = 0;
  jobject u = nullptr;
  jint u_offset = 0;
  jobject v = nullptr;
  jint v_offset = 0, uv_pixel_stride = 1, uv_row_stride = 0;
  jint chroma_width_subsampling = 1, chroma_height_subsampling = 1;
  jobject out = nullptr;
  jint out_pixel_stride = 4, out_row_stride = 0, width = 0, height = 0;
};

void RunLoop(const Call& c) {
  Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeYuvToRgb8888(
      Env(), nullptr, c.y, c.y_offset, c.y_pixel_stride, c.y_row_stride, c.u, c.u_offset, c.v,
      c.v_offset, c.uv_pixel_stride, c.uv_row_stride, c.chroma_width_subsampling,
      c.chroma_height_subsampling, c.out, c.out_pixel_stride, c.out_row_stride, c.width,
      c.height);
}

jint RunHalide(const Call& c) {
  return Java_com_zentor_android_libraries_perlisse_image_YuvToRgbTransformer_nativeHalideYuvToRgb8888(
      Env(), nullptr, c.y, c.y_offset, c.y_pixel_stride, c.y_row_stride, c.u, c.u_offset, c.v,
      c.v_offset, c.uv_pixel_stride, c.uv_row_stride, c.chroma_width_subsampling,
      c.chroma_height_subsampling, c.out, c.out_pixel_stride, c.out_row_stride, c.width,
      c.height);
}

// The arithmetic written independently: 64-bit, floor division, std::clamp.
std::array<int, 4> ReferenceRgba(int y, int u, int v) {
  auto scaled = [](int64_t value) { return static_cast<int>(value / 65536); };  // value >= 0
  return {std::clamp(y + scaled(int64_t{91881} * v) - 179, 0, 255),
          std::clamp(y - scaled(int64_t{22544} * u + int64_t{46802} * v) + 135, 0, 255),
          std::clamp(y + scaled(int64_t{116130} * u) - 226, 0, 255), 255};
}

// Full-range BT.601 in double precision, rounded.
std::array<int, 3> Bt601Rgb(int y, int u, int v) {
  const double cb = u - 128.0, cr = v - 128.0;
  auto to_byte = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {to_byte(y + 1.402 * cr), to_byte(y - 0.344136 * cb - 0.714136 * cr),
          to_byte(y + 1.772 * cb)};
}

TEST(YuvToRgbaPixel, EdgeValues) {
  struct Case {
    int y, u, v;
    std::array<int, 4> rgba;
  };
  for (const Case& c : {Case{0, 128, 128, {0, 0, 0, 255}}, Case{255, 128, 128, {255, 255, 255, 255}},
                        Case{128, 128, 255, {255, 37, 128, 255}}}) {
    uint8_t rgba[4];
    image_conversion::YuvToRgbaPixel(c.y, c.u, c.v, rgba);
    EXPECT_EQ((std::array<int, 4>{rgba[0], rgba[1], rgba[2], rgba[3]}), c.rgba)
        << c.y << "," << c.u << "," << c.v;
  }
}

// Every (Y, U, V): one 256x256 4:4:4 image (Y = column, U = row) per V, through both entries.
TEST(YuvToRgb, EveryTripleMatchesTheReferenceInBothEntries) {
  std::vector<uint8_t> y(256 * 256), u(256 * 256), v(256 * 256);
  for (int i = 0; i < 256 * 256; ++i) {
    y[i] = static_cast<uint8_t>(i % 256);
    u[i] = static_cast<uint8_t>(i / 256);
  }
  std::vector<uint8_t> loop_out(256 * 256 * 4), halide_out(256 * 256 * 4);
  // The same samples semi-planar (V, U pairs, as NV21 at full chroma resolution): the pipeline
  // then reads the pairs as 16-bit samples.
  std::vector<uint8_t> vu(2 * 256 * 256);
  for (int i = 0; i < 256 * 256; ++i) vu[2 * i + 1] = u[i];
  Call pairs;
  pairs.y = Direct(&y);
  pairs.u = pairs.v = Direct(&vu);
  pairs.u_offset = 1;
  pairs.uv_pixel_stride = 2;
  pairs.y_row_stride = 256;
  pairs.uv_row_stride = 2 * 256;
  pairs.out_row_stride = 256 * 4;
  pairs.width = pairs.height = 256;
  Call c;
  c.y = Direct(&y);
  c.u = Direct(&u);
  c.v = Direct(&v);
  c.y_row_stride = c.uv_row_stride = 256;
  c.out_row_stride = 256 * 4;
  c.width = c.height = 256;
  int worst_bt601 = 0;
  for (int vv = 0; vv < 256; ++vv) {
    std::fill(v.begin(), v.end(), static_cast<uint8_t>(vv));
    c.out = Direct(&loop_out);
    RunLoop(c);
    Env()->DeleteLocalRef(c.out);
    c.out = Direct(&halide_out);
    ASSERT_EQ(RunHalide(c), 0);
    Env()->DeleteLocalRef(c.out);
    ASSERT_EQ(loop_out, halide_out) << "V " << vv;
    for (int i = 0; i < 256 * 256; ++i) vu[2 * i] = static_cast<uint8_t>(vv);
    std::fill(halide_out.begin(), halide_out.end(), kFill);
    pairs.out = Direct(&halide_out);
    ASSERT_EQ(RunHalide(pairs), 0);
    Env()->DeleteLocalRef(pairs.out);
    ASSERT_EQ(loop_out, halide_out) << "V " << vv << ", semi-planar";
    for (int i = 0; i < 256 * 256; ++i) {
      const std::array<int, 4> want = ReferenceRgba(y[i], u[i], vv);
      const uint8_t* got = &loop_out[4 * i];
      ASSERT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}), want)
          << "YUV " << int{y[i]} << "," << int{u[i]} << "," << vv;
      const std::array<int, 3> bt601 = Bt601Rgb(y[i], u[i], vv);
      for (int k = 0; k < 3; ++k) worst_bt601 = std::max(worst_bt601, std::abs(got[k] - bt601[k]));
    }
  }
  EXPECT_LE(worst_bt601, 1);
}

// A camera image in one of the usual layouts, with random samples, packed into Java buffers.
struct LayoutCase {
  std::string name;
  int width, height;
  int subsample_x, subsample_y;
  bool interleaved_chroma;  // semi-planar: U and V alternate in one plane
  bool v_first;             // NV21 and YV12 put V before U
  int y_pixel_stride;
  int row_padding;          // extra bytes at the end of every input and output row
  int out_pixel_stride;
};

class PackedImage {
 public:
  explicit PackedImage(const LayoutCase& l) : l_(l) {
    std::mt19937 rng(l.width * 131 + l.height);
    std::uniform_int_distribution<int> byte(0, 255);
    const int cw = (l.width + l.subsample_x - 1) / l.subsample_x;
    const int ch = (l.height + l.subsample_y - 1) / l.subsample_y;
    const int y_offset = 3;  // the luma plane does not start at the buffer's first byte
    const int y_row = l.width * l.y_pixel_stride + l.row_padding;
    luma_.assign(y_offset + l.height * y_row, kFill);
    Y_.resize(l.width * l.height);
    for (int i = 0; i < l.height; ++i) {
      for (int j = 0; j < l.width; ++j) {
        Y_[i * l.width + j] = byte(rng);
        luma_[y_offset + i * y_row + j * l.y_pixel_stride] = Y_[i * l.width + j];
      }
    }
    U_.resize(cw * ch);
    V_.resize(cw * ch);
    for (auto& s : U_) s = byte(rng);
    for (auto& s : V_) s = byte(rng);
    const int pixel = l.interleaved_chroma ? 2 : 1;
    const int uv_row = cw * pixel + l.row_padding;
    const int plane = ch * uv_row;
    int u_offset, v_offset;
    if (l.interleaved_chroma) {
      u_offset = l.v_first ? 1 : 0;
      v_offset = l.v_first ? 0 : 1;
      chroma_.assign(plane, kFill);
    } else {
      u_offset = l.v_first ? plane : 0;
      v_offset = l.v_first ? 0 : plane;
      chroma_.assign(2 * plane, kFill);
    }
    for (int i = 0; i < ch; ++i) {
      for (int j = 0; j < cw; ++j) {
        chroma_[u_offset + i * uv_row + j * pixel] = U_[i * cw + j];
        chroma_[v_offset + i * uv_row + j * pixel] = V_[i * cw + j];
      }
    }
    const int out_row = l.width * l.out_pixel_stride + l.row_padding;
    out_size_ = l.height * out_row;
    call_.y = Direct(&luma_);
    call_.y_offset = y_offset;
    call_.y_pixel_stride = l.y_pixel_stride;
    call_.y_row_stride = y_row;
    call_.u = Direct(&chroma_);  // U and V: two buffers over the same memory
    call_.v = Direct(&chroma_);
    call_.u_offset = u_offset;
    call_.v_offset = v_offset;
    call_.uv_pixel_stride = pixel;
    call_.uv_row_stride = uv_row;
    call_.chroma_width_subsampling = l.subsample_x;
    call_.chroma_height_subsampling = l.subsample_y;
    call_.out_pixel_stride = l.out_pixel_stride;
    call_.out_row_stride = out_row;
    call_.width = l.width;
    call_.height = l.height;
  }

  // RGBA of every pixel from the unpacked samples; every other output byte keeps kFill.
  std::vector<uint8_t> Expected() const {
    std::vector<uint8_t> out(out_size_, kFill);
    const int cw = (l_.width + l_.subsample_x - 1) / l_.subsample_x;
    for (int i = 0; i < l_.height; ++i) {
      for (int j = 0; j < l_.width; ++j) {
        const int c = (i / l_.subsample_y) * cw + j / l_.subsample_x;
        const auto rgba = ReferenceRgba(Y_[i * l_.width + j], U_[c], V_[c]);
        for (int k = 0; k < 4; ++k) {
          out[i * call_.out_row_stride + j * l_.out_pixel_stride + k] =
              static_cast<uint8_t>(rgba[k]);
        }
      }
    }
    return out;
  }

  const Call& CallWithOutput(std::vector<uint8_t>* out) {
    out->assign(out_size_, kFill);
    call_.out = Direct(out);
    return call_;
  }

  // The same conversion past the JNI entry, on one level's builds of the pipelines.
  std::vector<uint8_t> Convert(const image_conversion::YuvToRgbPipelines& pipelines) {
    const Call& c = call_;
    // In the order of the layout's fields.
    const image_conversion::YuvToRgbLayout l{c.y_offset, c.y_pixel_stride, c.y_row_stride,
                                             c.u_offset, c.v_offset, c.uv_pixel_stride,
                                             c.uv_row_stride, c.chroma_width_subsampling,
                                             c.chroma_height_subsampling, c.out_pixel_stride,
                                             c.out_row_stride, c.width, c.height};
    std::vector<uint8_t> out(out_size_, kFill);
    const image_conversion::DirectBuffer chroma{chroma_.data(),
                                                static_cast<int64_t>(chroma_.size())};
    EXPECT_EQ(image_conversion::HalideYuvToRgba8888(
                  l,
                  {{luma_.data(), static_cast<int64_t>(luma_.size())}, chroma, chroma,
                   {out.data(), static_cast<int64_t>(out.size())}},
                  pipelines),
              0);
    return out;
  }

 private:
  LayoutCase l_;
  std::vector<uint8_t> luma_, chroma_;
  std::vector<int> Y_, U_, V_;
  int out_size_ = 0;
  Call call_;
};

std::vector<LayoutCase> CameraLayouts() {
  return {
      {"NV21", 8, 6, 2, 2, true, true, 1, 0, 4},
      {"NV12 odd size, padded rows", 7, 5, 2, 2, true, false, 1, 3, 4},
      {"I420 3x3", 3, 3, 2, 2, false, false, 1, 0, 4},
      {"YV12 odd size, padded rows", 9, 7, 2, 2, false, true, 1, 5, 4},
      {"4:2:2", 7, 4, 2, 1, false, false, 1, 2, 4},
      {"4:4:4 interleaved luma", 5, 3, 1, 1, false, false, 2, 1, 4},
      {"NV21, 8-byte output pixels", 6, 4, 2, 2, true, true, 1, 0, 8},
      {"4:1:0", 9, 9, 4, 4, false, false, 1, 1, 4},
      // Rows longer than a vector register, with a partial last vector.
      {"NV21 wide", 131, 3, 2, 2, true, true, 1, 0, 4},
      {"I420 wide, padded rows", 133, 5, 2, 2, false, false, 1, 7, 4},
      {"4:2:2 wide", 100, 2, 2, 1, false, false, 1, 0, 4},
      {"4:4:4 wide, interleaved chroma", 67, 2, 1, 1, true, false, 1, 0, 4},
      {"4:4:4 wide, planar", 70, 2, 1, 1, false, true, 1, 3, 4},
      {"NV12 one row", 131, 1, 2, 2, true, false, 1, 0, 4},
      // Rows converted in several runs of columns, the last one partial.
      {"NV21 very wide", 4099, 3, 2, 2, true, true, 1, 0, 4},
      {"4:4:4 very wide, planar", 4101, 2, 1, 1, false, false, 1, 3, 4},
  };
}

TEST(YuvToRgb, CameraLayoutsConvertInBothEntries) {
  for (const LayoutCase& l : CameraLayouts()) {
    SCOPED_TRACE(l.name);
    PackedImage image(l);
    const std::vector<uint8_t> expected = image.Expected();
    std::vector<uint8_t> out;
    RunLoop(image.CallWithOutput(&out));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(RunHalide(image.CallWithOutput(&out)), 0);
    EXPECT_EQ(out, expected);
  }
}

// An output written column by column (pixels a column apart, rows one pixel apart): its rows
// interleave without sharing a byte, and both entries write the transposed image.
TEST(YuvToRgb, AnInterleavedOutputGetsTheTransposedImage) {
  const int w = 37, h = 6;
  PackedImage image({"NV21 transposed", w, h, 2, 2, true, true, 1, 0, 4});
  const std::vector<uint8_t> rows = image.Expected();  // row by row, 4 * w bytes apart
  std::vector<uint8_t> expected(rows.size(), kFill);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      for (int k = 0; k < 4; ++k) expected[(j * h + i) * 4 + k] = rows[(i * w + j) * 4 + k];
    }
  }
  std::vector<uint8_t> out;
  Call call = image.CallWithOutput(&out);
  call.out_pixel_stride = 4 * h;
  call.out_row_stride = 4;
  RunLoop(call);
  EXPECT_EQ(out, expected);
  out.assign(out.size(), kFill);
  EXPECT_EQ(RunHalide(call), 0);
  EXPECT_EQ(out, expected);
}

TEST(YuvToRgb, HalideGivesTheSameRowsOnOneAndEightThreads) {
  PackedImage image({"1080p NV21", 1920, 1080, 2, 2, true, true, 1, 64, 4});
  std::vector<uint8_t> one, eight;
  halide_set_num_threads(1);
  ASSERT_EQ(RunHalide(image.CallWithOutput(&one)), 0);
  halide_set_num_threads(8);
  ASSERT_EQ(RunHalide(image.CallWithOutput(&eight)), 0);
  halide_set_num_threads(0);  // back to the runtime's default
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, image.Expected());
}

// Every refused call leaves the output as it was; the generated path also reports a negative
// status (which one is the runtime's business).
TEST(YuvToRgb, RefusedCallsWriteNothing) {
  const LayoutCase nv21{"NV21", 6, 4, 2, 2, true, true, 1, 0, 4};
  struct Case {
    std::string name;
    void (*change)(Call*, std::vector<uint8_t>* small);
    bool halide_succeeds;  // nothing to do is not a failure
  };
  const Case cases[] = {
      {"zero width", [](Call* c, std::vector<uint8_t>*) { c->width = 0; }, true},
      {"zero height", [](Call* c, std::vector<uint8_t>*) { c->height = 0; }, true},
      {"negative width", [](Call* c, std::vector<uint8_t>*) { c->width = -6; }, false},
      {"most negative width", [](Call* c, std::vector<uint8_t>*) { c->width = INT32_MIN; },
       false},
      {"width subsampling 0",
       [](Call* c, std::vector<uint8_t>*) { c->chroma_width_subsampling = 0; }, false},
      {"height subsampling 0",
       [](Call* c, std::vector<uint8_t>*) { c->chroma_height_subsampling = 0; }, false},
      {"negative subsampling",
       [](Call* c, std::vector<uint8_t>*) { c->chroma_width_subsampling = -2; }, false},
      {"null luma", [](Call* c, std::vector<uint8_t>*) { c->y = nullptr; }, false},
      {"null chroma", [](Call* c, std::vector<uint8_t>*) { c->v = nullptr; }, false},
      {"heap chroma",
       [](Call* c, std::vector<uint8_t>*) {
         jclass cls = Env()->FindClass("java/nio/ByteBuffer");
         c->u = Env()->CallStaticObjectMethod(
             cls, Env()->GetStaticMethodID(cls, "allocate", "(I)Ljava/nio/ByteBuffer;"), 64);
       },
       false},
      {"luma row stride past the buffer", [](Call* c, std::vector<uint8_t>*) { ++c->y_row_stride; },
       false},
      {"chroma offset past the buffer", [](Call* c, std::vector<uint8_t>*) { c->u_offset += 2; },
       false},
      {"negative luma offset", [](Call* c, std::vector<uint8_t>*) { c->y_offset = -4; }, false},
      {"negative chroma stride",
       [](Call* c, std::vector<uint8_t>*) { c->uv_row_stride = -c->uv_row_stride; }, false},
      // Overlapping output pixels or rows: unbounded work, and parallel strips writing one byte.
      {"output pixels overlap", [](Call* c, std::vector<uint8_t>*) { c->out_pixel_stride = 3; },
       false},
      {"output rows overlap",
       [](Call* c, std::vector<uint8_t>*) { c->out_row_stride = 4 * c->width - 1; }, false},
      {"output strides 0", [](Call* c, std::vector<uint8_t>*) {
         c->out_pixel_stride = c->out_row_stride = 0;
       }, false},
      {"output one byte short",
       [](Call* c, std::vector<uint8_t>* small) { c->out = Direct(small); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PackedImage image(nv21);
    std::vector<uint8_t> out;
    Call call = image.CallWithOutput(&out);
    std::vector<uint8_t> small(out.size() - 1, kFill);
    k.change(&call, &small);
    const std::vector<uint8_t> before = out;
    RunLoop(call);
    EXPECT_EQ(out, before);
    EXPECT_EQ(small, std::vector<uint8_t>(small.size(), kFill));
    const jint status = RunHalide(call);
    if (k.halide_succeeds) {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_LT(status, 0);
    }
    EXPECT_EQ(out, before);
    EXPECT_EQ(small, std::vector<uint8_t>(small.size(), kFill));
    EXPECT_FALSE(Env()->ExceptionCheck());
  }
}

// The pipeline takes the factors as bytes: cut to its low 8 bits, 256 would give every pixel
// chroma column 0. The loop converts such an image; the generated path refuses it.
TEST(YuvToRgb, HalideRefusesSubsamplingBeyondAByte) {
  PackedImage image({"4:4:4 with 256 luma columns per chroma column", 300, 2, 256, 1, false,
                     false, 1, 0, 4});
  std::vector<uint8_t> out;
  RunLoop(image.CallWithOutput(&out));
  EXPECT_EQ(out, image.Expected());
  EXPECT_LT(RunHalide(image.CallWithOutput(&out)), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), kFill));
}

std::string* last_pipeline_error = new std::string;

// Shapes that the glue never produces reach the pipeline's own checks.
TEST(YuvToRgbHalide, RejectsAnOutputWhoseChannelsAreNotAdjacent) {
  // The default handler aborts the process.
  halide_set_error_handler([](void*, const char* message) { *last_pipeline_error = message; });
  std::vector<uint8_t> y(4, 128), u(1, 128), v(1, 128), rgb(32, kFill);
  halide_dimension_t y_dims[2] = {{0, 2, 1}, {0, 2, 2}};
  halide_dimension_t c_dims[2] = {{0, 1, 1}, {0, 1, 1}};
  halide_dimension_t rgb_dims[3] = {{0, 4, 2}, {0, 2, 8}, {0, 2, 16}};  // channels 2 bytes apart
  auto plane = [](uint8_t* host, halide_dimension_t* dims, int n) {
    halide_buffer_t b{};
    b.host = host;
    b.type = halide_type_t(halide_type_uint, 8);
    b.dimensions = n;
    b.dim = dims;
    return b;
  };
  halide_buffer_t yb = plane(y.data(), y_dims, 2), ub = plane(u.data(), c_dims, 2),
                  vb = plane(v.data(), c_dims, 2), out = plane(rgb.data(), rgb_dims, 3);
  EXPECT_LT(yuvToRgbHalide(&yb, &ub, &vb, 2, 2, &out), 0);
  EXPECT_EQ(rgb, std::vector<uint8_t>(32, kFill));
  EXPECT_NE(last_pipeline_error->find("rgb"), std::string::npos) << *last_pipeline_error;

  rgb_dims[0].stride = 1;  // the same call with adjacent channels succeeds
  EXPECT_EQ(yuvToRgbHalide(&yb, &ub, &vb, 2, 2, &out), 0);
  EXPECT_EQ(rgb[0], 128);
  EXPECT_EQ(rgb[3], 255);
}

// Every (U, V) pair once in a 256 x 256 plane of 4:2:0 chroma, planar (I420) or as V, U pairs
// (NV21); the four luma samples of each pair are 4 * round + 0..3.
class EveryTripleImage {
 public:
  explicit EveryTripleImage(int round) {
    for (int y = 0; y < 512; ++y) {
      for (int x = 0; x < 512; ++x) luma_.push_back(4 * round + 2 * (y % 2) + x % 2);
    }
    for (int v = 0; v < 256; ++v) {
      for (int u = 0; u < 256; ++u) {
        u_.push_back(u);
        v_.push_back(v);
        vu_.push_back(v);
        vu_.push_back(u);
      }
    }
  }

  std::vector<uint8_t> Convert(bool pairs, const image_conversion::YuvToRgbPipelines* pipelines) {
    image_conversion::YuvToRgbLayout l;
    l.y_row_stride = 512;
    l.uv_pixel_stride = pairs ? 2 : 1;
    l.uv_row_stride = pairs ? 512 : 256;
    l.u_offset = pairs ? 1 : 0;
    l.chroma_width_subsampling = l.chroma_height_subsampling = 2;
    l.out_row_stride = 4 * 512;
    l.width = l.height = 512;
    std::vector<uint8_t> out(4 * 512 * 512, kFill);
    auto direct = [](std::vector<uint8_t>* v) {
      return image_conversion::DirectBuffer{v->data(), static_cast<int64_t>(v->size())};
    };
    const image_conversion::YuvToRgbBuffers b{direct(&luma_), direct(pairs ? &vu_ : &u_),
                                              direct(pairs ? &vu_ : &v_), direct(&out)};
    if (pipelines == nullptr) {
      image_conversion::YuvToRgba8888(l, b);
    } else {
      EXPECT_EQ(image_conversion::HalideYuvToRgba8888(l, b, *pipelines), 0);
    }
    return out;
  }

 private:
  std::vector<uint8_t> luma_, u_, v_, vu_;
};

// Each level has a schedule of its own (below AVX-512 the chroma terms are spread to the luma
// columns first), and the entries reach only the best one the CPU has: every level must give the
// loop's bytes.
TEST(YuvToRgbHalide, EveryInstructionSetLevelGivesTheLoopsBytes) {
  using image_conversion::X86Level;
  struct Level {
    const char* name;
    bool available;
    X86Level level;
  };
  __builtin_cpu_init();
  const Level levels[] = {
      {"AVX-512", __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512ifma") &&
                      __builtin_cpu_supports("avx512vbmi"),
       X86Level::kAvx512},
      {"AVX2", __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"), X86Level::kAvx2},
      {"SSE4.1", __builtin_cpu_supports("sse4.1") != 0, X86Level::kSse41},
  };
  int levels_run = 0;
  for (const Level& level : levels) {
    if (!level.available) continue;
    ++levels_run;
    SCOPED_TRACE(level.name);
    const image_conversion::YuvToRgbPipelines pipelines = PipelinesFor(level.level);
    // Every triple; each pair's four luma samples step through all 256 values over 64 images.
    for (int round = 0; round < 64; ++round) {
      EveryTripleImage image(round);
      const std::vector<uint8_t> want = image.Convert(false, nullptr);
      ASSERT_EQ(image.Convert(false, &pipelines), want) << "round " << round << ", planar";
      ASSERT_EQ(image.Convert(true, &pipelines), want) << "round " << round << ", pairs";
    }
    for (const LayoutCase& l : CameraLayouts()) {
      SCOPED_TRACE(l.name);
      PackedImage image(l);
      EXPECT_EQ(image.Convert(pipelines), image.Expected());
    }
  }
  EXPECT_GT(levels_run, 0);
}

}  // namespace
