// Documents that make TinyXML read past their end, loaded while every allocation ends right
// before a page that may not be read: a read past the buffers the loader hands TinyXML faults.
// Its own executable, since it replaces the global allocation functions.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "gtest/gtest.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "tinyxml.h"

namespace {

// While armed, each allocation takes fresh pages and ends 16-byte aligned right before one that
// may not be read; the others come from malloc.
struct Guarded {
  void* block;
  size_t length;
};
constexpr int kMaxGuarded = 4096;
std::mutex guarded_mutex;
Guarded guarded[kMaxGuarded];
int num_guarded = 0;
bool armed = false;

void* Allocate(size_t size) {
  {
    std::lock_guard<std::mutex> lock(guarded_mutex);
    if (armed && num_guarded < kMaxGuarded) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t rounded = (size + 15) / 16 * 16;
      const size_t length = (rounded + page - 1) / page * page + page;
      void* block =
          mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      char* guard = static_cast<char*>(block) + length - page;
      mprotect(guard, page, PROT_NONE);
      guarded[num_guarded++] = {block, length};
      return guard - rounded;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void Release(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(guarded_mutex);
    for (int i = 0; i < num_guarded; ++i) {
      char* begin = static_cast<char*>(guarded[i].block);
      if (begin <= p && p < begin + guarded[i].length) {
        munmap(guarded[i].block, guarded[i].length);
        guarded[i] = guarded[--num_guarded];
        return;
      }
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace calibration_provider {
namespace {

TEST(GuardedParse, DocumentsEndingInALeadByteAreReadOnlyUpToTheirEnd) {
  // Lengths of 15 mod 16 put the file's terminating zero on the last readable byte.
  const std::string cases[] = {
      "<calibration>\xF0",
      "<calibration version=\"\xF0",
      "<a>\xE2",
  };
  for (std::string text : cases) {
    while (text.size() % 16 != 15) text.insert(text.begin() + 1, 'b');
    SCOPED_TRACE(text.size());
    const std::string path = ::testing::TempDir() + "/guarded.xml";
    std::ofstream(path, std::ios::binary) << text;
    TiXmlDocument document;
    std::string content;
    {
      std::lock_guard<std::mutex> lock(guarded_mutex);
      armed = true;
    }
    const LoadCalibrationFileErrorCode loaded = TiXmlDocumentFromFileName(path, &document, &content);
    {
      std::lock_guard<std::mutex> lock(guarded_mutex);
      armed = false;
    }
    EXPECT_EQ(loaded, kParseError);
    EXPECT_EQ(content, text);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace calibration_provider
