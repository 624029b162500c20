// Directory lookup, path walk and listing over the $I30 index.
#include "attrs/dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr_read.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/unicode.h"
#include "attrs/inode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Records 0..15 are listed under VS_LIST_SYSTEM alone; dir_emit_entry does not look at their
// hidden flag.
constexpr u64 kSystemRecords = 16;
// Bounds the descent in dir_lookup_utf16 and sizes its array of visited VCNs, so the two have to
// change together.
constexpr int kMaxLevels = 32;
// Bytes of $I30 bitmap that dir_list reads at a time; one chunk covers 4096 * 8 = 32768 index
// blocks.
constexpr s64 kBitmapChunk = 4096;
// The failure result of the functions here that return a reference. find_in_node refuses an entry
// holding this value, so a lookup that succeeds cannot return it.
constexpr u64 kBadRef = ~u64{0};

// What a directory walk holds; released in reverse when it goes out of
// scope, with errno as the walk left it.
struct DirHold {
  // These stay null until a walk needs them; a lookup that ends in the root never sets `alloc` or
  // `bitmap`.
  AttrSearch* search = nullptr;
  AttrHandle* alloc = nullptr;
  AttrHandle* bitmap = nullptr;
  ~DirHold() {
    // Declared before the releases so that it is destroyed after them; moved below, it would keep
    // whatever errno they left behind.
    ErrnoKeeper keep;
    attr_release(bitmap);
    attr_release(alloc);
    attr_search_free(search);
  }
};

// Index blocks smaller than a cluster are numbered in 512-byte units, others in clusters. With
// 4096-byte clusters and 1024-byte blocks the shift is 9, so the block at byte 3072 has VCN 6.
u8 vcn_shift_of(const Volume* vol, u32 block_size) {
  return block_size < vol->cluster_bytes ? 9 : vol->cluster_shift;
}

