#include <string>

#include "base/commandlineflags/commandlineflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

// From early_registration_for_test.cc, initialised before the registry and the status module.
DECLARE_int32(early_flag);
const util::ErrorSpace* EarlySpaceFactory();

namespace {

TEST(StartupOrder, ErrorSpaceRegisteredBeforeTheStatusModule) {
  const auto factories = util::internal::RegisteredErrorSpaceFactories();
  // The list is in registration order: the early space came before the generic space, which the
  // status module registers from its own initialiser, and neither was lost.
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_EQ(factories[0], &EarlySpaceFactory);
  EXPECT_EQ(factories[1](), util::GenericErrorSpace());
  const util::Status status(EarlySpaceFactory(), 5, "m");
  EXPECT_EQ(status.ToString(), "early::5: m");
  EXPECT_EQ(status.CanonicalCode(), util::error::ABORTED);
}

TEST(StartupOrder, FlagRegisteredBeforeTheRegistryIsKept) {
  EXPECT_EQ(FLAGS_early_flag, 17);
  static int32_t current = 0;
  static int32_t default_value = 0;
  // The registry still holds the early definition: a second one clashes with it.
  EXPECT_EXIT(base::FlagRegisterer("early_flag", "int32", "", "late.cc", &current, &default_value),
              ::testing::ExitedWithCode(1),
              ::testing::HasSubstr("ERROR: flag 'early_flag' was defined more than once (in files "
                                   "'"));
}

}  // namespace
