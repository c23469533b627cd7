/*
 * Turns media NDK image-reader calls into util::Status results and delivers camera frames as
 * counted images. A frame goes from the NDK listener through ForwardImageAvailable to
 * Shared::OnImageAvailable, which counts it, acquires it and hands it to the user's callback as a
 * CountedImage. The consumer, the listener and the handed-out images meet in one Shared object,
 * whose mutex guards the count and the flags. Init must succeed before the other ImageReader
 * calls, which otherwise stop at a CHECK. Removal of the listener is done by the listener itself,
 * on the first frame after UnsetImageCallback asked for it.
 */
#include "kx/camera/image_reader.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/logging/logging.h"
#include "util/task/status_builder.h"

namespace kx {
namespace camera {
namespace {

// One known status; canonical holds a util::error value as a plain int, the type CanonicalCode
// returns.
struct CodeInfo {
  int code;
  const char* name;
  int canonical;
};

// CodeText and CanonicalCode both read this table, so a row gives a status its name and its
// canonical code together. For example, -30002 prints as AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED and
// maps to RESOURCE_EXHAUSTED.
constexpr CodeInfo kCodes[] = {
    {0, "AMEDIA_OK", util::error::OK},
    {-10000, "AMEDIA_ERROR_UNKNOWN", util::error::UNKNOWN},
    {-10001, "AMEDIA_ERROR_MALFORMED", util::error::INVALID_ARGUMENT},
    {-10002, "AMEDIA_ERROR_UNSUPPORTED", util::error::FAILED_PRECONDITION},
    {-10003, "AMEDIA_ERROR_INVALID_OBJECT", util::error::INVALID_ARGUMENT},
    {-10004, "AMEDIA_ERROR_INVALID_PARAMETER", util::error::INVALID_ARGUMENT},
    {-30001, "AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE", util::error::UNAVAILABLE},
    {-30002, "AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED", util::error::RESOURCE_EXHAUSTED},
};

// The result points into the static table, so it stays valid; null means the code has no row.
const CodeInfo* FindCode(int code) {
  for (const CodeInfo& info : kCodes) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

std::string SpaceName(const util::ErrorSpace*) { return "ImageReaderStatusErrorSpaceClass"; }

std::string CodeText(const util::ErrorSpace*, int code) {
  if (const CodeInfo* info = FindCode(code)) return info->name;
  LOG(ERROR) << "Unknown android ImageReader status " << code;
  return "UNKNOWN";
}

int CanonicalCode(const util::ErrorSpace* space, const util::Status& status) {
  // The numbers mean something only within this space; another space may use the same ones
  // differently.
  if (status.error_space() != space) return util::error::UNKNOWN;
  const int code = status.error_code();
  if (const CodeInfo* info = FindCode(code)) return info->canonical;
  // These codes have no row but still count as known, so they become INTERNAL: -20005 ends here,
  // while -20010 falls through to UNKNOWN.
  if (code == -30000 || (code >= -20009 && code <= -20000)) {
    LOG(ERROR) << "Got unexpected media_status_t for ImageReader: " << code;
    return util::error::INTERNAL;
  }
  LOG(ERROR) << "Unknown android ImageReader status " << code;
  return util::error::UNKNOWN;
}

// Statuses refer to this object by address and CanonicalCode compares that address, so there must
// be just one instance.
const util::ErrorSpace kImageReaderStatusErrorSpace = {&SpaceName, &CodeText, &CanonicalCode};

const util::ErrorSpace* Factory() { return &kImageReaderStatusErrorSpace; }
// The variable exists for its initialiser, which registers the factory while the program's globals
// are set up.
const bool kRegistered = util::RegisterErrorSpaceFactory(&Factory);

// Runs an NDK getter that writes one value and returns a status. The value is passed on only if
// the status is OK; otherwise `name` becomes the error message.
template <typename T, typename Getter>
util::StatusOr<T> Get(const AImage* image, Getter getter, const char* name) {
  T value{};
  util::Status status = MediaStatusToStatus(getter(image, &value), name);
  if (!status.ok()) return status;
  return value;
}

}  // namespace

const util::ErrorSpace* ImageReaderStatusErrorSpace() { return &kImageReaderStatusErrorSpace; }

util::Status MediaStatusToStatus(media_status_t status, absl::string_view operation) {
  if (status == AMEDIA_OK) return util::OkStatus();
  return util::Status(&kImageReaderStatusErrorSpace, status, operation);
}

// Image.

Image::Image(AImage* aimage) : aimage_(aimage) { CHECK(aimage_); }

// The source is left with null, so its destructor deletes nothing and the AImage keeps a single
// owner.
Image::Image(Image&& other) noexcept : aimage_(other.aimage_) { other.aimage_ = nullptr; }

Image::~Image() { DeleteImage(); }

// Clearing the pointer lets a subclass destructor call this first and ~Image call it again without
// deleting twice.
void Image::DeleteImage() {
  if (aimage_ != nullptr) AImage_delete(aimage_);
  aimage_ = nullptr;
}

util::StatusOr<int32_t> Image::GetWidth() const {
  return Get<int32_t>(aimage_, &AImage_getWidth, "AImage_getWidth");
}

util::StatusOr<int32_t> Image::GetHeight() const {
  return Get<int32_t>(aimage_, &AImage_getHeight, "AImage_getHeight");
}

util::StatusOr<int32_t> Image::GetFormat() const {
  return Get<int32_t>(aimage_, &AImage_getFormat, "AImage_getFormat");
}

util::StatusOr<int64_t> Image::GetTimestamp() const {
  return Get<int64_t>(aimage_, &AImage_getTimestamp, "AImage_getTimestamp");
}

util::StatusOr<int32_t> Image::GetNumberOfPlanes() const {
  return Get<int32_t>(aimage_, &AImage_getNumberOfPlanes, "AImage_getNumbeOfPlanes");
}

// The lambda binds the plane, since Get calls its getter with just the image and the output
// pointer.
util::StatusOr<int32_t> Image::GetPlaneRowStride(int plane) const {
  return Get<int32_t>(
      aimage_,
      [plane](const AImage* i, int32_t* v) { return AImage_getPlaneRowStride(i, plane, v); },
      "AImage_getPlaneRowStride");
}

util::StatusOr<int32_t> Image::GetPlanePixelStride(int plane) const {
  return Get<int32_t>(
      aimage_,
      [plane](const AImage* i, int32_t* v) { return AImage_getPlanePixelStride(i, plane, v); },
      "AImage_getPlanePixelStride");
}

// Does without Get because the NDK fills two outputs here. The data pointer refers to the AImage's
// own buffer, so it is valid only until that AImage is deleted.
util::Status Image::GetPlaneData(int plane, uint8_t** data, int* length) const {
  return MediaStatusToStatus(AImage_getPlaneData(aimage_, plane, data, length),
                             "AImage_getPlaneData");
}

// ImageReader.

ImageReader::ImageReader() = default;

ImageReader::~ImageReader() {
  if (reader_ != nullptr) AImageReader_delete(reader_);
}

util::Status ImageReader::Init(int32_t width, int32_t height, int32_t format, int32_t max_images) {
  // A second AImageReader_new would overwrite reader_ and leak the first reader.
  if (reader_ != nullptr) return util::FailedPreconditionError("Already initialized.");
  return MediaStatusToStatus(AImageReader_new(width, height, format, max_images, &reader_),
                             "AImageReader_new");
}

util::Status ImageReader::SetImageCallback(ImageCallback callback) {
  CHECK(reader_);
  {
    // The callback is stored before the listener is installed, so the first event already finds
    // it.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    image_callback_ = std::move(callback);
  }
  listener_.context = this;
  listener_.onImageAvailable = &ImageReader::ForwardImageAvailable;
  return MediaStatusToStatus(AImageReader_setImageListener(reader_, &listener_),
                             "AImageReader_setImageListener");
}

// The NDK takes a plain function, so the object comes back through the context pointer set in
// SetImageCallback.
void ImageReader::ForwardImageAvailable(void* context, AImageReader*) {
  auto* self = static_cast<ImageReader*>(context);
  ImageCallback callback;
  {
    // A copy: the callback may replace itself while it runs.
    std::lock_guard<std::mutex> lock(self->callback_mutex_);
    callback = self->image_callback_;
  }
  // Called without the lock: SetImageCallback takes the same non-recursive mutex and would
  // deadlock if the callback used it. The local copy also keeps the function alive while its
  // replacement is stored.
  if (callback) callback(self);
}

util::StatusOr<ANativeWindow*> ImageReader::GetWindow() {
  CHECK(reader_);
  ANativeWindow* window = nullptr;
  util::Status status =
      MediaStatusToStatus(AImageReader_getWindow(reader_, &window), "AImageReader_getWindow");
  if (!status.ok()) return status;
  return window;
}

util::StatusOr<std::unique_ptr<Image>> ImageReader::AcquireLatestImage() {
  CHECK(reader_);
  AImage* image = nullptr;
  util::Status status = MediaStatusToStatus(AImageReader_acquireLatestImage(reader_, &image),
                                            "AImageReader_acquireLatestImage");
  // A failure must leave here, because the Image constructor dies on a null AImage.
  if (!status.ok()) return status;
  return std::make_unique<Image>(image);
}

// AndroidCpuConsumer.

// What a consumer shares with the images it handed out.
struct AndroidCpuConsumer::Shared : std::enable_shared_from_this<Shared> {
  ~Shared() {
    // First, while the fields below still exist: a running listener finishes before the reader
    // goes.
    reader.reset();
  }

