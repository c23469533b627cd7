/*
 * Runs detection in two passes over a DoG stack: scan collects integer extrema under the
 * per-octave budgets, then refine replaces them with the accepted sub-pixel keypoints in the same
 * vector. Each image first goes through the Gaussian pyramid, from which the stack is built. Both
 * passes use the thresholds left by the previous image, and these adapt only after refinement, so
 * results depend on the order of images.
 */
#include "platform/quarlo_oem/cpu_feature_detector/dog_detector.h"

#include <cmath>
#include <cstdlib>

#include "base/logging/logging.h"

namespace LaplacianDetector {
namespace {
// A reservation, not a limit; larger images may have budgets that make the vector grow.
constexpr size_t kReservedKeypoints = 5000;
}  // namespace

ShortDoGScaleInvariantDetector::ShortDoGScaleInvariantDetector(
    int max_octaves, int width, int height, int max_subpixel_iterations, bool check_bounds,
    float laplacian_threshold, float subpixel_threshold)
    : max_subpixel_iterations(max_subpixel_iterations),
      thresholds(laplacian_threshold, subpixel_threshold),
      check_bounds(check_bounds) {
  const int num_octaves = NumOctavesFor(max_octaves, width, height);
  PrintDetectorBanner("ShortPrecisionHalfOctaveBinomialPyramidDetector", num_octaves,
                      laplacian_threshold, subpixel_threshold, max_subpixel_iterations);
  pyramid.reset(new ShortBinomialGaussianScaleSpacePyramid(num_octaves, 3));
  dog_stack.reset(new ShortLaplacianPyramid(num_octaves, 3));
  keypoints.reserve(kReservedKeypoints);
}

ShortDoGScaleInvariantDetector::~ShortDoGScaleInvariantDetector() = default;

void ShortDoGScaleInvariantDetector::detect(const Image<unsigned char>* im_ptr) {
  if (!m_gaussian_pyramid_enabled) LOG(FATAL) << "Check failed: m_gaussian_pyramid_enabled ";
  CHECK(im_ptr->getChannels() == 1);
  // The early return leaves budgets and thresholds untouched, so such an image does not count as
  // the first one or as a sparse one.
  if (pyramid->get_num_octaves() < 2) {
    keypoints.clear();
    return;
  }
  const int width = im_ptr->getWidth();
  const int height = im_ptr->getHeight();
  if (pyramid->get_fine_width() != width || pyramid->get_fine_height() != height) {
    pyramid->allocate(width, height);
  }
  pyramid->build(*im_ptr);
  // Must precede scan, which indexes budgets by octave. Later images of another size keep these
  // values.
  if (budgets_pending) {
    budgets = ComputeBudgets(width, height, dog_stack->get_num_octaves());
    budgets_pending = false;
  }
  if (dog_stack->get_fine_width() != pyramid->get_fine_width() ||
      dog_stack->get_fine_height() != pyramid->get_fine_height()) {
    dog_stack->allocate(pyramid->get_fine_width(), pyramid->get_fine_height());
  }
  keypoints.clear();
  dog_stack->build(pyramid.get());
  scan();
  refine();
  for (ScaleSpaceKeypoint& kp : keypoints) kp.orientation = 0.0f;
  // Counts refined keypoints, not candidates.
  thresholds.Adapt(keypoints.size());
}

void ShortDoGScaleInvariantDetector::scan() {
  const ShortLaplacianPyramid& stack = *dog_stack;
  const int num_dogs = stack.num_dog_images();
  std::vector<uint64_t> counts(stack.get_num_octaves(), 0);
  const float T = thresholds.laplacian_threshold;
  const float sigma0 = pyramid->get_sigma0();
  const float k = pyramid->get_k();
  const int w0 = stack.get_dog(0).getWidth();
  // The first and last DoG levels serve only as neighbours, since an extremum needs a level on
  // both sides.
  for (int d = 1; d < num_dogs - 1; ++d) {
    const int wd = stack.get_dog(d).getWidth();
    // Rounding absorbs ratios that are not powers of two: widths 47 and 5 give 9, whose log2 of
    // 3.17 becomes octave 3.
    const int u = static_cast<int>(std::roundf(std::log2(static_cast<float>(w0 / wd))));
    // A level narrower than the one before it is searched at the finer octave's resolution. If
    // dog[2] is half as wide as dog[1], u is 1 and v is 0, so the cross planes of octave 0 stand
    // beside dog[1] and positions are in octave 0 pixels.
    const bool first = wd < stack.get_dog(d - 1).getWidth();
    const int v = first ? u - 1 : u;
    const DogPlane lap0(stack.get_dog(d - 1));
    const DogPlane lap1(first ? stack.get_cross_a(v) : stack.get_dog(d));
    const DogPlane lap2(first ? stack.get_cross_b(v) : stack.get_cross_a(v));
    if (lap1.getWidth() == 0 || lap1.getHeight() == 0) continue;
    CHECK(lap0.getWidth() == lap1.getWidth());
    CHECK(lap1.getWidth() == lap2.getWidth());
    const int w = lap1.getWidth();
    const int h = lap1.getHeight();
    // Levels searched in the same octave share one count. Once it is spent, lower rows and later
    // levels of that octave yield nothing, and candidates that refinement later rejects have still
    // used it up.
    for (int y = 1; y < h - 1 && counts[v] < budgets[v]; ++y) {
      const short* row = lap1.row(y);
      for (int x = 1; x < w - 1 && counts[v] < budgets[v]; ++x) {
        const float c = row[x];
        if (check_bounds && !PassesContrast(c, T)) continue;
        const int type = ExtremumType(lap0, lap1, lap2, x, y);
        if (type == 0) continue;
        keypoints.push_back(
            MakeCandidate(v, 1 << u, d, x, y, row[x], type < 0, sigma0, k));
        counts[v] += 1;
      }
    }
  }
}

void ShortDoGScaleInvariantDetector::refine() {
  const ShortLaplacianPyramid& stack = *dog_stack;
  const int num_dogs = stack.num_dog_images();
  const RefinementLimits limits{max_subpixel_iterations,  &thresholds,
                                stack.get_fine_width(),   stack.get_fine_height(),
                                num_dogs,                 pyramid->get_sigma0(),
                                pyramid->get_k()};
  // Compacts in place: kept never exceeds i, so no unread candidate is overwritten and the scan
  // order survives.
  size_t kept = 0;
  for (size_t i = 0; i < keypoints.size(); ++i) {
    ScaleSpaceKeypoint kp = keypoints[i];
    const int d = kp.level;
    // The scan makes only levels 1 .. num_dogs - 2.
    if (d < 1 || d >= num_dogs - 1) exit(1);
    const int o = kp.octave;
    // Must select the same three planes as scan did, because the candidate's position refers to
    // that resolution.
    const bool cross = stack.get_dog(d - 1).getWidth() > stack.get_dog(d).getWidth();
    const DogPlane lap0(stack.get_dog(d - 1));
    const DogPlane lap1(cross ? stack.get_cross_a(o) : stack.get_dog(d));
    const DogPlane lap2(cross ? stack.get_cross_b(o) : stack.get_cross_a(o));
    if (RefineKeypoint(lap0, lap1, lap2, limits, &kp)) keypoints[kept++] = kp;
  }
  keypoints.resize(kept);
}

int64_t ShortDoGScaleInvariantDetector::allocated_bytes() const {
  // Uses the capacity, so reserved but unused keypoint slots are included.
  return pyramid->allocated_bytes() + dog_stack->allocated_bytes() +
         static_cast<int64_t>(keypoints.capacity() * sizeof(ScaleSpaceKeypoint));
}

}  // namespace LaplacianDetector
