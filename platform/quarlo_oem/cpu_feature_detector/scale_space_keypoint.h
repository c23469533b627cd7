#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KEYPOINT_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KEYPOINT_H_

#include <cstdint>

namespace LaplacianDetector {

// One DoG extremum. Positions are in input-image pixels (pixel centres at integers); a DoG level
// d has the scale sigma0 * sqrt(2)^d input pixels, sigma0 = 1.
struct ScaleSpaceKeypoint {
  float x;               // input-image column of the integer extremum
  float y;               // input-image row of the integer extremum
  float sigma;           // scale of the (refined) level, input pixels
  int32_t level;         // centre DoG level d, 1 <= d <= 2 O - 2
  float refined_x;       // sub-pixel column, input pixels
  float refined_y;       // sub-pixel row, input pixels
  float refined_level;   // d plus the scale offset
  int32_t is_minimum;    // 1 for a minimum (bright blob), 0 for a maximum
  int32_t octave;        // octave whose resolution the extremum was found at
  int32_t level_in_octave;  // d mod 2
  float orientation;     // 0 from the detector; the descriptor stores its angle here
  float response;        // |interpolated DoG| / 256, grey levels
  float edge_score;      // (Dxx + Dyy)^2 / (Dxx Dyy - Dxy^2)
};

static_assert(sizeof(ScaleSpaceKeypoint) == 13 * 4, "thirteen 4-byte fields");

struct FullResolutionPoint {
  float x;
  float y;
};

// The input-image position of column c, row r of octave o: 2^o c + 2^(o-1) - 0.5 (the centre of
// the 2^o x 2^o input block the octave pixel averages); the identity for o = 0.
inline FullResolutionPoint to_full_resolution(int o, float c, float r) {
  const float f = static_cast<float>(1 << o);
  const float shift = 0.5f * f - 0.5f;
  return {f * c + shift, f * r + shift};
}

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KEYPOINT_H_
