#ifndef BASE_GENERIC_RANDOM_GENERATOR_H_
#define BASE_GENERIC_RANDOM_GENERATOR_H_

// generic::RandomGenerator: a seeded minimal-standard engine for the robust estimators.
//
//   generic::RandomGenerator random;
//   std::uniform_int_distribution<int> pick(0, n - 1);
//   int i = pick(*random.engine());
//
// The seed is the wall clock in microseconds (low 32 bits) when the flag
// random_generator_use_random_seed is true (default), else the flag random_generator_seed. The
// engine's state is the seed, taken as unsigned 32 bits, modulo 2147483647, with 0 replaced by 1.
// Not synchronised: one owner draws from it.

#include <cstdint>
#include <memory>
#include <random>

#include "base/commandlineflags/commandlineflags.h"

DECLARE_bool(random_generator_use_random_seed);
DECLARE_int32(random_generator_seed);

namespace generic {

class RandomGenerator {
 public:
  RandomGenerator();
  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  std::minstd_rand* engine() { return engine_.get(); }
  // The seed the engine was created with.
  int32_t seed() const { return seed_; }

 private:
  std::unique_ptr<std::minstd_rand> engine_;
  int32_t seed_;
};

}  // namespace generic

#endif  // BASE_GENERIC_RANDOM_GENERATOR_H_
