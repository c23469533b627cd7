#ifndef BASE_AUDITED_CONFIG_CONFIG_VARIABLE_H_
#define BASE_AUDITED_CONFIG_CONFIG_VARIABLE_H_

// A configuration value that must be assigned before it is read.
//
//   audited_config::ConfigVariable<double> sigma;
//   sigma = 0.01;
//   double s = sigma.value();   // fatal when never assigned
//
// Configuration records are made of these, so a field an owner forgot to set fails loudly
// instead of being read as zero.

#include "base/logging/logging.h"

namespace audited_config {

template <typename T>
class ConfigVariable {
 public:
  ConfigVariable() = default;

  ConfigVariable& operator=(const T& value) {
    value_ = value;
    is_set_ = true;
    return *this;
  }

  const T& value() const {
    CHECK(is_set_) << "Cannot access ConfigVariable value before assigning.";
    return value_;
  }

 private:
  T value_{};
  bool is_set_ = false;
};

}  // namespace audited_config

#endif  // BASE_AUDITED_CONFIG_CONFIG_VARIABLE_H_
