/*
 * Defines the switch for publishing detected planes, off by default.
 */
#include "perception/plane_detection/plane_detection_with_nodes/flags.h"

DEFINE_bool(visualize_detected_planes, false, "Publish detected planes for visualization.");
