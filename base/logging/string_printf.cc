/*
 * Formats into a stack buffer first; when the text is too long, that pass supplies the length for
 * a second one into an exactly sized heap buffer.
 */
#include "base/logging/string_printf.h"

#include <cstdio>
#include <memory>

void StringAppendV(std::string* dst, const char* format, va_list ap) {
  // Most texts fit the stack buffer; only long ones allocate.
  char space[1024];
  va_list backup;
  // vsnprintf consumes its va_list, so each pass gets a copy.
  va_copy(backup, ap);
  int result = std::vsnprintf(space, sizeof(space), format, backup);
  va_end(backup);
  if (result < 0) return;
  // 1023 characters still fit; 1024 would leave no room for the terminator.
  if (result < static_cast<int>(sizeof(space))) {
    dst->append(space, static_cast<size_t>(result));
    return;
  }
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(result) + 1]);
  va_copy(backup, ap);
  int n = std::vsnprintf(buf.get(), static_cast<size_t>(result) + 1, format, backup);
  va_end(backup);
  if (n >= 0 && n <= result) dst->append(buf.get(), static_cast<size_t>(n));
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result;
  StringAppendV(&result, format, ap);
  va_end(ap);
  return result;
}
