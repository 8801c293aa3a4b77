// The process's policy towards the C allocator, kept in one place.
#pragma once

namespace orrery {

// Called once at the start of main, before any thread starts.
void SetAllocatorPolicy();

// Hands memory freed inside the heap back to the system; for code that has
// just let go of a large block it built up piece by piece.
void ReturnFreedMemory();

}  // namespace orrery
