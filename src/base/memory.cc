#include "base/memory.h"

#include <malloc.h>

namespace orrery {

void SetAllocatorPolicy() {
  // glibc gives every thread that allocates its own arena and keeps what is
  // freed there; with a worker pool each large report would leave its peak
  // behind in another arena. Eight keep that bounded at no measurable cost.
  mallopt(M_ARENA_MAX, 8);
}

void ReturnFreedMemory() {
  // Blocks freed below the top of the heap stay resident until trimmed, so a
  // report's pieces would otherwise stay counted after it was sent.
  malloc_trim(0);
}

}  // namespace orrery
