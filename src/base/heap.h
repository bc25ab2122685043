// Handing memory the process has freed back to the system.
#ifndef VESKO_BASE_HEAP_H_
#define VESKO_BASE_HEAP_H_

#include <chrono>

namespace vesko {

// Returns the free pages of the process's heaps to the system. The
// allocator otherwise keeps freed memory for later allocations (in one
// arena per busy thread), so that after one large piece of work the
// resident size stays at its peak. It walks every arena, so it is worth
// calling only after work that freed much memory at once.
void ReleaseFreeHeapMemory();

// ReleaseFreeHeapMemory, unless it ran less than `every` ago (in any
// thread): for steady streams of work, where each piece frees little but
// together they leave the heaps at their peak. True when it ran.
bool ReleaseFreeHeapMemoryAtMostEvery(std::chrono::milliseconds every);

// Registers a release of memory kept for reuse by later work (a pool of
// builders, say) that ReleaseReusableMemory runs. Once per kind, at
// start-up; the release must be safe to run from any thread at any time.
void AddReusableMemoryRelease(void (*release)());
// Runs every registered release, then ReleaseFreeHeapMemory: for when the
// work that reuses the memory has paused.
void ReleaseReusableMemory();

// Caps the number of allocator arenas at a few (two on one or two cores,
// else four) unless MALLOC_ARENA_MAX is set. Every thread that meets a
// locked arena otherwise gets one of its own, up to eight per core, and
// each keeps the memory freed in it: a server with many short-lived search
// threads ends up holding several times what it uses. Call first thing,
// before threads start.
void LimitHeapArenas();

}  // namespace vesko

#endif  // VESKO_BASE_HEAP_H_
