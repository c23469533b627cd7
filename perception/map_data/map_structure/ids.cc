/*
 * Draws ids for maps and point landmarks from two separate generator instances, picked by the
 * empty tag types declared below.
 */
#include "base/generic/unique_id.h"
#include "perception/map_data/map_structure/dptr.h"

namespace map_structure {
namespace {
struct MapIds {};
struct PointLandmarkIds {};
}  // namespace

generic::UniqueId NewMapId() { return generic::UniqueIdGenerator::Instance<MapIds>()->Generate(); }

generic::UniqueId NewPointLandmarkId() {
  return generic::UniqueIdGenerator::Instance<PointLandmarkIds>()->Generate();
}

}  // namespace map_structure
