#ifndef KX_INFRASTRUCTURE_PLATFORM_EXTERNAL_SURFACES_H_
#define KX_INFRASTRUCTURE_PLATFORM_EXTERNAL_SURFACES_H_

// The GPU stream's surfaces on the device: the application's Java external-surface manager
// (through its native peer vok::PlatformSurfaceManager), each surface's android.view.Surface
// turned into a native window for the camera.

#include "kx/infrastructure/external_surfaces.h"

namespace kx {
namespace infrastructure {

// Makes a surface manager over the Java manager; needs a registered Java VM and application
// context (fatal otherwise, as the manager's construction is).
ExternalSurfacesFactory PlatformExternalSurfaces();

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_PLATFORM_EXTERNAL_SURFACES_H_
