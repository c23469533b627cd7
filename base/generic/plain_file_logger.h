#ifndef BASE_GENERIC_PLAIN_FILE_LOGGER_H_
#define BASE_GENERIC_PLAIN_FILE_LOGGER_H_

// Plain-text log files that many modules write into by name.
//
//   generic::PlainFileLogger log("/sdcard/vio_debug.txt", std::ios_base::out |
//   std::ios_base::trunc); log << "bias " << 0.125 << "\n";   // numbers with 15 significant digits
//   log.Flush();
//
// Every handle of one file name shares one stream in the process-wide registry; entries are never
// removed, so a handle stays valid for the life of the process. Opening a name whose file is open
// and good reuses its stream and ignores the new mode; otherwise (first open, after Close, after an
// error) the stream is created anew with the given mode plus output. A file that cannot be opened
// logs one ERROR line; writes to it are dropped and IsGood() is false. Each registry operation
// holds the registry's mutex, so one value is never interleaved with another thread's values.

#include <cstddef>
#include <fstream>
#include <ios>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/generic/mutex.h"

namespace generic {

struct PlainFileLoggerRegistry {
  std::vector<std::shared_ptr<std::ofstream>> loggers;
  std::map<std::string, size_t> index_by_name;
};

// The registry, created on first use and destroyed at exit. Guarded by PlainFileLogging's mutex.
PlainFileLoggerRegistry* GetPlainFileLoggerRegistry();

class PlainFileLogging {
 public:
  static size_t Open(const std::string& file_name, std::ios_base::openmode mode);
  // Throws std::out_of_range for an index the registry never handed out.
  template <typename T>
  static void Write(size_t index, const T& value) {
    MutexLock lock(&mutex_);
    if (std::ofstream* stream = WritableStream(index)) *stream << value;
  }
  static void Flush(size_t index);
  static void Close(size_t index);
  static bool IsGood(size_t index);

 private:
  // The entry's stream when its file is open, else null. Called with mutex_ held.
  static std::ofstream* WritableStream(size_t index);

  static Mutex mutex_;
};

class PlainFileLogger {
 public:
  PlainFileLogger(const std::string& file_name, std::ios_base::openmode mode)
      : index_(PlainFileLogging::Open(file_name, mode)) {}

  template <typename T>
  PlainFileLogger& operator<<(const T& value) {
    PlainFileLogging::Write(index_, value);
    return *this;
  }
  PlainFileLogger& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    PlainFileLogging::Write(index_, manipulator);
    return *this;
  }

  void Flush() { PlainFileLogging::Flush(index_); }
  // Closes the file; the name stays registered and a later open re-creates the stream.
  void Close() { PlainFileLogging::Close(index_); }
  bool IsGood() const { return PlainFileLogging::IsGood(index_); }

  size_t index() const { return index_; }

 private:
  size_t index_;
};

}  // namespace generic

#endif  // BASE_GENERIC_PLAIN_FILE_LOGGER_H_
