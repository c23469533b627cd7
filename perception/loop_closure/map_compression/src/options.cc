#include "base/commandlineflags/commandlineflags.h"

// Registered for map compression; nothing reads it yet.
DEFINE_string(map_compression_type, "PQ",
              "Selects map compression type to use when compression is requested, either 'PQ' or "
              "'LK'.");
