/*
 * Builds no mapping back end: the builder returns null for any inputs.
 */
#include "kx/perception/mapping_back_end.h"

namespace kx {
namespace perception {

std::unique_ptr<MappingBackEnd> BuildMappingBackEnd(const MappingBackEndInputs& inputs) {
  return nullptr;
}

}  // namespace perception
}  // namespace kx
