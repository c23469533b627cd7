/*
 * Builds the octaves of blurred 16-bit images and the signed differences between neighbouring blur
 * levels. The Gaussian pyramid must be allocated and then built before the difference pyramid
 * reads it. Its build works from fine to coarse: an octave starts from the last image of the one
 * before, and its own blurred images are upsampled back for that finer octave. Whole-image filters
 * walk the rows and leave the pixel work to the row kernels. Blurring and upsampling share one
 * 32-bit scratch buffer, so these steps must run one after another and a pyramid cannot be built
 * from two threads at once.
 */
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_pyramid.h"

#include <cmath>

#include "platform/quarlo_oem/cpu_feature_detector/scale_space_kernels.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_rows.h"

namespace LaplacianDetector {
namespace {

// The static reference is set on the first call, so the CPU is queried once and later calls reuse
// the same kernels. C++ makes that first initialisation thread-safe.
const ScaleSpaceKernels& Kernels() {
  static const ScaleSpaceKernels& kernels = ScaleSpaceKernelsFor(BestKernelLevel());
  return kernels;
}

}  // namespace

// With 3 scales per octave, k is 2^(1/2), about 1.414, and levels_per_doubling is 2 / ln 2, about
// 2.885, so multiplying it by ln 2 gives 2 levels. The initialisers read the parameters, which
// hide the members of the same names, so member order does not matter.
template <typename T>
GaussianScaleSpacePyramid<T>::GaussianScaleSpacePyramid(int num_octaves,
                                                         int num_scales_per_octave, float sigma0,
                                                         float unused_parameter)
    : num_octaves(num_octaves),
      num_scales_per_octave(num_scales_per_octave),
      sigma0(sigma0),
      unused_parameter(unused_parameter),
      k(std::pow(2.0f, 1.0f / (num_scales_per_octave - 1))),
      levels_per_doubling(static_cast<float>((num_scales_per_octave - 1) / std::log(2.0))),
      log_sigma0(std::log(sigma0)) {}

// The constructor is defined in this file and the header declares this instantiation extern, so
// another element type would need its own line here.
template class GaussianScaleSpacePyramid<unsigned short>;

ShortBinomialGaussianScaleSpacePyramid::ShortBinomialGaussianScaleSpacePyramid(
    int num_octaves, int num_scales_per_octave)
    : GaussianScaleSpacePyramid<unsigned short>(num_octaves, num_scales_per_octave, 1.0f, 0.0f) {
  // build has the blur steps for exactly three images per octave written out, so no other count
  // can work.
  CHECK(num_scales_per_octave == 3) << "num_scales_per_octave should be 3 "
                                    << "for HalfOctaveBinomial pyramid.";
}

ShortBinomialGaussianScaleSpacePyramid::~ShortBinomialGaussianScaleSpacePyramid() = default;

void ShortBinomialGaussianScaleSpacePyramid::allocate(int width, int height) {
  const int S = num_scales_per_octave;
  m_pyramid.resize(num_octaves * S);
  // Without the test, zero octaves would ask for -1 elements, which becomes a huge unsigned size.
  up1.resize(num_octaves > 0 ? num_octaves - 1 : 0);
  up2.resize(up1.size());
  for (int o = 0; o < num_octaves; ++o) {
    // Halving rounds down, so a width of 101 gives 101, 50, 25, 12. downsample_2x2 and
    // ShortLaplacianPyramid::allocate depend on the same rounding.
    const int w = width >> o;
    const int h = height >> o;
    {
      // These hide the parameters, so the checks test this octave's size: a width of 8 reaches
      // zero at octave 4 and aborts.
      const int width = w;
      const int height = h;
      CHECK(width != 0) << "Image width became zero.";
      CHECK(height != 0);
    }
    for (int s = 0; s < S; ++s) m_pyramid[o * S + s].allocate(w, h, 1);
    // The coarsest octave has no coarser one to upsample from, so it gets no such images.
    if (o < num_octaves - 1) {
      up1[o].allocate(w, h, 1);
      up2[o].allocate(w, h, 1);
    }
  }
  // Sized for the full input, which also covers the smaller octaves and the upsampling rows.
  // Widening before the multiplication keeps the product out of int overflow.
  scratch_elements = static_cast<int64_t>(width) * height;
  scratch32.reset(new uint32_t[scratch_elements]);
  scratch16.reset(new uint16_t[scratch_elements]);
  scratch_image.allocate(width, height, 1);
}

void ShortBinomialGaussianScaleSpacePyramid::build(const Image<unsigned char>& input) {
  CHECK(static_cast<int>(m_pyramid.size()) > 0);
  const int S = num_scales_per_octave;
  const int width = input.getWidth();
  const int height = input.getHeight();
  CHECK(static_cast<int64_t>(width) * height <= scratch_elements);
  for (int y = 0; y < height; ++y) {
    // Rows are packed input-width apart, whatever the input's stride, and octave 0 reads them back
    // w apart, so the input must have the size given to allocate.
    Kernels().widen(input.row(y), width, scratch16.get() + static_cast<int64_t>(y) * width);
  }
  for (int o = 0; o < num_octaves; ++o) {
    Image<unsigned short>& g0 = m_pyramid[o * S];
    Image<unsigned short>& g1 = m_pyramid[o * S + 1];
    Image<unsigned short>& g2 = m_pyramid[o * S + 2];
    const int w = g0.getWidth();
    const int h = g0.getHeight();
    if (o == 0) {
      binomial_blur(g0.data(), scratch16.get(), w, h, w, scratch32.get());
    } else {
      // Later octaves need no first blur: image 2 of the finer octave already carries it, and
      // averaging 2x2 blocks brings it to this size.
      downsample_2x2(&g0, m_pyramid[(o - 1) * S + 2]);
    }
    binomial_blur(g1.data(), g0.data(), w, h, w, scratch32.get());
    // One pass is not enough to get from image 1 to image 2, so the first result waits in
    // scratch_image. Its rows are packed w apart even though the image was allocated at full size,
    // so it must be read through data() with stride w.
    binomial_blur(scratch_image.data(), g1.data(), w, h, w, scratch32.get());
    binomial_blur(g2.data(), scratch_image.data(), w, h, w, scratch32.get());
    if (o > 0) {
      // Runs after the last blur of this octave, since it overwrites scratch32 and needs the
      // finished g1 and g2.
      upsample_2x(&up2[o - 1], g2, scratch32.get());
      upsample_2x(&up1[o - 1], g1, scratch32.get());
    }
  }
}

int64_t ShortBinomialGaussianScaleSpacePyramid::allocated_bytes() const {
  int64_t n = 0;
  for (const auto& im : m_pyramid) n += im.getSize();
  for (const auto& im : up1) n += im.getSize();
  for (const auto& im : up2) n += im.getSize();
  n += scratch_image.getSize() + scratch_elements;
  // n counts 16-bit elements, with scratch16 included, hence 2 bytes each; scratch32 is added at
  // 4.
  return 2 * n + 4 * scratch_elements;
}

// Blurs rows into scratch32 without rounding, then columns, and rounds once at the end. A flat
// image at 65280 gives row sums of 1044480 and a total of 16711680, and (16711680 + 128) >> 8
// returns 65280, so brightness is kept. All of src is read before dst is written.
void binomial_blur(unsigned short* dst, const unsigned short* src, int w, int h, int src_stride,
                   uint32_t* scratch32) {
  for (int y = 0; y < h; ++y) {
    Kernels().horizontal_binomial(src + static_cast<int64_t>(y) * src_stride, w,
                                  scratch32 + static_cast<int64_t>(y) * w);
  }
  for (int y = 0; y < h; ++y) {
    const uint32_t* r[5];
    for (int k = 0; k < 5; ++k) {
      // Clamping repeats the border rows: for y = 0 in an image of three or more rows the five
      // inputs are rows 0, 0, 0, 1, 2.
      r[k] = scratch32 + static_cast<int64_t>(rows::Clamp(y + k - 2, 0, h - 1)) * w;
    }
    Kernels().vertical_binomial_round(r, w, dst + static_cast<int64_t>(y) * w);
  }
}

void downsample_2x2(Image<unsigned short>* dst, const Image<unsigned short>& src) {
  const int src_w = src.getWidth();
  const int src_h = src.getHeight();
  // On a size mismatch dst is left untouched and nothing is reported. With an odd source height
  // the last row is unused: 5 rows give 2, from rows 0-1 and 2-3.
  if (dst->getWidth() != (src_w >> 1) || dst->getHeight() != (src_h >> 1)) return;
  for (int y = 0; y < dst->getHeight(); ++y) {
    Kernels().downsample(src.row(2 * y), src.row(2 * y + 1), dst->getWidth(), dst->row(y));
  }
}

void upsample_2x(Image<unsigned short>* dst, const Image<unsigned short>& src,
                 uint32_t* scratch32) {
  const int width = src.getWidth();
  const int height = src.getHeight();
  CHECK(width >= 2);
  CHECK(height >= 2);
  const int dst_w = dst->getWidth();
  const int dst_h = dst->getHeight();
  for (int i = 0; i < height; ++i) {
    // All source rows are stretched to the target width first, because the vertical step needs two
    // neighbouring rows at a time.
    Kernels().upsample_horizontal(src.row(i), width, dst_w, scratch32 + static_cast<int64_t>(i) * dst_w);
  }
  auto t = [&](int i) {
    return scratch32 + static_cast<int64_t>(rows::Clamp(i, 0, height - 1)) * dst_w;
  };
  // Step i blends source rows i - 1 and i into output rows 2 * i - 1 and 2 * i. With 2 source rows
  // and 4 output rows, i = 0 writes row 0, i = 1 rows 1 and 2, and i = 2 row 3. A fifth output row
  // is written at i = 2 as well, through the odd-height test.
  for (int i = 0; i <= height; ++i) {
    unsigned short* odd = i > 0 ? dst->row(2 * i - 1) : nullptr;
    unsigned short* even = (i < height || (dst_h & 1)) ? dst->row(2 * i) : nullptr;
    Kernels().upsample_vertical(t(i - 1), t(i), dst_w, odd, even);
  }
}

void subtract(const Image<unsigned short>& im_sigma_times_k, const Image<unsigned short>& im_sigma,
              Image<short>* dst) {
  const Image<short>& d = *dst;
  CHECK(im_sigma.getWidth() == im_sigma_times_k.getWidth());
  CHECK(im_sigma.getHeight() == im_sigma_times_k.getHeight());
  CHECK(im_sigma.getWidth() == d.getWidth());
  CHECK(im_sigma.getHeight() == d.getHeight());
  const int n = d.getSize();
  // The whole image is handled as one long row, which works because the sizes were checked equal
  // and the pixels are contiguous.
  Kernels().difference(im_sigma_times_k.data(), im_sigma.data(), n, d.data());
}

ShortLaplacianPyramid::ShortLaplacianPyramid(int num_octaves, int num_scales_per_octave)
    : num_octaves(num_octaves),
      m_num_scales_per_octave(num_scales_per_octave),
      m_num_dog_per_octave(num_scales_per_octave - 1) {}

void ShortLaplacianPyramid::allocate(int fine_width, int fine_height) {
  this->fine_width = fine_width;
  this->fine_height = fine_height;
  dog.resize(num_octaves * m_num_dog_per_octave);
  cross_a.resize(num_octaves);
  cross_b.resize(num_octaves);
  for (int o = 0; o < num_octaves; ++o) {
    const float scale = std::pow(2.0f, static_cast<float>(-o));
    // Truncation must agree with width >> o in the Gaussian pyramid, or subtract aborts: 101 at
    // octave 2 gives 25.25, so 25.
    const int w = static_cast<int>(scale * fine_width);
    const int h = static_cast<int>(scale * fine_height);
    for (int s = 0; s < m_num_dog_per_octave; ++s) dog[o * m_num_dog_per_octave + s].allocate(w, h, 1);
    if (o < num_octaves - 1) {
      cross_a[o].allocate(w, h, 1);
      cross_b[o].allocate(w, h, 1);
    }
  }
}

void ShortLaplacianPyramid::build(const GaussianScaleSpacePyramid<unsigned short>* gaussian_pyramid) {
  CHECK(m_num_scales_per_octave == gaussian_pyramid->get_num_scales_per_octave());
  CHECK(m_num_dog_per_octave == (gaussian_pyramid->get_num_scales_per_octave() - 1));
  CHECK(gaussian_pyramid->get_fine_width() >= 0);
  CHECK(gaussian_pyramid->get_fine_height() >= 0);
  // The stored size starts at 0 x 0, so a first build allocates by itself. An unallocated Gaussian
  // pyramid reports -1 and has already failed the checks above.
  if (gaussian_pyramid->get_fine_width() != fine_width ||
      gaussian_pyramid->get_fine_height() != fine_height) {
    allocate(gaussian_pyramid->get_fine_width(), gaussian_pyramid->get_fine_height());
  }
  const GaussianScaleSpacePyramid<unsigned short>& P = *gaussian_pyramid;
  for (int o = 0; o < num_octaves; ++o) {
    // Coarser minus finer throughout, so signs compare across levels. Index 2 * o matches the two
    // differences per octave. The Gaussian pyramid needs at least num_octaves octaves, since get
    // does no range check.
    subtract(P.get(o, 1), P.get(o, 0), &dog[2 * o]);
    subtract(P.get(o, 2), P.get(o, 1), &dog[2 * o + 1]);
    if (o < num_octaves - 1) {
      // The upsampled images continue the octave past its own image 2, at the same resolution, so
      // they can be subtracted pixel by pixel.
      subtract(P.get_up1(o), P.get(o, 2), &cross_a[o]);
      subtract(P.get_up2(o), P.get_up1(o), &cross_b[o]);
    }
  }
}

int64_t ShortLaplacianPyramid::allocated_bytes() const {
  int64_t n = 0;
  for (const auto& im : dog) n += im.getSize();
  for (const auto& im : cross_a) n += im.getSize();
  for (const auto& im : cross_b) n += im.getSize();
  return 2 * n;
}

}  // namespace LaplacianDetector
