/*
 * Generates repeatable grey images for tests, from flat fields to textured scenes, and warps them
 * by known homographies. Generators that sum several contributions work in double and go through
 * ToByte once per pixel, so rounding and clipping do not build up. Random content depends only on
 * the seed and the order of the draws, so adding or moving a draw changes everything after it.
 * Warp ties the geometry together: it inverts the homography and looks up each destination pixel
 * in the source.
 */
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace LaplacianDetector {
namespace synthetic {
namespace {

uint8_t ToByte(double v) {
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v))));
}

}  // namespace

// A stride of 0 or less means tightly packed rows. The pixel count uses this->stride because the
// plain name is the parameter, which may still be 0; it relies on stride being declared before
// pixels.
GrayImage::GrayImage(int width, int height, int stride)
    : width(width),
      height(height),
      stride(stride > 0 ? stride : width),
      pixels(static_cast<size_t>(this->stride) * height, 0) {}

// The deleter frees nothing, so the image must outlive the view. The const_cast means that writing
// through the view changes this image although the method is const.
Image<unsigned char> GrayImage::view() const {
  return Image<unsigned char>(
      std::shared_ptr<unsigned char>(const_cast<unsigned char*>(pixels.data()),
                                     NullArrayDeleter<unsigned char>()),
      width, height, 1, stride);
}

GrayImage Uniform(int width, int height, uint8_t value) {
  GrayImage im(width, height);
  std::fill(im.pixels.begin(), im.pixels.end(), value);
  return im;
}

GrayImage Blobs(int width, int height, double background, const std::vector<Blob>& blobs) {
  GrayImage im(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = background;
      for (const Blob& b : blobs) {
        const double r2 = (x - b.cx) * (x - b.cx) + (y - b.cy) * (y - b.cy);
        // sigma must not be 0. With background 50 and amplitude 100, the centre is 150 and a pixel
        // one sigma away is 50 + 60.65, stored as 111.
        v += b.amplitude * std::exp(-r2 / (2.0 * b.sigma * b.sigma));
      }
      im.at(x, y) = ToByte(v);
    }
  }
  return im;
}

GrayImage Noise(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  GrayImage im(width, height);
  for (uint8_t& p : im.pixels) p = static_cast<uint8_t>(rng() & 0xff);
  return im;
}

GrayImage Texture(int width, int height, uint32_t seed, int finest_cell, double contrast) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> v(static_cast<size_t>(width) * height, 0.0);
  // Value noise: random grids at cell sizes 64 .. finest_cell, bilinearly interpolated.
  double amplitude = 60.0 * contrast;
  // Each finer layer is weaker by 0.7. With the defaults the cells are 64, 32, 16 and 8, with
  // amplitudes 60, 42, 29.4 and about 20.6. finest_cell must be at least 1, or the cell size would
  // reach 0 and be divided by.
  for (int cell = 64; cell >= finest_cell; cell /= 2, amplitude *= 0.7) {
    // Interpolation reads node x0 + 1, hence the two extra nodes. For width 641 and cell 64 the
    // last pixel has x0 = 10 and reads node 11, the last of 12.
    const int gw = width / cell + 2;
    const int gh = height / cell + 2;
    std::vector<double> grid(static_cast<size_t>(gw) * gh);
    for (double& g : grid) g = (unit(rng) - 0.5) * 2.0 * amplitude;
    for (int y = 0; y < height; ++y) {
      const double gy = static_cast<double>(y) / cell;
      const int y0 = static_cast<int>(gy);
      const double fy = gy - y0;
      for (int x = 0; x < width; ++x) {
        const double gx = static_cast<double>(x) / cell;
        const int x0 = static_cast<int>(gx);
        const double fx = gx - x0;
        const double top = grid[y0 * gw + x0] * (1 - fx) + grid[y0 * gw + x0 + 1] * fx;
        const double bottom =
            grid[(y0 + 1) * gw + x0] * (1 - fx) + grid[(y0 + 1) * gw + x0 + 1] * fx;
        v[static_cast<size_t>(y) * width + x] += top * (1 - fy) + bottom * fy;
      }
    }
  }
  // Shapes: filled rectangles and discs of random size and grey level.
  const int num_shapes = width * height / 2000;
  for (int n = 0; n < num_shapes; ++n) {
    const double cx = unit(rng) * width;
    const double cy = unit(rng) * height;
    // The product of two uniform draws favours small shapes: sizes run from 2 to 20 with a mean of
    // 6.5.
    const double size = 2.0 + 18.0 * unit(rng) * unit(rng);
    const double delta = (unit(rng) - 0.5) * 160.0 * contrast;
    const bool disc = unit(rng) < 0.5;
    // The bounding box is cut to the image, so a shape near the border is drawn in part.
    const int x0 = std::max(0, static_cast<int>(cx - size));
    const int x1 = std::min(width - 1, static_cast<int>(cx + size));
    const int y0 = std::max(0, static_cast<int>(cy - size));
    const int y1 = std::min(height - 1, static_cast<int>(cy + size));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (disc && (x - cx) * (x - cx) + (y - cy) * (y - cy) > size * size) continue;
        v[static_cast<size_t>(y) * width + x] += delta;
      }
    }
  }
  GrayImage im(width, height);
  for (int y = 0; y < height; ++y) {
    // The layers and shapes are offsets around mid-grey 128 and may leave the byte range until
    // this point.
    for (int x = 0; x < width; ++x) im.at(x, y) = ToByte(128.0 + v[static_cast<size_t>(y) * width + x]);
  }
  return im;
}

