#include "base/commandlineflags/commandlineflags.h"

// Registered for the dense matcher; nothing reads it yet.
DEFINE_int32(lsh_num_hashing_functions, 8,
             "Number of hashing functions for locality sensitive hashing.");
