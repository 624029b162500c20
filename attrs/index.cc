// Index node and entry helpers on one node in memory.
#include "attrs/index.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/filename.h"
#include "attrs/unicode.h"

namespace oak {

namespace {

// Walks the node once, proving each entry before stepping over it, so the unchecked pointer steps
// of the other helpers stay inside the buffer. The header must order as 16 <= entries_offset <=
// index_length <= allocated_size <= avail.
bool node_sane(const u8* header, std::size_t avail, bool file_names) {
  if (!header || avail < IndexNodeHeader::kBytes) return false;
  const u64 first = IndexNodeHeader::entries_offset(header);
  const u64 used = IndexNodeHeader::index_length(header);
  const u64 allocated = IndexNodeHeader::allocated_size(header);
  if (first < IndexNodeHeader::kBytes || first > used || used > allocated ||
      allocated > avail)
    return false;
  u64 off = first;
  for (;;) {
    // The 16 header bytes must lie in the used part before length and flags are read from them.
    if (off + IndexKeyEntry::kHeaderBytes > used) return false;
    const u8* e = header + off;
    const u64 len = IndexKeyEntry::length(e);
    const u16 flags = IndexKeyEntry::flags(e);
    // A length of 0 reads as the end of the node; one that also claims a
    // child VCN would have it read from before the entry.
    if (len == 0) return !(flags & IE_NODE);
    if (len % 8 != 0 || len < IndexKeyEntry::kHeaderBytes || off + len > used)
      return false;
    // Room for the key is what the entry header and the child VCN leave. An entry of 104 bytes
    // with a child has 104 - 16 - 8 = 80, enough for a five-unit name of 66 + 10 = 76.
    u64 key_room = len - IndexKeyEntry::kHeaderBytes;
    if (flags & IE_NODE) {
      if (key_room < IndexKeyEntry::kChildVcnBytes) return false;
      key_room -= IndexKeyEntry::kChildVcnBytes;
    }
    const u64 key_len = IndexKeyEntry::key_length(e);
    if (key_len > key_room) return false;
    // The end entry passes before the name test, since it need not hold a FileNameValue.
    if (flags & IE_END) return true;
    if (file_names && !filename_value_fits(IndexKeyEntry::key(e), key_len))
      return false;
    off += len;
  }
}

}  // namespace

bool index_node_sane(const u8* header, std::size_t avail, bool file_names) {
  if (node_sane(header, avail, file_names)) return true;
  errno = EIO;
  return false;
}

u8* index_header_first_entry(u8* header) {
  return header + IndexNodeHeader::entries_offset(header);
}
const u8* index_header_first_entry(const u8* header) {
  return header + IndexNodeHeader::entries_offset(header);
}
// End of the used part, not of the allocated size: an exclusive bound for walks, and the base from
// which removal and insertion work out how many bytes to move.
u8* index_header_end(u8* header) {
  return header + IndexNodeHeader::index_length(header);
}
const u8* index_header_end(const u8* header) {
  return header + IndexNodeHeader::index_length(header);
}
// An entry of length 0 yields itself, so a loop must test index_entry_is_last before stepping or
// it would never advance.
u8* index_entry_next(u8* entry) { return entry + IndexKeyEntry::length(entry); }
const u8* index_entry_next(const u8* entry) {
  return entry + IndexKeyEntry::length(entry);
}

int index_entry_is_last(const u8* entry) {
  return (IndexKeyEntry::flags(entry) & IE_END) ||
                 IndexKeyEntry::length(entry) == 0
             ? 1
             : 0;
}

// The bound asks for a whole 16-byte header below limit, because the end test reads both flags and
// length.
u8* index_find_last_entry(u8* first, const u8* limit) {
  for (u8* e = first; e + IndexKeyEntry::kHeaderBytes <= limit;
       e = index_entry_next(e)) {
    if (index_entry_is_last(e)) return e;
  }
  return nullptr;
}

u8* index_entry_at(u8* header, int n) {
  if (n < 0) return nullptr;
  const u8* end = index_header_end(header);
  u8* e = index_header_first_entry(header);
  for (int i = 0; e + IndexKeyEntry::kHeaderBytes <= end; ++i) {
    // Tested before the end check so that the end entry can be reached too: with two keys, n = 0
    // and 1 give the keys, 2 the end entry and 3 null.
    if (i == n) return e;
    if (index_entry_is_last(e)) break;
    e = index_entry_next(e);
  }
  return nullptr;
}

u8* index_entry_before(u8* header, const u8* entry) {
  const u8* end = index_header_end(header);
  u8* prev = nullptr;
  u8* e = index_header_first_entry(header);
  while (e < entry && e + IndexKeyEntry::kHeaderBytes <= end) {
    if (index_entry_is_last(e)) return nullptr;
    prev = e;
    e = index_entry_next(e);
  }
  // A pointer into the middle of an entry is stepped past and never matched, so it gives null as
  // well.
  return e == entry ? prev : nullptr;
}

// The end entry is not counted, which makes the result its position for index_entry_at as well.
int index_node_count(const u8* header) {
  const u8* end = index_header_end(header);
  const u8* e = index_header_first_entry(header);
  int n = 0;
  while (e + IndexKeyEntry::kHeaderBytes <= end && !index_entry_is_last(e)) {
    ++n;
    e = index_entry_next(e);
  }
  return n;
}

bool index_node_has_one(const u8* header) {
  return index_node_count(header) == 1;
}
bool index_node_is_empty(const u8* header) {
  return index_node_count(header) == 0;
}

// On success `entry` addresses the entry that followed, and pointers to later entries are stale.
// The allocated size stays as it was; shrinking a root is left to the caller.
int index_node_remove_entry(u8* header, u8* entry) {
  u8* first = index_header_first_entry(header);
  u8* end = index_header_end(header);
  if (!entry || entry < first || entry + IndexKeyEntry::kHeaderBytes > end ||
      index_entry_is_last(entry)) {
    errno = EINVAL;
    return -1;
  }
  const u32 len = IndexKeyEntry::length(entry);
  // Without this bound the byte count of the move below would go negative and wrap to a huge size.
  if (len > static_cast<std::size_t>(end - entry)) {
    errno = EINVAL;
    return -1;
  }
  // With a 96-byte entry at offset 16 and used part 128, the 16 bytes at 112 move down to 16 and
  // index_length becomes 32. The move overwrites the entry's own length, hence the saved len.
  std::memmove(entry, entry + len,
               static_cast<std::size_t>(end - (entry + len)));
  IndexNodeHeader::set_index_length(
      header, IndexNodeHeader::index_length(header) - len);
  return 0;
}

// Only the range of `pos` is checked: the caller must pass the start of an entry, and an `entry`
// that lies outside this node, since the bytes from pos up move before it is copied.
int index_node_insert_entry(u8* header, const u8* entry, u8* pos) {
  u8* first = index_header_first_entry(header);
  u8* end = index_header_end(header);
  if (!entry || !pos || pos < first || pos > end) {
    errno = EINVAL;
    return -1;
  }
  const u32 len = IndexKeyEntry::length(entry);
  if (len < IndexKeyEntry::kHeaderBytes || len % 8 != 0) {
    errno = EINVAL;
    return -1;
  }
  const u64 used = IndexNodeHeader::index_length(header);
  // The sum is taken in 64 bits, so a large index_length cannot wrap and pass.
  if (used + len > IndexNodeHeader::allocated_size(header)) {
    errno = ENOSPC;
    return -1;
  }
  std::memmove(pos + len, pos, static_cast<std::size_t>(end - pos));
  std::memcpy(pos, entry, len);
  IndexNodeHeader::set_index_length(header, static_cast<u32>(used + len));
  return 0;
}

// The slot is found from the entry's length, so the length must be final and IE_NODE set before it
// is used; otherwise these 8 bytes belong to the key or its padding.
u8* index_entry_vcn_slot(u8* entry) {
  return entry + IndexKeyEntry::length(entry) - IndexKeyEntry::kChildVcnBytes;
}
s64 index_entry_child_vcn(const u8* entry) {
  return le_s64(entry,
                IndexKeyEntry::length(entry) - IndexKeyEntry::kChildVcnBytes);
}
void index_entry_set_child_vcn(u8* entry, s64 vcn) {
  le_put_s64(entry,
             IndexKeyEntry::length(entry) - IndexKeyEntry::kChildVcnBytes, vcn);
}

u8* index_entry_dup(const u8* entry) {
  const u32 len = IndexKeyEntry::length(entry);
  if (len < IndexKeyEntry::kHeaderBytes) {
    errno = EINVAL;
    return nullptr;
  }
  auto* copy = static_cast<u8*>(std::malloc(len));
  if (!copy) return nullptr;
  std::memcpy(copy, entry, len);
  return copy;
}

u8* index_entry_dup_as_leaf(const u8* entry) {
  const u32 len = IndexKeyEntry::length(entry);
  const u16 flags = IndexKeyEntry::flags(entry);
  const bool node = flags & IE_NODE;
  // A child entry needs at least 24 bytes, so that 16 remain for the header once the VCN is cut.
  const u32 min =
      IndexKeyEntry::kHeaderBytes + (node ? IndexKeyEntry::kChildVcnBytes : 0);
  if (len < min) {
    errno = EINVAL;
    return nullptr;
  }
  const u32 new_len = node ? len - IndexKeyEntry::kChildVcnBytes : len;
  auto* copy = static_cast<u8*>(std::malloc(new_len));
  if (!copy) return nullptr;
  // The VCN is the tail of the entry, so copying 8 bytes less drops it: 104 becomes 96. Flag and
  // length are then corrected in the copy alone.
  std::memcpy(copy, entry, new_len);
  IndexKeyEntry::set_flags(copy, static_cast<u16>(flags & ~IE_NODE));
  IndexKeyEntry::set_length(copy, static_cast<u16>(new_len));
  return copy;
}

char* index_entry_name_text(const u8* entry) {
  const u32 len = IndexKeyEntry::length(entry);
  const u32 key_len = IndexKeyEntry::key_length(entry);
  // The length is tested first because the subtraction after it is unsigned. An end entry without
  // a key fails the last test and gives EIO.
  if (len < IndexKeyEntry::kHeaderBytes ||
      key_len > len - IndexKeyEntry::kHeaderBytes ||
      !filename_value_fits(IndexKeyEntry::key(entry), key_len)) {
    errno = EIO;
    return nullptr;
  }
  const u8* key = IndexKeyEntry::key(entry);
  // name_length is a single byte, so at most 255 units are copied and the array cannot overflow.
  u16 name[FileNameValue::kMaxNameUnits];
  const u32 units = FileNameValue::name_length(key);
  std::memcpy(name, FileNameValue::name(key), 2u * units);
  char* text = nullptr;
  if (uni_to_locale(name, static_cast<int>(units), &text, 0) < 0)
    return nullptr;
  return text;
}

void index_entry_trace(const u8* entry) {
  // A failed conversion gives null, which free accepts, so errors are dropped here, though errno
  // may have changed.
  std::free(index_entry_name_text(entry));
}

void index_node_trace(const u8* header) {
  const u8* end = index_header_end(header);
  for (const u8* e = index_header_first_entry(header);
       e + IndexKeyEntry::kHeaderBytes <= end && !index_entry_is_last(e);
       e = index_entry_next(e))
    index_entry_trace(e);
}

}  // namespace oak
