#include "formatter/system_files.h"

#include <cerrno>

namespace oak {

// The record builders come with the next part of the formatter; until then
// a run stops here, after the layout, having written nothing.

int mkf_create_system_files() {
  errno = ENOSYS;
  return 0;
}

int mkf_create_volume_file(u8* /*record*/, u64 /*root_ref*/,
                           u16 /*volume_flags*/, const u8* /*guid*/) {
  errno = ENOSYS;
  return 0;
}

int mkf_write_root_index_block(u8* /*block*/, const u8* /*root_record*/,
                               const u16* /*name*/, int /*name_units*/) {
  errno = ENOSYS;
  return 0;
}

}  // namespace oak
