#ifndef SURFACE_JNI_VOK_JNI_NATIVE_LIBRARY_LOADER_H_
#define SURFACE_JNI_VOK_JNI_NATIVE_LIBRARY_LOADER_H_

// Native methods of the application's com.zentor.vr.plexim.NativeLibraryLoader: it registers its
// class loader and application context with the JNI port, and opens and closes native libraries.
// Only handles that nativeDlopen gave out can be closed, once per open; any other value gives
// false, since dlclose would crash on it.

#include <jni.h>

extern "C" {

JNIEXPORT void JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(
    JNIEnv* env, jclass clazz, jobject class_loader, jobject context);

// dlopen(path, RTLD_NOW), or 0 when the library cannot be opened.
JNIEXPORT jlong JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlopen(
    JNIEnv* env, jclass clazz, jstring path);

// True when `handle` came from nativeDlopen, is still open and dlclose succeeded.
JNIEXPORT jboolean JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlclose(
    JNIEnv* env, jclass clazz, jlong handle);

}  // extern "C"

#endif  // SURFACE_JNI_VOK_JNI_NATIVE_LIBRARY_LOADER_H_
