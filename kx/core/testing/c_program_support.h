#ifndef KX_CORE_TESTING_C_PROGRAM_SUPPORT_H_
#define KX_CORE_TESTING_C_PROGRAM_SUPPORT_H_

/* What a C program that runs a session here needs besides the C API: a Java VM standing in for
 * the application's, a replayed sequence standing in for the camera and sensors, and a current
 * EGL context standing in for the renderer's.
 *
 *   JNIEnv* env = KxTestJvm();
 *   jobject context = KxTestNewContext(env), loader = KxTestNewClassLoader(env);
 *   KxTestRegisterLibrary(env, loader, context);
 *   if (KxTestPrepareReplay(env, NULL) != 0) return 1;    // the built-in sequence
 *   KxSession_createImplementation(env, context, loader, "1.0", &s);
 *   KxTestStartReplay();
 *   ...
 *   KxTestFinishReplay();
 *
 * Links no message code of its own: the folder's text profile becomes bytes through a run-time
 * descriptor pool over the schema files. */

#include <jni.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The embedded VM (created on first use), the calling thread attached (kx_core_c_program_jvm). */
JNIEnv* KxTestJvm(void);

/* A new application context and a class loader of the application (global references). */
jobject KxTestNewContext(JNIEnv* env);
jobject KxTestNewClassLoader(JNIEnv* env);

/* What loading the library from Java does on a phone: the surface manager's natives are bound
 * and the application's state is registered. 0 on success. */
int KxTestRegisterLibrary(JNIEnv* env, jobject class_loader, jobject context);

/* Reads the sequence folder (NULL: the built-in sequence), hands its device profile to the Java
 * calibration resolver and readies the stand-in camera and sensors. 0 on success; otherwise the
 * reason is printed. */
int KxTestPrepareReplay(JNIEnv* env, const char* folder);

/* Replays the prepared sequence on a thread of its own in real time, as the phone's camera and
 * sensors deliver it; KxTestFinishReplay waits for the end (0 when every event went out). */
void KxTestStartReplay(void);
int KxTestFinishReplay(void);
/* 1 once the started replay has sent its last event (or stopped on an error). */
int KxTestReplayEnded(void);

/* The raw sensor timestamp of the replayed capture whose exposure-centred time is t_ns. */
int64_t KxTestSensorTimestampOf(int64_t t_ns);

/* Makes a GL context current on the calling thread (or none). */
void KxTestSetEglContextCurrent(int current);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* KX_CORE_TESTING_C_PROGRAM_SUPPORT_H_ */
