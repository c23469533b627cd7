/*
 * Chooses a seed from the clock or the flags and builds the engine from it, so later flag changes
 * do not affect an existing generator.
 */
#include "base/generic/random_generator.h"

#include "base/generic/timer.h"

DEFINE_bool(random_generator_use_random_seed, true,
            "Enable random seeding of random generator provider.");
DEFINE_int32(random_generator_seed, 1, "Seed for random generator provider.");

namespace generic {

RandomGenerator::RandomGenerator()
    : seed_(FLAGS_random_generator_use_random_seed
                ? static_cast<int32_t>(static_cast<uint32_t>(WallClockMicros()))
                : FLAGS_random_generator_seed) {
  // Members are initialised in declaration order and engine_ comes before seed_, so the engine is
  // made here, once seed_ has its value.
  engine_ = std::make_unique<std::minstd_rand>(static_cast<uint32_t>(seed_));
}

}  // namespace generic
