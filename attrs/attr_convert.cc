// Resident/non-resident conversion, resident resize and the sparse layout.
#include "attrs/attr_convert.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr_def.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/compress_io.h"
#include "attrs/attr_runs.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/inode_attr_list.h"
#include "attrs/mft_alloc.h"
#include "core/alloc.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/list.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

// Bound on the retry loop in attr_inline_resize. A round that changes the layout (another
// attribute moved out to clusters, a list created, the record moved) restarts with a fresh search,
// and when the rounds run out the resize ends with ENOSPC.
constexpr int kMaxResizeRounds = 32;

// The record's offset of attr, when attr lies inside the used part of the
// record with its whole length.
bool attr_inside(const u8* record, const u8* attr) {
  // Tested before the subtraction, because a negative difference cast to u64 would become a huge
  // offset.
  if (attr < record) return false;
  const u64 off = static_cast<u64>(attr - record);
  const u32 in_use = FileRecord::bytes_in_use(record);
  // The common header must fit first; the second test reads the length field out of that header.
  return off + AttrHeader::kCommonBytes <= in_use &&
         off + AttrHeader::length(attr) <= in_use;
}

// After a change of residency: the main stream's sizes follow the handle
// and count as known (a different rule from the resize's
// note_resized_main_sizes in attr_runs.cc).
void note_converted_main_sizes(AttrHandle* h) {
  Inode* ino = h->inode;
  if (attr_is_file_data(h)) {
    ino->data_size = h->data_size;
    // For a compressed or sparse stream in clusters the inode reports the compressed size. A
    // resident stream reports the handle's plain allocated size whatever its flags are.
    ino->allocated_size = ((h->state & AH_NON_RESIDENT) &&
                           (h->data_flags & ADF_HAS_COMPRESSED_SIZE))
                              ? h->compressed_size
                              : h->allocated_size;
    ino->state_bits |= IS_SIZES_VALID | IS_DIRENTS_STALE;
  } else if (attr_is_dir_root(h)) {
    ino->data_size = h->data_size;
    ino->allocated_size = h->allocated_size;
    ino->state_bits |= IS_SIZES_VALID;
  }
}

// Copies the runs that own clusters: entries with a negative lcn (holes) are dropped and the
// zero-length entry ends the walk. A null runlist gives an empty vector.
std::vector<RunEntry> real_runs(const RunEntry* rl) {
  std::vector<RunEntry> v;
  for (const RunEntry* e = rl; rl && e->length > 0; ++e)
    if (e->lcn >= 0) v.push_back(*e);
  return v;
}

}  // namespace

