#include "base/Heap.h"

// Any C library header names the library; before one, __GLIBC__ is never defined and
// the trim below would silently compile to nothing.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pellindrow {

bool releaseFreeHeap()
{
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

}  // namespace pellindrow
