/*
 * Converts identifiers to and from text and generates them from a counter, a clock reading, the
 * process id and a random engine. Seed fixes the starting state, and each Generate call then
 * advances the counter and the engine under the generator's mutex. The other ways to get a new
 * identifier here, UniqueId::Generate and UniqueIdFromSeed, both end in that call.
 */
#include "base/generic/unique_id.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/generic/timer.h"
#include "base/logging/logging.h"

DEFINE_bool(unique_id_use_random_seed, true,
            "If the uuid generator should use a random or fixed seed.");
DEFINE_int32(unique_id_seed, 1,
             "The seed value for the case in which no random seed is used as controlled by the "
             "unique_id_use_random_seed flag.");

namespace generic {

std::string UniqueId::ToString() const {
  char buffer[kStringSize + 1];
  // The format widths are only minimums; the masks and shifts keep each group from exceeding its
  // own, so the length is 32 digits plus 4 separators, 36.
  const int n_chars = std::snprintf(buffer, sizeof(buffer), "%08x-%04x-%04x-%04x-%012llx",
                                    static_cast<unsigned>(words_[1] & 0xffffffffu),
                                    static_cast<unsigned>((words_[1] >> 32) & 0xffffu),
                                    static_cast<unsigned>(words_[1] >> 48),
                                    static_cast<unsigned>(words_[0] & 0xffffu),
                                    static_cast<unsigned long long>(words_[0] >> 16));  // NOLINT
  CHECK_EQ(n_chars, kStringSize);
  return std::string(buffer, kStringSize);
}

void UniqueId::FromString(const std::string& text) {
  static constexpr int kGroupWidths[] = {8, 4, 4, 4, 12};
  unsigned long long groups[5];  // NOLINT
  bool ok = text.size() == static_cast<size_t>(kStringSize);
  const char* start = text.c_str();
  // With 36 characters and matching widths, the groups start at offsets 0, 9, 14, 19 and 24. A
  // mismatch ends the loop before a later group is read.
  for (int g = 0; ok && g < 5; ++g) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(start, &end, 16);  // NOLINT
    // The group must be exactly its width of digits; all ones is the conversion's overflow result.
    ok = end - start == kGroupWidths[g] && value != ~0ULL;
    groups[g] = value;
    start = end + 1;  // past the separator, which is not examined
  }
  // This has to come before groups is used, since a failed parse leaves some of its elements
  // unset.
  if (!ok) {
    LOG(ERROR) << "Failed to parse UUID from " << text;
    SetInvalid();
    return;
  }
  // Reverses ToString: "89abcdef-4567-0123-3210-fedcba987654" gives word 0 = 0xfedcba9876543210
  // and word 1 = 0x0123456789abcdef.
  words_[0] = (groups[4] << 16) | (groups[3] & 0xffff);
  words_[1] = (groups[0] & 0xffffffffu) | ((groups[1] & 0xffff) << 32) | (groups[2] << 48);
}

void UniqueId::ToStream(std::ostream* out) const {
  CHECK_NOTNULL(out);
  *out << ToString();
}

// Instance is instantiated in this source file, so callers of this method share one generator
// wherever they are.
void UniqueId::Generate() { *this = UniqueIdGenerator::Instance()->Generate(); }

std::ostream& operator<<(std::ostream& out, const UniqueId& id) {
  id.ToStream(&out);
  return out;
}

UniqueIdGenerator::UniqueIdGenerator()
    : UniqueIdGenerator(
          FLAGS_unique_id_use_random_seed ? -1 : static_cast<int64_t>(FLAGS_unique_id_seed)) {}

UniqueIdGenerator::UniqueIdGenerator(int64_t seed) { Seed(seed); }

void UniqueIdGenerator::Seed(int64_t seed) {
  MutexLock lock(&mutex_);
  if (seed == -1) {
    time_base_ = static_cast<uint64_t>(MonotonicClockNanos());
    pid_ = static_cast<int>(getpid());
    // Mixing in the process id gives different engine seeds to processes that read the same clock
    // value.
    engine_.seed(time_base_ ^ static_cast<uint64_t>(static_cast<int64_t>(pid_)));
  } else {
    time_base_ = 0;
    pid_ = 0;
    engine_.seed(static_cast<uint64_t>(seed));
  }
  // Restarting the counter along with the engine makes a repeated fixed seed repeat the whole
  // sequence.
  counter_ = 0;
  // Process id 0x12345 puts its low twelve bits, 0x345, below the version nibble:
  // 0x2345000000000000. Generate places the next four bits, 0x2, in word 0 as 0x800.
  version_word_ = 0x2000000000000000ULL | ((static_cast<uint64_t>(pid_) & 0xfff) << 48);
}

UniqueId UniqueIdGenerator::Generate() {
  MutexLock lock(&mutex_);
  constexpr uint64_t kLow48 = 0xffffffffffffULL;
  const uint64_t c = counter_++;
  // The two draws are separate statements, which fixes their order and so keeps seeded sequences
  // reproducible.
  const uint64_t r1 = engine_();
  const uint64_t r2 = engine_();
  const uint64_t pid = static_cast<uint64_t>(pid_);
  const uint64_t word0 =
      ((r1 & kLow48) << 16) | 0x8000 | (((pid >> 12) & 0xf) << 10) | (r2 & 0x3ff);
  // The mask lets the sum wrap at 48 bits without spilling into the process id and version above
  // it. After a fixed seed, word 1 runs 0x2000000000000000, 0x2000000000000001 and so on.
  const uint64_t word1 = version_word_ | ((time_base_ + c) & kLow48);
  return UniqueId(word0, word1);
}

// A temporary generator does the work, so the source files' own generators do not advance.
void UniqueIdFromSeed(int64_t seed, UniqueId* id) {
  CHECK_NOTNULL(id);
  *id = UniqueIdGenerator(seed).Generate();
}

}  // namespace generic
