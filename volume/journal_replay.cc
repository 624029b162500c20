// The second half of the redo engine: the open-attribute table, the
// classification and dispatch of records, and the operation handlers.
#include "volume/journal_replay.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/attr_header.h"
#include "core/bitmap.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

using namespace jrnl_node;
using jrnl_format::magic_is;
using RH = JournalRecordHeader;
using FR = FileRecord;
using AH = AttrHeader;

constexpr u32 kAttrIndexRoot = 0x90;
constexpr u32 kAttrIndexAllocation = 0xa0;
// Equals kIndxNodeHeader plus 4. The length stored here counts from the node header at 0x18, not
// from the start of the block, so an end offset in the block becomes a stored length by taking
// 0x18 off.
constexpr u32 kIndxIndexLength = 0x1c;
constexpr u32 kIndxNodeHeader = 0x18;

}  // namespace

namespace {

// ---- Handlers shared by redo and undo -----------------------------------
//
// Undoing an operation applies its undo part where redoing applies its redo
// part; `redo` picks the direction. The applied part is the new state, the
// other part's length the old one.

u32 new_len(const JournalRecordNode* n, bool redo) {
  // A record with 16 redo bytes and 8 undo bytes has new length 16 and old length 8 when redone,
  // and new 8 and old 16 when undone.
  return redo ? redo_len(n) : undo_len(n);
}
u32 old_len(const JournalRecordNode* n, bool redo) {
  return redo ? undo_len(n) : redo_len(n);
}

// Copies the logged record bytes in and sets or clears the in-use flag;
// `strip_names` drops the names a record brought back to use still holds.
int mark_record(JournalReader* rd, JournalRecordNode* n, u8* t,
                const JournalLogged& part, bool in_use, bool strip_names) {
  // Like the other handlers, this returns 0 when the change is written or already in place and 1
  // when it is refused. `t` is an in-memory copy, so a return before the write call leaves the
  // volume as it was.
  const u32 r = rd->volume->record_bytes;
  const u32 p = position(n);
  // Widening to 64 bits keeps a large position plus length from wrapping round and passing the
  // test.
  if (part.absent || u64{p} + part.len > r) return 1;
  const bool was_in_use = (FR::flags(t) & FR_IN_USE) != 0;
  // Both the bytes and the flag must match before the write is skipped. Equal bytes alone are not
  // enough, because the logged range need not cover the flags.
  if (jrnl_holds(t, p, part.p, part.len) && was_in_use == in_use) return 0;
  if (part.len) std::memcpy(t + p, part.p, part.len);
  // The copied bytes may hold the flags: test them as copied.
  if (strip_names && FR::link_count(t) && !(FR::flags(t) & FR_IN_USE) &&
      jrnl_strip_file_names(t, r))
    return 1;
  // Done after the copy, since the logged bytes may overwrite the flags field. The direction
  // decides the in-use bit whatever those bytes say; the other flag bits stay as copied.
  FR::set_flags(t, in_use ? FR::flags(t) | FR_IN_USE : FR::flags(t) & ~FR_IN_USE);
  return jrnl_write_target(rd->volume, n, t, r);
}

// Both directions put the initialised bytes back: redo makes the record
// used, undo frees it again.
int init_record(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return mark_record(rd, n, t, jrnl_logged_part(n, true), redo, false);
}

// The undo part serves both directions here. Redo copies it and clears the in-use flag; undo
// copies the same bytes, sets the flag and asks for the leftover names to be stripped.
int dealloc_record(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return mark_record(rd, n, t, jrnl_logged_part(n, false), !redo, !redo);
}

using ResizeFn = int (*)(Volume*, const JournalRecordNode*, u8*, const u8*,
                        u32, u32, u32);

// Writes the applied part over the old bytes when both are as long, else
// lets `grow` or `shrink` move what follows them.
int replace_bytes(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo,
                  ResizeFn grow, ResizeFn shrink) {
  const u32 r = rd->volume->record_bytes;
  const JournalLogged d = jrnl_logged_part(n, redo);
  const u32 nw = new_len(n, redo);
  const u32 old = old_len(n, redo);
  const u32 p = position(n);
  if (nw == old) {
    // Data past the logged record cannot be compared or copied.
    if (d.absent || u64{p} + nw > r) return 1;
    // Bytes already in place mean the change reached the record earlier, so applying the same
    // journal record twice costs no second write.
    if (jrnl_holds(t, p, d.p, nw)) return 0;
    std::memcpy(t + p, d.p, nw);
    return jrnl_write_target(rd->volume, n, t, r);
  }
  // With unequal lengths nothing has been range-checked yet: `d.p`, the position and both lengths
  // go on as logged, and the function passed in has to judge them.
  if (nw > old) return grow(rd->volume, n, t, d.p, p, nw, old);
  return shrink(rd->volume, n, t, d.p, p, nw, old);
}

// The tail of a record may change length in either direction, so the resize functions for plain
// record bytes are passed. resident_value differs only in passing the pair made for attribute
// values.
int end_of_record(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return replace_bytes(rd, n, t, redo, jrnl_grow_record_bytes,
                       jrnl_shrink_record_bytes);
}

// Inserts or removes the attribute one logged part holds; the other part
// must be empty. A create logs it in the redo part, a delete in the undo
// part; redoing a create and undoing a delete insert it.
int logged_attribute(JournalReader* rd, JournalRecordNode* n, u8* t,
                     bool in_redo, bool insert) {
  // `old_len` with `in_redo` gives the length of the part that does not hold the attribute. For a
  // create that is the undo part, for a delete the redo part; bytes in it make the record
  // malformed, and it is refused.
  if (old_len(n, in_redo) != 0) return 1;
  const JournalLogged a = jrnl_logged_part(n, in_redo);
  if (!a.p) return 1;
  return insert ? jrnl_insert_attribute(rd->volume, n, t, a.p, position(n), a.len)
                : jrnl_remove_attribute(rd->volume, n, t, a.p, position(n), a.len);
}

int create_attr(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return logged_attribute(rd, n, t, true, redo);
}

// The attribute sits in the undo part, so `in_redo` stays false both ways and only `insert` turns
// with the direction: redo removes the attribute, undo puts it back.
int delete_attr(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return logged_attribute(rd, n, t, false, !redo);
}

int resident_value(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  return replace_bytes(rd, n, t, redo, jrnl_grow_resident_value,
                       jrnl_shrink_resident_value);
}

int mapping_pairs(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  Volume* vol = rd->volume;
  const u32 r = vol->record_bytes;
  const JournalLogged np = jrnl_logged_part(n, redo);
  const u32 ln = new_len(n, redo);
  const u32 lo = old_len(n, redo);
  const u32 p = position(n);
  const u32 ro = rec_offset(n);
  // Only an address is formed here; nothing is read through it until the next test shows that a
  // whole non-resident header fits in the record.
  u8* a = t + ro;
  if (!le_fits(r, ro, AH::kNonResidentHeaderBytes)) return 1;
  if (!jrnl_attr_type_known(AH::type(a)) || !AH::non_resident(a)) return 1;
  const s64 d = s64{ln} - lo;
  // The size change must be a multiple of 8, which keeps the attributes that follow on their
  // 8-byte alignment. Both the old and the new end must lie in the record, or the subtraction for
  // `moved` would wrap.
  if (d % 8 != 0 || u64{p} + ln > r || u64{p} + lo > r) return 1;
  if (np.absent || (ln && !np.p)) return 1;
  if (jrnl_holds(t, p, np.p, ln)) return 0;
  const u32 tail_from = p + lo;
  const u32 tail_to = p + ln;
  // The larger of the two tail offsets bounds the move, so neither its source nor its destination
  // passes the record's end. With r = 1024, p = 320, lo = 8 and ln = 16, the tail goes from 328 to
  // 336 and 1024 - 336 = 688 bytes move.
  const u32 moved = r - (tail_from > tail_to ? tail_from : tail_to);
  // The move has to come before the copy: a longer new part would otherwise overwrite the start of
  // the following bytes. The ranges can overlap, hence memmove.
  std::memmove(t + tail_to, t + tail_from, moved);
  if (ln) std::memcpy(t + p, np.p, ln);
  // No attribute or root is passed, so this attribute's own length is changed separately on the
  // next line, by the same `d`.
  jrnl_adjust_sizes(t, nullptr, nullptr, 0, d);
  AH::set_length(a, static_cast<u32>(AH::length(a) + d));
  // Runs once the new pairs and the new attribute length are in place, as it works on the
  // attribute itself. If it fails, the half-changed copy is dropped without being written.
  if (jrnl_fix_highest_vcn(vol, a, r - ro)) return 1;
  return jrnl_write_target(vol, n, t, r);
}

// The $INDEX_ROOT at the record offset and its root value.
u8* index_root_at(u8* t, u32 r, const JournalRecordNode* n, u8** value) {
  // On failure the result is null and `*value` stays unset, so callers must test the returned
  // attribute before they use the root pointer.
  const u32 ro = rec_offset(n);
  if (!le_fits(r, ro, AH::kResidentHeaderBytes)) return nullptr;
  u8* a = t + ro;
  if (AH::type(a) != kAttrIndexRoot || AH::non_resident(a)) return nullptr;
  const u64 vo = u64{ro} + AH::value_offset(a);
  // The value offset comes from the record itself, so it is checked separately from the header: at
  // least 0x20 bytes of the value must lie inside the record.
  if (!le_fits(r, vo, 0x20)) return nullptr;
  *value = t + vo;
  return a;
}

// Inserts the logged entry into the root: redo of an add (redo part), undo
// of a delete (undo part).
int insert_root_entry(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  const u32 r = rd->volume->record_bytes;
  const JournalLogged e = jrnl_logged_part(n, redo);
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const u32 p = position(n);
  if (!a || !e.p || jrnl_record_range_bad(rd, n, redo)) return 1;
  // This test has to come before the shift. Replaying an add that is already in the root would
  // otherwise push the entry down and leave two copies of it.
  if (jrnl_holds(t, p, e.p, e.len)) return 0;
  // The count is unsigned, so p + e.len may not exceed r; the range test above must stay ahead of
  // this line. The last e.len bytes of the record fall off the end.
  std::memmove(t + p + e.len, t + p, r - p - e.len);
  std::memcpy(t + p, e.p, e.len);
  // An entry lengthens the root value and the record by the same amount, so the same delta is
  // given twice. The delete handlers pass it negated.
  jrnl_adjust_sizes(t, a, root, e.len, e.len);
  return jrnl_write_target(rd->volume, n, t, r);
}

void add_index_length(u8* t, const JournalRecordNode* n, s64 delta) {
  // The length field is found from the logged record offset, and `delta` is signed. A stored 0x100
  // with a delta of -0x60 becomes 0xa0.
  const u32 at = rec_offset(n) + kIndxIndexLength;
  le_put_u32(t, at, static_cast<u32>(le_u32(t, at) + delta));
}

// Inserts the logged entry into the index block: redo of an add (redo
// part), undo of a delete (undo part, which first wants the block's
// entries sound).
int insert_block_entry(JournalReader* rd, JournalRecordNode* n, u8* t,
                       bool redo) {
  const u32 b = rd->volume->index_block_bytes;
  const u32 p = position(n);
  const JournalLogged e = jrnl_logged_part(n, redo);
  // The target check comes first because the shift below computes b - p - e.len without a sign; a
  // position past the block's end would turn that into a huge count.
  if (!e.p || jrnl_index_target_bad(rd, n, t, redo)) return 1;
  if (!redo && jrnl_index_block_bad_layout(rd->volume, t)) return 1;
  if (jrnl_holds(t, p, e.p, e.len)) return 0;
  std::memmove(t + p + e.len, t + p, b - p - e.len);
  std::memcpy(t + p, e.p, e.len);
  // An index block has no enclosing attribute to resize, so only its own entry length changes,
  // where the root handlers call jrnl_adjust_sizes.
  add_index_length(t, n, e.len);
  return jrnl_write_target(rd->volume, n, t, b);
}

int file_name_root(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  const JournalLogged nw = jrnl_logged_part(n, redo);
  const JournalLogged old = jrnl_logged_part(n, !redo);
  const u32 p = position(n);
  // The old part must be at least as long as the new one because a single length, nw.len, is
  // passed on for both. The last test keeps the offset below from going under zero.
  if (!nw.p || !old.p || old.len < nw.len || p + 0x50 < nw.len) return 1;
  // The bytes are placed so that they end at p + 0x50 whatever their length. With 0x38 bytes they
  // start at p + 0x18, the fixed offset file_name_block uses.
  return jrnl_apply_index_entry_bytes(rd->volume, n, t, nw.p, old.p,
                                      p + 0x50 - nw.len, nw.len, kAttrIndexRoot);
}

int file_name_block(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  const JournalLogged d = jrnl_logged_part(n, redo);
  if (!d.p) return 1;
  return jrnl_apply_indx_bytes(rd->volume, n, t, d.p, position(n) + 0x18, d.len);
}

// The redo part names the bits both ways; undo sets what redo clears.
int bitmap_bits(JournalReader* rd, JournalRecordNode* n, u8* t, bool redo) {
  Volume* vol = rd->volume;
  const JournalLogged d = jrnl_logged_part(n, true);
  if (!d.p || d.len < 8) return 1;
  // The redo part starts with two 32-bit numbers, the first bit and the bit count. Holding them in
  // 64 bits keeps their sum from wrapping in the range test.
  const u64 first = le_u32(d.p, 0);
  const u64 count = le_u32(d.p, 4);
  // Clusters times bytes per cluster times 8. One cluster with a shift of 12 gives 32768 bits, so
  // first 32760 with count 8 is accepted and count 9 is refused.
  const u64 bits = (u64{lcn_count(n)} << vol->cluster_shift) * 8;
  // Bits past the clusters read are refused.
  if (first + count > bits) return 1;
  // Equality of the two conditions picks the value. Redo of a set and undo of a clear give 1; undo
  // of a set and redo of a clear give 0.
  const u8 value = (redo_op(n) == JOP_SET_BITS) == redo ? 1 : 0;
  for (u64 i = 0; i < count; ++i)
    bitmap_bit_set(t, static_cast<s64>(first + i), value);
  return jrnl_write_clusters(vol, n, t);
}

using HandlerFn = int (*)(JournalReader*, JournalRecordNode*, u8*);
using DirectedFn = int (*)(JournalReader*, JournalRecordNode*, u8*, bool);

// The redo and the undo of an operation whose handler serves both ways.
template <DirectedFn F>
int redo_with(JournalReader* rd, JournalRecordNode* n, u8* t) {
  // The direction is fixed by the template, which turns a four-argument handler into the
  // three-argument form that kOpTable stores.
  return F(rd, n, t, true);
}
template <DirectedFn F>
int undo_with(JournalReader* rd, JournalRecordNode* n, u8* t) {
  return F(rd, n, t, false);
}

// ---- Redo handlers ---------------------------------------------------------

int jrnl_redo_nothing(JournalReader*, JournalRecordNode*, u8*) { return 0; }

int jrnl_redo_compensation(JournalReader* rd, JournalRecordNode* n, u8*) {
  // The value is only ever raised, so it ends as the highest LSN among the compensation records
  // seen. Starting from 300, records 280 and 350 leave 350.
  if (rec_lsn(n) > rd->clean_oldest_lsn) rd->clean_oldest_lsn = rec_lsn(n);
  return 0;
}

int jrnl_redo_nonres_index(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const JournalLogged d = jrnl_logged_part(n, true);
  return jrnl_apply_buffer_bytes(rd->volume, n, t, d.p, position(n), d.len);
}

int jrnl_redo_nonres_data(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const JournalLogged d = jrnl_logged_part(n, true);
  const u32 p = position(n);
  const u64 clusters = u64{lcn_count(n)} << vol->cluster_shift;
  // The bound is the size of the clusters the record lists, which is the size of the buffer handed
  // in, not the size of the attribute.
  if (u64{p} + d.len > clusters) return 1;
  std::vector<u8> zeros;
  const u8* src = d.p;
  // A part without bytes stands for zeros of the logged length. The vector is declared outside
  // this block because `src` still points into it at the compare and the copy.
  if (!src) {
    zeros.assign(d.len, 0);
    src = zeros.data();
  }
  if (jrnl_holds(t, p, src, d.len)) return 0;
  std::memcpy(t + p, src, d.len);
  return jrnl_write_clusters(vol, n, t);
}

int jrnl_redo_set_sizes(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const JournalLogged d = jrnl_logged_part(n, true);
  if (!d.p) return 1;
  return jrnl_apply_attr_bytes(rd->volume, n, t, d.p, position(n) + 0x28, d.len);
}

int jrnl_redo_delete_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const JournalLogged u = jrnl_logged_part(n, false);
  const u32 p = position(n);
  if (!a || jrnl_record_range_bad(rd, n, true) || !u.p || u64{p} + u.len > r)
    return 1;
  // Here a mismatch means there is nothing to do, the reverse of the insert handlers: the entry is
  // no longer at this position. Cutting anyway would remove bytes of whatever stands there now.
  if (!jrnl_holds(t, p, u.p, u.len)) return 0;
  // Closes the gap by moving down everything behind the entry. The last u.len bytes of the record
  // keep their old contents, and the shortened sizes leave them out.
  std::memmove(t + p, t + p + u.len, r - p - u.len);
  jrnl_adjust_sizes(t, a, root, -s64{u.len}, -s64{u.len});
  return jrnl_write_target(rd->volume, n, t, r);
}

