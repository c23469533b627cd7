#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_PYRAMID_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_PYRAMID_H_

// The integer Gaussian scale space and its difference-of-Gaussian (DoG) stack.
//
// An 8-bit pixel p enters as p << 8 and every Gaussian image keeps that scale (0..65280). Each
// octave holds three images half an octave apart, made with the binomial kernel 1 4 6 4 1
// (variance 1 per pass): image 0 has sigma 1, image 1 sigma sqrt(2) (one more pass), image 2
// sigma 2 (two more passes), in the octave's own pixels. Image 2 box-downsampled by 2 is image 0
// of the next octave. DoG level l (sigma0 * sqrt(2)^l input pixels) is, for octave o:
//   level 2o     dog[2o]     = G[o][1] - G[o][0]
//   level 2o + 1 dog[2o + 1] = G[o][2] - G[o][1]
//   level 2o + 2 cross_a[o]  = up1[o] - G[o][2]   (up1: G[o+1][1] upsampled to octave o)
//   level 2o + 3 cross_b[o]  = up2[o] - up1[o]    (up2: G[o+1][2] upsampled to octave o)
// so every searched level has a finer and a coarser neighbour at the same resolution. A DoG
// value of 256 is one grey level.
//
//   ShortBinomialGaussianScaleSpacePyramid pyramid(4, 3);
//   ShortLaplacianPyramid dogs(4, 3);
//   pyramid.allocate(w, h);
//   pyramid.build(input);   // Image<unsigned char>, any row stride
//   dogs.build(&pyramid);

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/image.h"

namespace LaplacianDetector {

template <typename T>
class GaussianScaleSpacePyramid {
 public:
  GaussianScaleSpacePyramid(int num_octaves, int num_scales_per_octave, float sigma0,
                            float unused_parameter);
  virtual ~GaussianScaleSpacePyramid() = default;
  virtual void allocate(int width, int height) = 0;
  virtual void build(const Image<unsigned char>& input) = 0;

  int get_num_octaves() const { return num_octaves; }
  int get_num_scales_per_octave() const { return num_scales_per_octave; }
  // Size of octave 0, or -1 before the first allocation.
  int get_fine_width() const { return m_pyramid.empty() ? -1 : m_pyramid[0].getWidth(); }
  int get_fine_height() const { return m_pyramid.empty() ? -1 : m_pyramid[0].getHeight(); }

  // Image `scale` of `octave`.
  const Image<T>& get(int octave, int scale) const {
    return m_pyramid[octave * num_scales_per_octave + scale];
  }
  const Image<T>& get_up1(int octave) const { return up1[octave]; }
  const Image<T>& get_up2(int octave) const { return up2[octave]; }

  float get_sigma0() const { return sigma0; }
  float get_k() const { return k; }

 protected:
  int num_octaves;
  int num_scales_per_octave;
  std::vector<Image<T>> m_pyramid;  // octave-major, index octave * S + scale
  std::vector<Image<T>> up1;        // up1[o]: image 1 of octave o + 1 at octave o's size
  std::vector<Image<T>> up2;        // up2[o]: image 2 of octave o + 1 at octave o's size
  float sigma0;
  float unused_parameter;
  float k;
  float levels_per_doubling;
  float log_sigma0;
};

extern template class GaussianScaleSpacePyramid<unsigned short>;

class ShortBinomialGaussianScaleSpacePyramid : public GaussianScaleSpacePyramid<unsigned short> {
 public:
  // Aborts unless num_scales_per_octave is 3.
  ShortBinomialGaussianScaleSpacePyramid(int num_octaves, int num_scales_per_octave);
  ~ShortBinomialGaussianScaleSpacePyramid() override;
  void allocate(int width, int height) override;
  void build(const Image<unsigned char>& input) override;

  // Bytes of every image and scratch buffer held.
  int64_t allocated_bytes() const;

 private:
  std::unique_ptr<uint32_t[]> scratch32;
  std::unique_ptr<uint16_t[]> scratch16;  // the input at 16 bits
  Image<unsigned short> scratch_image;
  int64_t scratch_elements = 0;
};

class ShortLaplacianPyramid {
 public:
  ShortLaplacianPyramid(int num_octaves, int num_scales_per_octave);

  void allocate(int fine_width, int fine_height);
  // Fills the stack from a built pyramid, re-allocating when the pyramid's size changed.
  void build(const GaussianScaleSpacePyramid<unsigned short>* gaussian_pyramid);

  int num_dog_images() const { return static_cast<int>(dog.size()); }
  const Image<short>& get_dog(int index) const { return dog[index]; }
  const Image<short>& get_cross_a(int octave) const { return cross_a[octave]; }
  const Image<short>& get_cross_b(int octave) const { return cross_b[octave]; }
  int get_fine_width() const { return fine_width; }
  int get_fine_height() const { return fine_height; }
  int get_num_octaves() const { return num_octaves; }

  int64_t allocated_bytes() const;

 private:
  std::vector<Image<short>> dog;      // octave-major, index 2 * octave + s
  std::vector<Image<short>> cross_a;  // one per octave, the last one empty
  std::vector<Image<short>> cross_b;
  int fine_width = 0;
  int fine_height = 0;
  int num_octaves = 0;
  int m_num_scales_per_octave = 0;
  int m_num_dog_per_octave = 0;
};

// The filters, on whole images (exposed for tests).
//
// dst (w x h, stride w) = binomial blur of src (rows src_stride apart); scratch32 holds w * h.
void binomial_blur(unsigned short* dst, const unsigned short* src, int w, int h, int src_stride,
                   uint32_t* scratch32);
// dst = 2x2 box average of src; runs only when dst is (src_w >> 1) x (src_h >> 1).
void downsample_2x2(Image<unsigned short>* dst, const Image<unsigned short>& src);
// dst (2 src or 2 src + 1 in each direction) = bilinear 2x upsampling of src; scratch32 holds
// dst width * src height. Aborts when src is narrower or lower than 2.
void upsample_2x(Image<unsigned short>* dst, const Image<unsigned short>& src, uint32_t* scratch32);
// d = im_sigma_times_k - im_sigma, all three the same size.
void subtract(const Image<unsigned short>& im_sigma_times_k, const Image<unsigned short>& im_sigma,
              Image<short>* d);

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_PYRAMID_H_
