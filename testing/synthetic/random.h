#ifndef TESTING_SYNTHETIC_RANDOM_H_
#define TESTING_SYNTHETIC_RANDOM_H_

// Random numbers of the synthetic world, written here rather than taken from <random>'s
// distributions so that a seed gives the same files with any standard library.
//
//   replay::SplitMix random(seed);
//   double n = random.Gaussian();              // standard normal
//   double u = replay::HashUnit(seed, 3, 7);   // [0, 1) from integers, no state

#include <cmath>
#include <cstdint>

namespace replay {

inline uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t HashCombine(uint64_t h, uint64_t v) {
  return Mix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

template <typename... Rest>
uint64_t Hash(uint64_t first, Rest... rest) {
  uint64_t h = Mix64(first + 0x9e3779b97f4a7c15ULL);
  ((h = HashCombine(h, static_cast<uint64_t>(rest))), ...);
  return h;
}

// The top 53 bits as a double in [0, 1).
inline double UnitFromBits(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

template <typename... Args>
double HashUnit(Args... args) {
  return UnitFromBits(Hash(static_cast<uint64_t>(args)...));
}

class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return Mix64(state_);
  }
  double Uniform() { return UnitFromBits(Next()); }

  // Box-Muller; the second value of each pair is kept for the next call.
  double Gaussian() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u1 = Uniform();
    while (u1 <= 0.0) u1 = Uniform();
    const double u2 = Uniform();
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * M_PI * u2;
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

 private:
  uint64_t state_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_RANDOM_H_