int jrnl_redo_delete_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const JournalLogged u = jrnl_logged_part(n, false);
  const u32 p = position(n);
  if (jrnl_index_target_bad(rd, n, t, true) || !u.p || u64{p} + u.len > b)
    return 1;
  // As in the root, an entry that does not match counts as already deleted and returns success
  // without touching the block.
  if (!jrnl_holds(t, p, u.p, u.len)) return 0;
  std::memmove(t + p, t + p + u.len, b - p - u.len);
  add_index_length(t, n, -s64{u.len});
  return jrnl_write_target(rd->volume, n, t, b);
}

int jrnl_redo_end_of_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const JournalLogged d = jrnl_logged_part(n, true);
  const u32 p = position(n);
  if (!magic_is(t, "INDX") || d.absent || jrnl_range_bad(d.len, p, b))
    return 1;
  // Guards the subtraction that sets the index length: a tail ending before offset 0x18 would give
  // a negative length, stored as a huge one.
  if (p + d.len < kIndxNodeHeader) return 1;
  if (jrnl_holds(t, p, d.p, d.len)) return 0;
  if (d.len) std::memcpy(t + p, d.p, d.len);
  // The new tail ends the used part, so the length follows from its end and not from a delta. For
  // p = 0x200 and 0x10 bytes it is 0x210 - 0x18 = 0x1f8.
  le_put_u32(t, kIndxIndexLength, p + d.len - kIndxNodeHeader);
  return jrnl_write_target(rd->volume, n, t, b);
}

