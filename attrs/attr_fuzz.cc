// Fuzz target: take the input as an MFT record, verify it, then walk every
// attribute with the one-record search, look up names and values, and run
// the edits and the index-node checks on what the walk found.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/index.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"
#include "testing/fuzz_volume.h"

using namespace oak;

namespace {

struct Fixture {
  Volume* vol = testing::fuzz_volume();
};

void walk_index_root(const u8* attr) {
  if (AttrHeader::non_resident(attr)) return;
  const u32 len = AttrHeader::value_length(attr);
  if (len < IndexRootValue::kHeaderBytes) return;
  std::vector<u8> value(AttrHeader::value(attr), AttrHeader::value(attr) + len);
  u8* node = IndexRootValue::node(value.data());
  if (!index_node_sane(
          node, len - IndexRootValue::kNode,
          IndexRootValue::indexed_type(value.data()) == AT_FILE_NAME))
    return;
  const int count = index_node_count(node);
  for (int i = 0; i <= count; ++i) {
    u8* e = index_entry_at(node, i);
    if (!e) std::abort();  // a sane node has every position up to its end
    if (i > 0 && index_entry_before(node, e) != index_entry_at(node, i - 1))
      std::abort();
  }
  u8* first = index_header_first_entry(node);
  if (count > 0) {
    u8* copy = index_entry_dup_as_leaf(first);
    std::free(copy);
    if (index_node_remove_entry(node, first) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 2) return 0;
  // First byte picks the record size, the rest is the record.
  const u32 sizes[] = {512, 1024, 2048, 4096};
  const u32 record_bytes = sizes[data[0] & 3];
  fx.vol->record_bytes = record_bytes;
  std::vector<u8> rec(record_bytes, 0);
  std::memcpy(rec.data(), data + 1, std::min<size_t>(size - 1, record_bytes));
  {
    // Lowering the sequence number reads the array offset from the record:
    // it must stay inside the record's first sector whatever that says.
    std::vector<u8> copy = rec;
    if (mft_usn_back(copy.data()) == 0) {
      const u32 off = FileRecord::usa_offset(rec.data());
      if (off + 2 > 510 || off + 2 > record_bytes) std::abort();
    }
  }
  if (mft_record_verify(fx.vol, 0, rec.data()) != 0) return 0;

  Inode inode{};
  inode.record = rec.data();
  inode.volume = fx.vol;
  AttrSearch* s = attr_search_new(&inode, nullptr);
  if (!s) return 0;
  std::vector<u32> offsets;
  while (attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) ==
         0) {
    const u8* a = s->attr;
    if (a < rec.data() || a + 16 > rec.data() + record_bytes) std::abort();
    offsets.push_back(static_cast<u32>(a - rec.data()));
    (void)attr_record_value_length(a);
    if (AttrHeader::type(a) == AT_INDEX_ROOT) walk_index_root(a);
  }
  // Named and valued lookups over the same record.
  const u16 name[] = {'$', 'I', '3', '0'};
  attr_search_reset(s);
  (void)attr_seek(AT_INDEX_ROOT, name, 4, IGNORE_CASE, 0, nullptr, 0, s);
  attr_search_reset(s);
  (void)attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, data,
                  static_cast<u32>(std::min<size_t>(size, 80)), s);
  attr_search_reset(s);
  (void)attr_seek_insert_point(AT_DATA, s);
  attr_search_free(s);

  // Edits on each attribute the walk accepted.
  for (u32 off : offsets) {
    std::vector<u8> copy = rec;
    u8* a = copy.data() + off;
    const u32 len = AttrHeader::length(a);
    (void)attr_record_set_length(copy.data(), a, len + 8);
    copy = rec;
    (void)attr_record_set_length(copy.data(), copy.data() + off, 0);
    copy = rec;
    (void)attr_value_set_length(copy.data(), copy.data() + off, data[0]);
    copy = rec;
    (void)attr_record_open_gap(copy.data(), copy.data() + off, 16);
  }
  return 0;
}
