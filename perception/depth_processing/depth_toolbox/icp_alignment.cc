// The flags of the point-cloud alignment. Alignment itself is not part of the runtime; the flags
// keep their defaults and nothing reads them.

#include "base/commandlineflags/commandlineflags.h"

DEFINE_double(icp_convergance_threshold, 0.001, "ICP Convergence threshold (in meters).");
DEFINE_double(icp_knn_error_epsilon, 0.5,
              "Maximal percentage of error for ICP correspondence approximate search, 0 for exact "
              "search.");
DEFINE_double(icp_max_corresp_dist, 0.3, "Maximum distance for ICP correspondences (in meters).");
DEFINE_int32(icp_max_iterations, 50, "Maximum number of ICP iterations.");
DEFINE_int32(icp_min_corresp, 20, "Minimum number of ICP correspondences.");