// The entry length at P + 8 of a target of `size` bytes, or 0.
u32 entry_length_at(const u8* t, u32 size, u32 p) {
  // An entry outside the target reads as length 0, which the callers refuse with the same test
  // that catches entries shorter than 8 bytes.
  if (!le_fits(size, u64{p} + 8, 2)) return 0;
  return le_u16(t, p + 8);
}

int jrnl_redo_vcn_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const JournalLogged d = jrnl_logged_part(n, true);
  const JournalLogged u = jrnl_logged_part(n, false);
  const u32 p = position(n);
  const u32 elen = entry_length_at(t, r, p);
  // A length under 8 would put the offset p + elen - 8 before the entry itself. The undo part must
  // cover d.len bytes, since that one length is passed for both parts.
  if (elen < 8 || !d.p || !u.p || u.len < d.len) return 1;
  // The child VCN fills the last 8 bytes of an index entry, so its place follows from the entry's
  // length: p = 0x100 and length 0x58 give 0x150.
  return jrnl_apply_index_entry_bytes(rd->volume, n, t, d.p, u.p, p + elen - 8,
                                      d.len, kAttrIndexRoot);
}

int jrnl_redo_vcn_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const JournalLogged d = jrnl_logged_part(n, true);
  const u32 p = position(n);
  const u32 elen = entry_length_at(t, b, p);
  if (elen < 8 || !d.p) return 1;
  return jrnl_apply_indx_bytes(rd->volume, n, t, d.p, p + elen - 8, d.len);
}

