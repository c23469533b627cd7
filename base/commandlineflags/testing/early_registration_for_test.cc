// Registrations for startup_order_test.cc, from a source file whose objects precede those of the
// flag registry and of the status module on the test's link line; static initialisers run in link
// order, so these run first.
#include <string>

#include "base/commandlineflags/commandlineflags.h"
#include "util/task/status.h"

DEFINE_int32(early_flag, 17, "Registered before the registry's own file is initialised.");

namespace {

std::string EarlySpaceName(const util::ErrorSpace*) { return "early"; }
std::string EarlyCodeText(const util::ErrorSpace*, int code) { return std::to_string(code); }
int EarlyCanonical(const util::ErrorSpace*, const util::Status&) { return util::error::ABORTED; }
const util::ErrorSpace kEarlySpace = {&EarlySpaceName, &EarlyCodeText, &EarlyCanonical};

}  // namespace

const util::ErrorSpace* EarlySpaceFactory() { return &kEarlySpace; }

[[maybe_unused]] const bool kEarlySpaceRegistered =
    util::RegisterErrorSpaceFactory(&EarlySpaceFactory);
