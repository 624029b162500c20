/*
 * Keeps security descriptors in $Secure and ties inodes to them by id. sec_attach_secure_store
 * must run first: it puts the inode and two index cursors on the volume, which the other store
 * functions share, and sec_close_context releases them. Setting a descriptor goes through
 * sec_id_for, which looks for equal bytes by hash and otherwise calls sec_store_new to append to
 * $SDS and then index the entry. The id ends up in the inode's standard information. Reading goes
 * the other way, from id through $SII to $SDS. Volumes without the store keep the descriptor in an
 * attribute of the inode.
 */
#include "security/secure_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/dir.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/owners.h"
#include "core/volume.h"
#include "attrs/index_edit.h"
#include "security/sd.h"
#include "security/secure.h"
#include "security/sid.h"
#include "security/value_io.h"

namespace oak {

const u16 SiiName[5] = {'$', 'S', 'I', 'I', 0};
const u16 SdhName[5] = {'$', 'S', 'D', 'H', 0};

// The offsets in the header depend on the sizes of the parts, so they must move with any edit: 20
// + 16 = 36 for the group, 36 + 16 = 52 for the ACL, 52 + 28 = 80 bytes in all.
const u8 kDefaultFileDescriptor[kDefaultDescriptorSize] = {
    // revision 1, control: self-relative, DACL present
    0x01, 0x00, 0x04, 0x80,
    // owner at 20, group at 36, no SACL, DACL at 52
    20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0,
    // owner S-1-5-32-544
    0x01, 0x02, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    // group S-1-5-32-544
    0x01, 0x02, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    // ACL revision 2, size 28, one ACE
    0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00,
    // allow, object and container inherit, size 20, full control
    0x00, 0x03, 0x14, 0x00, 0xff, 0x01, 0x1f, 0x00,
    // S-1-1-0
    0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

namespace {

constexpr u32 kHeader = SdsEntryHeader::kSize;
constexpr u32 kZeroChunk = 16 * 1024;
constexpr u32 kStdInfoShort = StdInfoValue::kShortBytes;
constexpr u32 kStdInfoLong = StdInfoValue::kLongBytes;

// The three pointers are set together, at the very end of a successful attach, so one null means
// there is no usable store.
bool attached(const Volume* vol) {
  return vol && vol->sec_store_inode && vol->sii_cursor && vol->sdh_cursor;
}

// The SdsEntryHeader in the data part of a $SII or $SDH entry the lookup
// has checked to lie inside its node. False with EIO when the data part
// does not lie inside the entry.
bool entry_header(const u8* entry, SdsEntryHeader* h) {
  const u32 data_offset = IndexKeyEntry::data_offset(entry);
  const u32 data_length = IndexKeyEntry::data_length(entry);
  const u32 length = IndexKeyEntry::length(entry);
  // Only the first 20 data bytes have to fit. A regular $SII entry passes with 20 + 20 = 40
  // against length 40, a $SDH entry with 24 + 20 = 44 against 48.
  if (data_length < kHeader || data_offset + kHeader > length) {
    errno = EIO;
    return false;
  }
  *h = sec_sds_header_get(entry + data_offset);
  return true;
}

// True when the entry's claimed length is that of a descriptor entry and
// the whole entry lies inside $SDS of `sds_size` bytes; else EIO.
bool entry_in_sds(const SdsEntryHeader& h, s64 sds_size) {
  u64 end = 0;
  // Offset and length come from disk, so the sum is checked for wrapping; a wrapped end would look
  // small and pass the size test. Refusing a length of 20 or less also means that a descriptor
  // read later has at least one byte.
  if (h.length <= kHeader || h.length > kSdsEntryMax ||
      __builtin_add_overflow(h.offset, static_cast<u64>(h.length), &end) ||
      sds_size < 0 || end > static_cast<u64>(sds_size)) {
    errno = EIO;
    return false;
  }
  return true;
}

AttrHandle* sds_open(Volume* vol) {
  return attr_acquire(vol->sec_store_inode, AT_DATA, SdsName, kSdsNameUnits);
}

// The descriptor of an entry that passed entry_in_sds, read into `out`.
bool read_descriptor(AttrHandle* sds, const SdsEntryHeader& h, u8* out) {
  const s64 n = static_cast<s64>(h.length - kHeader);
  const s64 got =
      attr_read_at(sds, static_cast<s64>(h.offset) + kHeader, n, out);
  if (got != n) {
    // A short read sets no error of its own, so it becomes EIO; a negative result keeps the errno
    // of the read.
    if (got >= 0) errno = EIO;
    return false;
  }
  return true;
}

// The entry the cursor stands on after a lookup, or the next one in key
// order when it stands on an end entry; null at the end.
u8* current_or_next(IndexCursor* c) {
  u8* e = c->entry;
  // Cleared so that the caller can tell the end of the index, null with errno 0, from a failed
  // step.
  errno = 0;
  if (e && index_entry_is_last(e)) e = index_step_next(e, c);
  return e;
}

// Lookup of `key` that treats "absent" as success; the caller's errno is
// kept then.
bool seek_or_absent(IndexCursor* c, const u8* key, int key_len) {
  const int saved = errno;
  if (index_cursor_reset(c) != 0) return false;
  // On ENOENT the cursor still stands where the key would be, and sec_id_for walks on from that
  // place.
  if (index_seek_key(key, key_len, c) == 0 || errno == ENOENT) {
    errno = saved;
    return true;
  }
  return false;
}

// The long $STANDARD_INFORMATION form with owner id, quota and update
// sequence number cleared, the inode's own descriptor dropped and the
// security id set. 0, or -1 with errno (EIO without standard information).
int take_security_id(Inode* ni, u32 id) {
  AttrHandle* si = attr_acquire(ni, AT_STANDARD_INFORMATION, EmptyName, 0);
  if (!si) {
    errno = EIO;
    return -1;
  }
  int rc = 0;
  if (si->data_size < kStdInfoLong) rc = attr_set_size(si, kStdInfoLong);
  // Releasing the handle may change errno, so the resize's value is carried across it.
  const int err = errno;
  attr_release(si);
  errno = err;
  if (rc != 0) return -1;
  // Only an inode that had the short form gets these cleared. One that was already long keeps its
  // owner, quota and sequence number and just changes its id.
  if (!(ni->state_bits & IS_LONG_STDINFO)) {
    ni->owner_id = 0;
    ni->quota_charged = 0;
    ni->usn = 0;
  }
  ni->state_bits |= IS_LONG_STDINFO;
  ni->security_id = id;
  inode_set_dirty(ni);
  // The own descriptor goes last, after the id is in place. ENOENT is the normal case of an inode
  // that had none.
  if (attr_drop_by_name(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0) != 0 &&
      errno != ENOENT)
    return -1;
  return 0;
}

}  // namespace

int sec_attach_secure_store(Volume* vol) {
  if (!vol) {
    errno = EINVAL;
    return -1;
  }
  // Cleared before anything can fail, so after a refused attach the store counts as absent and
  // sec_close_context has nothing to release.
  vol->sec_store_inode = nullptr;
  vol->sii_cursor = nullptr;
  vol->sdh_cursor = nullptr;
  if (vol->version_major < 3) {
    errno = EOPNOTSUPP;
    return -1;
  }
  Inode* ni = dir_open_path(vol, nullptr, "$Secure");
  if (!ni) return -1;
  // A path lookup finds whatever carries that name; only the reserved record is the real store.
  if (ni->record_number != kSecureRecord) {
    inode_release(ni);
    errno = EIO;
    return -1;
  }
  vol->sec_busy_depth = 0;
  IndexCursor* sii = index_cursor_new(ni, SiiName, kSecureIndexNameUnits);
  // A failed first cursor leaves the second null too, so the one test below covers both failures.
  IndexCursor* sdh =
      sii ? index_cursor_new(ni, SdhName, kSecureIndexNameUnits) : nullptr;
  if (!sdh) {
    ErrnoKeeper keep;
    index_cursor_free(sii);
    inode_release(ni);
    return -1;
  }
  vol->sec_store_inode = ni;
  vol->sii_cursor = sii;
  vol->sdh_cursor = sdh;
  return 0;
}

int sec_close_context(Volume* vol) {
  if (!vol || !vol->sec_store_inode) return 0;
  int kept = 0;
  // The cursors were opened on the inode, so they go before it. A failure does not stop the
  // remaining releases, and the first errno is the one reported.
  if (index_cursor_free(vol->sii_cursor) != 0) util_keep_first_errno(&kept);
  if (index_cursor_free(vol->sdh_cursor) != 0) util_keep_first_errno(&kept);
  if (inode_release(vol->sec_store_inode) != 0) util_keep_first_errno(&kept);
  vol->sec_store_inode = nullptr;
  vol->sii_cursor = nullptr;
  vol->sdh_cursor = nullptr;
  if (kept) {
    errno = kept;
    return -1;
  }
  return 0;
}

// Returns the id under which exactly these bytes are stored, adding them when they are new; 0
// means failure. The hash only picks candidates, and the byte comparison decides, so two
// descriptors with one hash get separate ids.
u32 sec_id_for(Volume* vol, const u8* sd, std::size_t length) {
  if (!attached(vol) || !sd || length < SecurityDescriptor::kHeaderSize ||
      length > kSdsEntryMax - kHeader) {
    errno = EINVAL;
    return 0;
  }
  const u32 hash = sec_desc_hash(sd, length);
  // The walk and the store below use the shared cursors, so a call made while another is running
  // is turned away with EBUSY. The refused call takes back its own count and leaves the outer one
  // standing.
  if (vol->sec_busy_depth++ != 0) {
    --vol->sec_busy_depth;
    errno = EBUSY;
    return 0;
  }
  IndexCursor* c = vol->sdh_cursor;
  u8 key[8];
  le_put_u32(key, 0, hash);
  // Id 0 sorts before the ids handed out, which start at 0x100, so the seek lands on the first
  // entry with this hash.
  le_put_u32(key, 4, 0);
  u32 id = 0;
  bool failed = true;
  if (seek_or_absent(c, key, sizeof key)) {
    AttrHandle* sds = sds_open(vol);
    if (sds) {
      failed = false;
      std::vector<u8> stored;
      u8* e = current_or_next(c);
      for (; e; e = index_step_next(e, c)) {
        if (IndexKeyEntry::key_length(e) < 8 || le_u32(e, 16) != hash) break;
        SdsEntryHeader h;
        if (!entry_header(e, &h) || !entry_in_sds(h, sds->data_size)) {
          failed = true;
          break;
        }
        // A different length cannot match, so $SDS is not read for it.
        if (h.length - kHeader != length) continue;
        stored.resize(length);
        // An unreadable candidate ends the search as a failure. Going on could store a second copy
        // of a descriptor that is already there.
        if (!read_descriptor(sds, h, stored.data())) {
          failed = true;
          break;
        }
        if (std::memcmp(stored.data(), sd, length) == 0) {
          id = le_u32(e, 20);
          break;
        }
      }
      // The walk ends with errno 0 at the end of the index.
      if (!e && errno != 0) failed = true;
      ErrnoKeeper keep;
      attr_release(sds);
    }
  }
  {
    ErrnoKeeper keep;
    // A failed reset matters only when a new entry would have to be stored next; an id already
    // found is still good.
    if (index_cursor_reset(c) != 0 && !failed && id == 0) failed = true;
  }
  if (!failed && id == 0) id = sec_store_new(vol, sd, length, hash);
  --vol->sec_busy_depth;
  return id;
}

int sec_sds_zero_gap(Volume* vol, s64 offset) {
  if (!attached(vol) || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<u8> zeros(kZeroChunk, 0);
  // Sixteen chunks of 16 KiB cover one 256 KiB half, starting at offset.
  for (u64 done = 0; done < kSdsHalfSize; done += kZeroChunk) {
    const s64 put = attr_stream_write(vol->sec_store_inode, SdsName,
                                      kSdsNameUnits, zeros.data(), kZeroChunk,
                                      offset + static_cast<s64>(done));
    if (put < 0) {
      // attr_stream_write reports failure as a negative errno value, so it is turned round here.
      errno = static_cast<int>(-put);
      return -1;
    }
    if (put != kZeroChunk) {
      errno = ENOSPC;
      return -1;
    }
  }
  return 0;
}

// Writes one entry twice, at offset and 256 KiB later, each time with padding zero bytes in front
// that fill the space after the previous entry. Example: with the last entry ending at 100, offset
// is 112 and padding 12, so the writes start at 100 and at 262244.
int sec_sds_put(Volume* vol, const u8* sd, u32 length, u32 hash, u32 id,
                s64 offset, u32 padding) {
  // The write begins padding bytes before offset, so a smaller offset would make the position
  // negative.
  if (!attached(vol) || !sd || length > kSdsEntryMax - kHeader ||
      offset < static_cast<s64>(padding)) {
    errno = EINVAL;
    return -1;
  }
  const s64 size = static_cast<s64>(padding) + kHeader + length;
  MallocPtr<u8> buf(static_cast<u8*>(std::calloc(1, static_cast<std::size_t>(size))));
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  // The header names the first copy's offset, and the mirror carries the same bytes unchanged.
  SdsEntryHeader h{hash, id, static_cast<u64>(offset), kHeader + length};
  sec_sds_header_put(buf.get() + padding, h);
  std::memcpy(buf.get() + padding + kHeader, sd, length);
  const s64 at = offset - static_cast<s64>(padding);
  for (s64 where : {at, at + static_cast<s64>(kSdsHalfSize)}) {
    const s64 put = attr_stream_write(vol->sec_store_inode, SdsName,
                                      kSdsNameUnits, buf.get(), size, where);
    if (put < 0) {
      errno = static_cast<int>(-put);
      return -1;
    }
    if (put != size) {
      errno = ENOSPC;
      return -1;
    }
  }
  return 0;
}

int sec_index_put(Volume* vol, u32 entry_length, u32 hash, u32 id,
                  s64 offset) {
  if (!attached(vol) || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const SdsEntryHeader h{hash, id, static_cast<u64>(offset), entry_length};
  u8 sii[SiiEntry::kSize];
  u8 sdh[SdhEntry::kSize];
  sec_sii_entry_put(sii, h);
  sec_sdh_entry_put(sdh, h);
  // $SII goes first, so a failure here leaves nothing to undo, while a failure in $SDH has one
  // entry to take back.
  if (index_cursor_reset(vol->sii_cursor) != 0 ||
      index_insert_entry(vol->sii_cursor, sii) != 0)
    return -1;
  if (index_cursor_reset(vol->sdh_cursor) != 0 ||
      index_insert_entry(vol->sdh_cursor, sdh) != 0) {
    // An id $SDH cannot find would never be shared: it goes from $SII
    // again.
    ErrnoKeeper keep;
    u8 key[4];
    le_put_u32(key, 0, id);
    if (index_cursor_reset(vol->sii_cursor) == 0)
      index_remove_key(vol->sec_store_inode, SiiName, kSecureIndexNameUnits,
                       key, sizeof key);
    return -1;
  }
  return 0;
}

// Gives the descriptor the next id and appends it behind the entry with the largest id, whose
// offset and length tell where free space begins. Callers look for an existing copy first; no such
// search is made here. Returns 0 with errno on failure.
u32 sec_store_new(Volume* vol, const u8* sd, std::size_t length, u32 hash) {
  if (!attached(vol) || !sd || length > kSdsEntryMax - kHeader) {
    errno = EINVAL;
    return 0;
  }
  IndexCursor* sii = vol->sii_cursor;
  bool ok = false;
  u32 id = 0;
  // The entry with the largest id is the last in key order; a walk that
  // stops on damage would hand out an id already taken.
  bool walked = index_cursor_reset(sii) == 0;
  bool have = false;
  bool sane = true;
  SdsEntryHeader last{};
  u32 last_id = 0;
  if (walked) {
    errno = 0;
    u8* e = index_walk_first(sii);
    // ENOENT means an empty index, which is fine: the first descriptor gets id 0x100 at offset 0.
    if (!e && errno != ENOENT) walked = false;
    for (; e; e = index_step_next(e, sii)) {
      have = true;
      last_id = IndexKeyEntry::key_length(e) >= 4 ? le_u32(e, 16) : 0;
      // Overwritten on each step, so after the walk it speaks for the last entry alone, the only
      // one whose place is used.
      sane = IndexKeyEntry::key_length(e) >= 4 && entry_header(e, &last);
    }
    if (have && errno != 0) walked = false;
  }
  if (walked) {
    s64 offset = 0;
    u32 padding = 0;
    ok = true;
    if (!have) {
      id = kFirstSecurityId;
    } else if (last_id == 0xffffffffu) {
      errno = ENOSPC;
      ok = false;
    } else {
      AttrHandle* sds = sds_open(vol);
      ok = sds && sane && entry_in_sds(last, sds->data_size) &&
           last.offset % kSdsEntryAlign == 0;
      if (sds && sane && !ok && errno != EIO) errno = EIO;
      {
        ErrnoKeeper keep;
        attr_release(sds);
      }
      if (ok) {
        id = last_id + 1;
        // With the last entry at offset 0 and length 100, end is 100, aligned 112 and padding 12.
        const u64 end = last.offset + last.length;
        const u64 aligned = (end + kSdsEntryAlign - 1) & ~(kSdsEntryAlign - 1);
        padding = static_cast<u32>(aligned - end);
        offset = static_cast<s64>(aligned);
      }
    }
    if (ok) {
      // An entry that would end in a mirror half goes to the next block.
      const u64 last_byte = static_cast<u64>(offset) + kHeader + length - 1;
      // The bit for 0x40000 is set in the mirror halves. Example: offset 0x3fff0 and length 80 put
      // the last byte at 0x40053, so the entry moves to (0x40053 | 0x3ffff) + 1 = 0x80000.
      if (last_byte & kSdsHalfSize)
        offset = static_cast<s64>((last_byte | (kSdsHalfSize - 1)) + 1);
      // A fresh half is zeroed before the entry is written; the other way round the zeros would
      // wipe it.
      if (static_cast<u64>(offset) % kSdsHalfSize == 0) {
        ErrnoKeeper keep;
        sec_sds_zero_gap(vol, offset);
      }
      // $SDS is written before the indexes, so an index entry is added only once the bytes it
      // points to have been written.
      ok = sec_sds_put(vol, sd, static_cast<u32>(length), hash, id, offset,
                       padding) == 0 &&
           sec_index_put(vol, static_cast<u32>(kHeader + length), hash, id,
                         offset) == 0;
    }
  }
  // Whatever happened, what the cursors changed and $Secure go to disk.
  int kept = ok ? 0 : (errno ? errno : EIO);
  index_cursor_mark_dirty(vol->sii_cursor);
  index_cursor_mark_dirty(vol->sdh_cursor);
  bool flushed = index_cursor_reset(vol->sii_cursor) == 0;
  if (!flushed) util_keep_first_errno(&kept);
  if (index_cursor_reset(vol->sdh_cursor) != 0) {
    util_keep_first_errno(&kept);
    flushed = false;
  }
  if (ok && !flushed) {
    // A block holding one of the new entries did not reach the disk: an
    // id only one index knows would be handed out twice or never shared,
    // so the new entries go from both.
    ok = false;
    u8 sii_key[4];
    u8 sdh_key[8];
    le_put_u32(sii_key, 0, id);
    le_put_u32(sdh_key, 0, hash);
    le_put_u32(sdh_key, 4, id);
    index_remove_key(vol->sec_store_inode, SiiName, kSecureIndexNameUnits,
                     sii_key, sizeof sii_key);
    index_remove_key(vol->sec_store_inode, SdhName, kSecureIndexNameUnits,
                     sdh_key, sizeof sdh_key);
  }
  inode_set_dirty(vol->sec_store_inode);
  if (inode_write_back(vol->sec_store_inode) != 0)
    util_keep_first_errno(&kept);
  if (kept) {
    errno = kept;
    return 0;
  }
  return id;
}

// Returns a malloc'd copy that the caller frees. Every failure, an unknown id included, comes out
// as null with EIO.
u8* sec_desc_by_id(Volume* vol, u32 id) {
  if (!vol || !vol->sec_store_inode || !vol->sii_cursor) {
    errno = EIO;
    return nullptr;
  }
  IndexCursor* c = vol->sii_cursor;
  u8 key[4];
  le_put_u32(key, 0, id);
  MallocPtr<u8> sd;
  if (index_cursor_reset(c) == 0 && index_seek_key(key, sizeof key, c) == 0) {
    SdsEntryHeader h;
    AttrHandle* sds = entry_header(c->entry, &h) ? sds_open(vol) : nullptr;
    if (sds && entry_in_sds(h, sds->data_size)) {
      const std::size_t n = h.length - kHeader;
      sd.reset(static_cast<u8*>(std::malloc(n)));
      // Stored bytes are checked before they are returned, so a damaged descriptor counts as not
      // found.
      if (sd && (!read_descriptor(sds, h, sd.get()) ||
                 !sec_sd_check(sd.get(), n)))
        sd.reset();
    }
    attr_release(sds);
  }
  // The shared cursor must not stay on this entry. The reset may touch errno, which is why EIO is
  // set after it.
  index_cursor_reset(c);
  if (!sd) errno = EIO;
  return sd.release();
}

// Tries the shared descriptor by id, then the inode's own attribute, then builds one. Failures of
// the earlier sources are passed over, and errno is kept from the caller. The result is malloc'd.
u8* sec_desc_of_inode(Volume* vol, Inode* ni) {
  if (!vol || !ni) {
    errno = EINVAL;
    return nullptr;
  }
  ErrnoKeeper keep;
  if ((ni->state_bits & IS_LONG_STDINFO) && vol->sec_store_inode &&
      ni->security_id != 0) {
    if (u8* sd = sec_desc_by_id(vol, ni->security_id)) return sd;
  }
  std::vector<u8> own;
  if (value_load(ni, AT_SECURITY_DESCRIPTOR, kSdsEntryMax, &own) == 0 &&
      !own.empty() && sec_sd_check(own.data(), own.size())) {
    u8* sd = static_cast<u8*>(std::malloc(own.size()));
    if (sd) {
      std::memcpy(sd, own.data(), own.size());
      return sd;
    }
  }
  // Mode 0 owned by the administrators: with no readable descriptor, no permission bits are
  // granted.
  u8* sd = sec_sd_from_mode(0, false, kAdministratorsSid, kAdministratorsSid);
  if (!sd) errno = ENOMEM;
  return sd;
}

int sec_set_for_inode(Volume* vol, const u8* sd, Inode* ni) {
  if (!vol || !sd || !ni) {
    errno = EINVAL;
    return -1;
  }
  // The length is worked out from the descriptor itself, so the caller must have made sure that
  // the bytes it claims are there.
  const u32 length = sec_sd_length(sd);
  if (length < SecurityDescriptor::kHeaderSize) {
    errno = EINVAL;
    return -1;
  }
  int rc = 0;
  if (vol->version_major < 3 || !vol->sec_store_inode) {
    AttrHandle* h = attr_acquire(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0);
    if (h) {
      rc = value_replace(h, sd, length);
      const int err = errno;
      attr_release(h);
      errno = err;
    } else if (errno == ENOENT) {
      rc = attr_create(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0, sd, length);
    } else {
      rc = -1;
    }
    // sec_desc_of_inode prefers the id in the long form. Going back to the short form and clearing
    // the id makes the attribute just written the one that counts.
    if (rc == 0 && (ni->state_bits & IS_LONG_STDINFO)) {
      AttrHandle* si = attr_acquire(ni, AT_STANDARD_INFORMATION, EmptyName, 0);
      if (!si) {
        errno = EIO;
        rc = -1;
      } else {
        rc = attr_set_size(si, kStdInfoShort) == 0 ? 0 : -1;
        const int err = errno;
        attr_release(si);
        errno = err;
      }
      if (rc == 0) {
        ni->state_bits &= ~IS_LONG_STDINFO;
        ni->security_id = 0;
      }
    }
  } else {
    const u32 id = sec_id_for(vol, sd, length);
    rc = id != 0 ? take_security_id(ni, id) : -1;
  }
  // Marked even after a failure, since an earlier step may already have changed the inode.
  inode_set_dirty(ni);
  return rc;
}

// 0 when the inode now uses an id, -1 on failure, and 1 when nothing was done because the volume
// is older than version 3 or the record number is below 16.
int sec_upgrade_inode(Volume* vol, const u8* sd, Inode* ni) {
  if (!vol || !sd || !ni) {
    errno = EINVAL;
    return -1;
  }
  if (vol->version_major < 3 || ni->record_number < 16) return 1;
  const u32 length = sec_sd_length(sd);
  const u32 id = length >= SecurityDescriptor::kHeaderSize
                     ? sec_id_for(vol, sd, length)
                     : 0;
  if (id == 0) {
    // Here sec_id_for was not called, so errno has to be set; otherwise it keeps the value that
    // function left.
    if (length < SecurityDescriptor::kHeaderSize) errno = EINVAL;
    return -1;
  }
  return take_security_id(ni, id);
}

int sec_write_default_descriptor(Inode* ni) {
  if (!ni) {
    errno = EINVAL;
    return -1;
  }
  // Adds only the attribute; the security id and the form of the standard information stay as they
  // are.
  const int rc = attr_create(ni, AT_SECURITY_DESCRIPTOR, EmptyName, 0,
                             kDefaultFileDescriptor, kDefaultDescriptorSize);
  inode_set_dirty(ni);
  return rc;
}

}  // namespace oak
