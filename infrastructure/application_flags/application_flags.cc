// Flags of the application as a whole. Nothing reads them; their defaults are the configuration.

#include "base/commandlineflags/commandlineflags.h"

DEFINE_string(statistics_file, "",
              "File name for saving a serialized protobuf of the scheduler statistics.");
DEFINE_string(statistics_tag, "",
              "Descriptive tag saved into the statistics to provide context for future analysis "
              "and enable grouping runs from the sameexperiment.");