int jrnl_redo_open_attr(JournalReader* rd, JournalRecordNode* n, u8*) {
  u32 name_bytes;
  const u8* name = jrnl_open_attr_name(n, &name_bytes);
  // This handler writes no target. It checks that the entry found for the target attribute agrees
  // with the logged one in record number, type and name, and returns 1 on any difference.
  OpenAttrEntry* e =
      jrnl_open_attr_lookup(rd, field(n, RH::kTargetAttribute), name_bytes);
  if (!e) return 1;
  const JournalLogged d = jrnl_logged_part(n, true);
  // Two dump sizes are accepted, 0x28 and 0x2c. The length goes to the parser with the bytes, so
  // it can tell the two layouts apart.
  if (!d.p || (d.len != 0x28 && d.len != 0x2c)) return 1;
  OpenAttrEntry logged{};
  jrnl_open_attr_from_dump(&logged, d.p, d.len);
  if (logged.record != e->record || logged.type != e->type) return 1;
  // Lengths are compared first so that the memcmp never reads past the shorter name.
  if (e->name_bytes != name_bytes) return 1;
  if (name_bytes && std::memcmp(e->name, name, name_bytes) != 0) return 1;
  return 0;
}

// ---- Undo handlers ---------------------------------------------------------

int undo_nonres_value(JournalReader* rd, JournalRecordNode* n, u8* t) {
  Volume* vol = rd->volume;
  const JournalLogged u = jrnl_logged_part(n, false);
  const u32 p = position(n);
  // One operation covers two sorts of target. The kind decides both the size limit and the write
  // call: blocks go through jrnl_write_target, plain clusters through jrnl_write_clusters.
  const int kind = jrnl_target_kind(rd, n);
  if (kind == JTK_INDEX_BLOCK) {
    if (u.absent || u64{p} + u.len > vol->index_block_bytes) return 1;
    if (!u.p || jrnl_holds(t, p, u.p, u.len)) return 0;
    std::memcpy(t + p, u.p, u.len);
    return jrnl_write_target(vol, n, t, vol->index_block_bytes);
  }
  if (kind != JTK_CLUSTERS) return 1;
  if (u.len == 0) return 0;
  if (!u.p || u64{p} + u.len > (u64{lcn_count(n)} << vol->cluster_shift)) return 1;
  if (jrnl_holds(t, p, u.p, u.len)) return 0;
  std::memcpy(t + p, u.p, u.len);
  return jrnl_write_clusters(vol, n, t);
}

