#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesko {

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vesko
