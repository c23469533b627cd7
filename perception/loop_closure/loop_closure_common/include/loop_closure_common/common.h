#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_COMMON_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_COMMON_H_

// Helpers shared by the relocalisation code.

namespace loop_closure {

// `angle` (radians) wrapped into [-pi, pi) by whole turns; each step is taken in double precision
// and stored back as a float. A non-finite angle is fatal.
//
//   NormalizeAngle(3.0f + 1.5707964f) == 3.0f + 1.5707964f - 2 pi (about -1.712)
float NormalizeAngle(float angle);

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_COMMON_H_
