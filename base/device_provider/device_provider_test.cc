/*
 * Checks the fingerprint search on chosen strings and on the whole key list, the enumerator names,
 * and detection from the system property. The key and type lists are included again here, so the
 * checks grow with them, while fixed totals catch an entry that was added or dropped by accident.
 * The last test needs the process-wide provider to be untouched, so earlier tests must not call
 * Instance() or GetDeviceType().
 */
#include "base/device_provider/device_provider.h"

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "gtest/gtest.h"

namespace device_provider {
namespace {

struct Key {
  const char* key;
  DeviceType type;
};
// Expands the same list as the implementation, but keeps its order and any duplicates, which the
// sorted map there would hide.
constexpr Key kKeys[] = {
#define VELTRO_FINGERPRINT_KEY(key, type) {key, type},
#include "base/device_provider/fingerprint_keys.inc"
#undef VELTRO_FINGERPRINT_KEY
};

TEST(DeviceType, FingerprintCases) {
  struct Case {
    std::string fingerprint;
    DeviceType expected;
  } cases[] = {
      {"", kUnknownDevice},
      {"0", kUnknownDevice},
      {"vendorx/sdk_phone_x86_64/generic_x86_64:13/TE1A/1:userdebug/dev-keys", kEmulator},
      {"VENDORX/SDK_PHONE_X86_64/GENERIC_X86_64:13/TE1A/1:USERDEBUG/DEV-KEYS", kUnknownDevice},
      {"vendorx/sdk/generic_x86:9/P1/2:user/release-keys", kEmulator},
      // Two keys: the smaller in byte order decides, wherever it stands.
      {"vendora/model1001/x:13/ephone1071", kPhoneE1071},
      {"ephone1071/vendora/model1001:13", kPhoneE1071},
      {"vendorb/model1021/dphone1051", kPhoneD1051},
      {"vendora/model1002/model1002:12/S1/3:user/release-keys", kPhoneA1002},
      {"vendora/model100", kUnknownDevice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InferDeviceTypeFromAndroidProperties(c.fingerprint), c.expected) << c.fingerprint;
  }
}

// Fails when a key contains another key that sorts before it and has a different type, because the
// search would then return that other type. Each key is tried alone and inside a longer string.
TEST(DeviceType, EveryKeyAloneYieldsItsOwnType) {
  EXPECT_EQ(std::size(kKeys), 97u);
  std::set<int> typed;
  for (const Key& k : kKeys) {
    EXPECT_EQ(InferDeviceTypeFromAndroidProperties(k.key), k.type) << k.key;
    EXPECT_EQ(InferDeviceTypeFromAndroidProperties(std::string("x/") + k.key + ":13/y"), k.type)
        << k.key;
    typed.insert(k.type);
  }
  // Several keys may share a type, so the set is used to show that no phone number from 1001 to
  // 1090 lacks a key.
  for (int phone = 1001; phone <= 1090; ++phone) EXPECT_EQ(typed.count(phone), 1u) << phone;
}

TEST(DeviceType, NamesAreTheEnumerators) {
  std::set<std::string> names;
  int count = 0;
// Each list entry becomes its own assertion, going from the number back to the name.
#define VELTRO_DEVICE_TYPE(name, number)                 \
  EXPECT_EQ(ToString(static_cast<DeviceType>(number)), #name); \
  names.insert(#name);                                   \
  ++count;
#include "base/device_provider/device_types.inc"
#undef VELTRO_DEVICE_TYPE
  EXPECT_EQ(count, 107);
  EXPECT_EQ(names.size(), 107u);
  std::ostringstream out;
  out << kEmulator;
  EXPECT_EQ(out.str(), "kEmulator");
}

TEST(DeviceTypeDeathTest, UnknownNumberIsFatal) {
  // 1093 is one past kLeQuarloEnd, the marker that closes the phone range.
  EXPECT_DEATH(ToString(static_cast<DeviceType>(1093)), "Invalid DeviceType: 1093");
}

TEST(DeviceProvider, UnsetFingerprintIsUnknownWithAnError) {
  android_stand_in::ClearAllSystemProperties();
  android_stand_in::ScopedLogCapture capture;
  // A local provider leaves the process-wide one uninitialised for the next test.
  DeviceProvider provider;
  EXPECT_FALSE(provider.InferDeviceTypeFromLiveStream());
  EXPECT_EQ(provider.device_type(), kUnknownDevice);
  // 6 is the Android log priority for errors; the 4 used further down is the one for information.
  EXPECT_TRUE(
      capture.Contains(6, "Could not identify device type from build fingerprint '0'."));
}

TEST(DeviceProvider, ProcessWideTypeIsReadOnceAcrossThreads) {
  android_stand_in::ClearAllSystemProperties();
  // The property has to be in place before the first GetDeviceType() call, since the result is
  // then fixed for the rest of the process.
  android_stand_in::SetSystemProperty("ro.build.fingerprint",
                                      "vendorx/partnera_phone11/p11:12/S2/7:user/release-keys");
  android_stand_in::ScopedLogCapture capture;
  constexpr int kThreads = 2;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  DeviceType seen[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports ready and then spins until go is set, so both make their first call at
      // nearly the same time and compete for the initialisation.
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own element, and the elements are read after join(), so the
      // array needs no lock.
      seen[t] = GetDeviceType();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], kPartnerPhoneA);
  EXPECT_EQ(seen[1], kPartnerPhoneA);
  EXPECT_TRUE(IsDeviceType11());
  // Three calls have asked for the type by now, two from the threads and one through
  // IsDeviceType11(), yet the property was read once.
  EXPECT_EQ(android_stand_in::SystemPropertyReads("ro.build.fingerprint"), 1);
  EXPECT_TRUE(capture.Contains(4, "Identified device type: kPartnerPhoneA"));
}

}  // namespace
}  // namespace device_provider