// Moves a resident value out to clusters. The search must stand on the handle's own attribute.
// Clusters are claimed, the value is written and the new record is built in a side buffer before
// the MFT record is touched, so a failure up to that point leaves record and handle as they were.
// The size stays the same; growing is a separate step done by attr_set_size_core.
int attr_convert_to_runs(AttrHandle* h, AttrSearch* s) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || !s || !s->record || !s->attr ||
      (h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  u8* rec = s->record;
  u8* a = s->attr;
  if (!attr_inside(rec, a) || AttrHeader::non_resident(a)) {
    errno = EINVAL;
    return -1;
  }
  if (attr_def_runs_allowed(vol, h->type, h->name, h->name_len) != 0)
    return -1;
  const u32 value_len = AttrHeader::value_length(a);
  const u32 value_off = AttrHeader::value_offset(a);
  // The offset is compared first so that the unsigned subtraction in the second test cannot wrap.
  if (value_off > AttrHeader::length(a) ||
      value_len > AttrHeader::length(a) - value_off) {
    errno = EIO;
    return -1;
  }
  const u16 old_flags = AttrHeader::flags(a);
  const bool method1 = (old_flags & ADF_COMPRESSION_MASK) == ADF_COMPRESSED;
  const int shift = vol->cluster_shift;
  const s64 cs = vol->cluster_bytes;
  // Rounds up to whole clusters, which relies on a power-of-two cluster size. With 4096-byte
  // clusters a 700-byte value gives 4096, and an empty value gives 0.
  s64 allocated = (s64{value_len} + cs - 1) & ~(cs - 1);
  if (method1) {
    // A compressed attribute is allocated in blocks of 16 clusters: with a cluster shift of 12 the
    // mask is 65535, so the 4096 from above becomes 65536.
    const s64 mask = (s64{1} << (shift + 4)) - 1;
    allocated = (allocated + mask) & ~mask;
  }

  // Clusters and the value first; the record changes only at the end.
  MallocPtr<RunEntry> rl;
  // An empty value claims nothing: rl stays null, and the record gets a highest VCN of -1 and an
  // empty run mapping.
  if (allocated) {
    rl.reset(cluster_claim(vol, 0, allocated >> shift, -1, 1));
    if (!rl) return -1;
    RunEntry* e = rl.get();
    while (e->length) ++e;
    e->lcn = RUN_END;
  }
  // Undo for failures after the claim. The error arrives by value and is stored after the release,
  // so the release cannot replace the original cause.
  auto fail_free = [&](int err) {
    if (rl) cluster_release_runs(vol, real_runs(rl.get()));
    errno = err;
    return -1;
  };
  if (value_len) {
    // Padded to the cluster, not to the compression block: 700 bytes write 4096 even when 65536
    // were allocated. The zero-filled buffer keeps stale memory out of the last cluster's tail.
    const s64 padded = (s64{value_len} + cs - 1) & ~(cs - 1);
    std::vector<u8> buf(static_cast<std::size_t>(padded), 0);
    std::memcpy(buf.data(), a + value_off, value_len);
    const s64 put = runlist_write(vol, rl.get(), 0, 0, padded, buf.data());
    if (put != padded) return fail_free(put < 0 && errno ? errno : EIO);
  }

  // Without runs the mapping pairs are a single zero byte, the terminator, which the zeroed record
  // buffer already supplies.
  int pairs = 1;
  if (rl) {
    pairs = runlist_pairs_size(vol, rl.get(), 0, 0x7fffffff);
    if (pairs < 1) return fail_free(pairs == 0 || !errno ? EIO : errno);
  }
  // The wide header has room for the compressed size field. It is also used when the file carries
  // the compressed attribute but this value is not compressed, so header width and the attribute's
  // flags can differ.
  const bool wide = (h->inode->file_attributes & FA_COMPRESSED) || method1;
  const u32 header = wide ? AttrHeader::kCompressedHeaderBytes
                          : AttrHeader::kNonResidentHeaderBytes;
  const u32 name_units = AttrHeader::name_units(a);
  const u32 name_off = AttrHeader::name_offset(a);
  // The name is about to be copied from the old record, so its range is checked here. Clusters are
  // already claimed, hence the exit through fail_free.
  if (name_units && (name_off > AttrHeader::length(a) ||
                     2 * name_units > AttrHeader::length(a) - name_off)) {
    return fail_free(EIO);
  }
  // Name, then pairs, each starting on a multiple of 8. With a 0x40-byte header and a 4-unit name
  // the pairs start at 0x48; 5 bytes of pairs give a length of 0x50.
  const u32 po = align8(header + 2 * name_units);
  const u32 new_len = align8(po + static_cast<u32>(pairs));
  std::vector<u8> nr(new_len, 0);
  u8* n = nr.data();
  AttrHeader::set_type(n, AttrHeader::type(a));
  AttrHeader::set_length(n, new_len);
  AttrHeader::set_non_resident(n, 1);
  AttrHeader::set_name_units(n, static_cast<u8>(name_units));
  AttrHeader::set_name_offset(n, static_cast<u16>(header));
  if (name_units) std::memcpy(n + header, a + name_off, 2 * name_units);
  // Drops the two top flag bits; the handle's sparse and encrypted marks are cleared to match
  // further down. Compression bits survive only for a compressed attribute, in step with the
  // compression unit set below.
  u16 flags = old_flags & 0x3fff;
  if (!method1) flags &= static_cast<u16>(~ADF_COMPRESSION_MASK);
  AttrHeader::set_flags(n, flags);
  AttrHeader::set_instance(n, AttrHeader::instance(a));
  AttrHeader::set_lowest_vcn(n, 0);
  // The highest VCN is inclusive: one cluster gives 0, and no clusters give -1.
  AttrHeader::set_highest_vcn(n, allocated ? (allocated >> shift) - 1 : -1);
  AttrHeader::set_pairs_offset(n, static_cast<u16>(po));
  AttrHeader::set_compression_unit(n, method1 ? 4 : 0);
  AttrHeader::set_allocated_size(n, allocated);
  AttrHeader::set_data_size(n, value_len);
  AttrHeader::set_initialized_size(n, value_len);
  if (rl) {
    if (runlist_pairs_encode(vol, n + po, static_cast<int>(new_len - po),
                             rl.get(), 0, nullptr) != 0)
      return fail_free(errno ? errno : EIO);
  }
  // First change to the MFT record. The steps that can fail for lack of clusters, I/O or bad
  // offsets are behind us, and the clusters can still be given back if the record has no room.
  if (attr_record_set_length(rec, a, new_len) != 0)
    return fail_free(errno ? errno : ENOSPC);
  std::memcpy(a, n, new_len);

  h->state |= AH_NON_RESIDENT | AH_NEWLY_NON_RESIDENT;
  std::free(h->runlist);
  // Ownership of the runs passes to the handle. For an empty value this stores null, and
  // AH_FULLY_MAPPED is not set.
  h->runlist = rl.release();
  if (h->runlist) h->state |= AH_FULLY_MAPPED;
  h->allocated_size = allocated;
  h->data_size = h->initialized_size = value_len;
  h->data_flags = flags;
  h->compressed_size = 0;
  attr_data_clear_sparse(h);
  attr_data_clear_encrypted(h);
  if (method1) {
    // Block geometry matching compression unit 4: a cluster shift of 12 gives blocks of 65536
    // bytes, 16 bits, 16 clusters.
    h->cblock_size = 1u << (shift + 4);
    h->cblock_bits = static_cast<u8>(shift + 4);
    h->cblock_clusters = 16;
  }
  note_converted_main_sizes(h);
  // The changed record may belong to an extent inode, which is then the search's inode; the
  // handle's inode stands in for a search on a bare record.
  inode_set_dirty(s->inode ? s->inode : h->inode);
  attr_handles_outdated(h->inode, h->type, h->name, h->name_len, h);
  return 0;
}