// Rounds up: 4096 gives 12, 4097 gives 13, and both 0 and 1 give 0. `v` must not exceed 2^31, or
// the shift would reach the width of the type.
int log2_of(u32 v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

CaseMode case_mode_of(const Volume* vol) {
  return (vol->state_bits & VS_CASE_SENSITIVE) ? CASE_SENSITIVE : IGNORE_CASE;
}

// The $I30 root of a directory, its search held by `hold`. The locate
// checks the root's bytes against its attribute and record; a missing or
// refused root is a malformed directory.
u8* dir_root(Inode* dir, DirHold* hold) {
  u8* root = index_root_locate(dir, I30Name, kI30NameUnits, &hold->search);
  if (!root) {
    // ENOENT has to keep meaning "no such name" for callers of the lookup, so a directory without
    // a root must not report it.
    if (errno == ENOENT || errno == EINVAL) errno = EIO;
    return nullptr;
  }
  // Callers allocate a buffer of this size and derive shifts from it, so it is checked before the
  // root is handed out.
  if (!index_block_size_ok(IndexRootValue::block_size(root))) {
    errno = EIO;
    return nullptr;
  }
  return root;
}

// Both kinds are non-negative, which leaves -1 free for entry_check's failure.
enum EntryKind { kNamed, kEnd };

// Checks the entry at `off` of a node whose used part ends at `used`: its
// header and key inside the used part, room for a child VCN when flagged,
// and the key a $FILE_NAME that holds its name. kNamed, kEnd, or -1 with
// EIO. A length of 0 is taken as an end only when it is flagged so.
int entry_check(const u8* header, u64 off, u64 used) {
  // The fixed header has to lie inside the used part before its length and flags can be read.
  if (off + IndexKeyEntry::kHeaderBytes > used) {
    errno = EIO;
    return -1;
  }
  const u8* e = header + off;
  const u64 len = IndexKeyEntry::length(e);
  const u16 flags = IndexKeyEntry::flags(e);
  const u64 child_room = (flags & IE_NODE) ? IndexKeyEntry::kChildVcnBytes : 0;
  if (flags & IE_END) {
    // An end entry's key is not examined, so it needs room just for the header and the optional
    // child VCN.
    if (len < IndexKeyEntry::kHeaderBytes + child_room || off + len > used) {
      errno = EIO;
      return -1;
    }
    return kEnd;
  }
  // A checked entry is at least a header long, so the loops that add its length to `off` always
  // move forward; a zero length cannot hold them in place.
  const u64 key_len = IndexKeyEntry::key_length(e);
  if (len < IndexKeyEntry::kHeaderBytes + key_len + child_room ||
      off + len > used ||
      !filename_value_fits(IndexKeyEntry::key(e), key_len)) {
    errno = EIO;
    return -1;
  }
  return kNamed;
}

// The name of a checked entry, copied out of the (unaligned) key.
u32 entry_name(const u8* e, u16* out) {
  // Call this after entry_check has accepted the entry. `out` needs room for
  // FileNameValue::kMaxNameUnits units, and no terminator is written.
  const u8* key = IndexKeyEntry::key(e);
  const u32 units = FileNameValue::name_length(key);
  std::memcpy(out, FileNameValue::name(key), 2u * units);
  return units;
}

enum FindResult { kFound, kDescend, kAbsent };

// Searches one node for the name. kFound with *ref, kDescend with *child,
// kAbsent; -1 with EIO for a bad entry or a negative child VCN.
int find_in_node(const Volume* vol, const u8* header, const u16* name,
                 u32 name_len, u64* ref, s64* child) {
  const CaseMode mode = case_mode_of(vol);
  // entry_check holds every entry to this limit, but the limit itself comes from the node header,
  // so the node must have been checked before it gets here.
  const u64 used = IndexNodeHeader::index_length(header);
  u64 off = IndexNodeHeader::entries_offset(header);
  u16 units[FileNameValue::kMaxNameUnits];
  const u8* e;
  for (;;) {
    const int kind = entry_check(header, off, used);
    if (kind < 0) return -1;
    e = header + off;
    // The name sorts after every key in the node; `e` now rests on the end entry, whose child, if
    // it has one, covers that range.
    if (kind == kEnd) break;
    const u32 n = entry_name(e, units);
    const int order = uni_names_order(name, name_len, units, n, mode,
                                      vol->upcase_table, vol->upcase_units);
    // Entries are in ascending order, so once the name sorts before this one it cannot come later
    // in the node. `e` stays here because this entry's child is the subtree to search next.
    if (order < 0) break;
    if (order == 0) {
      *ref = IndexKeyEntry::file_ref(e);
      // All ones names no record and would read as the failure result.
      if (*ref == kBadRef) {
        errno = EIO;
        return -1;
      }
      return kFound;
    }
    off += IndexKeyEntry::length(e);
  }
  // Without a child there is nowhere left to look, in a leaf or in a root that holds the whole
  // index.
  if (!(IndexKeyEntry::flags(e) & IE_NODE)) return kAbsent;
  *child = index_entry_child_vcn(e);
  if (*child < 0) {
    errno = EIO;
    return -1;
  }
  return kDescend;
}

// Reads the index block at `vcn` and checks it. 0, or -1 with errno (a
// failed read keeps its own; short reads and bad blocks are EIO).
int read_block(AttrHandle* alloc, s64 vcn, u8 shift, u32 block_size,
               u8* buf) {
  // Keeps `vcn << shift` from overflowing: with a shift of 12 the largest VCN accepted is
  // INT64_MAX >> 12.
  if (vcn < 0 || vcn > (INT64_MAX >> shift)) {
    errno = EIO;
    return -1;
  }
  // The result counts blocks, not bytes: one block of block_size is asked for, so 1 is full
  // success.
  const s64 n = attr_read_protected(alloc, vcn << shift, 1, block_size, buf);
  if (n < 0) return -1;
  if (n != 1) {
    errno = EIO;
    return -1;
  }
  return index_block_sane(buf, block_size, vcn, true) ? 0 : -1;
}

// Calls back with one name of the listing; the name is a copy, so it is
// aligned whatever the entry's place.
int emit_dot(DirListCallback cb, void* cb_data, const char* text, u8 len,
             s64 position, u64 ref) {
  // For "." the second unit is the string's terminator, so reading text[1] stays in bounds; `len`
  // tells the callback how many units count.
  u16 name[2] = {static_cast<u16>(text[0]), static_cast<u16>(text[1])};
  return cb(cb_data, name, len, NS_POSIX, position, ref, 4);
}

}  // namespace

