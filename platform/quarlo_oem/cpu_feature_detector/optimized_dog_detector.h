#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_OPTIMIZED_DOG_DETECTOR_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_OPTIMIZED_DOG_DETECTOR_H_

// The DoG keypoint detector in one streaming pass: every Gaussian, upsampled and DoG image of the
// scale space is a ring of a few rows, each level's rows are searched as soon as their neighbours
// exist, and each candidate is refined at once. It keeps the same keypoints, with the same field
// values, as ShortDoGScaleInvariantDetector with check_bounds set, as long as no octave budget
// binds; the order differs (as the pass produces them). When a budget binds, the two levels of an
// octave share it in streaming order, and an octave can exceed it by up to seven candidates (the
// budget is checked once per eight columns).
//
//   LaplacianDetector::OptimizedShortDoGScaleInvariantDetector detector(4, 640, 480, 1, 1.7f, 10.0f);
//   detector.detect(&plane);
//
// The row rings hold what a single refinement step reads (max_subpixel_iterations = 1).

#include <cstdint>
#include <vector>

#include "platform/quarlo_oem/cpu_feature_detector/dog_common.h"
#include "platform/quarlo_oem/cpu_feature_detector/image.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_kernels.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace LaplacianDetector {

// The newest rows of an image: row y in slot y mod rows.
template <typename T>
struct RowRing {
  void allocate(int w, int h, int num_rows) {
    if (w != width || num_rows != rows) data.assign(static_cast<size_t>(w) * num_rows, T{});
    width = w;
    height = h;
    rows = num_rows;
  }
  T* row(int y) { return data.data() + static_cast<size_t>(y % rows) * width; }
  const T* row(int y) const { return data.data() + static_cast<size_t>(y % rows) * width; }
  int64_t bytes() const { return static_cast<int64_t>(data.size() * sizeof(T)); }

  std::vector<T> data;
  int width = 0;
  int height = 0;
  int rows = 0;
};

class OptimizedShortDoGScaleInvariantDetector {
 public:
  OptimizedShortDoGScaleInvariantDetector(int max_octaves, int width, int height,
                                          int max_subpixel_iterations, float laplacian_threshold,
                                          float subpixel_threshold);
  virtual ~OptimizedShortDoGScaleInvariantDetector();

  void detect(const Image<unsigned char>* src_im_ptr);

  int num_octaves() const { return num_octaves_; }
  const std::vector<uint64_t>& get_budgets() const { return budgets; }
  // Candidates of the last detection per octave, kept or not.
  const std::vector<uint64_t>& get_counts() const { return counts; }
  float get_laplacian_threshold() const { return thresholds.laplacian_threshold; }
  float get_edge_threshold() const { return thresholds.edge_threshold; }
  // Bytes of the rings and buffers held, keypoint storage included.
  int64_t allocated_bytes() const;

  std::vector<ScaleSpaceKeypoint> keypoints;

 private:
  // The last two source rows an upsampled image's rows were expanded from, horizontally: each is
  // read by two consecutive calls, as the earlier and the later row.
  struct ExpandedRows {
    std::vector<uint32_t> t[2];
    int source_row[2] = {-1, -1};
  };
  struct Octave {
    RowRing<uint16_t> gauss[4];  // image 0, image 1, the double blur's intermediate, image 2
    RowRing<int16_t> dog[2];     // levels 2j and 2j + 1
    RowRing<uint16_t> up1;       // image 1 of octave j + 1 at this octave's size
    RowRing<uint16_t> up2;       // image 2 of octave j + 1 at this octave's size
    RowRing<int16_t> cross_a;    // up1 - image 2
    RowRing<int16_t> cross_b;    // up2 - up1
    ExpandedRows up1_expanded;
    ExpandedRows up2_expanded;
  };

  void allocate_rings(int width, int height);
  void stream_octave_row(const Image<unsigned char>& src, int j, int g);
  void blur_row(const RowRing<uint16_t>& src, int m, RowRing<uint16_t>* dst);
  void upsample_rows(const RowRing<uint16_t>& src, int a, RowRing<uint16_t>* dst,
                     ExpandedRows* expanded);
  void scan_row(int j, int s, int y);
  void candidate(int j, int s, int x, int y, bool is_minimum, const DogPlane& lap0,
                 const DogPlane& lap1, const DogPlane& lap2);

  int max_subpixel_iterations;
  DogThresholds thresholds;
  std::vector<uint64_t> budgets;
  std::vector<uint64_t> counts;
  bool budgets_pending = true;
  int num_octaves_;
  const ScaleSpaceKernels* kernels_;
  int width = 0;
  int height = 0;
  float sigma0 = 1.0f;
  float k = 1.4142135f;
  std::vector<uint32_t> row_scratch;
  std::vector<uint16_t> byte_scratch;  // binomial_bytes' vertical sums
  std::vector<uint8_t> extremum_flags;  // one row's ScaleSpaceKernels::extrema verdicts
  int contrast_min_ = 0;
  std::vector<Octave> octaves;
};

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_OPTIMIZED_DOG_DETECTOR_H_
