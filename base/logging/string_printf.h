#ifndef BASE_LOGGING_STRING_PRINTF_H_
#define BASE_LOGGING_STRING_PRINTF_H_

// printf-style formatting into std::string.

#include <cstdarg>
#include <string>

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends the formatted text to *dst; a formatting error appends nothing.
void StringAppendV(std::string* dst, const char* format, va_list ap);

#endif  // BASE_LOGGING_STRING_PRINTF_H_
