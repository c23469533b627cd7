// A second source file, with a generator of its own, for unique_id_test.cc.
#include "base/generic/unique_id.h"

generic::UniqueIdGenerator* OtherSourceFileGenerator() {
  return generic::UniqueIdGenerator::Instance();
}

generic::UniqueId GenerateInOtherSourceFile() {
  generic::UniqueId id;
  generic::GenerateUniqueId(&id);
  return id;
}
