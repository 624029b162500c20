/*
 * Reads the attribute records of one MFT record into an array of pointers, which the searches then
 * use in place of a new walk. The pointers lead into the record's own buffer, so that buffer must
 * stay in place and unedited while the shape is used. The count is set only when the end marker is
 * reached, so a shape is valid only after chk_record_shape returns true.
 */
#include "checker/record_shape.h"

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "checker/orphan.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/mft.h"
#include "core/volume.h"

namespace oak {

bool chk_record_shape(const u8* rec, RecordShape* shape) {
  if (!rec || !shape || !mft_record_counts_ok(rec)) return false;
  const u64 in_use = FileRecord::bytes_in_use(rec);
  u64 off = FileRecord::first_attr_offset(rec);
  u32 count = 0;
  // The library's walk: a record without its end marker inside bytes in
  // use, or with a record that is not sane before it, is damage (EIO).
  while (off + AttrHeader::kEndMarkerBytes <= in_use) {
    const u8* a = rec + off;
    const u32 type = AttrHeader::type(a);
    if (type == AT_END) {
      shape->count = count;
      return true;
    }
    // The limit is tested before the store: 32 records and then the marker pass, a 33rd record is
    // refused.
    if (!attr_record_sane(a, static_cast<std::size_t>(in_use - off)) ||
        type == AT_ATTRIBUTE_LIST || count == kShapeMaxAttrs)
      return false;
    shape->attr[count++] = a;
    off += AttrHeader::length(a);
  }
  return false;
}

int chk_shape_seek(const RecordShape* shape, u32 type, bool unnamed, u32 from) {
  for (u32 i = from; i < shape->count; ++i) {
    const u8* a = shape->attr[i];
    const u32 t = AttrHeader::type(a);
    // Stops at the first higher type: over 0x10, 0x30, 0x10 a search for 0x10 going on from index
    // 1 ends at 0x30 and never reaches the last one.
    if (t > type) return -1;
    if (t == type) return unnamed && AttrHeader::name_units(a) ? -1 : static_cast<int>(i);
  }
  return -1;
}

bool chk_shape_opens(const Volume* vol, const u8* rec, const RecordShape* shape) {
  if (!(FileRecord::flags(rec) & FR_IN_USE) &&
      !(vol->state_bits & VS_OPEN_FREE_RECORDS))
    return false;
  const int i = chk_shape_seek(shape, AT_STANDARD_INFORMATION, true);
  if (i < 0) return false;
  const u8* a = shape->attr[i];
  return !AttrHeader::non_resident(a) &&
         AttrHeader::value_length(a) >= StdInfoValue::kShortBytes;
}

int chk_shape_orphan_names(const RecordShape* shape, const u8* names[],
                           int max) {
  int n = 0;
  u32 from = 0;
  while (n < max) {
    const int i = chk_shape_seek(shape, AT_FILE_NAME, true, from);
    if (i < 0) break;
    // Moved on before the check below, or a damaged name would be found again without end.
    from = static_cast<u32>(i) + 1;
    // A damaged name is passed over: it hides no name after it.
    const u8* a = shape->attr[i];
    if (!chk_name_attr_whole(a)) continue;
    names[n++] = AttrHeader::value(a);
  }
  return n;
}

}  // namespace oak