// Searches the root node first, then follows one child VCN per level through the index blocks
// until the name is found or a node without a suitable child shows it is absent. Returns the
// entry's file reference, or kBadRef with errno; ENOENT is kept for a name that is not there.
u64 dir_lookup_utf16(Inode* dir, const u16* name, int name_len) {
  if (!dir || !dir->record || !dir->volume || !name || name_len < 1) {
    errno = EINVAL;
    return kBadRef;
  }
  const Volume* vol = dir->volume;
  DirHold hold;
  u8* root = dir_root(dir, &hold);
  if (!root) return kBadRef;
  const u32 block_size = IndexRootValue::block_size(root);
  const u8 shift = vcn_shift_of(vol, block_size);
  const u32 len = static_cast<u32>(name_len);

  u64 ref = 0;
  s64 child = 0;
  int r = find_in_node(vol, IndexRootValue::node(root), name, len, &ref,
                       &child);
  if (r < 0) return kBadRef;
  if (r == kFound) return ref;
  if (r == kAbsent) {
    errno = ENOENT;
    return kBadRef;
  }
  // Acquired after the root search, so a directory that fits in its root needs no
  // $INDEX_ALLOCATION for a lookup.
  hold.alloc = attr_acquire(dir, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits);
  MallocPtr<u8> buf(static_cast<u8*>(std::malloc(block_size)));
  // Either failure is reported as EIO: the root has just pointed into an allocation, so its
  // absence is damage, not a missing name.
  if (!hold.alloc || !buf) {
    errno = EIO;
    return kBadRef;
  }
  // The VCNs passed through: a child that is already among them would lead
  // round in a circle.
  s64 path[kMaxLevels];
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxLevels) {
      errno = EIO;
      return kBadRef;
    }
    // If the path so far is {0, 4} and block 4 leads back to VCN 0, the walk stops here at depth 2
    // instead of running on to kMaxLevels.
    for (int d = 0; d < depth; ++d) {
      if (path[d] == child) {
        errno = EIO;
        return kBadRef;
      }
    }
    path[depth] = child;
    const s64 vcn = child;
    if (read_block(hold.alloc, vcn, shift, block_size, buf.get()) != 0)
      return kBadRef;
    const u8* node = IndxBlock::node(buf.get());
    r = find_in_node(vol, node, name, len, &ref, &child);
    if (r < 0) return kBadRef;
    if (r == kFound) return ref;
    if (r == kAbsent) {
      errno = ENOENT;
      return kBadRef;
    }
    // The entry claims a child while its node's header says the node has none; the contradiction
    // is taken as damage.
    if (!(IndexNodeHeader::flags(node) & kIndexNodeHasChildren)) {
      errno = EIO;
      return kBadRef;
    }
  }
}

// Unless the volume is case sensitive, the text is upcased before it is converted to UTF-16. A
// conversion that yields no units is refused by dir_lookup_utf16 with EINVAL.
u64 dir_lookup_text(Inode* dir, const char* text) {
  if (!dir || !dir->volume || !text) {
    errno = EINVAL;
    return kBadRef;
  }
  const Volume* vol = dir->volume;
  MallocPtr<char> upcased;
  if (!(vol->state_bits & VS_CASE_SENSITIVE)) {
    upcased.reset(
        uni_utf8_upcase(text, vol->upcase_table, vol->upcase_units));
    if (!upcased) return kBadRef;
    // `text` now points into `upcased`, which is why that owner is declared outside this block.
    text = upcased.get();
  }
  u16* raw = nullptr;
  const int units = uni_from_locale(text, &raw);
  // Takes ownership before the result is checked, so the buffer is freed on the error path too.
  MallocPtr<u16> name(raw);
  if (units < 0) return kBadRef;
  return dir_lookup_utf16(dir, name.get(), units);
}