int undo_set_sizes(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  const JournalLogged u = jrnl_logged_part(n, false);
  // Four bytes at the record offset are enough here, because only the attribute type is read from
  // it below.
  if (!u.p || !le_fits(r, rec_offset(n), 4)) return 1;
  // In a directory's record only an index allocation may have its sizes put back; another
  // attribute type there is refused. Records of other files skip this test.
  if ((FR::flags(t) & FR_DIRECTORY) && AH::type(t + rec_offset(n)) != kAttrIndexAllocation)
    return 1;
  return jrnl_apply_attr_bytes(rd->volume, n, t, u.p, position(n) + 0x28, u.len);
}

int undo_add_entry_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 r = rd->volume->record_bytes;
  u8* root;
  u8* a = index_root_at(t, r, n, &root);
  const JournalLogged d = jrnl_logged_part(n, true);
  const u32 p = position(n);
  if (!a || !d.p || jrnl_range_bad(d.len, p, r)) return 1;
  // If the entry at this position has another file name key, the added entry is not there, and the
  // undo ends in success. Without this test, d.len bytes of a different entry would be cut out.
  if (!jrnl_same_file_name_key(t + p, d.p, d.len)) return 0;
  if (static_cast<s64>(FR::lsn(t)) < rec_lsn(n)) return 0;
  std::memmove(t + p, t + p + d.len, r - p - d.len);
  jrnl_adjust_sizes(t, a, root, -s64{d.len}, -s64{d.len});
  return jrnl_write_target(rd->volume, n, t, r);
}

int undo_add_entry_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const JournalLogged d = jrnl_logged_part(n, true);
  const u32 p = position(n);
  if (!d.p || jrnl_index_target_bad(rd, n, t, true)) return 1;
  if (!jrnl_same_file_name_key(t + p, d.p, d.len)) return 0;
  std::memmove(t + p, t + p + d.len, b - p - d.len);
  add_index_length(t, n, -s64{d.len});
  return jrnl_write_target(rd->volume, n, t, b);
}

int undo_end_of_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const u32 b = rd->volume->index_block_bytes;
  const JournalLogged u = jrnl_logged_part(n, false);
  const u32 p = position(n);
  // Only parts of equal length are put back. Against 0x10 redo bytes, 0x18 undo bytes return 0
  // with nothing changed and 8 undo bytes return 1. As the end does not move, the index length is
  // left alone.
  if (u.len > redo_len(n)) return 0;
  if (u.len < redo_len(n)) return 1;
  if (u.absent || u64{p} + u.len > b) return 1;
  if (jrnl_holds(t, p, u.p, u.len)) return 0;
  std::memcpy(t + p, u.p, u.len);
  return jrnl_write_target(rd->volume, n, t, b);
}

int undo_vcn_root(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const JournalLogged d = jrnl_logged_part(n, true);
  const JournalLogged u = jrnl_logged_part(n, false);
  // The parts trade places against the redo: the undo bytes are the new state, so the redo part
  // has to be at least as long as they are.
  if (!d.p || !u.p || d.len < u.len) return 1;
  return jrnl_apply_index_entry_bytes(rd->volume, n, t, u.p, d.p,
                                      position(n) + 0x10, u.len, kAttrIndexRoot);
}

int undo_vcn_block(JournalReader* rd, JournalRecordNode* n, u8* t) {
  const JournalLogged u = jrnl_logged_part(n, false);
  if (!u.p) return 1;
  return jrnl_apply_indx_bytes(rd->volume, n, t, u.p, position(n) + 0x10, u.len);
}

int undo_open_attr(JournalReader* rd, JournalRecordNode* n, u8* t) {
  // The check runs but its result is dropped, so an open-attribute record that does not match
  // never stops an undo chain.
  jrnl_redo_open_attr(rd, n, t);
  return 0;
}

int undo_failure(JournalReader*, JournalRecordNode*, u8*) { return 1; }

// ---- Dispatch ------------------------------------------------------------------

constexpr u16 kAnyPartner = 0xffff;
// Both markers share the `partner` field with real operation codes, so no operation may have the
// value 0xfffe or 0xffff.
constexpr u16 kNoPartnerTest = 0xfffe;

// One row per operation: the partner its undo operation must be, whether
// its redo needs a target, and how to redo and to undo it.
struct OpRow {
  u16 op;
  u16 partner;
  // Describes the redo only. jrnl_undo_dispatch works out from the undo handler whether it needs a
  // target, because the two can differ: JOP_WIN10_ACTION_37 needs one to redo and none to undo.
  bool needs_target;
  HandlerFn redo;
  HandlerFn undo;
};

