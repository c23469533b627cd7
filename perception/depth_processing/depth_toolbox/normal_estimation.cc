// The flags of the normal estimation. Normal estimation itself is not part of the runtime; the
// flags keep their defaults and nothing reads them.

#include "base/commandlineflags/commandlineflags.h"

DEFINE_int32(normal_estimation_k_neighbors, 16,
             "Target number of nearest neighbors for normal estimation.");
DEFINE_double(normal_estimation_knn_error_epsilon, 0.5,
              "Maximal percentage of error for normal estimation knn approximate search, 0 for "
              "exact search.");
DEFINE_double(normal_estimation_max_radius, 0.3,
              "Maximum distance for normal estimation correspondences (in meters).");
DEFINE_int32(normal_estimation_min_neighbors, 8,
             "Minimum number of nearest neighbors for normal estimation.");
