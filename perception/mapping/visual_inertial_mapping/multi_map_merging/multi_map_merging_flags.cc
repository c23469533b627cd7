// The origin of the local level frame for merging maps: one fixed site. Nothing reads it.

#include "base/commandlineflags/commandlineflags.h"

DEFINE_double(local_level_latitude_degrees, 46.5,
            "The latitude of the local level merging frame.");

DEFINE_double(local_level_longitude_degrees, 7.5,
            "The longitude of the local level merging frame.");

DEFINE_double(local_level_altitude_meters, 500.0,
            "The altitude of the local level merging frame.");
