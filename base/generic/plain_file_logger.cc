/*
 * Keeps the process-wide list of output streams, found by file name in Open and by index
 * afterwards. Handles hold only the index, so replacing the stream in an entry reaches all of
 * them. The registry getter takes no lock itself; the members of PlainFileLogging hold mutex_
 * around their use of it.
 */
#include "base/generic/plain_file_logger.h"

#include "base/logging/logging.h"

namespace generic {

Mutex PlainFileLogging::mutex_;

namespace {

std::shared_ptr<std::ofstream> CreateStream(const std::string& file_name,
                                            std::ios_base::openmode mode) {
  auto stream = std::make_shared<std::ofstream>();
  stream->open(file_name, mode | std::ios_base::out);
  if (stream->is_open()) {
    // Set once per stream, so a precision manipulator written later lasts for every handle until
    // the stream is re-created.
    stream->precision(15);
  } else {
    LOG(ERROR) << "Plain file logger failed to open file " << file_name;
  }
  // A stream that failed to open is returned too, so the entry is never null and a later Open
  // tries again.
  return stream;
}

bool StreamIsGood(const std::shared_ptr<std::ofstream>& stream) {
  return stream != nullptr && stream->is_open() && stream->good();
}

}  // namespace

PlainFileLoggerRegistry* GetPlainFileLoggerRegistry() {
  static PlainFileLoggerRegistry registry;
  return &registry;
}

size_t PlainFileLogging::Open(const std::string& file_name, std::ios_base::openmode mode) {
  MutexLock lock(&mutex_);
  PlainFileLoggerRegistry* registry = GetPlainFileLoggerRegistry();
  auto found = registry->index_by_name.find(file_name);
  if (found == registry->index_by_name.end()) {
    // The position push_back is about to fill.
    const size_t index = registry->loggers.size();
    registry->index_by_name.emplace(file_name, index);
    registry->loggers.push_back(CreateStream(file_name, mode));
    return index;
  }
  std::shared_ptr<std::ofstream>& stream = registry->loggers[found->second];
  if (!StreamIsGood(stream)) stream = CreateStream(file_name, mode);
  return found->second;
}

std::ofstream* PlainFileLogging::WritableStream(size_t index) {
  std::ofstream* stream = GetPlainFileLoggerRegistry()->loggers.at(index).get();
  // Only openness is tested: after a write error the stream is still returned, and its error state
  // makes further output do nothing.
  return stream != nullptr && stream->is_open() ? stream : nullptr;
}

void PlainFileLogging::Flush(size_t index) {
  MutexLock lock(&mutex_);
  GetPlainFileLoggerRegistry()->loggers.at(index)->flush();
}

void PlainFileLogging::Close(size_t index) {
  MutexLock lock(&mutex_);
  GetPlainFileLoggerRegistry()->loggers.at(index)->close();
}

bool PlainFileLogging::IsGood(size_t index) {
  MutexLock lock(&mutex_);
  return StreamIsGood(GetPlainFileLoggerRegistry()->loggers.at(index));
}

}  // namespace generic
