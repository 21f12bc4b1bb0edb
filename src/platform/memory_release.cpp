#include "platform/memory_release.h"

// Any header of the C library says which one it is (__GLIBC__).
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void MemoryRelease::returnFreedMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}
