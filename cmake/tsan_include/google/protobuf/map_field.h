// Debian's libprotobuf was built without ThreadSanitizer. Under it, the real header adds two
// members to MapFieldBase, so inline code compiled here and the library disagree on the layout
// of every map field (parsing one crashes). The header is read as the library was built; the
// standard library's configuration is read first, so that it still sees the sanitizer.
#pragma once

#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
