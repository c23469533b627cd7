// Writes the files that the table step's test embeds: an empty file, every byte value (NUL,
// quote and backslash included), and a larger pseudo-random file.
//
//   write_embed_test_files <empty> <bytes> <large>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

bool Write(const char* path, const std::string& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <empty> <bytes> <large>\n", argv[0]);
    return 2;
  }
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\"\\\?\?/\n";
  std::string large;
  uint32_t state = 12345;
  for (int i = 0; i < 100003; ++i) {
    state = state * 1664525u + 1013904223u;
    large.push_back(static_cast<char>(state >> 24));
  }
  return Write(argv[1], "") && Write(argv[2], bytes) && Write(argv[3], large) ? 0 : 1;
}
