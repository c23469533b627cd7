/*
 * Answers info, lock and unlock calls out of fields on the Java bitmap object itself, so no native
 * state survives between calls. Each entry point checks its arguments and any pending exception,
 * then reads its scripted result and returns a non-zero one before it writes an output or the lock
 * count. Lock and unlock meet in lockCount, which a lock raises only after it has found a pixel
 * address.
 */
#include <android/bitmap.h>

// The bitmap API over the stand-in Java class android.graphics.Bitmap, whose fields hold the
// shape, the pixel buffer, the lock count and the scripted results.

namespace {

// The field's id, or null when the bitmap has no such field (the exception is cleared).
jfieldID FieldId(JNIEnv* env, jobject bitmap, const char* name, const char* signature) {
  jclass cls = env->GetObjectClass(bitmap);
  jfieldID id = env->GetFieldID(cls, name, signature);
  env->DeleteLocalRef(cls);
  // Left pending, the NoSuchFieldError would forbid most later JNI calls and make Usable turn down
  // the next API call.
  if (id == nullptr) env->ExceptionClear();
  return id;
}

bool GetIntField(JNIEnv* env, jobject bitmap, const char* name, jint* value) {
  jfieldID id = FieldId(env, bitmap, name, "I");
  if (id == nullptr) return false;
  *value = env->GetIntField(bitmap, id);
  return true;
}

void SetIntField(JNIEnv* env, jobject bitmap, const char* name, jint value) {
  jfieldID id = FieldId(env, bitmap, name, "I");
  if (id != nullptr) env->SetIntField(bitmap, id, value);
}

// A pending Java exception counts as a bad parameter, because the field lookups that follow may
// not run while one is pending.
bool Usable(JNIEnv* env, jobject bitmap) {
  return env != nullptr && bitmap != nullptr && !env->ExceptionCheck();
}

// The scripted result of one call and the current lock count.
bool ReadScript(JNIEnv* env, jobject bitmap, const char* result_field, jint* result,
                jint* locks) {
  return GetIntField(env, bitmap, result_field, result) &&
         GetIntField(env, bitmap, "lockCount", locks);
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
  // A scripted failure leaves *info untouched.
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
  if (!ReadScript(env, jbitmap, "lockResult", &scripted, &locks)) {
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  if (scripted != 0) return scripted;
  jfieldID id = FieldId(env, jbitmap, "pixels", "Ljava/nio/ByteBuffer;");
  if (id == nullptr) return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  jobject pixels = env->GetObjectField(jbitmap, id);
  // GetDirectBufferAddress gives null for a buffer that is not direct, so a heap ByteBuffer ends
  // as ALLOCATION_FAILED, as a null field does.
  void* address = pixels != nullptr ? env->GetDirectBufferAddress(pixels) : nullptr;
  // Only the local reference goes; the address stays good while the bitmap's field keeps the
  // buffer reachable.
  if (pixels != nullptr) env->DeleteLocalRef(pixels);
  if (address == nullptr) return ANDROID_BITMAP_RESULT_ALLOCATION_FAILED;
  // The lock counts even when addrPtr is null, so it still needs its unlock.
  SetIntField(env, jbitmap, "lockCount", locks + 1);
  if (addrPtr != nullptr) *addrPtr = address;
  return ANDROID_BITMAP_RESULT_SUCCESS;
}

extern "C" int AndroidBitmap_unlockPixels(JNIEnv* env, jobject jbitmap) {
  if (!Usable(env, jbitmap)) return ANDROID_BITMAP_RESULT_BAD_PARAMETER;
  jint scripted = 0, locks = 0;
  if (!ReadScript(env, jbitmap, "unlockResult", &scripted, &locks)) {
    return ANDROID_BITMAP_RESULT_JNI_EXCEPTION;
  }
  if (scripted != 0) return scripted;
  // The count stops at 0: lock, lock, unlock leaves 1, while an unlock at 0 changes nothing and
  // still succeeds.
  if (locks > 0) SetIntField(env, jbitmap, "lockCount", locks - 1);
  return ANDROID_BITMAP_RESULT_SUCCESS;
}
