/*
 * Finds scale-space extrema while an image streams through short row rings, so whole pyramid
 * images are never stored. detect() uses the input row index as a clock and steps the octaves
 * through stream_octave_row, which first consumes old ring rows (cross-octave differences and
 * scan_row) and then overwrites slots with new Gaussian and difference rows. Coarse octaves feed
 * upsampled rows back to the next finer one. candidate() refines on the spot, before the rows it
 * needs are overwritten. Ring sizes, row offsets and call order depend on each other and have to
 * change together.
 */
#include "platform/quarlo_oem/cpu_feature_detector/optimized_dog_detector.h"

#include <algorithm>
#include <cstring>

#include "base/logging/logging.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_rows.h"

namespace LaplacianDetector {
namespace {

constexpr size_t kReservedKeypoints = 5000;

// Rows each ring holds: enough for the latest consumer of a row in the streaming order below.
constexpr int kGaussRows[4] = {5, 5, 5, 8};
// The first level is searched at row g - 21 and needs rows down to g - 22 while the newest is g -
// 9: 14 rows. The second difference image is still read at g - 29 when its newest row is g - 13:
// 17 rows.
constexpr int kDogRows[2] = {14, 17};
constexpr int kUp1Rows = 10;
constexpr int kUp2Rows = 2;
constexpr int kCrossARows = 10;
constexpr int kCrossBRows = 3;

// Rows narrower than this are scanned one column at a time.
constexpr int kMinBlockRowWidth = 17;

DogPlane PlaneOf(const RowRing<int16_t>& r) {
  return DogPlane(r.data.data(), r.width, r.height, r.rows);
}

bool InRows(int y, int h) { return y >= 0 && y < h; }

}  // namespace

// The size given here only goes into the octave count. The rings are allocated by the first
// searched image, since the width and height members still hold 0.
OptimizedShortDoGScaleInvariantDetector::OptimizedShortDoGScaleInvariantDetector(
    int max_octaves, int width, int height, int max_subpixel_iterations,
    float laplacian_threshold, float subpixel_threshold)
    : max_subpixel_iterations(max_subpixel_iterations),
      thresholds(laplacian_threshold, subpixel_threshold),
      num_octaves_(NumOctavesFor(max_octaves, width, height)),
      kernels_(&ScaleSpaceKernelsFor(BestKernelLevel())) {
  PrintDetectorBanner("MemoryOptimizedShortPrecisionHalfOctaveBinomialPyramidDetector.",
                      num_octaves_, laplacian_threshold, subpixel_threshold,
                      max_subpixel_iterations);
  counts.assign(num_octaves_, 0);
  keypoints.reserve(kReservedKeypoints);
}

OptimizedShortDoGScaleInvariantDetector::~OptimizedShortDoGScaleInvariantDetector() = default;

// num_octaves_ stays as constructed, so a later image that is too small fails the CHECKs: with 4
// octaves a width of 7 gives 7 >> 3 = 0.
void OptimizedShortDoGScaleInvariantDetector::allocate_rings(int new_width, int new_height) {
  width = new_width;
  height = new_height;
  const int O = num_octaves_;
  octaves.resize(O);
  for (int j = 0; j < O; ++j) {
    const int width = this->width >> j;
    const int height = this->height >> j;
    CHECK(width != 0) << "Image width became zero.";
    CHECK(height != 0);
    Octave& oct = octaves[j];
    for (int n = 0; n < 4; ++n) oct.gauss[n].allocate(width, height, kGaussRows[n]);
    // The coarsest octave has no coarser neighbour to supply up1 and up2, so it holds Gaussians
    // only and is never searched.
    if (j < O - 1) {
      for (int n = 0; n < 2; ++n) oct.dog[n].allocate(width, height, kDogRows[n]);
      oct.up1.allocate(width, height, kUp1Rows);
      oct.up2.allocate(width, height, kUp2Rows);
      oct.cross_a.allocate(width, height, kCrossARows);
      oct.cross_b.allocate(width, height, kCrossBRows);
      for (ExpandedRows* e : {&oct.up1_expanded, &oct.up2_expanded}) {
        for (auto& t : e->t) t.assign(static_cast<size_t>(width), 0u);
      }
    }
  }
  row_scratch.assign(static_cast<size_t>(width), 0u);
  byte_scratch.assign(static_cast<size_t>(width), 0u);
  extremum_flags.assign(static_cast<size_t>(width) + 8, 0);
}

void OptimizedShortDoGScaleInvariantDetector::detect(const Image<unsigned char>* src_im_ptr) {
  CHECK(src_im_ptr->getChannels() == 1);
  if (num_octaves_ < 2) {
    keypoints.clear();
    return;
  }
  if (src_im_ptr->getWidth() != width || src_im_ptr->getHeight() != height) {
    allocate_rings(src_im_ptr->getWidth(), src_im_ptr->getHeight());
  }
  keypoints.clear();
  counts.assign(num_octaves_, 0);
  // Row numbers repeat from image to image, so without this reset upsample_rows would take rows
  // expanded from the previous image for current ones.
  for (Octave& oct : octaves) {
    for (ExpandedRows* e : {&oct.up1_expanded, &oct.up2_expanded}) {
      e->source_row[0] = e->source_row[1] = -1;
    }
  }
  // Adapt may move the threshold after an image, so the integer limit given to the extrema kernel
  // is derived again for each one.
  contrast_min_ = ContrastMinimum(thresholds.laplacian_threshold);
  // Budgets come from the first image searched and stay fixed, even when a later image has another
  // size.
  if (budgets_pending) {
    budgets = ComputeBudgets(width, height, num_octaves_);
    budgets_pending = false;
  }
  // Octave j advances one row every 2^j input rows, after the octave below has produced the two
  // rows its next row is made of; a row of each product is written a fixed number of rows behind
  // the newest input row, late enough for everything it is made of to exist.
  const int O = num_octaves_;
  // The clock runs past the last input row to flush the delays: an octave's last search is row h -
  // 2 at g = h + 26. With 4 octaves and height 480 the end is 480 + 216 = 696.
  const int end = height + (27 << (O - 1));
  for (int i = 4; i < end; ++i) {
    // With 4 octaves, i = 7 steps octaves 0, 1, 2 and 3 at g = 7, 3, 1 and 0, while i = 8 steps
    // only octave 0.
    for (int j = 0; j < O && ((i + 1) & ((1 << j) - 1)) == 0; ++j) {
      stream_octave_row(*src_im_ptr, j, i >> j);
    }
  }
  thresholds.Adapt(keypoints.size());
}

// One step of octave j, with g as its own row clock. The oldest rows are read first because later
// writes reuse their slots: row g - 12 of gauss[3], with 8 slots, lands where row g - 20 was.
void OptimizedShortDoGScaleInvariantDetector::stream_octave_row(const Image<unsigned char>& src,
                                                                int j, int g) {
  const int O = num_octaves_;
  Octave& oct = octaves[j];
  const int w = oct.gauss[0].width;
  const int h = oct.gauss[0].height;
  const bool has_dogs = j < O - 1;

  if (has_dogs) {
    if (InRows(g - 20, h)) {
      kernels_->difference(oct.up1.row(g - 20), oct.gauss[3].row(g - 20), w,
                          oct.cross_a.row(g - 20));
    }
    scan_row(j, 0, g - 21);
    if (InRows(g - 27, h)) {
      kernels_->difference(oct.up2.row(g - 27), oct.up1.row(g - 27), w, oct.cross_b.row(g - 27));
    }
    scan_row(j, 1, g - 28);
  }
  const int m = g - 6;
  if (InRows(m, h)) {
    if (j == 0) {
      const uint8_t* r[5];
      for (int n = 0; n < 5; ++n) r[n] = src.row(rows::Clamp(m + n - 2, 0, h - 1));
      kernels_->binomial_bytes(r, w, byte_scratch.data(), oct.gauss[0].row(m));
    } else {
      // This octave runs right after the finer one's step 2g + 1, which wrote row 2g + 1 - 12 = 2m
      // + 1, the later of the two rows read here.
      const RowRing<uint16_t>& fine = octaves[j - 1].gauss[3];
      kernels_->downsample(fine.row(2 * m), fine.row(2 * m + 1), w, oct.gauss[0].row(m));
    }
  }
  if (InRows(g - 8, h)) blur_row(oct.gauss[0], g - 8, &oct.gauss[1]);
  if (j > 0 && g - 8 >= 0 && g - 8 <= h) {
    upsample_rows(oct.gauss[1], g - 8, &octaves[j - 1].up1, &octaves[j - 1].up1_expanded);
  }
  if (has_dogs && InRows(g - 8, h)) {
    kernels_->difference(oct.gauss[1].row(g - 8), oct.gauss[0].row(g - 8), w,
                        oct.dog[0].row(g - 8));
  }
  if (InRows(g - 10, h)) blur_row(oct.gauss[1], g - 10, &oct.gauss[2]);
  if (InRows(g - 12, h)) blur_row(oct.gauss[2], g - 12, &oct.gauss[3]);
  if (j > 0 && g - 12 >= 0 && g - 12 <= h) {
    upsample_rows(oct.gauss[3], g - 12, &octaves[j - 1].up2, &octaves[j - 1].up2_expanded);
  }
  if (has_dogs && InRows(g - 12, h)) {
    kernels_->difference(oct.gauss[3].row(g - 12), oct.gauss[1].row(g - 12), w,
                        oct.dog[1].row(g - 12));
  }
}

void OptimizedShortDoGScaleInvariantDetector::blur_row(const RowRing<uint16_t>& src, int m,
                                                       RowRing<uint16_t>* dst) {
  const int h = src.height;
  const uint16_t* r[5];
  // At the borders the edge row is repeated: m = 0 reads rows 0, 0, 0, 1, 2.
  for (int n = 0; n < 5; ++n) r[n] = src.row(rows::Clamp(m + n - 2, 0, h - 1));
  kernels_->binomial_round(r, src.width, row_scratch.data(), dst->row(m));
}

// Call a writes destination rows 2a - 1 and 2a from source rows a - 1 and a, clamped at the
// borders. Call 0 writes row 0 alone. With 240 source rows, the extra call a = 240 writes row 479,
// and row 480 only if the destination height is odd.
void OptimizedShortDoGScaleInvariantDetector::upsample_rows(const RowRing<uint16_t>& src, int a,
                                                            RowRing<uint16_t>* dst,
                                                            ExpandedRows* expanded) {
  const int width = src.width;
  const int height = src.height;
  CHECK(width >= 2);
  CHECK(height >= 2);
  // The row expanded for the previous call is this call's earlier row: expanded once, used twice.
  auto expand = [&](int row, int keep) -> const uint32_t* {
    for (int k = 0; k < 2; ++k) {
      if (expanded->source_row[k] == row) return expanded->t[k].data();
    }
    // keep is the other row this call needs, so its slot is spared. For a = 2, row 1 sits in slot
    // 1 and row 2 replaces row 0 in slot 0.
    const int k = expanded->source_row[0] == keep ? 1 : 0;
    kernels_->upsample_horizontal(src.row(row), width, dst->width, expanded->t[k].data());
    expanded->source_row[k] = row;
    return expanded->t[k].data();
  };
  const int earlier = rows::Clamp(a - 1, 0, height - 1);
  const int later = rows::Clamp(a, 0, height - 1);
  const uint32_t* t_prev = expand(earlier, later);
  const uint32_t* t_cur = expand(later, earlier);
  uint16_t* odd = a > 0 ? dst->row(2 * a - 1) : nullptr;
  uint16_t* even = (a < height || (dst->height & 1)) ? dst->row(2 * a) : nullptr;
  kernels_->upsample_vertical(t_prev, t_cur, dst->width, odd, even);
}

// Searches row y of level s (0 or 1) in octave j for extrema against the levels on both sides.
// Rows 0 and h - 1 are skipped, as they lack a neighbour row.
void OptimizedShortDoGScaleInvariantDetector::scan_row(int j, int s, int y) {
  if (counts[j] >= budgets[j]) return;
  const Octave& oct = octaves[j];
  const DogPlane lap0 = PlaneOf(s == 0 ? oct.dog[0] : oct.dog[1]);
  const DogPlane lap1 = PlaneOf(s == 0 ? oct.dog[1] : oct.cross_a);
  const DogPlane lap2 = PlaneOf(s == 0 ? oct.cross_a : oct.cross_b);
  CHECK(lap0.getWidth() == lap1.getWidth());
  CHECK(lap1.getWidth() == lap2.getWidth());
  const int h = lap1.getHeight();
  const int w = lap1.getWidth();
  if (y < 1 || y >= h - 1) return;
  const float T = thresholds.laplacian_threshold;
  const short* centre = lap1.row(y);
  if (w < kMinBlockRowWidth) {
    for (int x = 1; x < w - 1; ++x) {
      if (counts[j] >= budgets[j]) return;
      if (!PassesContrast(centre[x], T)) continue;
      const int type = ExtremumType(lap0, lap1, lap2, x, y);
      if (type != 0) candidate(j, s, x, y, type < 0, lap0, lap1, lap2);
    }
    return;
  }
  // Every column's verdict at once (the nine neighbour rows' ring slots found once). The budget
  // is checked before each candidate of the first and last columns and before each block of eight
  // columns in between that holds one; the count changes only with a candidate, so this stops
  // where a check before every column (every block) would.
  const short* const neighbour_rows[9] = {lap0.row(y - 1), lap0.row(y), lap0.row(y + 1),
                                          lap1.row(y - 1), centre,      lap1.row(y + 1),
                                          lap2.row(y - 1), lap2.row(y), lap2.row(y + 1)};
  const uint8_t* const flags = extremum_flags.data();
  // A row without a flag holds no candidate, and only a candidate changes anything below.
  if (!kernels_->extrema(neighbour_rows, 1, w - 1, contrast_min_, extremum_flags.data())) return;
  auto single = [&](int x) {
    if (flags[x] == 0) return true;
    if (counts[j] >= budgets[j]) return false;
    candidate(j, s, x, y, flags[x] == kExtremumMinimum, lap0, lap1, lap2);
    return true;
  };
  for (int x = 1; x < 8; ++x) {
    if (!single(x)) return;
  }
  // For w = 640 this is 632, so blocks cover columns 8 to 631 and the single-column loop takes 632
  // to 638. For w = 17 it is 8 and there is no block.
  const int block_end = (w / 8) * 8 - 8;
  auto block_at = [flags](int x) {
    uint64_t block;
    std::memcpy(&block, flags + x, sizeof(block));
    return block;
  };
  // Eight blocks looked at together first: most hold no flag.
  for (int x = 8; x < block_end;) {
    const int group_end = std::min(x + 64, block_end);
    uint64_t any = 0;
    for (int b = x; b < group_end; b += 8) any |= block_at(b);
    if (any == 0) {
      x = group_end;
      continue;
    }
    for (; x < group_end; x += 8) {
      if (block_at(x) == 0) continue;
      if (counts[j] >= budgets[j]) return;
      for (int lane = 0; lane < 8; ++lane) {
        const uint8_t flag = flags[x + lane];
        if (flag != 0) candidate(j, s, x + lane, y, flag == kExtremumMinimum, lap0, lap1, lap2);
      }
    }
  }
  for (int x = block_end; x < w - 1; ++x) {
    if (!single(x)) return;
  }
}

void OptimizedShortDoGScaleInvariantDetector::candidate(int j, int s, int x, int y,
                                                        bool is_minimum, const DogPlane& lap0,
                                                        const DogPlane& lap1,
                                                        const DogPlane& lap2) {
  // Octave 0 yields levels 1 and 2, octave 1 levels 3 and 4, and so on.
  const int level = 2 * j + 1 + s;
  ScaleSpaceKeypoint kp = MakeCandidate(j, 1 << (j + s), level, x, y, lap1.row(y)[x], is_minimum,
                                        sigma0, k);
  const RefinementLimits limits{max_subpixel_iterations, &thresholds, width, height,
                                2 * num_octaves_,        sigma0,      k};
  if (RefineKeypoint(lap0, lap1, lap2, limits, &kp)) keypoints.push_back(kp);
  // Refinement may reject the candidate, yet it still counts: budgets limit the candidates
  // examined, not the keypoints kept.
  counts[j] += 1;
}

// Keypoints count by capacity, so the 5000 slots reserved by the constructor show up before any
// detection.
int64_t OptimizedShortDoGScaleInvariantDetector::allocated_bytes() const {
  int64_t n = static_cast<int64_t>(row_scratch.size() * sizeof(uint32_t)) +
              static_cast<int64_t>(byte_scratch.size() * sizeof(uint16_t)) +
              static_cast<int64_t>(extremum_flags.size());
  for (const Octave& oct : octaves) {
    for (const auto& r : oct.gauss) n += r.bytes();
    for (const auto& r : oct.dog) n += r.bytes();
    n += oct.up1.bytes() + oct.up2.bytes() + oct.cross_a.bytes() + oct.cross_b.bytes();
    for (const ExpandedRows* e : {&oct.up1_expanded, &oct.up2_expanded}) {
      for (const auto& t : e->t) n += static_cast<int64_t>(t.size() * sizeof(uint32_t));
    }
  }
  return n + static_cast<int64_t>(keypoints.capacity() * sizeof(ScaleSpaceKeypoint));
}

}  // namespace LaplacianDetector
