// Loading a deliverable runs its static initialisers, which must not start any thread.
#include <dirent.h>
#include <dlfcn.h>

#include "gtest/gtest.h"

namespace {

int ThreadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

TEST(LibraryLoad, StartsNoThread) {
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  // Kept mapped after dlclose: its registries live until exit, as they do on a phone.
  void* library = dlopen(VELTRO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(ThreadCount(), before);
  dlclose(library);
}

}  // namespace
