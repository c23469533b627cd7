// The image reader and its images: frames queue in the reader, its listener runs on the reader's
// own thread, and each acquired image holds its own buffer until AImage_delete or the reader's
// deletion (after which a read of the buffer is a use after free).

#include <media/NdkImage.h>
#include <media/NdkImageReader.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "camera_internal.h"

struct AImage {
  AImageReader* reader = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int64_t timestamp_ns = 0;
  int32_t row_stride = 0;             // the same for the luma and the interleaved chroma rows
  std::unique_ptr<uint8_t[]> buffer;  // luma rows, then interleaved U/V rows (pixel stride 2)
  size_t chroma_offset = 0;
};

struct AImageReader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  int32_t max_images = 0;
  ANativeWindow* window = nullptr;  // one reference held by the reader
  std::mutex mutex;                 // guards the fields below
  bool has_listener = false;
  AImageReader_ImageListener listener = {};
  std::deque<AImage*> queued;
  std::set<AImage*> acquired;
  std::unique_ptr<android_stand_in::internal::Worker> worker;
};

namespace android_stand_in {
namespace internal {
namespace {

std::mutex readers_mutex;
std::set<AImageReader*>& Readers() {
  static auto* readers = new std::set<AImageReader*>;
  return *readers;
}

std::unique_ptr<AImage> MakeImage(AImageReader* reader, const SimFrame& frame) {
  auto image = std::make_unique<AImage>();
  image->reader = reader;
  image->width = frame.width;
  image->height = frame.height;
  image->timestamp_ns = frame.timestamp_ns;
  // Padded rows, as camera buffers have.
  image->row_stride = (frame.width + 16 + 31) / 32 * 32;
  const int32_t chroma_rows = (frame.height + 1) / 2;
  image->chroma_offset = static_cast<size_t>(image->row_stride) * frame.height;
  const size_t size = image->chroma_offset + static_cast<size_t>(image->row_stride) * chroma_rows;
  image->buffer.reset(new uint8_t[size]);
  std::memset(image->buffer.get(), 0xEE, size);  // padding is never zero
  for (int32_t r = 0; r < frame.height; ++r) {
    uint8_t* row = image->buffer.get() + static_cast<size_t>(r) * image->row_stride;
    const size_t first = static_cast<size_t>(r) * frame.width;
    if (first + frame.width <= frame.y.size()) {
      std::memcpy(row, frame.y.data() + first, static_cast<size_t>(frame.width));
      continue;
    }
    for (int32_t c = 0; c < frame.width; ++c) {
      const size_t i = first + c;
      row[c] = i < frame.y.size() ? frame.y[i] : static_cast<uint8_t>(r + c + frame.timestamp_ns);
    }
  }
  for (int32_t r = 0; r < chroma_rows; ++r) {
    std::memset(
        image->buffer.get() + image->chroma_offset + static_cast<size_t>(r) * image->row_stride,
        128, static_cast<size_t>((frame.width + 1) / 2) * 2);
  }
  return image;
}

void CallListener(AImageReader* reader) {
  AImageReader_ImageListener listener;
  {
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (!reader->has_listener || reader->listener.onImageAvailable == nullptr) return;
    listener = reader->listener;
  }
  listener.onImageAvailable(listener.context, reader);
}

}  // namespace

void QueueReaderFrame(AImageReader* reader, const SimFrame& frame) {
  std::unique_ptr<AImage> image = MakeImage(reader, frame);
  std::lock_guard<std::mutex> lock(reader->mutex);
  if (static_cast<int>(reader->queued.size() + reader->acquired.size()) >= reader->max_images) {
    // Every buffer is taken: the oldest queued frame makes room, or this frame is lost.
    if (reader->queued.empty()) return;
    delete reader->queued.front();
    reader->queued.pop_front();
  }
  reader->queued.push_back(image.release());
  if (reader->has_listener) reader->worker->Post([reader] { CallListener(reader); });
}

void FlushReaders() {
  // Listener calls may queue nothing new, so one pass suffices; readers deleted meanwhile are
  // skipped under the lock.
  std::vector<AImageReader*> readers;
  {
    std::lock_guard<std::mutex> lock(readers_mutex);
    readers.assign(Readers().begin(), Readers().end());
  }
  for (AImageReader* reader : readers) {
    std::unique_lock<std::mutex> lock(readers_mutex);
    if (Readers().count(reader) == 0) continue;
    // The reader cannot go while readers_mutex is held, but its listener may delete readers:
    // flush through a task that signals, without holding the lock while waiting.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    reader->worker->Post([done, finished] {
      std::lock_guard<std::mutex> l(done->first);
      *finished = true;
      done->second.notify_all();
    });
    const bool own_thread = reader->worker->OnThisThread();
    lock.unlock();
    if (own_thread) continue;
    std::unique_lock<std::mutex> wait_lock(done->first);
    // A reader deleted before the task ran drops it: wait only while the reader lives.
    while (!*finished) {
      done->second.wait_for(wait_lock, std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> l(readers_mutex);
      if (Readers().count(reader) == 0) break;
    }
  }
}

void ResetReaders() {
  next_acquire_failure = 0;
  outstanding_images = 0;
}

}  // namespace internal

int OutstandingImages() { return internal::outstanding_images.load(); }
int LiveImageReaders() { return internal::live_readers.load(); }
void FailNextImageAcquire(int status) { internal::next_acquire_failure = status; }

}  // namespace android_stand_in

