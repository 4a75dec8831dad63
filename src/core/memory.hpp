// Giving freed heap memory back to the system.
#pragma once

namespace lumetra_core {

// Returns the heap pages that the allocator holds free to the operating system, where
// the C library allows it (glibc keeps freed memory of small allocations resident for
// reuse; the interpreter's own allocator cannot use it). Called between the solve and
// the writing of a result, so that the result does not stack on the solver's freed
// working memory. A no-op elsewhere.
void release_free_memory();

}  // namespace lumetra_core