// The null redo of JOP_UPDATE_NONRESIDENT_VALUE is never called: its kNoPartnerTest mark sends
// jrnl_redo_dispatch down a separate path first. A new row with a null redo would need the same
// mark.
const OpRow kOpTable[] = {
    {JOP_NOOP, kAnyPartner, false, jrnl_redo_nothing, jrnl_redo_nothing},
    {JOP_FORGET_TRANSACTION, kAnyPartner, false, jrnl_redo_nothing,
     jrnl_redo_nothing},
    {JOP_OPEN_ATTRIBUTE_TABLE_DUMP, kAnyPartner, false, jrnl_redo_nothing,
     jrnl_redo_nothing},
    {JOP_ATTRIBUTE_NAMES_DUMP, kAnyPartner, false, jrnl_redo_nothing,
     jrnl_redo_nothing},
    {JOP_DIRTY_PAGE_TABLE_DUMP, kAnyPartner, false, jrnl_redo_nothing,
     jrnl_redo_nothing},
    {JOP_TRANSACTION_TABLE_DUMP, kAnyPartner, false, jrnl_redo_nothing,
     undo_failure},
    {JOP_COMPENSATION, JOP_NOOP, false, jrnl_redo_compensation,
     jrnl_redo_nothing},
    {JOP_INIT_FILE_RECORD, JOP_NOOP, true, redo_with<init_record>,
     undo_with<init_record>},
    {JOP_DEALLOC_FILE_RECORD, JOP_INIT_FILE_RECORD, true,
     redo_with<dealloc_record>, undo_with<dealloc_record>},
    {JOP_WRITE_END_OF_FILE_RECORD, JOP_WRITE_END_OF_FILE_RECORD, true,
     redo_with<end_of_record>, undo_with<end_of_record>},
    {JOP_CREATE_ATTRIBUTE, JOP_DELETE_ATTRIBUTE, true, redo_with<create_attr>,
     undo_with<create_attr>},
    {JOP_DELETE_ATTRIBUTE, JOP_CREATE_ATTRIBUTE, true, redo_with<delete_attr>,
     undo_with<delete_attr>},
    {JOP_UPDATE_RESIDENT_VALUE, JOP_UPDATE_RESIDENT_VALUE, true,
     redo_with<resident_value>, undo_with<resident_value>},
    {JOP_UPDATE_NONRESIDENT_VALUE, kNoPartnerTest, true, nullptr,
     undo_nonres_value},
    {JOP_UPDATE_MAPPING_PAIRS, JOP_UPDATE_MAPPING_PAIRS, true,
     redo_with<mapping_pairs>, undo_with<mapping_pairs>},
    {JOP_SET_NEW_ATTRIBUTE_SIZES, JOP_SET_NEW_ATTRIBUTE_SIZES, true,
     jrnl_redo_set_sizes, undo_set_sizes},
    {JOP_ADD_INDEX_ENTRY_ROOT, JOP_DELETE_INDEX_ENTRY_ROOT, true,
     redo_with<insert_root_entry>, undo_add_entry_root},
    {JOP_DELETE_INDEX_ENTRY_ROOT, JOP_ADD_INDEX_ENTRY_ROOT, true,
     jrnl_redo_delete_entry_root, undo_with<insert_root_entry>},
    {JOP_ADD_INDEX_ENTRY_ALLOCATION, JOP_DELETE_INDEX_ENTRY_ALLOCATION, true,
     redo_with<insert_block_entry>, undo_add_entry_block},
    {JOP_DELETE_INDEX_ENTRY_ALLOCATION, JOP_ADD_INDEX_ENTRY_ALLOCATION, true,
     jrnl_redo_delete_entry_block, undo_with<insert_block_entry>},
    {JOP_WRITE_END_OF_INDEX_BUFFER, JOP_WRITE_END_OF_INDEX_BUFFER, true,
     jrnl_redo_end_of_block, undo_end_of_block},
    {JOP_SET_INDEX_ENTRY_VCN_ROOT, JOP_SET_INDEX_ENTRY_VCN_ROOT, true,
     jrnl_redo_vcn_root, undo_vcn_root},
    {JOP_SET_INDEX_ENTRY_VCN_ALLOCATION, JOP_SET_INDEX_ENTRY_VCN_ALLOCATION,
     true, jrnl_redo_vcn_block, undo_vcn_block},
    {JOP_UPDATE_FILE_NAME_ROOT, JOP_UPDATE_FILE_NAME_ROOT, true,
     redo_with<file_name_root>, undo_with<file_name_root>},
    {JOP_UPDATE_FILE_NAME_ALLOCATION, JOP_UPDATE_FILE_NAME_ALLOCATION, true,
     redo_with<file_name_block>, undo_with<file_name_block>},
    {JOP_SET_BITS, JOP_CLEAR_BITS, true, redo_with<bitmap_bits>,
     undo_with<bitmap_bits>},
    {JOP_CLEAR_BITS, JOP_SET_BITS, true, redo_with<bitmap_bits>,
     undo_with<bitmap_bits>},
    {JOP_OPEN_NONRESIDENT_ATTRIBUTE, JOP_NOOP, false, jrnl_redo_open_attr,
     undo_open_attr},
    {JOP_WIN10_ACTION_37, JOP_NOOP, true, jrnl_redo_zero_tail,
     jrnl_redo_nothing},
};

const OpRow* op_row(u16 op) {
  // The search is by code, so the order of the rows has no meaning. An operation without a row
  // yields null, which both dispatchers turn into a failure.
  for (const OpRow& row : kOpTable)
    if (row.op == op) return &row;
  return nullptr;
}