// The denominator w must not be 0 at (x, y); there is no check here.
std::array<double, 2> Apply(const Homography& H, double x, double y) {
  const double w = H[6] * x + H[7] * y + H[8];
  return {(H[0] * x + H[1] * y + H[2]) / w, (H[3] * x + H[4] * y + H[5]) / w};
}

Homography SimilarityWithPerspective(int width, int height, double degrees, double scale,
                                     double perspective) {
  const double t = degrees * M_PI / 180.0;
  const double c = std::cos(t) * scale;
  const double s = std::sin(t) * scale;
  // Pixel centres sit at whole numbers, so the middle of a width of 5 is 2.0.
  const double cx = 0.5 * (width - 1);
  const double cy = 0.5 * (height - 1);
  // p' = R S (p - centre) + centre, then a projective term in the centred x.
  Homography A = {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1};
  // P = T(centre) K T(-centre), K = identity with `perspective` at (2, 0).
  const Homography P = {1 + perspective * cx, 0, -perspective * cx * cx,
                        perspective * cy,     1, -perspective * cx * cy,
                        perspective,          0, 1 - perspective * cx};
  // The product P * A applies the similarity first. Both factors keep the image centre fixed, and
  // P's denominator is 1 + perspective * (x - cx): with 0.0005, a point 200 pixels right of the
  // centre is divided by 1.1.
  Homography out{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += P[r * 3 + k] * A[k * 3 + col];
      out[r * 3 + col] = sum;
    }
  }
  return out;
}

// Divides the transposed cofactors by the determinant, so the matrix must not be singular. A, B
// and C are the cofactors of the first row and serve both the determinant and the first column of
// the result.
Homography Invert(const Homography& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {A / det,
          -(b * i - c * h) / det,
          (b * f - c * e) / det,
          B / det,
          (a * i - c * g) / det,
          -(a * f - c * d) / det,
          C / det,
          -(a * h - b * g) / det,
          (a * e - b * d) / det};
}

// Walks the destination and maps back to the source, so each output pixel is set exactly once and
// enlarging leaves no holes.
GrayImage Warp(const GrayImage& src, const Homography& H, uint8_t fill) {
  const Homography inv = Invert(H);
  GrayImage dst(src.width, src.height);
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      const auto p = Apply(inv, x, y);
      // floor rather than a plain cast: -0.3 must give -1 and count as outside, whereas truncation
      // would give 0.
      const int x0 = static_cast<int>(std::floor(p[0]));
      const int y0 = static_cast<int>(std::floor(p[1]));
      // The interpolation also reads the next column and row, so a position exactly on the last
      // column or row takes fill too. Even the identity homography therefore fills the right and
      // bottom edges.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= src.width || y0 + 1 >= src.height) {
        dst.at(x, y) = fill;
        continue;
      }
      const double fx = p[0] - x0;
      const double fy = p[1] - y0;
      const double v = (src.at(x0, y0) * (1 - fx) + src.at(x0 + 1, y0) * fx) * (1 - fy) +
                       (src.at(x0, y0 + 1) * (1 - fx) + src.at(x0 + 1, y0 + 1) * fx) * fy;
      dst.at(x, y) = ToByte(v);
    }
  }
  return dst;
}

}  // namespace synthetic
}  // namespace LaplacianDetector
