// Small scope owners shared across the library: memory handed out by the C
// allocator, and errno kept across clean-up steps so the caller sees the
// first error.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace oak {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Owns memory from malloc/calloc/realloc (and functions that hand such
// memory out); release() hands it on to a caller who frees it.
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Restores errno as it was on entry when the scope ends, so that clean-up
// calls cannot hide the error the caller should see.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  int saved() const { return saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

}  // namespace oak