// Target kind by operation; -1 for operations the replay refuses.
int kind_of(JournalReader* rd, const JournalRecordNode* n) {
  // A new operation needs a case here as well as a row in kOpTable. Without the case jrnl_redo_one
  // refuses it before reading a target; without the row the dispatch fails.
  switch (redo_op(n)) {
    case JOP_NOOP:
    case JOP_COMPENSATION:
    case JOP_FORGET_TRANSACTION:
    case JOP_OPEN_NONRESIDENT_ATTRIBUTE:
    case JOP_OPEN_ATTRIBUTE_TABLE_DUMP:
    case JOP_ATTRIBUTE_NAMES_DUMP:
    case JOP_DIRTY_PAGE_TABLE_DUMP:
    case JOP_TRANSACTION_TABLE_DUMP:
      return JTK_NONE;
    case JOP_INIT_FILE_RECORD:
    case JOP_DEALLOC_FILE_RECORD:
    case JOP_WRITE_END_OF_FILE_RECORD:
    case JOP_CREATE_ATTRIBUTE:
    case JOP_DELETE_ATTRIBUTE:
    case JOP_UPDATE_RESIDENT_VALUE:
    case JOP_UPDATE_MAPPING_PAIRS:
    case JOP_SET_NEW_ATTRIBUTE_SIZES:
    case JOP_ADD_INDEX_ENTRY_ROOT:
    case JOP_DELETE_INDEX_ENTRY_ROOT:
    case JOP_SET_INDEX_ENTRY_VCN_ROOT:
    case JOP_UPDATE_FILE_NAME_ROOT:
    case JOP_WIN10_ACTION_37:
      return JTK_MFT_RECORD;
    case JOP_ADD_INDEX_ENTRY_ALLOCATION:
    case JOP_DELETE_INDEX_ENTRY_ALLOCATION:
    case JOP_WRITE_END_OF_INDEX_BUFFER:
    case JOP_SET_INDEX_ENTRY_VCN_ALLOCATION:
    case JOP_UPDATE_FILE_NAME_ALLOCATION:
      return JTK_INDEX_BLOCK;
    case JOP_SET_BITS:
    case JOP_CLEAR_BITS:
      return JTK_CLUSTERS;
    case JOP_UPDATE_NONRESIDENT_VALUE: {
      const int k = jrnl_target_kind(rd, n);
      // A non-resident update always has to write somewhere, so a record whose target cannot be
      // told is refused instead of being passed on without one.
      return k == JTK_NONE ? -1 : k;
    }
    default:
      return -1;
  }
}

bool undo_needs_no_target(u16 op) {
  // The two ranges rest on the numeric order of the operation codes. Some codes let through here
  // have no row in kOpTable, and those fail later, in jrnl_undo_dispatch.
  return op == JOP_NOOP || op == JOP_COMPENSATION ||
         op == JOP_DELETE_DIRTY_CLUSTERS ||
         (op >= JOP_HOT_FIX && op <= JOP_FORGET_TRANSACTION) ||
         (op >= JOP_OPEN_NONRESIDENT_ATTRIBUTE && op <= JOP_WIN10_ACTION_36);
}

}  // namespace

int jrnl_target_kind(JournalReader* rd, const JournalRecordNode* n) {
  const u16 flags = field(n, RH::kRecordFlags);
  // With neither flag set, the record's target flags are not consulted, and the kind comes from
  // the open-attribute table or, failing that, from the record itself.
  if (!(flags & (kJournalRecFlagTarget2 | kJournalRecFlagTarget4))) {
    OpenAttrEntry* e = jrnl_open_attr_lookup(rd, field(n, RH::kTargetAttribute), 0);
    if (!e || e->type == 0) {
      const JournalLogged d = jrnl_logged_part(n, true);
      const bool whole = d.p && d.len >= 4 &&
                         (magic_is(d.p, "FILE") || magic_is(d.p, "INDX"));
      // At record offset 0, a non-zero attribute offset, under 4 redo bytes, or data that starts
      // with a FILE or INDX magic leaves the kind unknown. Sixteen bytes without a magic at
      // offsets 0 and 0 are taken as plain clusters.
      if (rec_offset(n) == 0 &&
          (field(n, RH::kAttributeOffset) != 0 || redo_len(n) < 4 || whole))
        return JTK_NONE;
      return JTK_CLUSTERS;
    }
    return e->type == kAttrIndexAllocation ? JTK_INDEX_BLOCK : JTK_CLUSTERS;
  }
  const u16 target = field(n, RH::kTargetFlags);
  // The index bit is tested first and wins if both bits are set; with neither, the target is plain
  // clusters.
  if (target & kJournalTargetIndex) return JTK_INDEX_BLOCK;
  if (target & kJournalTargetMft) return JTK_MFT_RECORD;
  return JTK_CLUSTERS;
}

int jrnl_redo_dispatch(JournalReader* rd, JournalRecordNode* n, u8* target) {
  const OpRow* row = op_row(redo_op(n));
  if (!row) return 1;
  if (row->partner == kNoPartnerTest) {
    // The kind is worked out afresh instead of being passed in, and selects between the block and
    // the cluster handler. An MFT record as target of this operation is refused.
    const int kind = jrnl_target_kind(rd, n);
    if (!target) return 1;
    if (kind == JTK_INDEX_BLOCK) return jrnl_redo_nonres_index(rd, n, target);
    if (kind == JTK_CLUSTERS) return jrnl_redo_nonres_data(rd, n, target);
    return 1;
  }
  // An undo operation that does not pair with the redo makes the record a no-op: it returns 0, so
  // the chain goes on past it.
  if (row->partner != kAnyPartner && undo_op(n) != row->partner) return 0;
  if (row->needs_target && !target) return 1;
  return row->redo(rd, n, target);
}

