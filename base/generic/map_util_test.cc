/*
 * Checks that the lookup returns the stored element itself and that a missing key ends the process
 * with its text in the message. Const and mutable maps are both used, so both overloads run.
 */
#include "base/generic/map_util.h"

#include <map>
#include <string>
#include <unordered_map>

#include "base/generic/unique_id.h"
#include "gtest/gtest.h"

namespace generic {
namespace {

TEST(GetValueOrDie, FoundGivesTheStoredValue) {
  std::unordered_map<UniqueId, int, UniqueIdHash> by_id = {{UniqueId(1, 2), 5}};
  GetValueOrDie(by_id, UniqueId(1, 2)) = 6;
  EXPECT_EQ(by_id.at(UniqueId(1, 2)), 6);
  const std::map<std::string, int> by_name = {{"a", 1}};
  const int& value = GetValueOrDie(by_name, "a");
  // Equal addresses show that the result refers to the map's element and is not a copy.
  EXPECT_EQ(&value, &by_name.at("a"));
  EXPECT_EQ(ToString(UniqueId(0, 1)), "00000001-0000-0000-0000-000000000000");
  EXPECT_EQ(ToString(2.5), "2.5");
}

TEST(GetValueOrDieDeathTest, MissingKeyNamesIt) {
  const std::unordered_map<UniqueId, int, UniqueIdHash> by_id = {{UniqueId(1, 2), 5}};
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(GetValueOrDie(by_id, UniqueId(0x10000, 1)),
               "Check failed: it != map.end\\(\\) Key 00000001-0000-0000-0000-000000000001 not "
               "found in map.\n");
  std::map<std::string, int> by_name;
  EXPECT_DEATH(GetValueOrDie(by_name, "b"), "Key b not found in map.");
}

}  // namespace
}  // namespace generic
