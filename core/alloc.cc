/*
 * Forwards allocations to the C heap.
 */
#include "core/alloc.h"

#include <cstdlib>

namespace oak {

void* util_alloc(std::size_t size) { return std::malloc(size); }

// Size 0 may yield null without failure, as with malloc.
void* util_zalloc(std::size_t size) { return std::calloc(1, size); }

}  // namespace oak