// The reverse of attr_convert_to_runs: reads the value back from its clusters, builds a resident
// record in a side buffer and swaps it in. An error before the length change leaves the record
// untouched, though the handle's runlist may have been loaded by then.
int attr_convert_to_inline(AttrHandle* h, AttrSearch* s) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || !s || !s->record || !s->attr ||
      !(h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  u8* rec = s->record;
  u8* a = s->attr;
  if (!attr_inside(rec, a) || !AttrHeader::non_resident(a) ||
      AttrHeader::lowest_vcn(a) != 0) {
    errno = EINVAL;
    return -1;
  }
  // Record 0 is the MFT itself; its bitmap is refused with EPERM and stays in clusters.
  if (h->type == AT_BITMAP && h->inode->record_number == 0) {
    errno = EPERM;
    return -1;
  }
  if (attr_def_inline_allowed(vol, h->type) != 0) return -1;
  if (h->data_flags & ADF_ENCRYPTED) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The value must fit this one record: an attribute that has extent
  // records is not a candidate.
  const s64 clusters = h->allocated_size >> vol->cluster_shift;
  // Compares the clusters this record maps with the whole allocation. With 10 clusters allocated
  // and a highest VCN of 5, the record covers 6, so further extent records exist and the
  // conversion is refused.
  if (AttrHeader::highest_vcn(a) + 1 < clusters) {
    errno = EINVAL;
    return -1;
  }
  const s64 data = h->data_size;
  const u32 name_units = h->name_len;
  const u32 vo = align8(AttrHeader::kResidentHeaderBytes + 2 * name_units);
  // Bounding the size first keeps the u32 cast and the length sum below from overflowing.
  if (data < 0 || data > vol->record_bytes) {
    errno = ENOSPC;
    return -1;
  }
  const u32 new_len = align8(vo + static_cast<u32>(data));
  const s64 in_use = FileRecord::bytes_in_use(rec);
  // Room is checked before any cluster is read. That is why a failure of the later length change
  // is reported as EIO and not as ENOSPC.
  if (!mft_record_counts_ok(rec) ||
      in_use - AttrHeader::length(a) + new_len >
          FileRecord::bytes_allocated(rec)) {
    errno = ENOSPC;
    return -1;
  }
  if (attr_load_runlist(h) != 0) return -1;

  // Clamped to 0..data. Bytes past the initialized size are not read from disk but stay zero from
  // the buffer: with 600 bytes of data and 200 initialized, 200 are read and 400 are zeros.
  s64 init = h->initialized_size;
  if (init > data) init = data;
  if (init < 0) init = 0;
  std::vector<u8> nr(new_len, 0);
  u8* n = nr.data();
  if (init) {
    const s64 got = runlist_read(vol, h->runlist, 0, init, n + vo);
    if (got != init) {
      // A short read becomes EIO; a failed read keeps its own errno when it set one.
      if (got >= 0 || !errno) errno = EIO;
      return -1;
    }
  }
  // The inline value is plain, so flags start at 0. An emptied $DATA of a compressed file gets the
  // compressed flag back, and attr_convert_to_runs reads it from the record to lay the stream out
  // in compression blocks again.
  u16 flags = 0;
  if (data == 0 && h->type == AT_DATA && compress_volume_allows(vol) &&
      (h->inode->file_attributes & FA_COMPRESSED))
    flags = ADF_COMPRESSED;
  AttrHeader::set_type(n, AttrHeader::type(a));
  AttrHeader::set_length(n, new_len);
  AttrHeader::set_non_resident(n, 0);
  AttrHeader::set_name_units(n, static_cast<u8>(name_units));
  AttrHeader::set_name_offset(n, AttrHeader::kResidentHeaderBytes);
  const u32 old_name_off = AttrHeader::name_offset(a);
  if (name_units) {
    // The unit count comes from the handle but the bytes come from the old record, so the copy is
    // checked against that record's length.
    if (old_name_off > AttrHeader::length(a) ||
        2 * name_units > AttrHeader::length(a) - old_name_off) {
      errno = EIO;
      return -1;
    }
    std::memcpy(n + AttrHeader::kResidentHeaderBytes, a + old_name_off,
                2 * name_units);
  }
  AttrHeader::set_flags(n, flags);
  AttrHeader::set_instance(n, AttrHeader::instance(a));
  AttrHeader::set_value_length(n, static_cast<u32>(data));
  AttrHeader::set_value_offset(n, static_cast<u16>(vo));
  AttrHeader::set_resident_flags(n, h->type == AT_FILE_NAME ? 1 : 0);
  // The clusters stay allocated until the record that no longer maps them
  // is on disk: write-back gives them back then.
  const std::vector<RunEntry> runs = real_runs(h->runlist);
  if (attr_record_set_length(rec, a, new_len) != 0) {
    errno = EIO;
    return -1;
  }
  std::memcpy(a, n, new_len);
  // Follows the record change: had the length change failed, the record would still map these
  // clusters.
  inode_hold_clusters(s->inode ? s->inode : h->inode, runs);
  std::free(h->runlist);
  h->runlist = nullptr;
  h->state &= ~static_cast<u32>(AH_NON_RESIDENT | AH_FULLY_MAPPED);
  attr_data_clear_sparse(h);
  attr_data_clear_encrypted(h);
  h->data_flags = flags;
  h->initialized_size = data;
  // Resident values occupy multiples of 8 bytes: 13 bytes of data count as 16 allocated.
  h->allocated_size = h->compressed_size = (data + 7) & ~s64{7};
  h->cblock_size = 0;
  h->cblock_bits = 0;
  h->cblock_clusters = 0;
  note_converted_main_sizes(h);
  inode_set_dirty(s->inode ? s->inode : h->inode);
  attr_handles_outdated(h->inode, h->type, h->name, h->name_len, h);
  return 0;
}

