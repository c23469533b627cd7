/*
 * Keeps system properties in a process-wide table that tests fill and code under test reads
 * through __system_property_get. Each read of a named property is also counted. One mutex guards
 * both maps.
 */
#include <sys/system_properties.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "android_stand_in/properties.h"

namespace android_stand_in {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::map<std::string, int> reads;
};

Table& GetTable() {
  static Table* table = new Table;  // Never destroyed: properties may be read during exit.
  return *table;
}

}  // namespace

void SetSystemProperty(const std::string& name, const std::string& value) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Values are limited by the platform, as on a phone.
  t.values[name] = value.substr(0, PROP_VALUE_MAX - 1);
}

// Removes the value alone; the read count of the name stays until ClearAllSystemProperties.
void ClearSystemProperty(const std::string& name) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.values.erase(name);
}

void ClearAllSystemProperties() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.values.clear();
  t.reads.clear();
}

int SystemPropertyReads(const std::string& name) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Uses find rather than operator[], so asking about a name adds no entry.
  auto it = t.reads.find(name);
  return it == t.reads.end() ? 0 : it->second;
}

}  // namespace android_stand_in

extern "C" int __system_property_get(const char* name, char* value) {
  auto& t = android_stand_in::GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Set before the early returns, so that the caller gets an empty string even for a null name.
  value[0] = '\0';
  if (name == nullptr) return 0;
  // Counted before the lookup, so reads of an unset property count too.
  ++t.reads[name];
  auto it = t.values.find(name);
  if (it == t.values.end()) return 0;
  const std::string& v = it->second;
  // At most 91 characters are copied, which leaves the last of the 92 bytes for the terminator.
  size_t n = v.size() < PROP_VALUE_MAX - 1 ? v.size() : PROP_VALUE_MAX - 1;
  std::memcpy(value, v.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}
