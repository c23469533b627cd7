#ifndef KX_PERCEPTION_EMBEDDED_FILE_H_
#define KX_PERCEPTION_EMBEDDED_FILE_H_

// Files compiled into the library as constant tables of EmbeddedFile entries, the last entry all
// zero. The tables are written at build time by embed_files.cmake.
//
//   for (const EmbeddedFile* f = GetEmbeddedLoopClosureFiles(); f->name != nullptr; ++f) ...

#include <cstddef>
#include <cstdint>

namespace kx {
namespace perception {

struct EmbeddedFile {
  const char* name;           // the file's path name, NUL-terminated
  const char* data;           // `size` bytes, followed by one zero byte not counted in `size`
  size_t size;
  uint8_t md5digest[16];      // MD5 of the `size` bytes at `data`; carried, not checked
};

// The built-in loop-closure encoder files and their number (the zero entry not counted).
const EmbeddedFile* GetEmbeddedLoopClosureFiles();
size_t GetEmbeddedLoopClosureFileCount();

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_EMBEDDED_FILE_H_
