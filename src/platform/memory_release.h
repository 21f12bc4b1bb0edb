#pragma once

// Gives memory that the process has freed back to the system. The C
// library keeps freed blocks for reuse; after start-up and each sweep of the
// subnet most of a long-running process's heap is such blocks, counted in
// its resident size until something else reuses them.

namespace MemoryRelease {

// Returns the freed whole pages of the heap to the system (glibc's
// malloc_trim); does nothing where the C library cannot.
void returnFreedMemory();

} // namespace MemoryRelease
