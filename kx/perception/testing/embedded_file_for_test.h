#ifndef KX_PERCEPTION_TESTING_EMBEDDED_FILE_FOR_TEST_H_
#define KX_PERCEPTION_TESTING_EMBEDDED_FILE_FOR_TEST_H_

// Checks of built-in file tables against the files they were made from, for tests.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace kx {
namespace perception {
namespace testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// MD5 by coreutils' md5sum, as 32 hexadecimal digits.
inline std::string Md5sum(const std::string& path) {
  std::FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char hex[33] = {};
  const size_t n = std::fread(hex, 1, 32, pipe);
  pclose(pipe);
  return std::string(hex, n);
}

inline std::string Hex(const uint8_t* digest) {
  std::string out;
  char byte[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
    out += byte;
  }
  return out;
}

}  // namespace testing
}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_TESTING_EMBEDDED_FILE_FOR_TEST_H_