// Resolves one component at a time, holding at most one inode of its own besides `start`. `start`
// is never released here, and a path that is empty or all slashes returns `start` itself, so a
// caller must compare the two before releasing both.
Inode* dir_open_path(Volume* vol, Inode* start, const char* path) {
  if (!vol || !path) {
    errno = EINVAL;
    return nullptr;
  }
  // Components are cut out by overwriting slashes with terminators, which needs a writable copy.
  MallocPtr<char> copy(strdup(path));
  if (!copy) {
    errno = ENOMEM;
    return nullptr;
  }
  // Leading slashes are skipped, not taken as "from the root": with a `start`, "/a" is looked up
  // in `start`.
  char* p = copy.get();
  while (*p == '/') ++p;
  Inode* cur = start;
  if (!cur) {
    cur = inode_fetch(vol, SystemRecord::kRoot);
    if (!cur) {
      errno = EIO;
      return nullptr;
    }
  }
  int err = 0;
  while (*p) {
    char* slash = std::strchr(p, '/');
    if (slash) *slash = '\0';
    u16* raw = nullptr;
    const int units = uni_from_locale(p, &raw);
    MallocPtr<u16> name(raw);
    if (units < 0) {
      err = errno;
      break;
    }
    if (static_cast<u32>(units) > FileNameValue::kMaxNameUnits) {
      err = ENAMETOOLONG;
      break;
    }
    const u64 ref = dir_lookup_utf16(cur, name.get(), units);
    // Whatever made the lookup fail, the caller sees ENOENT; the lookup's own errno is not passed
    // on.
    if (ref == kBadRef) {
      err = ENOENT;
      break;
    }
    // The reference is already copied out, so the parent can go before the child is fetched. For
    // "a/b", `a` is released here once `b` has been found in it.
    if (cur != start) {
      Inode* done = cur;
      cur = start;  // whatever happens to it, the walk no longer holds it
      if (inode_release(done) != 0) {
        err = errno;
        break;
      }
    }
    cur = inode_fetch(vol, mref_record(ref));
    if (!cur) {
      err = EIO;
      // Nothing was fetched, so `cur` goes back to `start` and the cleanup below has nothing to
      // release.
      cur = start;
      break;
    }
    // The last component ends the walk here. With a trailing slash, as in "a/", the loop condition
    // ends it instead, with the same result.
    if (!slash) break;
    p = slash + 1;
    while (*p == '/') ++p;
  }
  if (err == 0) return cur;
  // The walk's own error is the one reported, whatever the release says.
  if (cur && cur != start) inode_release(cur);
  errno = err;
  return nullptr;
}

// Uses the first $FILE_NAME the search yields, so for a file with several names this is the parent
// of that one name.
u64 dir_parent_reference(Inode* inode) {
  if (!inode || !inode->record) {
    errno = EINVAL;
    return kBadRef;
  }
  MallocPtr<AttrSearch> search(attr_search_new(inode, nullptr));
  if (!search) return kBadRef;
  if (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                search.get()) != 0)
    return kBadRef;
  const u8* attr = search->attr;
  const u64 attr_len = AttrHeader::length(attr);
  const u64 value_off = AttrHeader::value_offset(attr);
  const u64 value_len = AttrHeader::value_length(attr);
  // The order matters: value_off is compared with attr_len first, so the unsigned subtraction
  // after it cannot wrap. The parent reference takes the first 8 bytes of the value, hence the
  // minimum.
  if (AttrHeader::non_resident(attr) ||
      attr_len < AttrHeader::kResidentHeaderBytes || value_off > attr_len ||
      value_len > attr_len - value_off || value_len < 8) {
    errno = EIO;
    return kBadRef;
  }
  return FileNameValue::parent_ref(attr + value_off);
}

