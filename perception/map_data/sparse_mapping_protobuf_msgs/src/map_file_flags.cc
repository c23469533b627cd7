// Configuration surface of map files; the runtime itself loads no map file.

#include "base/commandlineflags/commandlineflags.h"

DEFINE_string(load_map, "", "Filename of the map to load and relocalize against.");
