/*
 * Bridges the Java loader class to dlopen, dlclose and the JNI port. Each successful open is
 * counted per handle in one process-wide table, and a close reaches dlclose only while the handle
 * still has an entry there. The table's lock is held across the dl call and the count change, so
 * the two move together for concurrent callers.
 */
#include "surface_jni/vok/jni/native_library_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "surface_jni/vok/port/jni_port.h"
#include "surface_jni/vok/port/logging.h"

namespace {

// Handles given out by nativeDlopen, with the number of opens not yet closed.
struct OpenLibraries {
  std::mutex mutex;
  std::map<void*, int> opens;
};

OpenLibraries& Libraries() {
  static OpenLibraries* libraries = new OpenLibraries;
  return *libraries;
}

// Copies the text so the JVM's buffer can be released here. Null and a failed conversion both give
// an empty string, with no exception left pending.
std::string ToText(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return std::string();
  }
  std::string result(chars, static_cast<size_t>(env->GetStringUTFLength(text)));
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState(
    JNIEnv* env, jclass, jobject class_loader, jobject context) {
  vok::jni::SetApplicationState(env, class_loader, context);
}

JNIEXPORT jlong JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlopen(
    JNIEnv* env, jclass, jstring path) {
  const std::string text = ToText(env, path);
  OpenLibraries& libraries = Libraries();
  std::lock_guard<std::mutex> lock(libraries.mutex);
  void* handle = dlopen(text.c_str(), RTLD_NOW);
  // Opening a loaded library again returns the same handle, so two opens give one entry with count
  // 2.
  if (handle != nullptr) ++libraries.opens[handle];
  return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

JNIEXPORT jboolean JNICALL Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeDlclose(
    JNIEnv*, jclass, jlong handle) {
  void* library = reinterpret_cast<void*>(static_cast<intptr_t>(handle));
  OpenLibraries& libraries = Libraries();
  std::lock_guard<std::mutex> lock(libraries.mutex);
  auto it = libraries.opens.find(library);
  if (it == libraries.opens.end()) {
    VOK_LOG(kError) << "nativeDlclose: " << handle << " is not an open library handle.";
    return JNI_FALSE;
  }
  // The count drops before dlclose runs, so an open is used up even if dlclose fails.
  if (--it->second == 0) libraries.opens.erase(it);
  return dlclose(library) == 0 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
