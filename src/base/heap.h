// Handing memory the process has freed back to the system.
#ifndef VESKO_BASE_HEAP_H_
#define VESKO_BASE_HEAP_H_

namespace vesko {

// Returns the free pages of the process's heaps to the system. The
// allocator otherwise keeps freed memory for later allocations (in one
// arena per busy thread), so that after one large piece of work the
// resident size stays at its peak. It walks every arena, so it is worth
// calling only after work that freed much memory at once.
void ReleaseFreeHeapMemory();

}  // namespace vesko

#endif  // VESKO_BASE_HEAP_H_
