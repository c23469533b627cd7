// The Java VM of a C program: the embedded one.

#include "kx/core/testing/c_program_support.h"
#include "testing/embedded_jvm.h"

extern "C" JNIEnv* KxTestJvm(void) { return testing_jvm::Env(); }
