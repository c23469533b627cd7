#ifndef TESTING_SEQUENCE_PNG_IO_H_
#define TESTING_SEQUENCE_PNG_IO_H_

// 8-bit grey PNG files, the frame format of a sequence folder.
//
//   replay::GrayImage image;
//   util::Status s = replay::ReadGrayPng("cam0/86400100000000.png", &image);
//
// Writing uses fixed settings (default compression, no filters chosen by heuristics that could
// change between library builds, no time chunk), so the same pixels give the same bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "util/task/status.h"

namespace replay {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major, stride = width

  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Width, height, bit depth and colour type of the file's header chunk.
struct PngHeader {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;  // 0: grey
};

// Reads the header chunk (its checksum checked) and walks the chunk lengths up to the end chunk
// against the file's size, without decoding: a damaged or cut-off file is found before anyone
// reads its pixels. Errors start with the path.
util::Status CheckPngFile(const std::string& path, PngHeader* header);
// Fails unless the file is an 8-bit grey PNG.
util::Status ReadGrayPng(const std::string& path, GrayImage* image);
util::Status WriteGrayPng(const std::string& path, const GrayImage& image);

}  // namespace replay

#endif  // TESTING_SEQUENCE_PNG_IO_H_
