#include <android/bitmap.h>

// The bitmap API over the stand-in Java class android.graphics.Bitmap, whose fields hold the
// shape, the pixel buffer, the lock count and the scripted results.

namespace {

// Reads an int field of the bitmap; false when the field is missing (an exception is cleared).
bool GetIntField(JNIEnv* env, jobject bitmap, const char* name, jint* value) {
  jclass cls = env->GetObjectClass(bitmap);
  jfieldID id = env->GetFieldID(cls, name, "I");
  env->DeleteLocalRef(cls);
  if (id == nullptr) {
    env->ExceptionClear();
    return false;
  }
  *value = env->GetIntField(bitmap, id);
  return true;
}

bool SetIntField(JNIEnv* env, jobject bitmap, const char* name, jint value) {
  jclass cls = env->GetObjectClass(bitmap);
  jfieldID id = env->GetFieldID(cls, name, "I");
  env->DeleteLocalRef(cls);
  if (id == nullptr) {
    env->ExceptionClear();
    return false;
  }
  env->SetIntField(bitmap, id, value);
  return true;
}

bool Usable(JNIEnv* env, jobject bitmap) {
  return env != nullptr && bitmap != nullptr && !env->ExceptionCheck();
}

}  // namespace

extern "C" int AndroidBitmap_getInfo(JNIEnv* env, jobject jbitmap, AndroidBitmapInfo* info) {
  if (!Usable(env, jbitmap) || info == nullptr) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jint scripted = 0, width = 0, height = 0, stride = 0, format = 0;
  if (!GetIntField(env, jbitmap, "getInfoResult", &scripted) ||
      !GetIntField(env, jbitmap, "width", &width) ||
      !GetIntField(env, jbitmap, "height", &height) ||
      !GetIntField(env, jbitmap, "stride", &stride) ||
      !GetIntField(env, jbitmap, "format", &format)) {
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  if (scripted != 0) return scripted;
  info->width = static_cast<uint32_t>(width);
  info->height = static_cast<uint32_t>(height);
  info->stride = static_cast<uint32_t>(stride);
  info->format = format;
  info->flags = 0;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_lockPixels(JNIEnv* env, jobject jbitmap, void** addrPtr) {
  if (!Usable(env, jbitmap)) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jint scripted = 0, locks = 0;
  if (!GetIntField(env, jbitmap, "lockResult", &scripted) ||
      !GetIntField(env, jbitmap, "lockCount", &locks)) {
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  if (scripted != 0) return scripted;
  jclass cls = env->GetObjectClass(jbitmap);
  jfieldID id = env->GetFieldID(cls, "pixels", "Ljava/nio/ByteBuffer;");
  env->DeleteLocalRef(cls);
  if (id == nullptr) {
    env->ExceptionClear();
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  jobject pixels = env->GetObjectField(jbitmap, id);
  void* address = pixels != nullptr ? env->GetDirectBufferAddress(pixels) : nullptr;
  if (pixels != nullptr) env->DeleteLocalRef(pixels);
  if (address == nullptr) return ANDROID_BITMAP_RESULT_ALLOCATION_FAILED;
  SetIntField(env, jbitmap, "lockCount", locks + 1);
  if (addrPtr != nullptr) *addrPtr = address;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap) {
  if (!Usable(env, jbitmap)) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jint scripted = 0, locks = 0;
  if (!GetIntField(env, jbitmap, "unlockResult", &scripted) ||
      !GetIntField(env, jbitmap, "lockCount", &locks)) {
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  if (scripted != 0) return scripted;
  if (locks > 0) SetIntField(env, jbitmap, "lockCount", locks - 1);
  return ANDROID_BITMAP_RESULT_SUCCESS;
}