namespace {

// Makes the first other resident attribute of the inode's own record that
// is worth it non-resident. 1 when one was converted, 0 when none could be,
// -1 with errno.
int convert_another(AttrHandle* self) {
  Inode* ino = self->inode;
  // A null inode makes this a search of the bare record, so the walk stays in this one MFT record
  // and does not follow the attribute list.
  AttrSearchPtr walk(attr_search_new(nullptr, ino->record), attr_search_free);
  if (!walk) return -1;
  for (;;) {
    if (attr_scan_record(AT_UNUSED, nullptr, 0, CASE_SENSITIVE, nullptr, 0,
                         walk.get()) != 0)
      return errno == ENOENT ? 0 : -1;
    const u8* a = walk->attr;
    if (AttrHeader::non_resident(a)) continue;
    const u32 units = AttrHeader::name_units(a);
    // Skips attributes too short to gain from the move. A 4-unit name gives 8 + 0x48 = 80, so a
    // length of 80 is passed over and 88 is taken.
    if (AttrHeader::length(a) <= align8(2 * units) + 0x48) continue;
    const u32 type = AttrHeader::type(a);
    if (type == AT_ATTRIBUTE_LIST) continue;
    // Compressed values need the compressed flush once in clusters.
    if (AttrHeader::flags(a) & ADF_COMPRESSION_MASK) continue;
    u16 name[256];
    for (u32 i = 0; i < units; ++i) name[i] = le_u16(AttrHeader::name(a), 2 * i);
    name[units] = 0;
    // The attribute being resized must not be picked. For unnamed attributes the unit count alone
    // decides and memcmp is not reached.
    if (type == self->type && units == self->name_len &&
        (units == 0 || std::memcmp(name, self->name, 2 * units) == 0))
      continue;
    // An unnamed attribute needs EmptyName here, since a null name would match the first attribute
    // of the type whatever its name.
    AttrHandle* other =
        attr_acquire(ino, type, units ? name : EmptyName, units);
    if (!other) continue;
    // The conversion needs a search bound to the inode, which the bare walk is not. It is
    // positioned afresh and the residency checked again before converting.
    AttrSearchPtr s = attr_search_scoped(ino);
    int r = -1;
    if (s && attr_seek(type, other->name, other->name_len, CASE_SENSITIVE, 0,
                       nullptr, 0, s.get()) == 0 &&
        !AttrHeader::non_resident(s->attr))
      r = attr_convert_to_runs(other, s.get());
    attr_release(other);
    // Returns after one success, because the conversion moved the attributes the walk points into.
    // After a failure the walk goes on to the next candidate.
    if (r == 0) {
      inode_set_dirty(ino);
      return 1;
    }
  }
}

// Moves the handle onto the inode that now holds its record.
void rehome_handle(AttrHandle* h, Inode* target) {
  if (h->inode == target) return;
  // The open link has to move along with the inode pointer, so that the handle is found in the
  // open_attrs list of the inode it names.
  util_dlist_remove(&h->open_link);
  util_dlist_append(&h->open_link, &target->open_attrs);
  h->inode = target;
}

}  // namespace

