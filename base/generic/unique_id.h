#ifndef BASE_GENERIC_UNIQUE_ID_H_
#define BASE_GENERIC_UNIQUE_ID_H_

// generic::UniqueId: the 128-bit identifier of sessions, datasets, maps, keyframes and images.
//
//   generic::UniqueId id;                  // the invalid identifier (all zero)
//   generic::GenerateUniqueId(&id);        // a new one; id.IsValid() is now true
//   std::string text = id.ToString();      // "89abcdef-4567-0123-3210-fedcba987654"
//   std::unordered_map<generic::UniqueId, Keyframe, generic::UniqueIdHash> keyframes;
//
// Two 64-bit words, word 0 first in memory. The text form is five groups of lower-case
// hexadecimal digits, 8-4-4-4-12: group 1 is bits 0-31 of word 1, group 2 bits 32-47 of word 1,
// group 3 bits 48-63 of word 1, group 4 bits 0-15 of word 0, group 5 bits 16-63 of word 0.
//
// A generated identifier holds: in word 1 a version nibble 2, twelve bits of the process id and the
// 48-bit sum of the clock reading taken at seeding and a counter; in word 0 bit 15 set (so it is
// never the invalid identifier), four more process-id bits at bits 10-13 and random bits.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/mutex.h"

DECLARE_bool(unique_id_use_random_seed);
DECLARE_int32(unique_id_seed);

namespace generic {

class UniqueId {
 public:
  static constexpr int kStringSize = 36;

  constexpr UniqueId() : words_{0, 0} {}
  constexpr UniqueId(uint64_t word0, uint64_t word1) : words_{word0, word1} {}

  bool IsValid() const { return words_[0] != 0 || words_[1] != 0; }
  void SetInvalid() { words_[0] = words_[1] = 0; }

  uint64_t word(size_t i) const { return words_[i]; }
  void SetWords(uint64_t word0, uint64_t word1) {
    words_[0] = word0;
    words_[1] = word1;
  }

  bool operator==(const UniqueId& other) const {
    return words_[0] == other.words_[0] && words_[1] == other.words_[1];
  }
  bool operator!=(const UniqueId& other) const { return !(*this == other); }
  // Strict order: word 0, then word 1, both unsigned.
  bool operator<(const UniqueId& other) const {
    return words_[0] != other.words_[0] ? words_[0] < other.words_[0] : words_[1] < other.words_[1];
  }

  // The 36-character text form; the invalid identifier reads
  // "00000000-0000-0000-0000-000000000000".
  std::string ToString() const;
  // Sets the identifier from its text form. Text that is not 36 characters, or a group that is not
  // exactly its width of hexadecimal digits, logs "Failed to parse UUID from <text>" at ERROR and
  // leaves the invalid identifier. The separators are not examined; upper case is accepted.
  void FromString(const std::string& text);
  void ToStream(std::ostream* out) const;

  // Makes this identifier a new one, from the identifier module's own generator.
  void Generate();

 private:
  uint64_t words_[2];
};

std::ostream& operator<<(std::ostream& out, const UniqueId& id);

// The hash of every unordered container keyed by identifiers: the FNV-1a step applied to the two
// whole words.
struct UniqueIdHash {
  size_t operator()(const UniqueId& id) const {
    constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    return static_cast<size_t>(((id.word(0) ^ kOffsetBasis) * kPrime ^ id.word(1)) * kPrime);
  }
};

namespace unique_id_internal {
namespace {
// A type of its own in every source file, so that each file gets its own generator.
struct ThisSourceFile {};
}  // namespace
}  // namespace unique_id_internal

// Makes identifiers. Generation is serialised by the generator's own mutex, so concurrent callers
// always get distinct counter values.
class UniqueIdGenerator {
 public:
  // Seeded from the flags: -1 (clock and process id) when unique_id_use_random_seed is true, else
  // unique_id_seed.
  UniqueIdGenerator();
  explicit UniqueIdGenerator(int64_t seed);
  UniqueIdGenerator(const UniqueIdGenerator&) = delete;
  UniqueIdGenerator& operator=(const UniqueIdGenerator&) = delete;

  // The calling source file's own generator, created on its first request and destroyed at exit.
  // With a fixed seed each file's sequence is reproducible whatever other files generate.
  template <typename SourceFile = unique_id_internal::ThisSourceFile>
  static UniqueIdGenerator* Instance() {
    static UniqueIdGenerator generator;
    return &generator;
  }

  UniqueId Generate();
  // Seed -1 takes the monotonic clock and the process id (both also enter the identifiers); any
  // other seed seeds the engine alone, with clock and process id 0.
  void Seed(int64_t seed);

 private:
  Mutex mutex_;  // guards everything below
  std::mt19937_64 engine_;
  uint64_t counter_ = 0;
  uint64_t version_word_ = 0;
  uint64_t time_base_ = 0;
  int pid_ = 0;
};

namespace {
// Stores a new identifier from the calling source file's generator.
inline void GenerateUniqueId(UniqueId* id) {
  CHECK_NOTNULL(id);
  *id = UniqueIdGenerator::Instance()->Generate();
}
}  // namespace

// The identifier that a generator seeded with `seed` makes first (so one seed other than -1
// always gives one identifier).
void UniqueIdFromSeed(int64_t seed, UniqueId* id);

}  // namespace generic

#endif  // BASE_GENERIC_UNIQUE_ID_H_