// Expects an entry that entry_check has accepted. *position is set before any filtering or
// callback, so when the callback returns non-zero it still names this entry, and the next dir_list
// call offers it again.
int dir_emit_entry(Inode* dir, s64* position, u8 vcn_shift, int node_kind,
                   const u8* node_base, const u8* entry, void* cb_data,
                   DirListCallback callback) {
  const Volume* vol = dir->volume;
  const s64 offset = entry - node_base;
  // Root entries use their offset in the root value; block entries are placed after record_bytes.
  // With 1024-byte records, shift 12, VCN 2 and offset 64, the position is 1024 + 8192 + 64 =
  // 9280.
  if (node_kind == 0) {
    *position = offset;
  } else {
    *position = static_cast<s64>(vol->record_bytes) +
                (IndxBlock::vcn(node_base) << vcn_shift) + offset;
  }
  const u64 ref = IndexKeyEntry::file_ref(entry);
  const u64 record = mref_record(ref);
  // The root directory's index lists itself, and dir_list has already supplied the dot entries.
  if (record == SystemRecord::kRoot) return 0;
  const u8* key = IndexKeyEntry::key(entry);
  const u32 attrs = FileNameValue::file_attributes(key);
  // The name-index flag is tested first, so a system directory still gets the same type as the dot
  // entries.
  const u32 type = (attrs & FA_HAS_NAME_INDEX) ? 4 : (attrs & FA_SYSTEM) ? 0 : 8;
  const bool system = record < kSystemRecords;
  const bool shown =
      system ? (vol->state_bits & VS_LIST_SYSTEM) != 0
             : (!(attrs & FA_HIDDEN) || (vol->state_bits & VS_LIST_HIDDEN));
  if (!shown) return 0;
  u16 name[FileNameValue::kMaxNameUnits];
  const u32 units = entry_name(entry, name);
  // Changes just the local copy. Units at or above upcase_units stay as they are, so lowcase_table
  // must hold at least upcase_units entries.
  if (!(vol->state_bits & VS_CASE_SENSITIVE) && vol->lowcase_table) {
    for (u32 i = 0; i < units; ++i) {
      if (name[i] < vol->upcase_units) name[i] = vol->lowcase_table[name[i]];
    }
  }
  return callback(cb_data, name, static_cast<u8>(units),
                  FileNameValue::name_space(key), *position, ref, type);
}

// When the cluster count or shift gives no usable volume size, volume_bytes is 0 and the upper
// limit is not applied.
s64 dir_index_alloc_bytes(const Volume* vol, const AttrHandle* alloc) {
  const s64 bytes = alloc->data_size;
  // An allocation larger than the volume is damage; it would also make the
  // walk over its bitmap unbounded.
  const s64 volume_bytes = vol->cluster_count > 0 && vol->cluster_shift < 63
                               ? vol->cluster_count << vol->cluster_shift
                               : 0;
  if (bytes < 0 || (volume_bytes > 0 && bytes > volume_bytes)) {
    errno = EIO;
    return -1;
  }
  return bytes;
}

