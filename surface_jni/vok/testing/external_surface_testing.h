#ifndef SURFACE_JNI_VOK_TESTING_EXTERNAL_SURFACE_TESTING_H_
#define SURFACE_JNI_VOK_TESTING_EXTERNAL_SURFACE_TESTING_H_

// Test support: the embedded VM made ready for external surfaces.

#include <jni.h>

namespace vok {
namespace testing {

// Registers the VM with the JNI port, the two native methods of the Java
// ExternalSurfaceManager (a test executable is not loaded by Java, so Java finds them only
// through registration) and an application context, and resets the Java manager's scripts and
// records. Returns the manager class, or null when any step failed.
jclass PrepareExternalSurfaces(JNIEnv* env);

}  // namespace testing
}  // namespace vok

#endif  // SURFACE_JNI_VOK_TESTING_EXTERNAL_SURFACE_TESTING_H_
