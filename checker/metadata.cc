#include "checker/metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/attr_write.h"
#include "attrs/attr_edit.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_cache.h"
#include "attrs/mft_io.h"
#include "checker/alloc_check.h"
#include "checker/delete_inode.h"
#include "checker/index_rebuild.h"
#include "checker/record_shape.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/system_dir.h"
#include "core/bitmap.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "security/objid.h"
#include "security/objid_store.h"
#include "security/reparse.h"
#include "security/reparse_store.h"
#include "security/view_index.h"
#include "security/secure.h"
#include "security/secure_store.h"
#include "toolsupport/attrdef_table.h"

namespace oak {

namespace {

constexpr u64 kExtendRecord = 11;
constexpr u64 kRootRecord = 5;
constexpr u64 kAttrDefRecord = 4;
// Records below this are the system files, records 12 to 15 among them,
// whose bits the formatter and Windows set whether or not the record is in
// use ($MFT:$BITMAP begins ff ff 00 on both).
constexpr u64 kFirstUserRecord = 16;
// $MFT:$BITMAP is read in pieces of this size; of a piece only the bytes
// from the first to the last one that changed are written back.
constexpr s64 kBitmapPiece = s64{1} << 20;
// $SDS comes in blocks of a half of entries and its mirror half.
constexpr u64 kSdsBlock = 2 * kSdsHalfSize;
constexpr u32 kCollationU32 = 0x10;
constexpr u32 kCollationSecurityHash = 0x12;

// No terminating zero, so the unit count has to travel with the name.
const u16 kObjIdName[] = {'$', 'O', 'b', 'j', 'I', 'd'};
constexpr int kObjIdNameUnits = 6;

// $SDS is read one block at a time: a half of entries and its mirror.
struct SdsBlock {
  u64 base = 0;   // offset of the block in $SDS
  u64 bytes = 0;  // bytes of $SDS in it; the rest of `buf` is zero
  std::vector<u8> buf = std::vector<u8>(kSdsBlock);
};

// Reads the block at `base` of the `end` bytes $SDS holds. 0, or -1 with
// errno (EIO for a short read).
int sds_read_block(AttrHandle* sds, u64 end, u64 base, SdsBlock* b) {
  b->base = base;
  b->bytes = end - base < kSdsBlock ? end - base : kSdsBlock;
  std::fill(b->buf.begin(), b->buf.end(), 0);
  const s64 got = attr_read_at(sds, static_cast<s64>(base),
                               static_cast<s64>(b->bytes), b->buf.data());
  if (got == static_cast<s64>(b->bytes)) return 0;
  if (got >= 0) errno = EIO;
  return -1;
}

// Whether the bytes at `pos` of the block's half that starts at `half`
// hold a whole entry of the block's primary half: a header naming its own
// place, a length inside the half and a hash its descriptor has. A
// damaged entry, padding and the fill after the last entry are none.
bool sds_entry_at(const SdsBlock& b, u64 half, u64 pos, SdsEntryHeader* out) {
  if (pos + SdsEntryHeader::kSize > kSdsHalfSize ||
      half + pos + SdsEntryHeader::kSize > b.bytes)
    return false;
  const u8* p = b.buf.data() + half + pos;
  const SdsEntryHeader h = sec_sds_header_get(p);
  if (h.hash == 0 || h.offset != b.base + pos ||
      h.length < SdsEntryHeader::kSize || h.length > kSdsHalfSize - pos ||
      half + pos + h.length > b.bytes)
    return false;
  if (sec_desc_hash(p + SdsEntryHeader::kSize,
                    h.length - SdsEntryHeader::kSize) != h.hash)
    return false;
  *out = h;
  return true;
}

u64 sds_aligned(u64 length) {
  return (length + kSdsEntryAlign - 1) & ~(kSdsEntryAlign - 1);
}

// Calls `fn` for every entry of the block's primary half, in order. A
// position that holds no entry is passed over to the next 16-byte
// boundary, so one damaged entry hides no later one. `fn` returns 0 to go
// on; its first other result is returned.
template <typename Fn>
int sds_each_entry(const SdsBlock& b, Fn fn) {
  SdsEntryHeader h;
  for (u64 pos = 0; pos + SdsEntryHeader::kSize <= kSdsHalfSize &&
                    pos + SdsEntryHeader::kSize <= b.bytes;) {
    if (!sds_entry_at(b, 0, pos, &h)) {
      pos += kSdsEntryAlign;
      continue;
    }
    if (const int r = fn(h)) return r;
    pos += sds_aligned(h.length);
  }
  return 0;
}

// Makes each entry of the block and its mirror 256 KiB later the same:
// the copy that is a whole entry replaces the other (the primary when both
// are). A mirror past the end of $SDS is left: nothing is grown. 0, or -1
// with the write's errno.
int sds_mend_halves(AttrHandle* sds, SdsBlock* b) {
  u8* buf = b->buf.data();
  SdsEntryHeader h;
  for (u64 pos = 0; pos + SdsEntryHeader::kSize <= kSdsHalfSize &&
                    pos + SdsEntryHeader::kSize <= b->bytes;) {
    const bool primary = sds_entry_at(*b, 0, pos, &h);
    if (!primary && !sds_entry_at(*b, kSdsHalfSize, pos, &h)) {
      pos += kSdsEntryAlign;
      continue;
    }
    const u64 from = primary ? pos : kSdsHalfSize + pos;
    const u64 to = primary ? kSdsHalfSize + pos : pos;
    if (to + h.length <= b->bytes &&
        std::memcmp(buf + from, buf + to, h.length) != 0) {
      std::memcpy(buf + to, buf + from, h.length);
      if (attr_write_in_place(sds, static_cast<s64>(b->base + to), h.length,
                              buf + to) != static_cast<s64>(h.length)) {
        if (errno == 0) errno = EIO;
        return -1;
      }
    }
    pos += sds_aligned(h.length);
  }
  return 0;
}

// Calls `fn(block)` for every block of $SDS from the first. 0, or the
// first non-zero result (-1 with errno for a failed read).
template <typename Fn>
int sds_each_block(AttrHandle* sds, u64 end, Fn fn) {
  SdsBlock b;
  for (u64 base = 0; base < end; base += kSdsBlock) {
    if (sds_read_block(sds, end, base, &b) != 0) return -1;
    if (const int r = fn(&b)) return r;
  }
  return 0;
}

}  // namespace

int chk_id_set_add(CheckRun* run, u32 id) {
  try {
    return run->id_set.insert(id).second ? 1 : 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

void chk_id_set_clear(CheckRun* run) { run->id_set.clear(); }

namespace {

// Forgets what the inode and its extents were to write.
void drop_unwritten(Inode* inode) {
  constexpr u32 kUnwritten = IS_RECORD_DIRTY | IS_ALIST_DIRTY | IS_DIRENTS_STALE;
  inode->state_bits &= ~kUnwritten;
  if (inode->extent_count > 0)
    for (s32 i = 0; i < inode->extent_count; ++i)
      inode->extents[i]->state_bits &= ~kUnwritten;
}

}  // namespace

int chk_inode_put_or_drop(Inode* inode) {
  if (!inode || chk_inode_put(inode) == 0) return 0;
  const int err = errno;
  drop_unwritten(inode);
  chk_inode_put(inode);
  errno = err;
  return -1;
}

int chk_cut_attr_records(Inode* inode, u32 type, const u16* name, u32 units) {
  for (;;) {
    AttrSearch* s = chk_search_new(inode, nullptr);
    if (!s) return -1;
    const int found =
        attr_seek(type, name, units, CASE_SENSITIVE, 0, nullptr, 0, s);
    const int cut = found == 0 ? attr_record_delete(s) : 0;
    const int err = errno;
    attr_search_free(s);
    errno = err;
    if (found != 0) return errno == ENOENT ? 0 : -1;
    if (cut != 0) return -1;
    inode_set_dirty(inode);
  }
}

int chk_reparse_entries_drop(Volume* vol, u64 record) {
  if (!vol) {
    errno = EINVAL;
    return -1;
  }
  if (vol->version_major < 3) return 0;
  IndexCursor* c =
      view_index_open(vol, "$Reparse", ReparseIndexName, kReparseIndexNameUnits);
  if (!c) return errno == ENOENT ? 0 : -1;
  // The keys first: a removal moves the entries the walk stands on.
  std::vector<std::vector<u8>> keys;
  for (u8* e = index_walk_first(c); e; e = index_step_next(e, c)) {
    if (IndexKeyEntry::key_length(e) != ReparseIndexEntry::kKeySize) continue;
    const u8* key = IndexKeyEntry::key(e);
    if (mref_record(le_u64(key, 4)) == record)
      keys.emplace_back(key, key + ReparseIndexEntry::kKeySize);
  }
  // ENOENT: an empty index; errno 0: the end of the walk.
  int rc = errno == 0 || errno == ENOENT ? 0 : -1;
  for (const std::vector<u8>& k : keys)
    if (rc == 0 && index_remove_key(c->inode, ReparseIndexName,
                                    kReparseIndexNameUnits, k.data(),
                                    static_cast<int>(k.size())) != 0)
      rc = -1;
  ErrnoKeeper keep;
  if (view_index_close(c, !keys.empty()) != 0 && rc == 0) rc = -1;
  return rc;
}

// --- $Extend's view indexes.

namespace {

// The view indexes of $Extend as the formatter makes them: the file that
// holds one, the index's name and its collation rule.
struct ViewIndexKind {
  const char* file;
  u16 index[2];
  u32 collation;
};
constexpr ViewIndexKind kViewIndexes[] = {
    {"$ObjId", {'$', 'O'}, 0x13},   // object ids: u32 units
    {"$Quota", {'$', 'O'}, 0x11},   // owners by SID
    {"$Quota", {'$', 'Q'}, 0x10},   // quota records by owner id: a u32
    {"$Reparse", {'$', 'R'}, 0x13}, // {tag, file reference}: u32 units
};

// The collation rule of index `name` of the inode when the inode is the
// $Extend file that holds such a view index; 0 when it is not (errno
// ENOENT), -1 with errno when $Extend does not open.
s64 view_index_collation(Volume* vol, Inode* ni, const u16* name, u32 units) {
  if (units != 2) {
    errno = ENOENT;
    return 0;
  }
  Inode* ext = inode_fetch(vol, kExtendRecord);
  if (!ext) return errno == ENOENT ? 0 : -1;
  u32 collation = 0;
  for (const ViewIndexKind& k : kViewIndexes) {
    if (k.index[0] != name[0] || k.index[1] != name[1]) continue;
    u16 file[16];
    u32 n = 0;
    for (; k.file[n]; ++n) file[n] = static_cast<u16>(k.file[n]);
    const u64 ref = dir_lookup_utf16(ext, file, static_cast<int>(n));
    if (!(ref & (u64{1} << 47)) && mref_record(ref) == ni->record_number) {
      collation = k.collation;
      break;
    }
  }
  chk_inode_put_or_drop(ext);
  errno = ENOENT;
  return collation;
}

}  // namespace

int chk_reset_view_index(Volume* vol, Inode* inode, const u16* name,
                         u32 units) {
  if (!vol || !inode || !name) {
    errno = EINVAL;
    return -1;
  }
  const s64 collation = view_index_collation(vol, inode, name, units);
  if (collation <= 0) return -1;
  // The records go without their clusters: the runs that name them cannot
  // be trusted, and the allocation check gives back what nothing maps.
  int rc = 0;
  for (u32 type : {AT_INDEX_ALLOCATION, AT_BITMAP, AT_INDEX_ROOT})
    if (rc == 0) rc = chk_cut_attr_records(inode, type, name, units);
  if (rc == 0)
    rc = chk_create_index_root(inode, name, units, 0,
                               static_cast<u32>(collation));
  if (rc != 0) {
    // Nothing of a half-made change reaches the disk.
    ErrnoKeeper keep;
    drop_unwritten(inode);
    return -1;
  }
  inode_set_dirty(inode);
  return 0;
}

// --- Object ids.

namespace {

// The root lists $Extend again when it does not (a stop between taking the
// entry out and putting it back): no walk reaches a system record that no
// directory names.
void relink_extend(Volume* vol, Inode* ext) {
  static const u16 kExtendName[] = {'$', 'E', 'x', 't', 'e', 'n', 'd'};
  ErrnoKeeper keep;
  Inode* root = inode_fetch(vol, kRootRecord);
  if (!root) return;
  if (dir_lookup_utf16(root, kExtendName, 7) == ~u64{0} && errno == ENOENT)
    chk_index_add_names(root, ext, -1, ~u64{0}, ~u64{0});
  chk_inode_put_or_drop(root);
}

// The references $Extend's entries name, at most 64 (a listing callback).
int collect_ref(void* data, const u16*, u8, u8, s64, u64 mref, u32) {
  auto* refs = static_cast<std::vector<u64>*>(data);
  refs->push_back(mref);
  return refs->size() >= 64 ? 1 : 0;
}

// Whether the record `ref` names is $ObjId: its own first name is "$ObjId"
// under $Extend. An entry of $Extend is not trusted for it: $Quota keeps an
// $O index too, and object ids indexed there would damage it.
bool names_objid(Volume* vol, u64 ref) {
  if (mref_record(ref) < kFirstUserRecord) return false;
  ErrnoKeeper keep;
  Inode* ni = inode_fetch(vol, ref);
  if (!ni) return false;
  bool named = false;
  if (AttrSearch* s = chk_search_new(ni, nullptr)) {
    if (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, s) ==
            0 &&
        !AttrHeader::non_resident(s->attr)) {
      const u8* v = AttrHeader::value(s->attr);
      const u32 len = AttrHeader::value_length(s->attr);
      named = len >= FileNameValue::bytes_for(kObjIdNameUnits) &&
              mref_record(FileNameValue::parent_ref(v)) == kExtendRecord &&
              FileNameValue::name_length(v) == kObjIdNameUnits;
      for (int i = 0; named && i < kObjIdNameUnits; ++i)
        named = le_u16(FileNameValue::name(v), 2 * static_cast<std::size_t>(i)) ==
                kObjIdName[i];
    }
    attr_search_free(s);
  }
  chk_inode_put_or_drop(ni);
  return named;
}

// How far past the first user record $ObjId is looked for when no entry of
// $Extend names it: the formats lay the system files of $Extend out among
// the first records after the reserved ones.
constexpr u64 kObjIdSearchRecords = 64;

// $ObjId found when no entry of $Extend both carries its name and names it
// (a damaged key or reference, which the tree walk mends only after the
// object-id pass, so that the ids would wait for the next run): first among
// the records $Extend's entries name, then among the first records after
// the reserved ones. ~0 when none is.
u64 objid_by_entries(Volume* vol, Inode* ext) {
  ErrnoKeeper keep;
  std::vector<u64> refs;
  s64 position = 0;
  dir_list(ext, &position, &refs, collect_ref);
  for (u64 ref : refs)
    if (names_objid(vol, ref)) return ref;
  const u64 records =
      vol->mft_data && vol->mft_data->initialized_size > 0
          ? static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift
          : 0;
  for (u64 rec = kFirstUserRecord;
       rec < records && rec < kFirstUserRecord + kObjIdSearchRecords; ++rec)
    if (names_objid(vol, rec)) return rec;
  return ~u64{0};
}

}  // namespace

int chk_open_objid_index(Volume* vol, CheckRun* run) {
  run->objid_inode = nullptr;
  Inode* ext = inode_fetch(vol, kExtendRecord);
  // Unreadable, or not in use where NTFS 3 keeps it (what a stop between
  // giving up the record and laying it out anew left): made again, with
  // the index of the files that still name it.
  if (!ext &&
      (errno == EIO || (errno == ENOENT && vol->version_major >= 3)) &&
      chk_rebuild_system_dir(vol, run, mref_make(kExtendRecord, kExtendRecord),
                             mref_make(kRootRecord, kRootRecord),
                             "$Extend") == 0)
    ext = inode_fetch(vol, kExtendRecord);
  if (!ext) return 0;
  // A system file's record is always a base record: a base reference in
  // it is damage, and left there it would have the tree walk take $Extend
  // for an extension record and unlink it. Its attributes of no defined
  // type go now, before its name is mended, not later in the object-id
  // pass with its name among them.
  if (FileRecord::base_reference(ext->record) != 0) {
    FileRecord::set_base_reference(ext->record, 0);
    inode_set_dirty(ext);
  }
  // A record whose attributes cannot be walked to their end after that is
  // rebuilt now, as an unreadable one is: left, it would be rebuilt by the
  // next run, and nothing this run walks through $Extend could be trusted.
  if (chk_scrub_record(vol, ext) == -2) {
    drop_unwritten(ext);
    chk_inode_put_or_drop(ext);
    ext = nullptr;
    if (chk_rebuild_system_dir(vol, run,
                               mref_make(kExtendRecord, kExtendRecord),
                               mref_make(kRootRecord, kRootRecord),
                               "$Extend") == 0)
      ext = inode_fetch(vol, kExtendRecord);
    if (!ext) return 0;
  }
  if (ext->state_bits & IS_RECORD_DIRTY) inode_write_back(ext);
  // Its own name is the one the root lists it under: mended first.
  if (chk_mend_system_dir_name(vol, kExtendRecord) == 1) {
    chk_inode_put_or_drop(ext);
    ext = inode_fetch(vol, kExtendRecord);
    if (!ext) return 0;
  }
  if (vol->version_major >= 3) relink_extend(vol, ext);
  u64 ref = dir_lookup_utf16(ext, kObjIdName, kObjIdNameUnits);
  if (vol->version_major >= 3 &&
      ((ref & (u64{1} << 47)) || !names_objid(vol, ref)))
    ref = objid_by_entries(vol, ext);
  if (!(ref & (u64{1} << 47))) run->objid_inode = inode_fetch(vol, mref_record(ref));
  chk_inode_put_or_drop(ext);
  return 0;
}

// The cursor must be freshly reset; objid_check_one does that after its failed search.
int chk_objid_entry_add(Inode* owner, IndexCursor* cursor, const u8* value,
                        u32 value_len) {
  if (!owner || !cursor || !value || value_len < ObjIdValue::kIdSize) {
    errno = EINVAL;
    return -1;
  }
  // Starts as zeros because a value may hold the id and only part, or none, of what follows it.
  // The missing bytes then go into the entry as zeros, and a longer value is cut at kSize.
  u8 ids[ObjIdValue::kSize] = {};
  std::memcpy(ids, value,
              value_len < ObjIdValue::kSize ? value_len : ObjIdValue::kSize);
  u8 entry[ObjIdIndexEntry::kSize];
  objid_index_entry_put(
      entry, ids,
      objid_file_reference(owner->record_number,
                           FileRecord::sequence(owner->record)));
  return index_insert_entry(cursor, entry);
}

namespace {

// Indexes the $OBJECT_ID the search stands on when $O lacks it.
void objid_check_one(Volume* vol, CheckRun* run, const u8* attr) {
  if (AttrHeader::non_resident(attr) || vol->version_major < 3 ||
      !run->objid_inode)
    return;
  // attr_seek hands out records whose value lies inside them; a value too
  // short for an id is damage that no entry can describe.
  const u32 len = AttrHeader::value_length(attr);
  if (len < ObjIdValue::kIdSize) return;
  const u8* value = AttrHeader::value(attr);
  IndexCursor* cursor = index_cursor_new(run->objid_inode, ObjIdIndexName,
                                         kObjIdIndexNameUnits);
  if (!cursor) return;
  // The order matters: only ENOENT shows that the key is absent, while another error says nothing
  // about it and must not lead to an insertion. The reset clears the failed search before the
  // cursor is used to insert. An id that is already indexed is left as it stands, so of two files
  // with the same id the first one keeps the entry.
  if (index_seek_key(value, ObjIdValue::kIdSize, cursor) != 0 &&
      errno == ENOENT && index_cursor_reset(cursor) == 0 &&
      chk_objid_entry_add(run->inode, cursor, value, len) == 0) {
    index_cursor_mark_dirty(cursor);
    inode_write_back(run->objid_inode);
  }
  index_cursor_free(cursor);
}

// The cursor on $Reparse:$R of the object-id pass, which puts back the
// entry of every reparse point that $R lacks; null outside the pass or
// when the volume has no $Reparse.
IndexCursor* g_reparse_cursor = nullptr;

// Indexes the $REPARSE_POINT the search stands on when $R lacks it.
void reparse_check_one(Volume* vol, CheckRun* run, const u8* attr) {
  if (!g_reparse_cursor || vol->version_major < 3 ||
      AttrHeader::name_units(attr) != 0)
    return;
  u8 tag[4];
  if (!AttrHeader::non_resident(attr)) {
    if (AttrHeader::value_length(attr) < sizeof tag) return;
    std::memcpy(tag, AttrHeader::value(attr), sizeof tag);
  } else {
    // A value too large for its record: the tag from its first cluster.
    AttrHandle* h = attr_acquire(run->inode, AT_REPARSE_POINT, EmptyName, 0);
    if (!h) return;
    const s64 got = attr_read_at(h, 0, sizeof tag, tag);
    attr_release(h);
    if (got != static_cast<s64>(sizeof tag)) return;
  }
  u8 key[ReparseIndexEntry::kKeySize];
  le_put_u32(key, 0, le_u32(tag, 0));
  le_put_u64(key, 4,
             objid_file_reference(run->inode->record_number,
                                  FileRecord::sequence(run->inode->record)));
  IndexCursor* c = g_reparse_cursor;
  if (index_cursor_reset(c) != 0) return;
  if (index_seek_key(key, sizeof key, c) == 0 || errno != ENOENT) return;
  if (reparse_index_insert(run->inode, c, le_u32(tag, 0)) == 0) {
    index_cursor_mark_dirty(c);
    view_index_flush(c);
  }
}

}  // namespace

bool chk_attr_type_defined(const Volume* vol, u32 type) {
  if (type == AT_UNUSED || type == AT_END) return false;
  {
    ErrnoKeeper keep;
    if (attr_def_entry_for(vol, type)) return true;
  }
  for (std::size_t row = 0; row < kAttrDefTableBytes;
       row += AttrDefEntry::kBytes) {
    const u32 t = le_u32(util_attrdef_table, row + AttrDefEntry::kType);
    if (t == 0) break;
    if (t == type) return true;
  }
  return false;
}

namespace {

// Drops the attribute record the search stands on, unless it is all the
// base record holds. True when it went; the search must start again.
bool drop_undefined(AttrSearch* s) {
  const u8* rec = s->record;
  const u32 used = FileRecord::bytes_in_use(rec);
  const u32 first = FileRecord::first_attr_offset(rec);
  const bool alone = used - first ==
                     AttrHeader::length(s->attr) + FileRecord::kEndMarkerBytes;
  if (alone && FileRecord::base_reference(rec) == 0) return false;
  ErrnoKeeper keep;
  return attr_record_delete(s) == 0;
}

// An extension record in use whose own base reference names the file,
// which the attribute list names by another sequence number, is the
// file's all the same: nothing but its base's list names an extension
// record, so the number in its header is what went wrong. It gets the
// list's number back (written at once), rather than the file being lost
// because its extents do not load. Records already attached, free ones
// and another file's are left to the search.
void mend_extent_sequences(Volume* vol, Inode* ni) {
  if (!(ni->state_bits & IS_HAS_ALIST) || !ni->alist_copy ||
      ni->extent_count < 0 || FileRecord::base_reference(ni->record) != 0)
    return;
  ErrnoKeeper keep;
  const u8* list = ni->alist_copy;
  const u32 bytes = ni->alist_bytes;
  const u16 own = FileRecord::sequence(ni->record);
  std::vector<u8> buf(vol->record_bytes);
  for (u32 off = 0; off < bytes && bytes - off >= kAlistMinEntryBytes;) {
    const u32 len = AlistEntry::length(list + off);
    if (len < kAlistMinEntryBytes || len > bytes - off) return;
    const MftRef ref = AlistEntry::file_ref(list + off);
    off += len;
    const u64 record = mref_record(ref);
    const u16 seq = mref_sequence(ref);
    if (record == ni->record_number || seq == 0) continue;
    bool attached = false;
    for (s32 i = 0; i < ni->extent_count; ++i)
      attached = attached || ni->extents[i]->record_number == record;
    if (attached) continue;
    u8* rec = buf.data();
    if (mft_record_fetch(vol, mref_make(record, 0), &rec, nullptr) != 0)
      continue;
    const MftRef base = FileRecord::base_reference(rec);
    if (!(FileRecord::flags(rec) & FR_IN_USE) ||
        FileRecord::sequence(rec) == seq ||
        mref_record(base) != ni->record_number ||
        (mref_sequence(base) != 0 && mref_sequence(base) != own))
      continue;
    FileRecord::set_sequence(rec, seq);
    mft_write_one(vol, mref_make(record, seq), rec);
  }
}

// A second attribute record with the instance number of an earlier one
// in the same record gets a number of its own, above every number the
// record uses. Only where no attribute list names records by instance.
void renumber_duplicate(Inode* ni, u8* rec, u8* attr, std::vector<u16>* seen) {
  const u16 instance = AttrHeader::instance(attr);
  if (std::find(seen->begin(), seen->end(), instance) == seen->end()) {
    seen->push_back(instance);
    return;
  }
  u16 next = FileRecord::next_instance(rec);
  for (u16 used : *seen)
    if (used >= next) next = static_cast<u16>(used + 1);
  AttrHeader::set_instance(attr, next);
  FileRecord::set_next_instance(rec, static_cast<u16>(next + 1));
  seen->push_back(next);
  inode_set_dirty(ni);
}

}  // namespace

int chk_scrub_record(Volume* vol, Inode* ni) {
  mend_extent_sequences(vol, ni);
  AttrSearch* s = chk_search_new(ni, nullptr);
  if (!s) return -1;
  int dropped = 0;
  // Instance numbers only matter within one record; a record of an inode
  // with an attribute list is left to the list's own checks.
  const bool plain = !(ni->state_bits & IS_HAS_ALIST);
  std::vector<u16> seen;
  // Each drop moves the records: the walk starts again, at most once per
  // attribute a record can hold.
  const int max_drops = static_cast<int>(vol->record_bytes / 8);
  for (;;) {
    if (attr_next_record(s) != 0) {
      if (errno == EIO) dropped = -2;
      break;
    }
    // What the list reaches in another file's extension record is that
    // file's: the list is damage.
    if (s->inode && s->inode != ni &&
        (FileRecord::flags(s->record) & FR_IN_USE) &&
        mref_record(FileRecord::base_reference(s->record)) !=
            ni->record_number) {
      dropped = -2;
      break;
    }
    u8* attr = s->attr;
    if (!chk_attr_type_defined(vol, AttrHeader::type(attr))) {
      if (dropped < max_drops && drop_undefined(s)) {
        ++dropped;
        attr_search_reset(s);
        seen.clear();
        continue;
      }
      continue;
    }
    if (plain) renumber_duplicate(ni, s->record, attr, &seen);
  }
  attr_search_free(s);
  return dropped;
}

int chk_objid_check_inode(Volume* vol, CheckRun* run) {
  // Stray types and numbers first: the object ids are then read from a
  // record whose attributes are all the volume's own.
  run->search = nullptr;
  const int scrubbed = chk_scrub_record(vol, run->inode);
  if (scrubbed == -1) return -1;
  if (scrubbed == -2) {
    // Damage the search meets hands the inode over, as the object-id walk
    // always did; an allocation failure says nothing of it.
    if (run->inode->record_number > 15) chk_resolve_flagged_inode(run, 0);
    return 0;
  }
  run->search = chk_search_new(run->inode, nullptr);
  if (!run->search) return -1;
  while (attr_next_record(run->search) == 0) {
    const u8* attr = run->search->attr;
    if (AttrHeader::type(attr) == AT_OBJECT_ID) objid_check_one(vol, run, attr);
    if (AttrHeader::type(attr) == AT_REPARSE_POINT)
      reparse_check_one(vol, run, attr);
  }
  attr_search_free(run->search);
  run->search = nullptr;
  return 0;
}

namespace {

// $ObjId itself before the walk: its own stray attributes go, and a $O
// root that is missing (or went with them) is made again empty, without
// the blocks of the old one; the walk then indexes every object id anew.
void settle_objid_index(Volume* vol, CheckRun* run) {
  Inode* objid = run->objid_inode;
  chk_scrub_record(vol, objid);
  bool changed = objid->state_bits & IS_RECORD_DIRTY;
  {
    ErrnoKeeper keep;
    if (!index_root_peek(objid, ObjIdIndexName, kObjIdIndexNameUnits) &&
        errno == ENOENT &&
        chk_reset_view_index(vol, objid, ObjIdIndexName,
                             kObjIdIndexNameUnits) == 0)
      changed = true;
  }
  // Written now: the walk reads $ObjId's record from the disk again.
  if (changed) inode_write_back(objid);
}

}  // namespace

namespace {

// Whether each of the types 0x10, 0x20, ... 0xFF0 is defined
// (chk_attr_type_defined), asked once between begin and end: 1 or 0, -1
// not asked yet.
s8 g_type_defined[256];

bool type_defined(const Volume* vol, u32 type) {
  if (type >= 0x1000 || (type & 0xF)) return chk_attr_type_defined(vol, type);
  s8& known = g_type_defined[type >> 4];
  if (known < 0) known = chk_attr_type_defined(vol, type) ? 1 : 0;
  return known != 0;
}

}  // namespace

void chk_objid_work_begin(Volume* vol, CheckRun* run) {
  chk_objid_work_end();
  std::memset(g_type_defined, -1, sizeof g_type_defined);
  if (run && run->objid_inode) settle_objid_index(vol, run);
  // $R is kept in step with the reparse points the same way.
  if (vol && vol->version_major >= 3)
    g_reparse_cursor =
        view_index_open(vol, "$Reparse", ReparseIndexName, kReparseIndexNameUnits);
}

void chk_objid_work_end() {
  if (!g_reparse_cursor) return;
  ErrnoKeeper keep;
  view_index_close(g_reparse_cursor, false);
  g_reparse_cursor = nullptr;
}

bool chk_objid_attr_has_work(const Volume* vol, const CheckRun* run,
                             const u8* attr) {
  const u32 type = AttrHeader::type(attr);
  if (!type_defined(vol, type)) return true;
  if (vol->version_major < 3) return false;
  if (type == AT_OBJECT_ID) return run->objid_inode != nullptr;
  return type == AT_REPARSE_POINT && g_reparse_cursor &&
         AttrHeader::name_units(attr) == 0;
}

bool chk_instances_repeat(const u8* const* attrs, u32 count) {
  for (u32 i = 1; i < count; ++i)
    for (u32 k = 0; k < i; ++k)
      if (AttrHeader::instance(attrs[i]) == AttrHeader::instance(attrs[k]))
        return true;
  return false;
}

int chk_objid_pass(Volume* vol, CheckRun* run) {
  int status;
  if (run->objid_done) {
    // The shared MFT scan did the walk's work as it went.
    status = run->objid_status;
  } else {
    chk_objid_work_begin(vol, run);
    status = chk_for_each_record(vol, run, chk_objid_check_inode);
    chk_objid_work_end();
  }
  run->objid_done = 0;
  if (run->objid_inode) {
    ErrnoKeeper keep;
    chk_inode_put_or_drop(run->objid_inode);
    run->objid_inode = nullptr;
  }
  return status;
}

// --- $AttrDef.

int chk_rewrite_attrdef(Volume* vol) {
  if (!vol) {
    errno = EINVAL;
    return -1;
  }
  // The existing buffer is reused if it is large enough. Otherwise the new one is allocated before
  // the old one is freed, so running out of memory leaves the volume with its previous table.
  if (!vol->attrdef_table ||
      vol->attrdef_bytes < static_cast<s32>(kAttrDefTableBytes)) {
    auto* table = static_cast<AttrDefEntry*>(std::malloc(kAttrDefTableBytes));
    if (!table) {
      errno = ENOMEM;
      return -1;
    }
    std::free(vol->attrdef_table);
    vol->attrdef_table = table;
  }
  std::memcpy(vol->attrdef_table, util_attrdef_table, kAttrDefTableBytes);
  vol->attrdef_bytes = static_cast<s32>(kAttrDefTableBytes);

  Inode* ni = inode_fetch(vol, kAttrDefRecord);
  if (!ni) return -1;
  AttrHandle* data = attr_acquire(ni, AT_DATA, EmptyName, 0);
  if (!data) {
    ErrnoKeeper keep;
    chk_inode_put_or_drop(ni);
    return -1;
  }
  // A table that did not reach the disk is reported, though the run goes
  // on: the volume's copy in memory is whole either way.
  const s64 n = attr_write_at(data, 0, kAttrDefTableBytes, util_attrdef_table);
  // A short write may set no errno, so it is reported as EIO. The value is taken now because the
  // release and the put below can overwrite errno.
  const int saved = n < 0 ? errno : EIO;
  attr_release(data);
  const int put = chk_inode_put_or_drop(ni);
  // A failed write takes precedence over the result of the put.
  if (n != static_cast<s64>(kAttrDefTableBytes)) {
    errno = saved;
    return -1;
  }
  return put;
}

// --- $Secure.

ChkSecureCtx* chk_secure_ctx_new(Volume* vol) {
  // Comes from calloc, which zeroes the remaining fields and lets chk_check_secure own the context
  // through a MallocPtr.
  auto* ctx = static_cast<ChkSecureCtx*>(std::calloc(1, sizeof(ChkSecureCtx)));
  if (!ctx) {
    errno = ENOMEM;
    return nullptr;
  }
  ctx->magic = kChkSecureMagic;
  ctx->vol = vol;
  vol->sec_options = 0;
  // The result is not examined here; chk_check_secure tells from vol->sec_store_inode whether the
  // store was attached.
  sec_attach_secure_store(vol);
  return ctx;
}

namespace {

// Whether both indexes hold the entry: 1 when they do, 0 when not, -1
// with errno when a cursor cannot be reset.
int secure_entry_indexed(Volume* vol, const SdsEntryHeader& h) {
  u8 sdh_key[8];
  le_put_u32(sdh_key, 0, h.hash);
  le_put_u32(sdh_key, 4, h.security_id);
  IndexCursor* sdh = vol->sdh_cursor;
  if (index_cursor_reset(sdh) != 0) return -1;
  if (index_seek_key(sdh_key, sizeof sdh_key, sdh) != 0 ||
      sdh->key_len < SdhEntry::kKeySize || le_u32(sdh->key, 0) != h.hash ||
      le_u32(sdh->key, 4) != h.security_id)
    return 0;
  u8 sii_key[4];
  le_put_u32(sii_key, 0, h.security_id);
  IndexCursor* sii = vol->sii_cursor;
  if (index_cursor_reset(sii) != 0) return -1;
  if (index_seek_key(sii_key, sizeof sii_key, sii) != 0 ||
      sii->key_len < SiiEntry::kKeySize ||
      le_u32(sii->key, 0) != h.security_id)
    return 0;
  return 1;
}

}  // namespace

int chk_verify_secure_indexes(AttrHandle* sds, u64 end, ChkSecureCtx* ctx) {
  Volume* vol = ctx ? ctx->vol : nullptr;
  if (!sds || !vol || !vol->sii_cursor || !vol->sdh_cursor) {
    errno = EINVAL;
    return -1;
  }
  // Every block is mended and looked at, also after a missing entry: the
  // rebuild reads what the mending wrote.
  bool missing = false;
  const int r = sds_each_block(sds, end, [&](SdsBlock* b) {
    if (sds_mend_halves(sds, b) != 0) return -1;
    return sds_each_entry(*b, [&](const SdsEntryHeader& h) {
      if (missing) return 0;
      const int in = secure_entry_indexed(vol, h);
      if (in < 0) return -1;
      missing = in == 0;
      return 0;
    });
  });
  if (r != 0) return -1;
  return missing ? 1 : 0;
}

// Inserts into $SII first, then $SDH. If the second insertion fails, the first is not undone; the
// rebuild stops there and reports the error.
int chk_add_secure_index_entries(Volume* vol, u32 hash, u32 id, u64 offset,
                                 u32 length) {
  const SdsEntryHeader h{hash, id, offset, length};
  u8 sii[SiiEntry::kSize];
  sec_sii_entry_put(sii, h);
  if (index_cursor_reset(vol->sii_cursor) != 0 ||
      index_insert_entry(vol->sii_cursor, sii) != 0)
    return -1;
  u8 sdh[SdhEntry::kSize];
  sec_sdh_entry_put(sdh, h);
  if (index_cursor_reset(vol->sdh_cursor) != 0 ||
      index_insert_entry(vol->sdh_cursor, sdh) != 0)
    return -1;
  return 0;
}

namespace {

// An attribute that does not exist is passed over, since a damaged $Secure may lack any of them.
// One length serves both index names.
void drop_secure_attr(Inode* secure, u32 type, const u16* name) {
  ErrnoKeeper keep;
  AttrHandle* h = attr_acquire(secure, type, name, kSecureIndexNameUnits);
  if (!h) return;
  attr_delete(h);
  attr_release(h);
}

// Writes what the cursors changed and $Secure. 0 or -1 with the first errno.
int flush_secure(Volume* vol) {
  // All three steps run even if one fails, so that as much as possible reaches the disk.
  int kept = 0;
  if (index_cursor_reset(vol->sii_cursor) != 0) util_keep_first_errno(&kept);
  if (index_cursor_reset(vol->sdh_cursor) != 0) util_keep_first_errno(&kept);
  if (inode_write_back(vol->sec_store_inode) != 0) util_keep_first_errno(&kept);
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

}  // namespace

int chk_rebuild_secure_indexes(CheckRun* run, AttrHandle* sds, u64 end,
                               ChkSecureCtx* ctx) {
  Volume* vol = ctx ? ctx->vol : nullptr;
  if (!run || !sds || !vol || !vol->sec_store_inode || !vol->sii_cursor ||
      !vol->sdh_cursor) {
    errno = EINVAL;
    return -1;
  }
  Inode* secure = vol->sec_store_inode;
  // The cursors must let go of the roots and allocations before those go.
  if (index_cursor_reset(vol->sii_cursor) != 0 ||
      index_cursor_reset(vol->sdh_cursor) != 0)
    return -1;
  drop_secure_attr(secure, AT_INDEX_ROOT, SdhName);
  drop_secure_attr(secure, AT_INDEX_ROOT, SiiName);
  drop_secure_attr(secure, AT_BITMAP, SdhName);
  drop_secure_attr(secure, AT_BITMAP, SiiName);
  drop_secure_attr(secure, AT_INDEX_ALLOCATION, SdhName);
  drop_secure_attr(secure, AT_INDEX_ALLOCATION, SiiName);
  if (chk_create_index_root(secure, SdhName, kSecureIndexNameUnits, 0,
                            kCollationSecurityHash) != 0 ||
      chk_create_index_root(secure, SiiName, kSecureIndexNameUnits, 0,
                            kCollationU32) != 0)
    return -1;

  chk_id_set_clear(run);
  const int status = sds_each_block(sds, end, [&](SdsBlock* b) {
    return sds_each_entry(*b, [&](const SdsEntryHeader& h) {
      const int added = chk_id_set_add(run, h.security_id);
      if (added < 0 ||
          (added == 1 &&
           chk_add_secure_index_entries(vol, h.hash, h.security_id, h.offset,
                                        h.length) != 0))
        return -1;
      return 0;
    });
  });
  chk_id_set_clear(run);
  if (status != 0) {
    ErrnoKeeper keep;
    flush_secure(vol);
    return -1;
  }
  return flush_secure(vol);
}

namespace {

// The bytes of $SDS that hold what was written: its initialised size,
// when the three sizes nest and what is allocated fits in the volume; -1
// otherwise.
s64 sds_readable_bytes(const Volume* vol, const AttrHandle* sds) {
  s64 volume_bytes;
  if (__builtin_mul_overflow(vol->cluster_count, s64{vol->cluster_bytes},
                             &volume_bytes))
    return -1;
  if (sds->initialized_size < 0 || sds->initialized_size > sds->data_size ||
      sds->data_size > sds->allocated_size ||
      sds->allocated_size > volume_bytes)
    return -1;
  return sds->initialized_size;
}

// Frees both cursors and releases $Secure, whatever fails. 0, or -1 with
// the first errno.
int close_secure(Volume* vol) {
  // Without the inode the cursors are not touched either.
  if (!vol->sec_store_inode) return 0;
  int kept = 0;
  // The cursors work on indexes inside $Secure, so they go before the inode. The pointers are
  // cleared afterwards, which makes a second call do nothing.
  if (index_cursor_free(vol->sii_cursor) != 0) util_keep_first_errno(&kept);
  if (index_cursor_free(vol->sdh_cursor) != 0) util_keep_first_errno(&kept);
  if (chk_inode_put_or_drop(vol->sec_store_inode) != 0)
    util_keep_first_errno(&kept);
  vol->sec_store_inode = nullptr;
  vol->sii_cursor = nullptr;
  vol->sdh_cursor = nullptr;
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

}  // namespace

int chk_check_secure(Volume* vol, CheckRun* run) {
  if (!vol || !run) {
    errno = EINVAL;
    return -1;
  }
  if (vol->version_major < 3) return 0;
  MallocPtr<ChkSecureCtx> ctx(chk_secure_ctx_new(vol));
  if (!ctx) return -1;
  int status = -1;
  AttrHandle* sds = nullptr;
  if (vol->sec_store_inode)
    sds = attr_acquire(vol->sec_store_inode, AT_DATA, SdsName, kSdsNameUnits);
  else if (errno == 0)
    errno = EIO;
  if (sds) {
    // $SDS is read in blocks of what its sizes say it holds: they must
    // agree with each other and with the volume before anything is read.
    const s64 end = sds_readable_bytes(vol, sds);
    if (end < 0) {
      errno = EIO;
    } else {
      status = chk_verify_secure_indexes(sds, static_cast<u64>(end), ctx.get());
      if (status > 0)
        status = chk_rebuild_secure_indexes(run, sds, static_cast<u64>(end),
                                            ctx.get());
    }
    ErrnoKeeper keep;
    attr_release(sds);
  }
  // The check's own errno wins over the clean-up's.
  int saved = errno;
  if (close_secure(vol) != 0 && status == 0) {
    saved = errno;
    status = -1;
  }
  errno = saved;
  return status;
}

// --- The MFT bitmap.

int chk_mft_bit_wanted(u64 r, bool opens, const u8* raw, u8 current) {
  if ((r < kFirstUserRecord && current) || opens) return 1;
  if (raw)
    return (FileRecord::flags(raw) & FR_IN_USE) &&
                   !(FileRecord::base_reference(raw) & (u64{1} << 47))
               ? 1
               : 0;
  // The system files' records are never wiped: they are repaired, if at
  // all, when the volume is recovered.
  return r >= kFirstUserRecord ? -1 : 0;
}

int chk_wipe_broken_record(Volume* vol, u64 record_number) {
  // Zeroes a record only if it carries the FILE signature and its fixups do not match. A record
  // that cannot be read in full, lacks the signature or passes the fixup test is left alone with a
  // result of 0.
  if (!vol || !vol->mft_data) {
    errno = EINVAL;
    return -1;
  }
  const s64 bytes = vol->record_bytes;
  s64 pos;
  // Turns the record number into a byte offset: record 30 with 1024-byte records lies at 30720. A
  // number too large for the offset is refused.
  if (__builtin_mul_overflow(static_cast<s64>(record_number), bytes, &pos)) {
    errno = EIO;
    return -1;
  }
  MallocPtr<u8> rec(static_cast<u8*>(std::malloc(static_cast<size_t>(bytes))));
  MallocPtr<u8> copy(static_cast<u8*>(std::malloc(static_cast<size_t>(bytes))));
  if (!rec || !copy) {
    errno = ENOMEM;
    return -1;
  }
  // The raw bytes at the record's place: $MFT:$DATA maps it, whatever the
  // cluster and record sizes.
  if (attr_read_at(vol->mft_data, pos, bytes, rec.get()) != bytes ||
      !FileRecord::is_file(rec.get()))
    return 0;
  // Removing the fixups changes the buffer, so the test runs on a copy.
  std::memcpy(copy.get(), rec.get(), static_cast<size_t>(bytes));
  // Only EIO stands for mismatched fixups; a failure of another kind is no ground for destroying
  // the record.
  if (util_fixup_remove(copy.get(), static_cast<u32>(bytes)) == 0 ||
      errno != EIO)
    return 0;
  std::memset(rec.get(), 0, static_cast<size_t>(bytes));
  if (attr_write_in_place(vol->mft_data, pos, bytes, rec.get()) != bytes)
    return -1;
  // The mirror keeps what $MFT holds for the records it covers.
  if (record_number < vol->mirror_records && vol->mirror_data &&
      attr_write_in_place(vol->mirror_data, pos, bytes, rec.get()) != bytes)
    return -1;
  return 0;
}

namespace {

// The bit record r should have.
u8 wanted_bit(Volume* vol, u64 r, u8 current) {
  if (r < kFirstUserRecord && current) return 1;
  if (Inode* ni = inode_fetch(vol, r)) {
    chk_inode_put(ni);
    return 1;
  }
  u8* rec = nullptr;
  const bool read = mft_record_fetch(vol, r, &rec, nullptr) == 0;
  const int want = chk_mft_bit_wanted(r, false, read ? rec : nullptr, current);
  std::free(rec);
  if (want >= 0) return static_cast<u8>(want);
  chk_wipe_broken_record(vol, r);
  return 0;
}

// What decides each bit of one bringing in line.
struct BitRule {
  virtual ~BitRule() = default;
  virtual u8 want(Volume* vol, CheckRun* run, u64 r, u8 current) = 0;
};

// The bit record r should have: as the shared MFT scan noted it while
// nothing was written since, else (or when it noted to ask) as the record
// says now.
struct NotedBit final : BitRule {
  u8 want(Volume* vol, CheckRun* run, u64 r, u8 current) override {
    if (!chk_record_table_valid(run->records, vol))
      return wanted_bit(vol, r, current);
    switch (chk_record_table_get(run->records, r) & RT_MFT_MASK) {
      case RT_MFT_SET:
        return 1;
      case RT_MFT_CLEAR:
        return 0;
      default:
        return wanted_bit(vol, r, current);
    }
  }
};

// A clear bit over a record in use (by the rule of wanted_bit: it opens,
// or its header says so) is set; every other bit stays. The records are
// read through a cache of $MFT pieces and opened where they lie, so that
// the free records of a clean volume cost no read each.
struct UsedBit final : BitRule {
  // The free records of a clean volume lie together at the end of its
  // $MFT: pieces of moderate size serve them, and larger ones, given back
  // at once, would leave the scan that follows a heap grown by them.
  static constexpr u32 kUsedPiece = 256 << 10;
  explicit UsedBit(Volume* vol) : cache(mft_cache_new(vol, 0, kUsedPiece)) {}
  ~UsedBit() override { mft_cache_free(cache); }
  u8 want(Volume* vol, CheckRun*, u64 r, u8 current) override {
    if (current) return 1;
    ChkRecordAt at;
    Inode in_place;
    RecordShape shape;
    chk_record_at(vol, cache, r, &in_place, &shape, &at);
    const int used = chk_mft_bit_wanted(r, at.opens, at.raw, 0);
    if (at.inode) inode_close_in_place(at.inode);
    return used == 1 ? 1 : 0;
  }
  MftCache* cache;
};

// Gives every bit of $MFT:$BITMAP below the initialized records the value
// `rule` chooses, writing back only the changed bytes of each piece.
int mft_bitmap_bring_in_line(Volume* vol, CheckRun* run, BitRule* rule) {
  if (!vol || !run || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  ProgressMeter meter;
  chk_progress_init(&meter, 0, records ? records - 1 : 0,
                    static_cast<int>(run->flags));
  AttrHandle* bitmap = vol->mft_bitmap;
  // Pieces of 1 MiB, or one of the bitmap's bytes when it holds fewer (of
  // the records' bits: the bitmap may run on past them): a piece that
  // large and given back at once would leave the passes after this one a
  // heap grown by it.
  const u64 bitmap_bytes = records / 8 + 1;
  const s64 piece_bytes =
      bitmap_bytes < static_cast<u64>(kBitmapPiece) ? static_cast<s64>(bitmap_bytes)
                                                    : kBitmapPiece;
  // Filled by each read before it is looked at.
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[piece_bytes]);
  if (!buffer) {
    errno = ENOMEM;
    return -1;
  }
  u8* piece = buffer.get();
  for (s64 pos = 0;; ) {
    const s64 got = attr_read_at(bitmap, pos, piece_bytes, piece);
    if (got < 0) return -1;
    if (got == 0) return 0;
    s64 low = got;  // the changed bytes [low, high)
    s64 high = 0;
    const u64 first = static_cast<u64>(pos) * 8;
    for (s64 bit = 0; bit < got * 8 && first + static_cast<u64>(bit) < records;
         ++bit) {
      const u64 r = first + static_cast<u64>(bit);
      chk_progress_update(&meter, r);
      const u8 now = bitmap_bit_get(piece, bit);
      const u8 want = rule->want(vol, run, r, now);
      if (want != now) {
        bitmap_bit_set(piece, bit, want);
        vol->free_record_total += want ? -1 : 1;
        if (bit / 8 < low) low = bit / 8;
        high = bit / 8 + 1;
      }
    }
    for (s64 done = low; done < high;) {
      const s64 n =
          attr_write_at(bitmap, pos + done, high - done, piece + done);
      if (n <= 0) return errno ? -errno : -EIO;
      done += n;
    }
    if (first + static_cast<u64>(got) * 8 >= records) return 0;
    pos += got;
  }
}

}  // namespace

int chk_mft_bitmap_check(Volume* vol, CheckRun* run) {
  NotedBit rule;
  return mft_bitmap_bring_in_line(vol, run, &rule);
}

int chk_mft_bitmap_mark_used(Volume* vol, CheckRun* run) {
  if (!vol || !vol->mft_data) {
    errno = EINVAL;
    return -1;
  }
  UsedBit rule(vol);
  if (!rule.cache) return -1;
  return mft_bitmap_bring_in_line(vol, run, &rule);
}

}  // namespace oak
