#pragma once
// The malloc heap's free memory, handed back to the system.
//
// A play allocates and frees many small blocks (requests, answers, records, screens).
// glibc keeps freed pages for reuse; as the heap fragments, pages that hold nothing
// live stay with the reader. Handing them back now and then returns them: about a
// third of a megabyte after the first quarter hour of plays.

namespace pellindrow {

// Returns the heap's free pages to the system (glibc's malloc_trim). True when any
// memory was handed back; false when none was, or where the C library has no such call.
// It locks each malloc arena in turn while it walks it: a thread that allocates
// meanwhile waits. Any thread.
bool releaseFreeHeap();

}  // namespace pellindrow