// Resizes a resident attribute, trying the cheapest way first: change the length in place, convert
// this attribute to clusters, convert another one to free room, create an attribute list, and
// finally move the record to a new extent. Returns 0, -1 with errno, or -2 when the record's
// layout leaves no way to make room. force_runs skips the in-place attempt and demands clusters.
int attr_inline_resize(AttrHandle* h, s64 new_size, int force_runs) {
  Volume* vol = attr_handle_volume(h);
  if (!h || !vol || new_size < 0 || (h->state & AH_NON_RESIDENT)) {
    errno = EINVAL;
    return -1;
  }
  for (int round = 0; round < kMaxResizeRounds; ++round) {
    AttrSearchPtr s = attr_search_scoped(h->inode);
    if (!s) return -1;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      // The open handle implies that the attribute exists, so its absence is treated as damage.
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    if (AttrHeader::non_resident(s->attr)) {
      errno = EIO;
      return -1;
    }
    if (attr_def_size_allowed(vol, h->type, new_size) != 0) {
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    // A value as large as a whole MFT record can never be resident, so that case goes straight to
    // conversion.
    if (new_size < vol->record_bytes && !force_runs) {
      const int r = attr_value_set_length(s->record, s->attr,
                                          static_cast<u32>(new_size));
      if (r == 0) {
        h->data_size = h->initialized_size = new_size;
        h->allocated_size = (new_size + 7) & ~s64{7};
        if (h->data_flags & ADF_HAS_COMPRESSED_SIZE)
          h->compressed_size = h->allocated_size;
        note_converted_main_sizes(h);
        inode_set_dirty(s->inode);
        return 0;
      }
      // -2 is handed to the caller unchanged; other failures fall through to the conversion.
      if (r == -2) return -2;
    }
    // Converts the value at its present size; the new size is applied afterwards through
    // attr_set_size_core.
    if (attr_convert_to_runs(h, s.get()) == 0) {
      inode_set_dirty(h->inode);
      s.reset();
      if (!force_runs) {
        const int r = attr_set_size_core(h, new_size, 1);
        if (r != 0) {
          // The value goes back into the record it came from.
          ErrnoKeeper keep;
          AttrSearchPtr back = attr_search_scoped(h->inode);
          if (back && attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE,
                                0, nullptr, 0, back.get()) == 0)
            attr_convert_to_inline(h, back.get());
        }
        return r;
      }
      // Conversion does not change the size, so a forced call succeeds only when the requested
      // size is the current one, as attr_inline_resize_strict passes it.
      if (h->data_size == new_size) return 0;
      errno = EIO;
      return -1;
    }
    // ENOSPC and EPERM lead on to making room in the record; any other error ends the resize.
    if (errno != ENOSPC && errno != EPERM) return -1;
    // The steps below rearrange the record, which would leave this search pointing at stale
    // positions.
    s.reset();

    const int other = convert_another(h);
    if (other < 0) return -1;
    if (other > 0) continue;

    Inode* base = inode_base_of(h->inode);
    // These two types are not moved to an extent record; room is made around them instead, and the
    // round is repeated.
    if (h->type == AT_STANDARD_INFORMATION || h->type == AT_ATTRIBUTE_LIST) {
      if (inode_make_room(h->inode, 0x48) != 0) return -1;
      continue;
    }
    s = attr_search_scoped(h->inode);
    if (!s) return -1;
    if (attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0, nullptr,
                  0, s.get()) != 0) {
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    const u8* rec = s->record;
    // True when this attribute is the record's sole content: first offset, its length and the end
    // marker add up to the bytes in use. Moving it to another record would gain nothing.
    if (FileRecord::bytes_in_use(rec) ==
        u32{FileRecord::first_attr_offset(rec)} +
            AttrHeader::length(s->attr) + FileRecord::kEndMarkerBytes) {
      errno = ENOSPC;
      return -2;
    }
    // An attribute can live in an extent record only if a list names it there, so the list comes
    // first and the next round tries again with the new layout.
    if (!(base->state_bits & IS_HAS_ALIST)) {
      s.reset();
      if (inode_create_attr_list(base) != 0) return -1;
      continue;
    }
    Inode* ext = mft_take_record(vol, base);
    if (!ext) return -1;
    // The search must run through the list to move the record.
    AttrSearchPtr ls = attr_search_scoped(base);
    if (!ls || attr_seek(h->type, h->name, h->name_len, CASE_SENSITIVE, 0,
                         nullptr, 0, ls.get()) != 0) {
      ErrnoKeeper keep;
      // The extent was taken for this move and holds nothing yet, so it is given back rather than
      // leaked.
      mft_release_record(vol, ext);
      if (errno == ENOENT) errno = EIO;
      return -1;
    }
    if (attr_record_relocate_to(ls.get(), ext) != 0) {
      ErrnoKeeper keep;
      mft_release_record(vol, ext);
      return -1;
    }
    // A handle opened on an extent inode must follow the record to its new home. A handle on the
    // base inode stays, since searches from there reach the record through the list.
    if (h->inode->extent_count == -1) rehome_handle(h, ext);
  }
  errno = ENOSPC;
  return -1;
}

