#ifndef KX_INFRASTRUCTURE_CAMERA_ID_H_
#define KX_INFRASTRUCTURE_CAMERA_ID_H_

#include <cstdint>

namespace kx {
namespace infrastructure {

// The two camera roles of a session.
enum class CameraId : int32_t {
  MotionTrackingMono = 0,  // tracking camera, CPU images
  ColorRearFacing = 1,     // colour camera, GL texture
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_CAMERA_ID_H_