using namespace android_stand_in::internal;  // NOLINT

extern "C" media_status_t AImageReader_new(int32_t width, int32_t height, int32_t format,
                                           int32_t max_images, AImageReader** reader) {
  if (reader == nullptr || width < 1 || height < 1 || max_images < 1) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  if (format != AIMAGE_FORMAT_YUV_420_888) return AMEDIA_ERROR_UNSUPPORTED;
  auto* r = new AImageReader;
  r->width = width;
  r->height = height;
  r->format = format;
  r->max_images = max_images;
  r->window = new ANativeWindow;
  r->window->kind = ANativeWindow::kReader;
  r->window->reader = r;
  r->worker = std::make_unique<Worker>();
  {
    std::lock_guard<std::mutex> lock(readers_mutex);
    Readers().insert(r);
  }
  ++live_readers;
  *reader = r;
  return AMEDIA_OK;
}

extern "C" void AImageReader_delete(AImageReader* reader) {
  if (reader == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(readers_mutex);
    Readers().erase(reader);
  }
  // Cameras that still hold the window lose their frames from now on.
  {
    std::lock_guard<std::mutex> lock(reader->window->reader_mutex);
    reader->window->reader = nullptr;
  }
  ANativeWindow_release(reader->window);
  // Waits for a running listener (unless it is the caller) and drops queued calls.
  reader->worker.reset();
  {
    std::lock_guard<std::mutex> lock(reader->mutex);
    for (AImage* image : reader->queued) delete image;
    // Images not yet deleted die with their reader, as their buffers do on the device; they stay
    // counted as outstanding.
    for (AImage* image : reader->acquired) delete image;
    reader->queued.clear();
    reader->acquired.clear();
  }
  --live_readers;
  delete reader;
}

extern "C" media_status_t AImageReader_getWindow(AImageReader* reader, ANativeWindow** window) {
  if (reader == nullptr || window == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *window = reader->window;
  return AMEDIA_OK;
}

extern "C" media_status_t AImageReader_setImageListener(AImageReader* reader,
                                                        AImageReader_ImageListener* listener) {
  if (reader == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(reader->mutex);
  reader->has_listener = listener != nullptr;
  reader->listener = listener != nullptr ? *listener : AImageReader_ImageListener{};
  return AMEDIA_OK;
}

extern "C" media_status_t AImageReader_acquireLatestImage(AImageReader* reader, AImage** image) {
  if (reader == nullptr || image == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  const int failure = next_acquire_failure.exchange(0);
  if (failure != 0) return static_cast<media_status_t>(failure);
  std::lock_guard<std::mutex> lock(reader->mutex);
  if (reader->queued.empty()) return AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE;
  if (static_cast<int>(reader->acquired.size()) >= reader->max_images) {
    return AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED;
  }
  AImage* latest = reader->queued.back();
  reader->queued.pop_back();
  for (AImage* older : reader->queued) delete older;
  reader->queued.clear();
  reader->acquired.insert(latest);
  ++outstanding_images;
  *image = latest;
  return AMEDIA_OK;
}

extern "C" void AImage_delete(AImage* image) {
  if (image == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(image->reader->mutex);
    image->reader->acquired.erase(image);
  }
  --outstanding_images;
  delete image;
}

extern "C" media_status_t AImage_getWidth(const AImage* image, int32_t* width) {
  if (image == nullptr || width == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *width = image->width;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getHeight(const AImage* image, int32_t* height) {
  if (image == nullptr || height == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *height = image->height;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getFormat(const AImage* image, int32_t* format) {
  if (image == nullptr || format == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *format = AIMAGE_FORMAT_YUV_420_888;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getTimestamp(const AImage* image, int64_t* timestamp_ns) {
  if (image == nullptr || timestamp_ns == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *timestamp_ns = image->timestamp_ns;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getNumberOfPlanes(const AImage* image, int32_t* num_planes) {
  if (image == nullptr || num_planes == nullptr) return AMEDIA_ERROR_INVALID_PARAMETER;
  *num_planes = 3;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getPlanePixelStride(const AImage* image, int plane_index,
                                                     int32_t* pixel_stride) {
  if (image == nullptr || pixel_stride == nullptr || plane_index < 0 || plane_index > 2) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  *pixel_stride = plane_index == 0 ? 1 : 2;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getPlaneRowStride(const AImage* image, int plane_index,
                                                   int32_t* row_stride) {
  if (image == nullptr || row_stride == nullptr || plane_index < 0 || plane_index > 2) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  *row_stride = image->row_stride;
  return AMEDIA_OK;
}

extern "C" media_status_t AImage_getPlaneData(const AImage* image, int plane_index, uint8_t** data,
                                              int* data_length) {
  if (image == nullptr || data == nullptr || data_length == nullptr || plane_index < 0 ||
      plane_index > 2) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  if (plane_index == 0) {
    *data = image->buffer.get();
    *data_length = image->row_stride * (image->height - 1) + image->width;
    return AMEDIA_OK;
  }
  const int chroma_rows = (image->height + 1) / 2;
  const int chroma_width = (image->width + 1) / 2;
  *data = image->buffer.get() + image->chroma_offset + (plane_index - 1);
  *data_length = image->row_stride * (chroma_rows - 1) + 2 * (chroma_width - 1) + 1;
  return AMEDIA_OK;
}
