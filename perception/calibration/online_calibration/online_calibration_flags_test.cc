/*
 * Pins the name, type and default of the ten online-calibration flags. A table pairs each flag's
 * current value with its expected default, and the loop then registers the name a second time
 * under another type, in a child process, to make the registry report the type it already holds.
 */
#include "perception/calibration/online_calibration/online_calibration_flags.h"

#include <string>
#include <type_traits>

#include "base/commandlineflags/flag_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// The header exposes only VIWLS_online_calibration, so the other nine are declared here. Each type
// must agree with the definition, because both refer to the same FLAGS_ variable.
DECLARE_double(online_calibration_max_variance_for_gyro_bias_vio);
DECLARE_double(online_calibration_max_variance_for_gyro_bias_viwls);
DECLARE_double(online_calibration_max_variance_for_accel_bias_vio);
DECLARE_double(online_calibration_max_variance_for_accel_bias_viwls);
DECLARE_int32(online_calibration_minimum_number_poses);
DECLARE_double(online_calibration_minimum_rotation_per_axis);
DECLARE_double(online_calibration_minimum_translation_horizontal_axis);
DECLARE_double(online_calibration_minimum_translation_vertical_axis);
DECLARE_bool(VIO_online_calibration);

namespace {

// Defaults, and the type each flag is registered with: a second definition of the name with
// another type names the registered one.
TEST(OnlineCalibrationFlagsDeathTest, RegisteredWithTheirTypesAndDefaults) {
  // Checked at compile time, on the variables' own types; the loop below checks the type names
  // held by the registry.
  static_assert(std::is_same_v<decltype(FLAGS_online_calibration_minimum_number_poses), int32_t>);
  static_assert(std::is_same_v<decltype(FLAGS_VIWLS_online_calibration), bool>);
  // Int32 and bool values are converted to double so that one table serves all three types. The
  // conversion is exact for 100 and for 0 (false), so plain equality is enough.
  const struct {
    const char* name;
    const char* type;
    double value;
    double expected;
  } flags[] = {
      {"online_calibration_max_variance_for_gyro_bias_vio", "double",
       FLAGS_online_calibration_max_variance_for_gyro_bias_vio, 0.003},
      {"online_calibration_max_variance_for_gyro_bias_viwls", "double",
       FLAGS_online_calibration_max_variance_for_gyro_bias_viwls, 0.002},
      {"online_calibration_max_variance_for_accel_bias_vio", "double",
       FLAGS_online_calibration_max_variance_for_accel_bias_vio, 0.1},
      {"online_calibration_max_variance_for_accel_bias_viwls", "double",
       FLAGS_online_calibration_max_variance_for_accel_bias_viwls, 0.02},
      {"online_calibration_minimum_number_poses", "int32",
       double(FLAGS_online_calibration_minimum_number_poses), 100},
      {"online_calibration_minimum_rotation_per_axis", "double",
       FLAGS_online_calibration_minimum_rotation_per_axis, 0.8},
      {"online_calibration_minimum_translation_horizontal_axis", "double",
       FLAGS_online_calibration_minimum_translation_horizontal_axis, 0.8},
      {"online_calibration_minimum_translation_vertical_axis", "double",
       FLAGS_online_calibration_minimum_translation_vertical_axis, 0.25},
      {"VIO_online_calibration", "bool", double(FLAGS_VIO_online_calibration), 0},
      {"VIWLS_online_calibration", "bool", double(FLAGS_VIWLS_online_calibration), 0},
  };
  for (const auto& f : flags) {
    // Holds as long as nothing in the test program has changed a flag before this point.
    EXPECT_EQ(f.value, f.expected) << f.name;
    // The registry cuts its message at 254 characters: a one-letter file name leaves room.
    static std::string current, default_value;
    // The conflicting registration ends the process with code 1, so EXPECT_EXIT runs it in a child
    // and the loop can go on to the next flag. For the pose count, the message must contain "with
    // types 'int32'" right after the two file names, the registered file coming first.
    EXPECT_EXIT(base::FlagRegisterer(f.name, "string", "", "p", &current, &default_value),
                ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("online_calibration_flags.cc' and 'p' with types '" +
                                     std::string(f.type) + "'"))
        << f.name;
  }
}

}  // namespace
