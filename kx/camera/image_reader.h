#ifndef KX_CAMERA_IMAGE_READER_H_
#define KX_CAMERA_IMAGE_READER_H_

// The CPU path of camera frames: the media NDK's image reader wrapped in three classes.
//
//   auto consumer = std::make_unique<AndroidCpuConsumer>(std::make_unique<ImageReader>());
//   util::Status s = consumer->Initialize(640, 480, AIMAGE_FORMAT_YUV_420_888, 16);
//   consumer->SetImageCallback([](std::unique_ptr<Image> image) { ... });
//   ANativeWindow* window = consumer->GetWindow().ValueOrDie();  // the camera's output
//   ...
//   consumer->UnsetImageCallback();  // while the camera still streams: no delivery afterwards
//
// Images handed out by a consumer point into the reader's buffers. They may outlive their
// consumer: the consumer and its images share the reader, and the reader (with its buffers) goes
// only when the consumer is gone and the last image is back.

#include <media/NdkImage.h>
#include <media/NdkImageReader.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "absl/strings/string_view.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace camera {

// "ImageReaderStatusErrorSpaceClass": the media NDK's media_status_t codes.
const util::ErrorSpace* ImageReaderStatusErrorSpace();

// OK for 0; otherwise a status of the image-reader space with `status` as code and `operation`
// as message.
util::Status MediaStatusToStatus(media_status_t status, absl::string_view operation);

// Owns one AImage.
class Image {
 public:
  // `aimage` must not be null.
  explicit Image(AImage* aimage);
  Image(Image&& other) noexcept;
  virtual ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  virtual util::StatusOr<int32_t> GetWidth() const;
  virtual util::StatusOr<int32_t> GetHeight() const;
  virtual util::StatusOr<int32_t> GetFormat() const;
  // Nanoseconds.
  virtual util::StatusOr<int64_t> GetTimestamp() const;
  virtual util::StatusOr<int32_t> GetNumberOfPlanes() const;
  virtual util::StatusOr<int32_t> GetPlaneRowStride(int plane) const;
  virtual util::StatusOr<int32_t> GetPlanePixelStride(int plane) const;
  virtual util::Status GetPlaneData(int plane, uint8_t** data, int* length) const;

 protected:
  // Gives the AImage back now (AImage_delete); the destructor then does nothing.
  void DeleteImage();

 private:
  AImage* aimage_;
};

// Owns one AImageReader and forwards its image-available listener to a callback.
class ImageReader {
 public:
  using ImageCallback = std::function<void(ImageReader*)>;

  ImageReader();
  virtual ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  // FAILED_PRECONDITION "Already initialized." on the second call.
  virtual util::Status Init(int32_t width, int32_t height, int32_t format, int32_t max_images);
  // Installs the listener; an empty callback leaves it installed but silent.
  virtual util::Status SetImageCallback(ImageCallback callback);
  virtual util::StatusOr<ANativeWindow*> GetWindow();
  // The newest frame; older queued ones go back to the reader.
  virtual util::StatusOr<std::unique_ptr<Image>> AcquireLatestImage();

 private:
  static void ForwardImageAvailable(void* context, AImageReader* reader);

  AImageReader* reader_ = nullptr;
  AImageReader_ImageListener listener_ = {};
  std::mutex callback_mutex_;  // the callback may be replaced from inside itself
  ImageCallback image_callback_;
};

// Owns an image reader, counts the images it handed out, and removes its listener safely while
// the camera still streams.
class AndroidCpuConsumer {
 public:
  using ImageCallback = std::function<void(std::unique_ptr<Image>)>;
  struct Shared;

  // An image handed out by a consumer; its destruction returns it to the count and the reader.
  class CountedImage : public Image {
   public:
    CountedImage(Image&& image, std::shared_ptr<Shared> consumer);
    ~CountedImage() override;

   private:
    std::shared_ptr<Shared> consumer_;
  };

  explicit AndroidCpuConsumer(std::unique_ptr<ImageReader> reader);
  virtual ~AndroidCpuConsumer();
  AndroidCpuConsumer(const AndroidCpuConsumer&) = delete;
  AndroidCpuConsumer& operator=(const AndroidCpuConsumer&) = delete;

  // Creates the reader and installs the listener; on failure the consumer has no reader and must
  // be discarded.
  virtual util::Status Initialize(int32_t width, int32_t height, int32_t format,
                                  int32_t max_images);
  // Asks the listener to remove itself at the next frame and waits up to 1 s for that. The
  // request stands even after a timeout: from now on no image is delivered.
  virtual util::Status UnsetImageCallback();
  // Waits up to 0.5 s until every image handed out is back.
  virtual util::Status WaitForImagesReturned();
  virtual util::StatusOr<ANativeWindow*> GetWindow();
  // Set before the camera streams: not synchronised with deliveries in flight.
  virtual void SetImageCallback(ImageCallback callback);
  virtual int32_t GetOutstandingImageCount() const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace camera
}  // namespace kx

#endif  // KX_CAMERA_IMAGE_READER_H_
