#ifndef TESTING_REGISTERED_FLAG_H_
#define TESTING_REGISTERED_FLAG_H_

// Checks a flag's registered record: type, help text, defining file and default value.
//
//   EXPECT_TRUE(testing::FlagRegisteredAs("max_features", "int32", "800", "Upper bound...",
//                                         "perception/foo/src/flags.cc"));

#include <string>

#include <gtest/gtest.h>

#include "base/commandlineflags/flag_registry.h"

namespace testing {

// Doubles compare by value (they are written with 17 digits), the rest by their text.
inline AssertionResult FlagRegisteredAs(const std::string& name, const std::string& type,
                                        const std::string& default_text, const std::string& help,
                                        const std::string& source) {
  const base::internal::CommandLineFlag* flag =
      base::FlagRegistry::GlobalRegistry()->FindFlagForTest(name);
  if (flag == nullptr) return AssertionFailure() << name << " is not registered";
  if (flag->type != type) return AssertionFailure() << name << " has type " << flag->type;
  if (flag->help != help) return AssertionFailure() << name << " has help \"" << flag->help << "\"";
  if (flag->filename.find(source) == std::string::npos) {
    return AssertionFailure() << name << " is defined in " << flag->filename;
  }
  std::string text;
  flag->ops(base::internal::kFlagOpUnparse, flag->default_storage, &text, nullptr);
  const bool same = type == "double" ? std::stod(text) == std::stod(default_text)
                                     : text == default_text;
  if (!same) return AssertionFailure() << name << " defaults to " << text;
  return AssertionSuccess();
}

}  // namespace testing

#endif  // TESTING_REGISTERED_FLAG_H_
