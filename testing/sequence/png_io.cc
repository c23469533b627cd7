/*
 * Checks, reads and writes 8-bit grey PNG files. CheckPngFile parses the container by hand and
 * decodes no pixels, so it can be run over a whole sequence at little cost, while ReadGrayPng and
 * WriteGrayPng go through libpng. Both of these keep an ErrorState on their stack: libpng hands it
 * to OnPngError, which stores the message and jumps back to the setjmp point, where the structs
 * are freed and a status is returned.
 */
#include "testing/sequence/png_io.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace replay {
namespace {

// Closes the file on every way out of a function, including the return taken after a longjmp.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The bytes are widened before shifting, since a first byte of 0x80 or more would overflow a
// 32-bit int. Bytes 0, 0, 2, 128 give 2 * 256 + 128 = 640.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// libpng reports errors through longjmp; the message is kept for the status.
struct ErrorState {
  jmp_buf jump;
  char message[256] = {0};
};

// libpng requires that an error handler does not return, hence the jump. The text is copied first,
// cut to 255 characters if longer, because it may not outlive the frames being left.
void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  longjmp(state->jump, 1);
}

// Warnings are dropped; libpng's default handler would print them to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

}  // namespace

util::Status CheckPngFile(const std::string& path, PngHeader* header) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return util::NotFoundError(path + ": cannot open");
  // Signature, then the header chunk: length, type, 13 bytes, checksum.
  unsigned char bytes[33];
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 33 bytes are 8 of signature, 4 of length, 4 of type, 13 of data and 4 of checksum. A file
  // shorter than that is refused here too.
  if (std::fread(bytes, 1, sizeof(bytes), file.get()) != sizeof(bytes) ||
      std::memcmp(bytes, kSignature, 8) != 0 || BigEndian32(bytes + 8) != 13 ||
      std::memcmp(bytes + 12, "IHDR", 4) != 0) {
    return util::FailedPreconditionError(path + ": not a PNG file");
  }
  // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from offset
  // 12, with the stored value at 29.
  if (crc32(crc32(0L, Z_NULL, 0), bytes + 12, 17) != BigEndian32(bytes + 29)) {
    return util::FailedPreconditionError(path + ": damaged header chunk");
  }
  header->width = static_cast<int>(BigEndian32(bytes + 16));
  header->height = static_cast<int>(BigEndian32(bytes + 20));
  header->bit_depth = bytes[24];
  header->color_type = bytes[25];

  if (std::fseek(file.get(), 0, SEEK_END) != 0) return util::UnavailableError(path + ": cannot seek");
  const long size = std::ftell(file.get());
  long at = sizeof(bytes);
  while (true) {
    unsigned char chunk[8];
    // 12 bytes is the smallest chunk: length, type and checksum around no data. A file that stops
    // without an end chunk fails here once the walk reaches its size.
    if (at + 12 > size || std::fseek(file.get(), at, SEEK_SET) != 0 ||
        std::fread(chunk, 1, sizeof(chunk), file.get()) != sizeof(chunk)) {
      return util::FailedPreconditionError(path + ": truncated");
    }
    const uint32_t length = BigEndian32(chunk);
    // The PNG format limits a chunk length to 2^31 - 1.
    if (length > 0x7fffffffu) return util::FailedPreconditionError(path + ": damaged chunk length");
    if (at + 12 + static_cast<long>(length) > size) {
      return util::FailedPreconditionError(path + ": truncated");
    }
    // Anything after the end chunk is ignored. Checksums of chunks beyond the header are not
    // compared, so damaged pixel data shows up when the image is decoded.
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return util::OkStatus();
    // A chunk at 33 with 1000 data bytes puts the next one at 33 + 12 + 1000 = 1045.
    at += 12 + static_cast<long>(length);
  }
}

util::Status ReadGrayPng(const std::string& path, GrayImage* image) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return util::NotFoundError(path + ": cannot open");
  ErrorState state;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
  if (png == nullptr) return util::InternalError(path + ": cannot start the PNG reader");
  png_infop info = png_create_info_struct(png);
  // These are declared before setjmp so that a longjmp does not skip their destructors; they are
  // released by the normal return in the error branch.
  GrayImage result;
  std::vector<png_bytep> rows;
  if (setjmp(state.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return util::FailedPreconditionError(path + ": " + state.message);
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);
  // Other formats are refused rather than converted, so each pixel is exactly one byte, as the
  // buffer below assumes.
  if (bit_depth != 8 || color_type != PNG_COLOR_TYPE_GRAY) {
    png_destroy_read_struct(&png, &info, nullptr);
    return util::FailedPreconditionError(path + ": not an 8-bit grey image");
  }
  result.width = static_cast<int>(png_get_image_width(png, info));
  result.height = static_cast<int>(png_get_image_height(png, info));
  result.pixels.resize(static_cast<size_t>(result.width) * result.height);
  rows.resize(result.height);
  for (int y = 0; y < result.height; ++y) {
    // The row pointers lead into result.pixels, which must not be resized until the image has been
    // read.
    rows[y] = result.pixels.data() + static_cast<size_t>(y) * result.width;
  }
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so an error after the pixels still fails the call before *image is
  // replaced.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  *image = std::move(result);
  return util::OkStatus();
}

util::Status WriteGrayPng(const std::string& path, const GrayImage& image) {
  // The row pointers below are computed from width and height alone, so a shorter pixel buffer
  // would be read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
    return util::FailedPreconditionError(path + ": image size does not match its pixels");
  }
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return util::UnavailableError(path + ": cannot create");
  ErrorState state;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
  if (png == nullptr) return util::InternalError(path + ": cannot start the PNG writer");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);
  if (setjmp(state.jump)) {
    png_destroy_write_struct(&png, &info);
    return util::UnavailableError(path + ": " + state.message);
  }
  png_init_io(png, file.get());
  png_set_compression_level(png, 6);
  // This filter stores each byte as its difference from the left neighbour: 10, 12, 13 becomes 10,
  // 2, 1.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    // libpng's row type is not const, but writing does not change the pixels.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Pushes out what stdio still buffers, so a full disk is reported; FileCloser ignores the result
  // of fclose.
  if (std::fflush(file.get()) != 0) return util::UnavailableError(path + ": write failed");
  return util::OkStatus();
}

}  // namespace replay
