/*
 * Turns a triple of neighbouring DoG planes into accepted keypoints. ExtremumType and
 * MakeCandidate yield a candidate at an integer position; RefineKeypoint maps it back to its
 * octave, fits a quadratic through dog_gradient_and_hessian and solve_offset, then applies
 * edge_ratio and the contrast limit. Keypoint positions are stored in input-image pixels, while
 * derivatives and offsets are in octave pixels. What carries over from one image to the next is
 * the caller's DogThresholds, which Adapt changes once the keypoints are counted.
 */
#include "platform/quarlo_oem/cpu_feature_detector/dog_common.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/logging/logging.h"

namespace LaplacianDetector {
namespace {

constexpr uint64_t kKeypointsPerReferenceArea = 5000;
constexpr float kReferenceArea = 307200.0f;  // 640 x 480
// Must agree with the shift by 2 * i in ComputeBudgets, which also divides by 4 per octave.
constexpr float kOctaveBudgetRatio = 0.25f;
constexpr uint64_t kLastBudgetFloor = 100;
constexpr size_t kRelaxBelow = 200;
constexpr size_t kTightenFrom = 1500;
constexpr float kLaplacianThresholdStep = 0.1f;
constexpr float kMaxScaleOffset = 1.0f;
constexpr float kConvergence = 0.5f;
constexpr float kDeterminantGuard = 1.1920929e-7f;

}  // namespace

std::vector<uint64_t> ComputeBudgets(int width, int height, int num_octaves) {
  // The product needs 64 bits: 1280 x 960 x 5000 is 6,144,000,000, beyond a 32-bit int.
  const int64_t area_keypoints =
      static_cast<int64_t>(width) * height * static_cast<int64_t>(kKeypointsPerReferenceArea);
  const uint64_t total =
      static_cast<uint64_t>(static_cast<float>(area_keypoints) / kReferenceArea);
  float sum = 0.0f;
  float ratio = 1.0f;
  for (int i = 0; i < num_octaves; ++i) {
    sum += ratio;
    ratio *= kOctaveBudgetRatio;
  }
  // For 640 x 480 and four octaves, total is 5000 and sum 1.328125, so base rounds to 3765 and the
  // shifts give 941, 235 and 58; the floor below then lifts the last entry to 100.
  const uint64_t base = static_cast<uint64_t>(static_cast<float>(total) / sum + 0.5f);
  std::vector<uint64_t> budgets(num_octaves);
  for (int i = 0; i < num_octaves; ++i) budgets[i] = base >> (2 * i);
  if (num_octaves > 0 && budgets[num_octaves - 1] <= kLastBudgetFloor) {
    budgets[num_octaves - 1] = kLastBudgetFloor;
  }
  return budgets;
}

int NumOctavesFor(int max_octaves, int width, int height) {
  for (int o = 0; o < max_octaves; ++o) {
    if ((width >> o) < 2 || (height >> o) < 2) return o;
  }
  return max_octaves;
}

void PrintDetectorBanner(const char* name, int num_octaves, float laplacian_threshold,
                         float subpixel_threshold, int max_subpixel_iterations) {
  std::cout << "----------------------------------------------" << std::endl;
  std::cout << name << std::endl;
  std::cout << "No. of octaves used: " << num_octaves << std::endl;
  std::cout << "laplacian_threshold: " << laplacian_threshold << std::endl;
  std::cout << "subpixel_threshold: " << subpixel_threshold << std::endl;
  std::cout << "max_subpixel_iterations: " << max_subpixel_iterations << std::endl;
}

// With r = 10 the edge threshold is 121 / 10 = 12.1. edge_threshold_initial copies the member
// edge_threshold, so that member has to stay declared before it.
DogThresholds::DogThresholds(float laplacian_threshold, float subpixel_threshold)
    : edge_threshold((subpixel_threshold + 1) * (subpixel_threshold + 1) / subpixel_threshold),
      edge_threshold_initial(edge_threshold),
      laplacian_threshold(laplacian_threshold),
      laplacian_threshold_initial(laplacian_threshold) {}

// Counts from 200 to 1499 change nothing. After a relaxation to 0.9, an initial contrast threshold
// of 1.7 takes eight dense images to come back, while the edge threshold returns on the first.
void DogThresholds::Adapt(size_t num_keypoints) {
  if (num_keypoints < kRelaxBelow) {
    laplacian_threshold = laplacian_threshold_relaxed;
    edge_threshold = edge_threshold_relaxed;
  } else if (num_keypoints >= kTightenFrom) {
    laplacian_threshold =
        std::min(laplacian_threshold_initial, laplacian_threshold + kLaplacianThresholdStep);
    edge_threshold = edge_threshold_initial;
  }
}

// Both comparisons are strict, so a plateau is no extremum. The caller must keep x and y at least
// one pixel inside the planes, as nothing is checked here.
int ExtremumType(const DogPlane& lap0, const DogPlane& lap1, const DogPlane& lap2, int x, int y) {
  const short c = lap1.row(y)[x];
  bool is_max = true;
  bool is_min = true;
  for (const DogPlane* p : {&lap0, &lap1, &lap2}) {
    for (int dy = -1; dy <= 1; ++dy) {
      const short* r = p->row(y + dy);
      for (int dx = -1; dx <= 1; ++dx) {
        if (p == &lap1 && dx == 0 && dy == 0) continue;
        const short n = r[x + dx];
        is_max = is_max && c > n;
        is_min = is_min && c < n;
      }
    }
    // Leaves after the first plane that rules out both cases, so many pixels never touch lap1's
    // neighbours or lap2.
    if (!is_max && !is_min) return 0;
  }
  return is_max ? 1 : -1;
}

// Only the integer position is known here; the refined fields stay zero until RefineKeypoint fills
// them. Column 10 of octave 1 is stored as x = 20.5, the centre of input columns 20 and 21.
ScaleSpaceKeypoint MakeCandidate(int octave, int scale_factor, int level, int x, int y, short c,
                                 bool is_minimum, float sigma0, float k) {
  ScaleSpaceKeypoint kp{};
  const FullResolutionPoint p = to_full_resolution(octave, static_cast<float>(x),
                                                   static_cast<float>(y));
  kp.x = p.x;
  kp.y = p.y;
  // k^(level mod 2) without pow: pow(k, 0) and pow(k, 1) are exact, 1 and k.
  kp.sigma = static_cast<float>(scale_factor) * sigma0 * (level % 2 != 0 ? k : 1.0f);
  kp.level = level;
  kp.is_minimum = is_minimum ? 1 : 0;
  kp.octave = octave;
  kp.level_in_octave = level % 2;
  kp.response = std::fabs(static_cast<float>(c)) / 256.0f;
  return kp;
}

DogDerivatives dog_gradient_and_hessian(const DogPlane& lap0, const DogPlane& lap1,
                                        const DogPlane& lap2, int x, int y) {
  CHECK(lap0.getWidth() == lap1.getWidth());
  CHECK(lap0.getWidth() == lap2.getWidth());
  CHECK(lap0.getHeight() == lap1.getHeight());
  CHECK(lap0.getHeight() == lap2.getHeight());
  // The differences read one pixel to every side. A negative row would also give a negative ring
  // slot in DogPlane::row, ahead of the buffer.
  CHECK(x - 1 >= 0);
  CHECK(x + 1 < lap0.getWidth());
  CHECK(y - 1 >= 0);
  CHECK(y + 1 < lap0.getHeight());
  const DogPlane& im = lap1;
  CHECK(x - 1 >= 0);
  CHECK(x + 1 < im.getWidth());
  CHECK(y - 1 >= 0);
  CHECK(y + 1 < im.getHeight());

  const short* cm = im.row(y - 1);
  const short* c0 = im.row(y);
  const short* cp = im.row(y + 1);
  const short* a0 = lap0.row(y);
  const short* am = lap0.row(y - 1);
  const short* ap = lap0.row(y + 1);
  const short* b0 = lap2.row(y);
  const short* bm = lap2.row(y - 1);
  const short* bp = lap2.row(y + 1);
  const float c = c0[x];

  DogDerivatives d;
  // Neighbours 90 and 96 around a centre of 100 give Dx = 3 and Dxx = 96 + 90 - 200 = -14.
  d.Dx = (static_cast<float>(c0[x + 1]) - static_cast<float>(c0[x - 1])) * 0.5f;
  d.Dy = (static_cast<float>(cp[x]) - static_cast<float>(cm[x])) * 0.5f;
  d.Ds = (static_cast<float>(b0[x]) - static_cast<float>(a0[x])) * 0.5f;
  d.Dxx = static_cast<float>(c0[x + 1]) + static_cast<float>(c0[x - 1]) - 2.0f * c;
  d.Dyy = static_cast<float>(cp[x]) + static_cast<float>(cm[x]) - 2.0f * c;
  d.Dxy = (static_cast<float>(cm[x - 1]) + static_cast<float>(cp[x + 1]) -
           static_cast<float>(cm[x + 1]) - static_cast<float>(cp[x - 1])) *
          0.25f;
  d.Dss = static_cast<float>(b0[x]) + static_cast<float>(a0[x]) - 2.0f * c;
  d.Dxs = ((static_cast<float>(b0[x + 1]) - static_cast<float>(b0[x - 1])) -
           (static_cast<float>(a0[x + 1]) - static_cast<float>(a0[x - 1]))) *
          0.25f;
  d.Dys = ((static_cast<float>(bp[x]) - static_cast<float>(bm[x])) -
           (static_cast<float>(ap[x]) - static_cast<float>(am[x]))) *
          0.25f;
  return d;
}

bool solve_offset(const DogDerivatives& d, float* dx, float* dy, float* dz) {
  const float det = d.Dxx * d.Dyy * d.Dss + 2.0f * d.Dxy * d.Dxs * d.Dys - d.Dss * d.Dxy * d.Dxy -
                    d.Dxs * d.Dxs * d.Dyy - d.Dys * d.Dys * d.Dxx;
  // On failure the outputs keep their previous values, so the caller must not use them as a new
  // offset.
  if (std::fabs(det) <= kDeterminantGuard) return false;
  const float inv = 1.0f / det;
  // The Hessian is symmetric, so six cofactors make the whole inverse. With Dx = -140, second
  // derivatives of -200 and the other terms zero, dx is -0.7.
  const float i00 = (d.Dyy * d.Dss - d.Dys * d.Dys) * inv;
  const float i01 = (d.Dxs * d.Dys - d.Dxy * d.Dss) * inv;
  const float i02 = (d.Dxy * d.Dys - d.Dxs * d.Dyy) * inv;
  const float i11 = (d.Dxx * d.Dss - d.Dxs * d.Dxs) * inv;
  const float i12 = (d.Dxy * d.Dxs - d.Dxx * d.Dys) * inv;
  const float i22 = (d.Dxx * d.Dyy - d.Dxy * d.Dxy) * inv;
  *dx = -(i00 * d.Dx + i01 * d.Dy + i02 * d.Ds);
  *dy = -(i01 * d.Dx + i11 * d.Dy + i12 * d.Ds);
  *dz = -(i02 * d.Dx + i12 * d.Dy + i22 * d.Ds);
  return true;
}

// The score is negative for a saddle, where the two curvatures differ in sign, so callers compare
// its magnitude.
bool edge_ratio(const DogDerivatives& d, float* edge_score) {
  const float det = d.Dxx * d.Dyy - d.Dxy * d.Dxy;
  if (det == 0.0f) return false;
  const float trace = d.Dxx + d.Dyy;
  *edge_score = trace * trace / det;
  return true;
}

bool RefineKeypoint(const DogPlane& lap0, const DogPlane& lap1, const DogPlane& lap2,
                    const RefinementLimits& limits, ScaleSpaceKeypoint* kp) {
  CHECK(lap0.getWidth() == lap1.getWidth());
  CHECK(lap1.getWidth() == lap2.getWidth());
  const int o = kp->octave;
  const float s = 1.0f / static_cast<float>(1 << o);
  // Inverts to_full_resolution and rounds: x = 20.5 in octave 1 gives 10.25 - 0.25 + 0.5 = 10.5,
  // truncated to column 10.
  int X = static_cast<int>(kp->x * s + (0.5f * s - 0.5f) + 0.5f);
  int Y = static_cast<int>(kp->y * s + (0.5f * s - 0.5f) + 0.5f);
  const int width = lap1.getWidth();
  const int height = lap1.getHeight();

  DogDerivatives d{};
  float dx = 0.0f, dy = 0.0f, dz = 0.0f;
  bool failed = false;
  int k = 0;
  // With zero iterations the derivatives stay zero and edge_ratio rejects the candidate.
  while (!failed && k < limits.max_subpixel_iterations) {
    d = dog_gradient_and_hessian(lap0, lap1, lap2, X, Y);
    if (!solve_offset(d, &dx, &dy, &dz)) {
      failed = true;
      ++k;
      break;
    }
    // The three planes are fixed, so a large scale offset cannot be followed by moving to another
    // level; it is left for the one-level limit below.
    if (std::fabs(dz) > kConvergence) break;
    if (std::fabs(dx) < kConvergence && std::fabs(dy) < kConvergence &&
        std::fabs(dz) < kConvergence) {
      break;
    }
    // The cast truncates toward zero, so the step is not symmetric: 0.7 moves one pixel, -0.7
    // moves none, and -2.5 moves two.
    X += static_cast<int>(dx + 0.5f);
    Y += static_cast<int>(dy + 0.5f);
    // Checked before the next pass, because the derivative function would abort on a border pixel.
    if (X + 1 >= width || X < 1 || Y < 1 || Y + 1 >= height) {
      failed = true;
      break;
    }
    ++k;
  }
  if (k == limits.max_subpixel_iterations) {
    // The last step was never evaluated: the offset belongs to the position before it.
    X -= static_cast<int>(dx + 0.5f);
    Y -= static_cast<int>(dy + 0.5f);
  }
  // In octave pixels: 4 for octave 0, 2 for octave 1.
  const float offset_limit = 4.0f / static_cast<float>(o + 1);
  if (failed || std::fabs(dx) > offset_limit || std::fabs(dy) > offset_limit ||
      std::fabs(dz) > kMaxScaleOffset) {
    return false;
  }
  float edge_score;
  if (!edge_ratio(d, &edge_score)) return false;
  kp->edge_score = edge_score;
  // X and Y must be the position at which d was taken, which the step back above ensures.
  kp->response =
      std::fabs(static_cast<float>(lap1.row(Y)[X]) + d.Dx * dx + d.Dy * dy + d.Ds * dz) / 256.0f;
  const FullResolutionPoint p =
      to_full_resolution(o, static_cast<float>(X) + dx, static_cast<float>(Y) + dy);
  kp->refined_x = p.x;
  kp->refined_y = p.y;
  kp->refined_level = static_cast<float>(kp->level) + dz;
  kp->orientation = 0.0f;
  const DogThresholds& t = *limits.thresholds;
  // Written as a negated conjunction so that a NaN in any compared field rejects too. By now
  // several fields of kp are overwritten, even for a rejected keypoint.
  if (!(std::fabs(kp->edge_score) < t.edge_threshold && kp->response > t.laplacian_threshold &&
        kp->refined_x >= 0.0f && kp->refined_x < static_cast<float>(limits.fine_width) &&
        kp->refined_y >= 0.0f && kp->refined_y < static_cast<float>(limits.fine_height) &&
        kp->refined_level >= 0.0f &&
        kp->refined_level < static_cast<float>(limits.num_dog_images))) {
    return false;
  }
  // Replaces the candidate's whole-level sigma by one for the fractional level.
  kp->sigma = limits.sigma0 * std::pow(limits.k, kp->refined_level);
  return true;
}

}  // namespace LaplacianDetector