  void OnImageAvailable(ImageReader* image_reader);
  // Undoes one increment made in OnImageAvailable, so it must run exactly once for each counted
  // frame. The waiters are woken only when the count reaches 0.
  void ReturnImage() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--outstanding == 0) returned.notify_all();
  }

  std::unique_ptr<ImageReader> reader;
  ImageCallback image_callback;
  int32_t outstanding = 0;
  // Set once by UnsetImageCallback and never cleared.
  bool unset_requested = false;
  // Set by the listener after it replaced its own callback; it stays true, so later waits end at
  // once.
  bool unset_done = false;
  bool consumer_gone = false;
  mutable std::mutex mutex;  // guards the five fields above
  std::condition_variable unset;
  std::condition_variable returned;
};

void AndroidCpuConsumer::Shared::OnImageAvailable(ImageReader* image_reader) {
  // Null while the last image takes the reader down: deliver nothing then.
  std::shared_ptr<Shared> self = weak_from_this().lock();
  if (self == nullptr) return;
  ImageCallback callback;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Checked before the frame is counted or acquired, so a requested removal delivers nothing.
    // Holding the mutex here is possible because ForwardImageAvailable has already released the
    // reader's callback mutex.
    if (unset_requested) {
      CHECK_OK(image_reader->SetImageCallback(nullptr));
      unset_done = true;
      unset.notify_all();
      return;
    }
    if (consumer_gone) return;
    // Counted before the acquisition and under the same lock as the flags, so
    // WaitForImagesReturned also waits for a frame that is still being acquired.
    ++outstanding;
    callback = image_callback;
  }
  util::StatusOr<std::unique_ptr<Image>> image = image_reader->AcquireLatestImage();
  if (!image.ok()) {
    int32_t count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Still includes the failed frame: with one image held elsewhere this reads 2, and
      // ReturnImage then brings it back to 1.
      count = outstanding;
    }
    LOG(ERROR) << "Consumer failed to dequeue Image from ImageReader. status=" << image.status()
               << " image_count=" << count;
    ReturnImage();
    return;
  }
  if (callback) {
    // CountedImage takes over both the AImage and this call's share. No field is touched after the
    // callback, because the image may have carried the last share.
    callback(std::make_unique<CountedImage>(std::move(*image.ValueOrDie()), std::move(self)));
  } else {
    ReturnImage();
  }
}

