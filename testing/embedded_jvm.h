#ifndef TESTING_EMBEDDED_JVM_H_
#define TESTING_EMBEDDED_JVM_H_

// One embedded OpenJDK VM per test process, with the project's Java classes on its class path.
//
//   JNIEnv* env = testing_jvm::Env();     // the calling thread is attached
//   jclass c = env->FindClass("android/content/Context");
//
// The VM is created on first use (with -Xrs, so it leaves the process's signals alone) and is
// never destroyed. Extra VM options can be given once, before the first use.

#include <jni.h>

#include <string>
#include <vector>

namespace testing_jvm {

// Options added to the VM's creation; only effective before the VM exists.
void AddVmOption(const std::string& option);

JavaVM* Vm();
// The environment of the calling thread, attaching it as a daemon thread when needed.
JNIEnv* Env();

// The project's jar, as built.
std::string ClassPath();

// The texts of a Java String[] (null elements give "").
std::vector<std::string> ToStrings(JNIEnv* env, jobjectArray array);

}  // namespace testing_jvm

#endif  // TESTING_EMBEDDED_JVM_H_