int attr_inline_resize_entry(AttrHandle* h, s64 new_size) {
  return attr_inline_resize(h, new_size, 0);
}

// Moves the value to clusters without changing its size, by passing the handle's own data size
// with force_runs set.
int attr_inline_resize_strict(AttrHandle* h) {
  if (!h) {
    errno = EINVAL;
    return -1;
  }
  const int r = attr_inline_resize(h, h->data_size, 1);
  if (r == 0 && !(h->state & AH_NON_RESIDENT)) {
    errno = EIO;
    return -1;
  }
  return r;
}

// Brings flags, header width and compressed size in line with whether the runs have holes. Returns
// 0 when done and -3 on an error that leaves the search with the caller. With -2 the layout was
// rearranged and with -1 creating the list failed; in both cases the search has been freed here
// and must not be used again. Mode 2 keeps the record's sparse flag instead of examining the runs.
int attr_update_sparse_layout(AttrHeader* attr_header, AttrHandle* h,
                              u8* record, int mode, AttrSearch* s) {
  u8* a = AttrHeader::bytes(attr_header);
  Volume* vol = attr_handle_volume(h);
  if (!a || !h || !vol || !record || !s) {
    errno = EINVAL;
    return -3;
  }
  // Sizes are kept in the first extent's record, so later extents need no update.
  if (AttrHeader::lowest_vcn(a) != 0) return 0;
  u16 flags = AttrHeader::flags(a);
  bool sparse;
  if (mode == 2) {
    sparse = (flags & ADF_SPARSE) != 0;
  } else {
    // A partly mapped runlist cannot tell whether holes are left.
    if (!(h->state & AH_FULLY_MAPPED) && attr_load_runlist(h) != 0) {
      errno = EIO;
      return -3;
    }
    const int r = runlist_has_hole(h->runlist);
    if (r < 0) {
      errno = EIO;
      return -3;
    }
    sparse = r == 1;
  }
  // Only now: mapping the rest of the runlist checks the runs against the
  // allocated size the record still holds.
  AttrHeader::set_allocated_size(a, h->allocated_size);
  const u32 len = AttrHeader::length(a);
  const u32 po = AttrHeader::pairs_offset(a);
  const u32 no = AttrHeader::name_offset(a);
  const u32 name_bytes = 2u * AttrHeader::name_units(a);
  // Requires name before pairs and both inside the attribute; this also keeps the subtraction from
  // wrapping and the shifts below within the record.
  if (po > len || no > po || name_bytes > po - no ||
      !mft_record_counts_ok(record)) {
    errno = EIO;
    return -3;
  }
  if (mode != 2 && sparse && !(flags & ADF_HAS_COMPRESSED_SIZE)) {
    const u32 free_bytes =
        FileRecord::bytes_allocated(record) - FileRecord::bytes_in_use(record);
    Inode* base = inode_base_of(h->inode);
    // A name starting below the wide header's end means the compressed size field is absent and 8
    // bytes must be opened for it.
    const bool shift_up = no < AttrHeader::kCompressedHeaderBytes;
    // The shift eats 8 bytes of the pairs area. With length 0x50 and pairs at 0x48 nothing would
    // remain, so the attribute must be able to grow by 8; if the record lacks that room, the
    // layout is changed first.
    if (shift_up && len - po <= 8 && free_bytes < 8) {
      if (!(base->state_bits & IS_HAS_ALIST)) {
        attr_search_free(s);
        return inode_create_attr_list(base) == 0 ? -2 : -1;
      }
      // The relocation works through the search, so it is freed only afterwards.
      if (attr_record_relocate_away(s, 8) != 0) return -3;
      attr_search_free(s);
      return -2;
    }
    if (len - po == 0) {
      errno = EIO;
      return -3;
    }
    attr_data_set_sparse(h);
    flags |= ADF_SPARSE;
    h->data_flags |= ADF_SPARSE;
    AttrHeader::set_flags(a, flags);
    AttrHeader::set_compression_unit(a, 4);
    if (shift_up) {
      // memmove, because a name longer than 8 bytes overlaps its new place. Offsets go from 0x40
      // to 0x48 for the name and from 0x48 to 0x50 for the pairs. The pairs' bytes are not moved,
      // so they have to be encoded again at the new offset.
      std::memmove(a + no + 8, a + no, name_bytes);
      AttrHeader::set_name_offset(a, static_cast<u16>(no + 8));
      AttrHeader::set_pairs_offset(a, static_cast<u16>(po + 8));
    }
    // Must follow the name's move, as the field takes over the bytes where the name stood. The
    // real value is filled in below once the runs are fully mapped.
    AttrHeader::set_compressed_size(a, 0);
  } else if (!sparse && (flags & ADF_SPARSE) && !(flags & ADF_COMPRESSED)) {
    attr_data_clear_sparse(h);
    flags &= static_cast<u16>(~ADF_SPARSE);
    h->data_flags &= static_cast<u16>(~ADF_SPARSE);
    AttrHeader::set_flags(a, flags);
    AttrHeader::set_compression_unit(a, 0);
    if (no >= 8) {
      std::memmove(a + no - 8, a + no, name_bytes);
      AttrHeader::set_name_offset(a, static_cast<u16>(no - 8));
    }
    if (po >= 8) AttrHeader::set_pairs_offset(a, static_cast<u16>(po - 8));
  }
  // Sparse and compressed attributes count the clusters really held, which can be fewer than the
  // allocated size spans.
  const bool counted = (flags & ADF_SPARSE) || (flags & ADF_COMPRESSION_MASK);
  if ((h->state & AH_FULLY_MAPPED) && counted) {
    const s64 bytes = runlist_allocated_bytes(vol, h->runlist);
    if (bytes < 0) {
      errno = EIO;
      return -3;
    }
    h->compressed_size = bytes;
    // The field is written only if the header is wide and the name starts behind it; otherwise the
    // write would land on the name or the pairs.
    if (AttrHeader::header_bytes(a) == AttrHeader::kCompressedHeaderBytes &&
        AttrHeader::name_offset(a) >= AttrHeader::kCompressedHeaderBytes)
      AttrHeader::set_compressed_size(a, bytes);
  }
  if (attr_is_file_data(h)) {
    h->inode->allocated_size = counted ? h->compressed_size : h->allocated_size;
    h->inode->state_bits |= IS_DIRENTS_STALE;
  }
  return 0;
}

}  // namespace oak
