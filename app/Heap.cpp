/*
 * Gives free heap memory back to the system under glibc; elsewhere returns false.
 */
#include "app/Heap.h"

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
