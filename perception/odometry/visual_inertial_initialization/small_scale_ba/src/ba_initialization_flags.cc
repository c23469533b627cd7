#include "base/commandlineflags/commandlineflags.h"

DEFINE_int32(ba_min_track_length_for_landmarks, 4,
             "Minimum length of a temporal feature track kept for landmarks.");
