// Fuzz target: the input as one index node (root or block body). When the
// node check accepts it, every helper walks it and every key is collated
// against its neighbour under the rule the first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/collate.h"
#include "attrs/index.h"
#include "attrs/unicode.h"
#include "core/volume.h"

using namespace oak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Volume* vol = [] {
    Volume* v = vol_new();
    v->upcase_units = uni_make_default_upcase(&v->upcase_table);
    return v;
  }();
  if (size < 2) return 0;
  const u32 rules[] = {0, 1, 0x10, 0x12, 0x13, 0x11, 2, 0};
  const u32 rule = rules[data[0] & 7];
  const bool names = data[0] & 8;
  std::vector<u8> node(data + 1, data + size);
  if (!index_node_sane(node.data(), node.size(), names)) return 0;

  CollateFn fn = collate_pick(rule);
  const int count = index_node_count(node.data());
  const u8* prev = nullptr;
  for (int i = 0; i <= count; ++i) {
    u8* e = index_entry_at(node.data(), i);
    if (!e || index_entry_before(node.data(), e) != prev) std::abort();
    if (i < count && fn && prev) {
      (void)fn(vol, IndexKeyEntry::key(prev), IndexKeyEntry::key_length(prev),
               IndexKeyEntry::key(e), IndexKeyEntry::key_length(e));
    }
    if (i < count && names) std::free(index_entry_name_text(e));
    if (IndexKeyEntry::flags(e) & IE_NODE) (void)index_entry_child_vcn(e);
    std::free(index_entry_dup_as_leaf(e));
    prev = e;
  }
  if (!index_entry_is_last(index_entry_at(node.data(), count))) std::abort();
  if (count > 0) {
    // Move the first entry to the end position and back out again.
    u8* first = index_header_first_entry(node.data());
    u8* copy = index_entry_dup(first);
    if (!copy) return 0;
    if (index_node_remove_entry(node.data(), first) != 0) std::abort();
    u8* end = index_entry_at(node.data(), count - 1);
    if (index_node_insert_entry(node.data(), copy, end) != 0) std::abort();
    std::free(copy);
    if (!index_node_sane(node.data(), node.size(), names)) std::abort();
  }
  return 0;
}
