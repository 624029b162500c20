// Buffer-level edits of attribute records inside an MFT record.
#include "attrs/attr_edit.h"

#include <cerrno>
#include <cstring>

#include "attrs/attr.h"
#include "core/mft.h"

namespace oak {

namespace {

// Offset of `attr` when it is an attribute record (not the end marker) whose
// whole length lies in the used part, else -1.
s64 attr_offset_in_use(const u8* record, const u8* attr) {
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  if (attr < record + first || attr >= record + in_use) return -1;
  const u64 off = static_cast<u64>(attr - record);
  if (off + AttrHeader::kCommonBytes > in_use) return -1;
  if (AttrHeader::type(attr) == AT_END) return -1;
  const u64 len = AttrHeader::length(attr);
  if (len == 0 || len % 8 != 0 || off + len > in_use) return -1;
  return static_cast<s64>(off);
}

// The offset of `attr` for the edits that resize it: EINVAL for null
// arguments, EIO unless the record's counts agree and the attribute lies in
// the used part. -1 with errno on refusal.
s64 edited_attr_offset(const u8* record, const u8* attr) {
  if (!record || !attr) {
    errno = EINVAL;
    return -1;
  }
  const s64 off = mft_record_counts_ok(record) ? attr_offset_in_use(record, attr)
                                           : -1;
  if (off < 0) errno = EIO;
  return off;
}

}  // namespace

int attr_record_open_gap(u8* record, u8* at, u32 size) {
  if (!record || !at) {
    errno = EINVAL;
    return -1;
  }
  if (!mft_record_counts_ok(record)) {
    errno = EIO;
    return -1;
  }
  const u64 first = FileRecord::first_attr_offset(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  const u64 alloc = FileRecord::bytes_allocated(record);
  // Gaps open among the attributes: from the first one up to the end marker.
  if (at < record + first ||
      at > record + (in_use - FileRecord::kEndMarkerBytes)) {
    errno = EINVAL;
    return -1;
  }
  const u64 gap = (static_cast<u64>(size) + 7) & ~u64{7};
  if (gap == 0) return 0;
  if (in_use + gap > alloc) {
    errno = ENOSPC;
    return -1;
  }
  const u64 off = static_cast<u64>(at - record);
  std::memmove(at + gap, at, in_use - off);
  FileRecord::set_bytes_in_use(record, static_cast<u32>(in_use + gap));
  return 0;
}

int attr_record_set_length(u8* record, u8* attr, u32 new_length) {
  const s64 off = edited_attr_offset(record, attr);
  if (off < 0) return -1;
  const u64 in_use = FileRecord::bytes_in_use(record);
  const u64 alloc = FileRecord::bytes_allocated(record);
  const u64 old_len = AttrHeader::length(attr);
  const u64 new_len = (static_cast<u64>(new_length) + 7) & ~u64{7};
  if (new_len == old_len) return 0;
  const u64 new_in_use = in_use - old_len + new_len;
  if (new_in_use > alloc) {
    errno = ENOSPC;
    return -1;
  }
  // The last 0x78 bytes of a record are kept for $INDEX_ROOT growth: a root
  // that would take them asks its caller to move entries out instead.
  if (AttrHeader::type(attr) == AT_INDEX_ROOT && new_len > old_len &&
      new_in_use + kIndexRootReserve > alloc &&
      in_use + kIndexRootReserve <= alloc) {
    errno = ENOSPC;
    return -2;
  }
  const u64 tail = in_use - (static_cast<u64>(off) + old_len);
  std::memmove(attr + new_len, attr + old_len, tail);
  FileRecord::set_bytes_in_use(record, static_cast<u32>(new_in_use));
  // A length of 0 cuts the record out: its bytes now belong to the next one.
  if (new_len) AttrHeader::set_length(attr, static_cast<u32>(new_len));
  return 0;
}

int attr_value_set_length(u8* record, u8* attr, u32 new_value_length) {
  const s64 off = edited_attr_offset(record, attr);
  if (off < 0) return -1;
  if (!attr_record_sane(attr, FileRecord::bytes_in_use(record) -
                                  static_cast<u64>(off))) {
    errno = EIO;
    return -1;
  }
  if (AttrHeader::non_resident(attr)) {
    errno = EINVAL;
    return -1;
  }
  const u32 value_off = AttrHeader::value_offset(attr);
  // A value that starts inside the header would shrink the record below its
  // own header, or to 0, which cuts it out and leaves the length write below
  // landing in the next attribute.
  if (value_off < AttrHeader::kResidentHeaderBytes) {
    errno = EIO;
    return -1;
  }
  const u32 old_value = AttrHeader::value_length(attr);
  const u64 wanted = static_cast<u64>(value_off) + new_value_length;
  if (wanted > FileRecord::bytes_allocated(record)) {
    errno = ENOSPC;
    return -1;
  }
  const int rc = attr_record_set_length(record, attr, static_cast<u32>(wanted));
  if (rc) return rc;
  if (new_value_length > old_value)
    std::memset(attr + value_off + old_value, 0, new_value_length - old_value);
  AttrHeader::set_value_length(attr, new_value_length);
  return 0;
}

}  // namespace oak
