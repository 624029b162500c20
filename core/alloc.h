// The library's allocation wrappers. Both return null with errno as the
// allocator set it; every block of the library, however obtained, is
// released with the standard free.
#pragma once

#include <cstddef>

namespace oak {

// A new block of `size` bytes (malloc).
void* util_alloc(std::size_t size);
// A new zero-filled block of `size` bytes (calloc of one element).
void* util_zalloc(std::size_t size);

}  // namespace oak