AndroidCpuConsumer::CountedImage::CountedImage(Image&& image, std::shared_ptr<Shared> consumer)
    : Image(std::move(image)), consumer_(std::move(consumer)) {}

AndroidCpuConsumer::CountedImage::~CountedImage() {
  consumer_->ReturnImage();
  // The image goes back before the share that may take its reader down.
  DeleteImage();
}

AndroidCpuConsumer::AndroidCpuConsumer(std::unique_ptr<ImageReader> reader)
    : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
}

// Later frames are refused through consumer_gone, while images already out keep the shared state
// alive through their own shares. The lock is released at the end of this body, before the member
// shared_ lets go of the mutex's owner.
AndroidCpuConsumer::~AndroidCpuConsumer() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->consumer_gone = true;
  shared_->image_callback = nullptr;
}

util::Status AndroidCpuConsumer::Initialize(int32_t width, int32_t height, int32_t format,
                                            int32_t max_images) {
  util::Status status = shared_->reader->Init(width, height, format, max_images);
  if (!status.ok()) {
    LOG(ERROR) << "Error creating ImageReader: " << status.error_code();
    shared_->reader.reset();
    return status;
  }
  // A raw pointer: the reader, and so its listener, never outlives the shared state.
  Shared* shared = shared_.get();
  status = shared_->reader->SetImageCallback(
      [shared](ImageReader* reader) { shared->OnImageAvailable(reader); });
  if (!status.ok()) {
    LOG(ERROR) << "Failed to set image callback: " << status.error_code();
    shared_->reader.reset();
    return status;
  }
  return util::OkStatus();
}

util::Status AndroidCpuConsumer::UnsetImageCallback() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->unset_requested = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The wait releases the mutex, which the listener needs to set unset_done. The predicate covers
  // spurious wake-ups and a removal that was finished earlier.
  if (!shared_->unset.wait_until(lock, deadline, [&] { return shared_->unset_done; })) {
    return util::Status(&kImageReaderStatusErrorSpace, AMEDIA_ERROR_UNKNOWN,
                        "Consumer timed out waiting for callback unset operation.");
  }
  return util::OkStatus();
}

util::Status AndroidCpuConsumer::WaitForImagesReturned() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Returns at once when the count is already 0. An image still held after 500 ms gives a status
  // with code -10000.
  if (!shared_->returned.wait_until(lock, deadline, [&] { return shared_->outstanding == 0; })) {
    return util::Status(&kImageReaderStatusErrorSpace, AMEDIA_ERROR_UNKNOWN,
                        "Consumer timed out waiting for images to be returned.");
  }
  return util::OkStatus();
}

// Needs a successful Initialize, since a failed one leaves the reader null.
util::StatusOr<ANativeWindow*> AndroidCpuConsumer::GetWindow() {
  return shared_->reader->GetWindow();
}

void AndroidCpuConsumer::SetImageCallback(ImageCallback callback) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->image_callback = std::move(callback);
}

int32_t AndroidCpuConsumer::GetOutstandingImageCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->outstanding;
}

}  // namespace camera
}  // namespace kx
