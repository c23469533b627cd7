/*
 * Runs a table of property states and defaults through the lookup, starting each case from a
 * cleared property store.
 */
#include "base/generic/properties.h"

#include <cstring>
#include <string>

#include "android_stand_in/properties.h"
#include "gtest/gtest.h"

namespace {

TEST(ExecPropertyGet, ValueOrDefault) {
  struct Case {
    const char* what;
    bool set;
    std::string value;
    std::string default_value;
    std::string expected;
  };
  // 100 characters cannot fit in the 92-byte buffer, so this default forces the cut to 91 plus the
  // terminator.
  const std::string long_default(100, 'd');
  const Case cases[] = {
      {"unset", false, "", "0", "0"},
      {"set but empty", true, "", "0", "0"},
      {"set", true, "42", "0", "42"},
      {"long default cut to 91", false, "", long_default, long_default.substr(0, 91)},
      {"empty default", false, "", "", ""},
  };
  for (const Case& c : cases) {
    android_stand_in::ClearAllSystemProperties();
    // The unset case stores nothing at all, which keeps it distinct from the case that stores an
    // empty value.
    if (c.set) android_stand_in::SetSystemProperty("debug.test.prop", c.value);
    char value[PROP_VALUE_MAX];
    // With no zero byte in the buffer beforehand, the terminator has to come from the call.
    std::memset(value, 'x', sizeof(value));
    const int length =
        generic::exec_property_get("debug.test.prop", value, c.default_value.c_str());
    EXPECT_EQ(std::string(value), c.expected) << c.what;
    EXPECT_EQ(length, static_cast<int>(c.expected.size())) << c.what;
  }
  android_stand_in::ClearAllSystemProperties();
}

}  // namespace
