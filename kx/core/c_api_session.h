#ifndef KX_CORE_C_API_SESSION_H_
#define KX_CORE_C_API_SESSION_H_

// What the exports share beyond their argument checks: the session behind a handle and the
// copy-assignment of reference lists.

#include <vector>

#include "kx/core/c_api_objects.h"
#include "kx/core/ref_counted.h"
#include "kx/core/session.h"

namespace kx {
namespace core {

// The handles the application holds are const where the operation does not change what the
// application sees; the session's operations are not.
inline SessionInterface* SessionOf(const KxSession* session) {
  return static_cast<SessionInterface*>(const_cast<KxSession_*>(session));
}

// Copies `source` into `list` so that every entry holds a reference of its own and an entry that
// already points to the same object keeps its reference. Beyond the list's capacity the old
// entries go first, from the last, and storage for exactly the source is taken.
template <typename T>
void CopyAssignReferences(const std::vector<RefPtr<T>>& source, std::vector<RefPtr<T>>* list) {
  if (&source == list) return;
  const size_t n = source.size();
  if (n > list->capacity()) {
    EmptyFromBack(list);
    std::vector<RefPtr<T>>().swap(*list);
    list->reserve(n);
    list->insert(list->end(), source.begin(), source.end());
    return;
  }
  const size_t m = list->size();
  const size_t common = n < m ? n : m;
  for (size_t i = 0; i < common; ++i) (*list)[i] = source[i];
  if (n > m) list->insert(list->end(), source.begin() + m, source.end());
  while (list->size() > n) list->pop_back();
}

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_C_API_SESSION_H_
