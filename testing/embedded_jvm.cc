#include "testing/embedded_jvm.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace testing_jvm {
namespace {

std::mutex& VmMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::vector<std::string>& ExtraOptions() {
  static auto* options = new std::vector<std::string>;
  return *options;
}

JavaVM* g_vm = nullptr;

}  // namespace

std::string ClassPath() { return VELTRO_JAVA_CLASS_PATH; }

void AddVmOption(const std::string& option) {
  std::lock_guard<std::mutex> lock(VmMutex());
  ExtraOptions().push_back(option);
}

JavaVM* Vm() {
  std::lock_guard<std::mutex> lock(VmMutex());
  if (g_vm != nullptr) return g_vm;
  std::vector<std::string> texts = {"-Djava.class.path=" + ClassPath(), "-Xrs"};
  if (const char* dir = std::getenv("VELTRO_JAVA_LIBRARY_PATH")) {
    texts.push_back(std::string("-Djava.library.path=") + dir);
  }
  for (const auto& o : ExtraOptions()) texts.push_back(o);
  std::vector<JavaVMOption> options(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = const_cast<char*>(texts[i].c_str());
    options[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    std::fprintf(stderr, "embedded_jvm: JNI_CreateJavaVM failed\n");
    std::abort();
  }
  return g_vm;
}

JNIEnv* Env() {
  JavaVM* vm = Vm();
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    std::fprintf(stderr, "embedded_jvm: attach failed\n");
    std::abort();
  }
  return env;
}

std::vector<std::string> ToStrings(JNIEnv* env, jobjectArray array) {
  std::vector<std::string> result;
  for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
    auto text = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    result.emplace_back();
    if (text == nullptr) continue;
    const char* chars = env->GetStringUTFChars(text, nullptr);
    result.back() = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  return result;
}

}  // namespace testing_jvm

// The VM and its class loading keep their allocations (class data, member ids, open jar
// inflaters) until the process ends; the leak checker of the sanitizer build must not report them.
// Nor the list of thread_local destructors of a VM thread that called into native code and is
// still alive at exit: the thread never ends, so the list is never run (only its TLS holds it).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjava.so\nleak:libzip.so\nleak:inflateInit2_\n"
         "leak:__cxa_thread_atexit_impl\n";
}

// Without the table of suppressions used, which a leak-free run would print on stderr each time.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

// The VM is not built with ThreadSanitizer: the copies it makes itself through the intercepted
// memcpy and memset are not ours to judge (cmake/tsan_uninstrumented.supp says why), in whatever way a
// program that embeds it is run.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libjvm.so\n";
}
