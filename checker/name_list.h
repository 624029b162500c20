// A process-wide list of names, each of a kind, that refuses a name it
// holds already under the same kind.
#pragma once

namespace oak {

// Adds a name (at most 512 bytes) of a kind to the list: 0, or -1 with
// errno (EIO when the name is there with the same kind or kind -1, EINVAL
// for a longer name, ENOMEM).
int chk_name_list_add(const char* name, int kind);
// Empties the list.
void chk_name_list_clear();

}  // namespace oak
