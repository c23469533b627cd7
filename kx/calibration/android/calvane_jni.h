#ifndef KX_CALIBRATION_ANDROID_CALVANE_JNI_H_
#define KX_CALIBRATION_ANDROID_CALVANE_JNI_H_

// The one JNI entry of libcalvane: the device profile of a device, as the binary wire format of
// brenvik.DeviceProfileProto.
//
//   byte[] profile = JNINative.getDeviceProfile(profileDirectory, Build.FINGERPRINT);
//
// A profile in the directory that matches the fingerprint becomes the CAD calibration; otherwise
// the sources named by the device's properties are used. Every failure gives an empty array
// (logged at ERROR); a Java array that cannot be allocated gives null with the VM's exception
// pending.

#include <jni.h>

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_zentor_kx_core_services_JNINative_getDeviceProfile(
    JNIEnv* env, jobject receiver, jstring directory, jstring fingerprint);

}  // extern "C"

#endif  // KX_CALIBRATION_ANDROID_CALVANE_JNI_H_
