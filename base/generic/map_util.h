#ifndef BASE_GENERIC_MAP_UTIL_H_
#define BASE_GENERIC_MAP_UTIL_H_

// Map lookup that ends the process on a missing key, and the text of a value.
//
//   Keyframe& keyframe = generic::GetValueOrDie(keyframes, keyframe_id);
//   // missing: "Check failed: it != map.end() Key <id text> not found in map."

#include <sstream>
#include <string>

#include "base/logging/logging.h"

namespace generic {

// The text that operator<< writes for `value`.
template <typename T>
std::string ToString(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

namespace map_util_internal {
[[noreturn]] inline void DieOnMissingKey(const std::string& key_text) {
  LOG(FATAL) << "Check failed: it != map.end() "
             << "Key " << key_text << " not found in map.";
}
}  // namespace map_util_internal

template <typename Map>
typename Map::mapped_type& GetValueOrDie(Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) map_util_internal::DieOnMissingKey(ToString(key));
  return it->second;
}

template <typename Map>
const typename Map::mapped_type& GetValueOrDie(const Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  if (it == map.end()) map_util_internal::DieOnMissingKey(ToString(key));
  return it->second;
}

}  // namespace generic

#endif  // BASE_GENERIC_MAP_UTIL_H_