// *position is a resumable cursor: 0 is ".", 1 is "..", values below record_bytes are offsets in
// the root, and higher ones lie in the index blocks. Returns 0 at the end, or -1 on an error or
// when the callback stops the listing. Names come in block order, not in one sorted sequence.
int dir_list(Inode* dir, s64* position, void* cb_data,
             DirListCallback callback) {
  if (!dir || !dir->record || !dir->volume || !position || !callback) {
    errno = EINVAL;
    return -1;
  }
  if (!(FileRecord::flags(dir->record) & FR_DIRECTORY)) {
    errno = ENOTDIR;
    return -1;
  }
  const Volume* vol = dir->volume;
  const s64 record_bytes = vol->record_bytes;
  DirHold hold;
  s64 alloc_bytes = 0;
  hold.alloc = attr_acquire(dir, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits);
  // ENOENT just means the index fits in its root; other failures end the listing.
  if (hold.alloc) {
    alloc_bytes = dir_index_alloc_bytes(vol, hold.alloc);
    if (alloc_bytes < 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  const s64 end = record_bytes + alloc_bytes;
  if (*position >= end) return 0;
  if (*position < 0) {
    errno = EINVAL;
    return -1;
  }

  if (*position == 0) {
    const u64 self =
        mref_make(dir->record_number, FileRecord::sequence(dir->record));
    // The cursor moves on only after the callback accepts, so a refused "." is offered again.
    if (emit_dot(callback, cb_data, ".", 1, 0, self) != 0) return -1;
    *position = 1;
  }
  if (*position == 1) {
    const u64 parent = dir_parent_reference(dir);
    if (parent == kBadRef) {
      errno = EIO;
      return -1;
    }
    if (emit_dot(callback, cb_data, "..", 2, 1, parent) != 0) return -1;
    *position = 2;
  }

  u8* root = dir_root(dir, &hold);
  if (!root) return -1;
  const u32 block_size = IndexRootValue::block_size(root);
  const int block_log = log2_of(block_size);
  const u8 shift = vcn_shift_of(vol, block_size);

  if (*position < record_bytes) {
    // dir_emit_entry overwrites *position, so the starting point has to be kept apart from it.
    const s64 from = *position;
    const u8* node = IndexRootValue::node(root);
    const u64 used = IndexNodeHeader::index_length(node);
    u64 off = IndexNodeHeader::entries_offset(node);
    for (;;) {
      const int kind = entry_check(node, off, used);
      if (kind < 0) return -1;
      if (kind == kEnd) break;
      const u8* e = node + off;
      // The comparison includes `from` itself, the entry that was refused last time. Earlier
      // entries are still checked, since their lengths lead to it.
      if (e - root >= from &&
          dir_emit_entry(dir, position, shift, 0, root, e, cb_data,
                         callback) != 0)
        return -1;
      off += IndexKeyEntry::length(e);
    }
    // With no allocation `end` equals record_bytes, so the next call returns 0 straight away.
    if (!hold.alloc) {
      *position = record_bytes;
      return 0;
    }
    *position = record_bytes;
  }

  hold.bitmap = attr_acquire(dir, AT_BITMAP, I30Name, kI30NameUnits);
  MallocPtr<u8> buf(static_cast<u8*>(std::malloc(block_size)));
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  if (!hold.bitmap) {
    errno = EIO;
    return -1;
  }
  // Undoes the sum made in dir_emit_entry: with 1024-byte records and 4096-byte blocks, position
  // 9280 gives rel 8256, block 2, offset 64.
  const s64 rel = *position - record_bytes;
  const s64 first_block = rel >> block_log;
  const s64 first_offset = rel & (static_cast<s64>(block_size) - 1);
  // Blocks past the allocation cannot hold entries; the walk stops there
  // whatever the bitmap's length.
  const s64 blocks = (alloc_bytes + block_size - 1) >> block_log;
  const s64 bitmap_bytes = hold.bitmap->data_size;
  // The bitmap must reach the block to resume in: block 100 has its bit in byte 12, so at least 13
  // bytes are needed.
  if (bitmap_bytes < 0 || first_block / 8 >= bitmap_bytes) {
    errno = EIO;
    return -1;
  }
  std::vector<u8> chunk(kBitmapChunk);
  for (s64 byte = first_block / 8; byte < bitmap_bytes && byte * 8 < blocks;) {
    const s64 want =
        bitmap_bytes - byte < kBitmapChunk ? bitmap_bytes - byte : kBitmapChunk;
    if (attr_read_at(hold.bitmap, byte, want, chunk.data()) != want) {
      errno = EIO;
      return -1;
    }
    const s64 bit_end = (byte + want) * 8 < blocks ? (byte + want) * 8 : blocks;
    // The first chunk starts at the resumed block, not at its byte's first bit: for block 10
    // `byte` is 1, and bits 8 and 9 are passed over.
    for (s64 n = byte == first_block / 8 ? first_block : byte * 8; n < bit_end;
         ++n) {
      // A clear bit marks a block not in use, whose contents must not be listed.
      if (!(chunk[static_cast<std::size_t>(n / 8 - byte)] & (1u << (n % 8))))
        continue;
      // Block number to byte offset to VCN: with 1024-byte blocks and shift 9, block 3 is at byte
      // 3072, VCN 6.
      const s64 vcn = (n << block_log) >> shift;
      if (read_block(hold.alloc, vcn, shift, block_size, buf.get()) != 0)
        return -1;
      // The offset applies to the resumed block alone; later blocks are listed from their first
      // entry.
      const s64 from = n == first_block ? first_offset : 0;
      const u8* node = IndxBlock::node(buf.get());
      const u64 used = IndexNodeHeader::index_length(node);
      u64 off = IndexNodeHeader::entries_offset(node);
      for (;;) {
        const int kind = entry_check(node, off, used);
        if (kind < 0) return -1;
        if (kind == kEnd) break;
        const u8* e = node + off;
        if (e - buf.get() >= from &&
            dir_emit_entry(dir, position, shift, 1, buf.get(), e, cb_data,
                           callback) != 0)
          return -1;
        off += IndexKeyEntry::length(e);
      }
    }
    byte += want;
  }
  *position = end;
  return 0;
}

// Gives attr_seek no name or value to match and AT_UNUSED as the type; its result and errno pass
// through unchanged.
int attr_next_record(AttrSearch* search) {
  return attr_seek(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   search);
}

}  // namespace oak