int jrnl_redo_one(JournalReader* rd, JournalRecordNode* n) {
  Volume* vol = rd->volume;
  // Every client field the engine reads lies in the record.
  if (n->length < RH::kLcnList) return 1;
  const int kind = kind_of(rd, n);
  if (kind < 0) return 1;
  // The LCN list must name the target's own clusters even when they cannot
  // be read: the write goes there.
  if (jrnl_target_place_bad(rd, n, kind)) return 1;
  MallocPtr<u8> target;
  if (kind == JTK_MFT_RECORD || kind == JTK_INDEX_BLOCK) {
    const bool mft = kind == JTK_MFT_RECORD;
    const u32 size = mft ? vol->record_bytes : vol->index_block_bytes;
    const char* magic = mft ? "FILE" : "INDX";
    // A whole record or block in the log can rebuild a target that is unreadable or has lost its
    // magic. Other operations patch existing contents and need a sound target.
    const bool whole =
        mft ? redo_op(n) == JOP_INIT_FILE_RECORD &&
                  jrnl_logged_record_ok(n, true, size)
            : redo_op(n) == JOP_UPDATE_NONRESIDENT_VALUE &&
                  jrnl_logged_block_ok(n, true);
    target.reset(jrnl_read_target(vol, n, size));
    if (target && magic_is(target.get(), magic)) {
      // The target's own LSN, at offset 8, tells whether the change is already on disk. A target
      // at 500 skips records 480 and 500 and takes record 510. Skipped records are not counted in
      // redone_count.
      if (le_s64(target.get(), 8) >= rec_lsn(n)) return 0;
    } else if (whole) {
      if (!target) {
        const u64 clusters = u64{lcn_count(n)} * vol->cluster_bytes;
        // The buffer must hold both the structure and all the clusters listed. A 1024-byte record
        // in one 4096-byte cluster gets 4096 bytes; with one 512-byte cluster it gets 1024.
        const u64 bytes = clusters > size ? clusters : size;
        target.reset(static_cast<u8*>(std::calloc(1, bytes)));
        if (!target) return 1;
      }
    } else {
      return 1;
    }
  } else if (kind == JTK_CLUSTERS) {
    const u16 tf = field(n, RH::kTargetFlags);
    // The kind can come from the operation or the open-attribute table, so it may contradict the
    // target flags. A record marked as MFT or index is not written as plain clusters.
    if (tf & (kJournalTargetMft | kJournalTargetIndex)) return 1;
    target.reset(jrnl_read_clusters(vol, n));
    if (!target) return 1;
    if (jrnl_clusters_newer(vol, n, target.get())) return 0;
  }
  const int rc = jrnl_redo_dispatch(rd, n, target.get());
  // Counts dispatched records, including those whose handler failed or that the partner test
  // passed over.
  ++rd->redone_count;
  return rc;
}

int jrnl_redo_chain(JournalReader* rd, JournalRecordNode* oldest) {
  // Oldest first, because a later change builds on the bytes left by earlier ones. Unselected
  // nodes are passed over, and the first failure ends the walk with the earlier writes kept.
  for (JournalRecordNode* n = oldest; n; n = n->newer) {
    if (!(n->flags & kNodeSelected)) continue;
    const int rc = jrnl_redo_one(rd, n);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- The undo side: not used by the replay, which only redoes -----------

int jrnl_undo_dispatch(JournalReader* rd, JournalRecordNode* n, u8* target) {
  const OpRow* row = op_row(redo_op(n));
  if (!row) return 1;
  if (row->partner != kAnyPartner && row->partner != kNoPartnerTest &&
      undo_op(n) != row->partner)
    return 0;
  // Handlers that never touch the target are recognised by their address. A new undo handler of
  // that sort must be added here, or it fails whenever no target was read.
  const bool targetless = row->undo == jrnl_redo_nothing ||
                          row->undo == undo_failure ||
                          row->undo == undo_open_attr;
  if (!targetless && !target) return 1;
  return row->undo(rd, n, target);
}

int jrnl_undo_one(JournalReader* rd, JournalRecordNode* n) {
  Volume* vol = rd->volume;
  if (n->length < RH::kLcnList) return 1;
  const u16 op = redo_op(n);
  int kind;
  if (undo_needs_no_target(op)) {
    kind = JTK_NONE;
  } else {
    kind = kind_of(rd, n);
    if (kind < 0) return 1;
  }
  if (jrnl_target_place_bad(rd, n, kind)) return 1;
  MallocPtr<u8> target;
  if (kind == JTK_MFT_RECORD || kind == JTK_INDEX_BLOCK) {
    const bool mft = kind == JTK_MFT_RECORD;
    const u32 size = mft ? vol->record_bytes : vol->index_block_bytes;
    target.reset(jrnl_read_target(vol, n, size));
    // An MFT record that cannot be read ends the undo of this journal record as a success, while
    // an unreadable index block is a failure.
    if (!target) return mft ? 0 : 1;
    if (!magic_is(target.get(), mft ? "FILE" : "INDX")) return 1;
    // The reverse of the redo test: a target older than the journal record never received the
    // change, so there is nothing to take back. Plain clusters get no such test here.
    if (le_s64(target.get(), 8) < rec_lsn(n)) return 0;
  } else if (kind == JTK_CLUSTERS) {
    target.reset(jrnl_read_clusters(vol, n));
    if (!target) return 1;
  }
  const int rc = jrnl_undo_dispatch(rd, n, target.get());
  ++rd->undone_count;
  return rc;
}

int jrnl_undo_chain(JournalReader* rd, JournalRecordNode* node) {
  // Newest to oldest, the opposite of jrnl_redo_chain, so each undo finds the state its change had
  // left. The selection flag is not consulted: each node from `node` back is undone until one
  // fails.
  for (JournalRecordNode* n = node; n; n = n->older) {
    const int rc = jrnl_undo_one(rd, n);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace oak
