// A hostile mapping file (it may come from the volume): the loader reads it
// in blocks, splits its lines, parses its SIDs and builds both lists; the
// parts of a descriptor the check accepted are copied within its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/le.h"
#include "security/perm.h"
#include "security/sd.h"
#include "security/sid.h"
#include "security/usermap.h"

using namespace oak;

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
};

s64 read_memory(void* handle, char* buffer, std::size_t size, s64 offset) {
  auto* m = static_cast<Memory*>(handle);
  if (offset < 0 || static_cast<size_t>(offset) >= m->size) return 0;
  const size_t n = std::min(size, m->size - static_cast<size_t>(offset));
  std::memcpy(buffer, m->data + offset, n);
  return static_cast<s64>(n);
}

// No account database: names map nothing, ids are what the file says.
passwd* no_user(const char*) { return nullptr; }
passwd* no_uid(uid_t) { return nullptr; }
group* no_group(const char*) { return nullptr; }
group* no_gid(gid_t) { return nullptr; }
int no_status(u32) { return -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  perm_system_ops = {no_user, no_uid, no_group, no_gid, no_status};
  Memory m{data, size};
  MapFileItem* items = usermap_read_items(read_memory, &m);
  IdMapEntry* users = usermap_user_entries(items);
  IdMapEntry* groups = usermap_group_entries(items);
  u8 buf[Sid::kMaxSize];
  for (const IdMapEntry* e = users; e; e = e->next) {
    if (!sec_sid_well_formed(e->sid)) __builtin_trap();
    if (sec_map_sid_of_uid(users, e->id, buf) == nullptr && e->id != 0)
      __builtin_trap();
  }
  usermap_free_items(items);
  usermap_free(&users, &groups);

  // The same bytes as a descriptor: extraction stays inside it.
  u8* sd = static_cast<u8*>(std::malloc(size ? size : 1));
  if (!sd) return 0;
  if (size) std::memcpy(sd, data, size);
  if (sec_sd_check(sd, size) == 1) {
    std::vector<u8> out(size + 64);
    std::size_t needed = 0;
    for (u32 sel = 0; sel < 16; ++sel)
      if (sec_extract_parts(sd, sel, out.data(), out.size(), &needed) == 1 &&
          needed > out.size())
        __builtin_trap();
  }
  std::free(sd);
  return 0;
}
