/*
 * Builds index entries for directories, security descriptors, quotas and object ids, and inserts
 * them in key order. An index starts as a resident $INDEX_ROOT inside an MFT record, where
 * mkf_index_root_insert grows it in place. When a directory needs more space, mkf_index_upgrade
 * moves its entries into one index block, leaves the root pointing at that block and hands the
 * block to the caller; from then on mkf_link_in_directory inserts into the block in memory. Both
 * kinds of insertion share find_slot, which relies on sorted nodes that were checked first.
 * Results are 0 or a negative errno value.
 */
#include "formatter/index_build.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "core/fixup.h"
#include "core/le.h"
#include "core/mft.h"
#include "formatter/builders.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "formatter/record_util.h"
#include "security/secure.h"
#include "toolsupport/attrdef_table.h"
#include "core/volume.h"

namespace oak {

// The trailing zero is not part of the name: the unit counts passed with these arrays are 4 and 2.
const u16 mkf_sdh_name[5] = {'$', 'S', 'D', 'H', 0};
const u16 mkf_sii_name[5] = {'$', 'S', 'I', 'I', 0};
const u16 mkf_q_name[3] = {'$', 'Q', 0};
const u16 mkf_o_name[3] = {'$', 'O', 0};

namespace {

// The smallest root value that can be walked: its headers and one end entry without a key.
// find_root checks against it before subtracting the node's offset from the value length, which
// would wrap for a shorter value.
constexpr u32 kRootValueMin =
    IndexRootValue::kHeaderBytes + IndexKeyEntry::kHeaderBytes;
// The end entry of a node with children: no key, just the entry header and the child's VCN.
// mkf_index_upgrade accepts no other size for the entry it leaves in the root.
constexpr u32 kNodeEndEntryBytes =
    IndexKeyEntry::kHeaderBytes + IndexKeyEntry::kChildVcnBytes;
// Passed for form's sake: find_slot orders file names by file_name_order and does not read the
// rule for them.
constexpr u32 kCollationFileName = 1;

// S-1-5-32-544, the administrators' group, owner of quota id 0x100.
constexpr u8 kAdminsSid[16] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x05, 0x20, 0x00, 0x00, 0x00,
                               0x20, 0x02, 0x00, 0x00};
// Used as the key of the $Q entry and as the data of the matching $O entry; the two must agree for
// a lookup by SID to reach the quota entry.
constexpr u32 kQuotaAdminsOwner = 0x100;



// Finds the record's $INDEX_ROOT named `name` and checks that its root node
// can be walked. 0 with *attr on it; -ENOENT when absent; -EIO when damaged.
int find_root(u8* record, const u16* name, u32 name_units, bool file_names,
              u8** attr) {
  if (!mft_record_counts_ok(record)) return -EIO;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return -ENOMEM;
  // Cleared so that ENOENT after the seek comes from the seek and not from an earlier call.
  errno = 0;
  if (mkf_record_attr_seek(AT_INDEX_ROOT, name_units ? name : EmptyName,
                           name_units, CASE_SENSITIVE, 0, nullptr, 0,
                           search.get()) != 0)
    return errno == ENOENT ? -ENOENT : mkf_neg_errno();
  u8* a = search->attr;
  // The order matters: a non-resident attribute has no value length to read, and the node may be
  // walked only once the length is known to cover its headers.
  if (AttrHeader::non_resident(a) ||
      AttrHeader::value_length(a) < kRootValueMin ||
      !index_node_sane(IndexRootValue::node(AttrHeader::value(a)),
                       AttrHeader::value_length(a) - IndexRootValue::kNode,
                       file_names))
    return -EIO;
  *attr = a;
  // The pointer leads into the record itself and outlives the search, but an insertion or resize
  // elsewhere in the record can move the attribute, after which it must be looked up again.
  return 0;
}

// Order of a new $I30 key against one in the index, with the duplicate
// rules: names equal ignoring case are duplicates unless both are POSIX
// names, which then go by their exact order. -1 insert before, 1 go on,
// 0 duplicate.
int file_name_order(const u8* key, const u8* have) {
  const u16* up = mkf_upcase_table();
  const u32 up_units = mkf_upcase_units();
  const u32 n1 = FileNameValue::name_length(key);
  const u32 n2 = FileNameValue::name_length(have);
  // The names are copied out of their little-endian, possibly unaligned form. Their lengths are
  // not checked here; callers have already passed the new key through filename_value_fits and the
  // node through index_node_sane.
  u16 name1[FileNameValue::kMaxNameUnits];
  u16 name2[FileNameValue::kMaxNameUnits];
  for (u32 i = 0; i < n1; ++i)
    name1[i] = le_u16(key, FileNameValue::kName + 2 * i);
  for (u32 i = 0; i < n2; ++i)
    name2[i] = le_u16(have, FileNameValue::kName + 2 * i);
  int order = uni_names_order(name1, n1, name2, n2, IGNORE_CASE, up, up_units);
  if (order != 0) return order;
  // Two POSIX names "Foo" and "foo" may live side by side and are ordered by exact case. If either
  // one is in another name space, the pair counts as a duplicate. Two identical POSIX names also
  // end as 0 through the exact comparison.
  if (FileNameValue::name_space(key) != NS_POSIX ||
      FileNameValue::name_space(have) != NS_POSIX)
    return 0;
  return uni_names_order(name1, n1, name2, n2, CASE_SENSITIVE, up, up_units);
}

// The position in a node (header at `node`, already checked) where an entry
// with `key` goes. 0 with *pos set, or -EEXIST / -EINVAL.
int find_slot(u8* node, const u8* key, u32 key_length, u32 indexed_type,
              u32 collation_rule, u8** pos) {
  u8* e = index_header_first_entry(node);
  // The end entry has no key and is never compared. If no entry sorts after the new key, the loop
  // stops there and the new entry goes in front of it, so the end entry stays last.
  while (!index_entry_is_last(e)) {
    int order;
    if (indexed_type == AT_FILE_NAME) {
      order = file_name_order(key, IndexKeyEntry::key(e));
    } else if (indexed_type == 0) {
      // The view collation also returns 0 for keys too short for the rule and for a rule it does
      // not know, so such an insertion ends as -EEXIST instead of landing at an arbitrary place.
      order = mkf_collate_view(key, IndexKeyEntry::key(e), key_length,
                               IndexKeyEntry::key_length(e), collation_rule);
    } else {
      return -EINVAL;
    }
    if (order == 0) return -EEXIST;
    // The first larger key marks the slot; this finds the right place only while the node is kept
    // sorted.
    if (order < 0) break;
    e = index_entry_next(e);
  }
  *pos = e;
  return 0;
}

// The key of a whole entry, checked against the entry's own length.
bool entry_key_sane(const u8* entry, u32 entry_length, u32 indexed_type) {
  // The length must be a multiple of 8 so that the entries behind the new one stay aligned, and
  // must match the length stored in the entry, by which later walks step on.
  if (entry_length < IndexKeyEntry::kHeaderBytes || entry_length % 8 != 0 ||
      IndexKeyEntry::length(entry) != entry_length)
    return false;
  // The entry is known to hold at least its header by now, so the subtraction below cannot wrap.
  const u32 key_length = IndexKeyEntry::key_length(entry);
  if (key_length > entry_length - IndexKeyEntry::kHeaderBytes) return false;
  if (indexed_type == AT_FILE_NAME)
    return filename_value_fits(IndexKeyEntry::key(entry), key_length);
  return true;
}

// The FileNameValue of a link, with the times of the child's creation.
int link_value(u8* child, s64 allocated_size, s64 data_size,
               u32 file_attributes, u16 packed_ea_size, u32 reparse_tag,
               const char* name, u8 name_type, u64 parent_ref,
               MallocPtr<u8>* value, u32* length) {
  // Starts as null and is handed to the owning pointer whatever the result, so a buffer that was
  // set is freed on the error path too.
  u8* v = nullptr;
  const int r = mkf_file_name_value(parent_ref, mkf_creation_time_of(child),
                                    allocated_size, data_size,
                                    file_attributes, packed_ea_size,
                                    reparse_tag, name, name_type, &v, length);
  value->reset(v);
  return r;
}

// Gives the child its $FILE_NAME and raises its link count; `insert` puts
// the entry into the index. The count goes back down when either fails.
template <class Insert>
int link_child(u8* child, const u8* value, u32 length, Insert insert) {
  if (!mft_record_counts_ok(child)) return child ? -EIO : -EINVAL;
  const u16 links = FileRecord::link_count(child);
  // The count is a 16-bit field; one more link would wrap it to 0.
  if (links == 0xFFFF) return -EINVAL;
  FileRecord::set_link_count(child, static_cast<u16>(links + 1));
  int r = mkf_attr_add_resident(child, AT_FILE_NAME, nullptr, 0,
                                CASE_SENSITIVE, 0, kResidentIndexed, value,
                                length);
  // The index entry is attempted only after the attribute has gone into the child. A duplicate
  // name, for instance, makes the insert return -EEXIST, and the saved count is then written back.
  if (r == 0) r = insert();
  if (r) FileRecord::set_link_count(child, links);
  return r;
}

}  // namespace

// Compares two view-index keys under the rule stored in the index root: -1, 0 or 1. A 0 also
// stands for keys the rule cannot compare, and find_slot treats it as a duplicate.
int mkf_collate_view(const void* key1, const void* key2, u32 length1,
                     u32 length2, u32 collation_rule) {
  const u8* k1 = static_cast<const u8*>(key1);
  const u8* k2 = static_cast<const u8*>(key2);
  // Compares instead of subtracting, since the difference of two large unsigned values would not
  // fit in an int.
  auto order = [](u64 a, u64 b) { return a < b ? -1 : (a > b ? 1 : 0); };
  switch (collation_rule) {
    case 0x10:
      if (length1 < 4 || length2 < 4) return 0;
      return order(le_u32(k1, 0), le_u32(k2, 0));
    // Byte order decides first; when one key is the beginning of the other, the shorter one goes
    // first. memcmp is skipped for an empty key, whose pointer need not be valid.
    case 0x11: {
      const u32 n = length1 < length2 ? length1 : length2;
      const int c = n ? std::memcmp(k1, k2, n) : 0;
      if (c != 0) return c < 0 ? -1 : 1;
      return order(length1, length2);
    }
    // The first 32-bit word decides and the second breaks ties, so (5, 9) comes before (6, 1) and
    // after (5, 3). Both are compared as unsigned numbers, not as bytes.
    case 0x12: {
      if (length1 < 8 || length2 < 8) return 0;
      const int c = order(le_u32(k1, 0), le_u32(k2, 0));
      return c ? c : order(le_u32(k1, 4), le_u32(k2, 4));
    }
    // Compares whole 32-bit words as far as both keys have them, then the lengths: an 8-byte key
    // equal to the start of a 16-byte key comes first. Comparing words differs from comparing
    // bytes, as the words are little-endian: 0x0100 is greater than 0x00FF although its first byte
    // is smaller.
    case 0x13: {
      const u32 n = (length1 < length2 ? length1 : length2) / 4;
      for (u32 i = 0; i < n; ++i) {
        const int c = order(le_u32(k1, 4 * i), le_u32(k2, 4 * i));
        if (c) return c;
      }
      return order(length1, length2);
    }
    default:
      return 0;
  }
}

// Inserts a complete entry into a resident root: check it, find the slot, open a gap in the
// record, copy, then raise the lengths. The record is untouched until the gap is opened, so a
// refusal before that needs no undoing. The entry must lie outside the record, whose tail moves.
int mkf_index_root_insert(const u8* entry, u32 entry_length, u8* record,
                          const u16* name, u32 name_units, u32 indexed_type) {
  if (!entry || !record) return -EINVAL;
  if (!mft_record_counts_ok(record)) return -EIO;
  // Widened to 64 bits so that a huge entry_length cannot wrap the sum and pass.
  if (u64{FileRecord::bytes_in_use(record)} + entry_length >
      FileRecord::bytes_allocated(record))
    return -ENOSPC;
  if (indexed_type != AT_FILE_NAME && indexed_type != 0) return -EINVAL;
  if (!entry_key_sane(entry, entry_length, indexed_type)) return -EINVAL;
  u8* attr = nullptr;
  // A record without the named root gives -EEXIST, the same code as a duplicate key; a damaged
  // root gives -EIO.
  if (const int r = find_root(record, name, name_units,
                              indexed_type == AT_FILE_NAME, &attr))
    return r == -ENOENT ? -EEXIST : r;
  u8* value = AttrHeader::value(attr);
  u8* node = IndexRootValue::node(value);
  u8* pos = nullptr;
  if (const int r = find_slot(node, IndexKeyEntry::key(entry),
                              IndexKeyEntry::key_length(entry), indexed_type,
                              IndexRootValue::collation_rule(value), &pos))
    return r;
  // The slot lies behind the attribute, value and node headers, so what moves is behind them and
  // the three pointers stay good for the updates below.
  if (const int r = util_record_make_room(record, pos, entry_length)) return r;
  std::memcpy(pos, entry, entry_length);
  // Four lengths describe the same bytes and must grow together: attribute, value, index length
  // and allocated size. For an entry of 0x60 bytes each rises by 0x60; if one were left behind, a
  // walk would stop short of the end entry or the next attribute would be sought at the wrong
  // place.
  AttrHeader::set_length(attr, AttrHeader::length(attr) + entry_length);
  AttrHeader::set_value_length(attr,
                               AttrHeader::value_length(attr) + entry_length);
  IndexNodeHeader::set_index_length(
      node, IndexNodeHeader::index_length(node) + entry_length);
  // A resident root has no spare space, so its allocated size follows the used size. In an index
  // block it stays fixed.
  IndexNodeHeader::set_allocated_size(
      node, IndexNodeHeader::allocated_size(node) + entry_length);
  return 0;
}

// Shifts the entries from `pos` on upward by `bytes` and counts the gap as used. The gap keeps its
// old contents, so the caller must fill it before the node is walked again.
int mkf_index_block_make_room(u8* block, u8* pos, u32 bytes) {
  if (!block || !pos) return -EINVAL;
  u8* node = IndxBlock::node(block);
  const u64 used = IndexNodeHeader::index_length(node);
  const u64 allocated = IndexNodeHeader::allocated_size(node);
  if (used + bytes > allocated) return -ENOSPC;
  // A position equal to the used end is allowed and moves nothing. Offsets in the node count from
  // the node header, not from the start of the block.
  if (pos < node + IndexNodeHeader::entries_offset(node) || pos > node + used)
    return -EINVAL;
  // Source and destination may overlap, hence memmove. With 0x40 bytes used, a position at 0x28
  // and 0x60 bytes wanted, the last 0x18 bytes move to 0x88 and the used length becomes 0xA0.
  std::memmove(pos + bytes, pos, static_cast<std::size_t>(node + used - pos));
  IndexNodeHeader::set_index_length(node, static_cast<u32>(used + bytes));
  return 0;
}

// Adds a file name key to an index block held in memory. The block must be in its plain form, with
// update sequence fixups undone, as mkf_index_upgrade returns it; otherwise the last two bytes of
// each 512 would be taken for entry data.
int mkf_index_block_insert(u8* block, u64 file_ref, const u8* key,
                           u32 key_length) {
  if (!block || !key || !filename_value_fits(key, key_length) ||
      !IndxBlock::is_indx(block))
    return -EINVAL;
  u8* node = IndxBlock::node(block);
  // allocated_size reaches from the node header to the block's end.
  if (!index_node_sane(node, IndexNodeHeader::allocated_size(node), true))
    return -EIO;
  u8* pos = nullptr;
  if (const int r = find_slot(node, key, key_length, AT_FILE_NAME,
                              kCollationFileName, &pos))
    return r;
  // A key of 76 bytes behind the 16-byte header needs 92 bytes and takes 96. The entry length is
  // the rounded figure, while the key length keeps the exact 76.
  const u64 bytes = align8(u64{IndexKeyEntry::kHeaderBytes} + key_length);
  if (bytes > 0xFFFF) return -EINVAL;
  if (const int r = mkf_index_block_make_room(block, pos,
                                              static_cast<u32>(bytes)))
    return r;
  // Clears the flags and the padding behind the key; the gap still holds bytes of the entries that
  // were moved.
  std::memset(pos, 0, static_cast<std::size_t>(bytes));
  IndexKeyEntry::set_file_ref(pos, file_ref);
  IndexKeyEntry::set_length(pos, static_cast<u16>(bytes));
  IndexKeyEntry::set_key_length(pos, static_cast<u16>(key_length));
  std::memcpy(IndexKeyEntry::key(pos), key, key_length);
  return 0;
}

// Turns a resident directory index into one with a single block. The bitmap goes in first, then
// the entries are copied out, the root is cut down to an end entry, and the allocation attribute
// is added last. On success the caller owns *block_out, which is malloc'd; on failure after the
// argument check it is null. A failure midway leaves the record partly changed.
int mkf_index_upgrade(u8* record, const char* name, u32 name_units,
                      CaseMode case_mode, u8** block_out) {
  if (!record || !block_out) return -EINVAL;
  *block_out = nullptr;
  u32 units = 0;
  errno = 0;
  NamePtr nm(uni_name_from_locale(name && name_units ? name : nullptr,
                                  &units));
  if (!nm) return mkf_neg_errno(EINVAL);
  // name_units has to match the converted name, because the later calls pass the locale name
  // together with this count while the searches here use the converted one.
  if (name && name_units && units != name_units) return -EINVAL;
  if (case_mode != CASE_SENSITIVE) return -EOPNOTSUPP;
  if (!mft_record_counts_ok(record)) return -EIO;
  {
    SearchPtr search(attr_search_new(nullptr, record));
    if (!search) return -ENOMEM;
    errno = 0;
    // A record without this root is no directory, hence -ENOTDIR; find_root below would report the
    // same as -ENOENT.
    if (mkf_record_attr_seek(AT_INDEX_ROOT, nm.get(), units, CASE_SENSITIVE, 0,
                             nullptr, 0, search.get()) != 0)
      return errno == ENOENT ? -ENOTDIR : mkf_neg_errno();
    if (AttrHeader::non_resident(search->attr) ||
        AttrHeader::flags(search->attr) != 0)
      return -EINVAL;
  }
  u8* attr = nullptr;
  if (const int r = find_root(record, nm.get(), units, true, &attr)) return r;
  const u32 block_size = IndexRootValue::block_size(AttrHeader::value(attr));
  // Fixups protect a block in pieces of 512 bytes, so its size has to be a whole number of them.
  if (block_size < 512 || block_size % 512 != 0) return -EINVAL;

  // Bit 0 marks the one block, VCN 0, as used. Eight bytes keep the value at a multiple of 8.
  const u8 bits[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  if (const int r = mkf_put_bitmap(record, name, name_units, bits,
                                   sizeof(bits)))
    return r;
  // The insertion may have moved the root: find it again.
  if (const int r = find_root(record, nm.get(), units, true, &attr)) return r;

  MallocPtr<u8> block(static_cast<u8*>(std::calloc(1, block_size)));
  if (!block) return -ENOMEM;
  u8* b = block.get();
  // One slot for the sequence number and one for each 512 bytes: 9 for a block of 4096.
  const u16 usa_count = static_cast<u16>(block_size / 512 + 1);
  std::memcpy(b, "INDX", 4);
  le_put_u16(b, IndxBlock::kUsaOffset, IndxBlock::kUsaOffsetValue);
  le_put_u16(b, IndxBlock::kUsaCount, usa_count);
  le_put_u16(b, IndxBlock::kUsaOffsetValue, 1);
  u8* bnode = IndxBlock::node(b);
  // Offset from the node header to the first entry: the header's 0x10 bytes and the update
  // sequence array behind it, rounded up to 8. For 9 slots that is (18 + 0x17) & ~7 = 0x28.
  const u32 entries_offset = (2u * usa_count + 0x17) & ~7u;
  IndexNodeHeader::set_entries_offset(bnode, entries_offset);
  IndexNodeHeader::set_allocated_size(bnode, block_size - IndxBlock::kNode);

  u8* value = AttrHeader::value(attr);
  u8* rnode = IndexRootValue::node(value);
  const u32 r_first = IndexNodeHeader::entries_offset(rnode);
  const u32 r_used = IndexNodeHeader::index_length(rnode);
  const u32 copied = r_used - r_first;
  if (u64{entries_offset} + copied > block_size - IndxBlock::kNode)
    return -ENOSPC;
  // The root's end entry is copied along with the others, so the block's node is complete and
  // terminated. This must happen before the root is resized, which cuts these entries off.
  std::memcpy(bnode + entries_offset, rnode + r_first, copied);
  IndexNodeHeader::set_index_length(bnode, entries_offset + copied);

  // The root keeps one end entry pointing at the block (VCN 0).
  const u8* old_end = index_find_last_entry(rnode + r_first, rnode + r_used);
  if (!old_end) return -EIO;
  // The end entry of a leaf root carries no key; it grows by the 8 bytes of
  // the child VCN.
  const u32 old_length = IndexKeyEntry::length(old_end);
  // A leaf's end entry has 16 bytes and becomes 24. One that already has 24 is kept at that size,
  // and another length fails the check below before it could overrun end_entry.
  u32 end_length = old_length;
  if (end_length < kNodeEndEntryBytes) end_length += 8;
  u8 end_entry[kNodeEndEntryBytes] = {};
  if (end_length != kNodeEndEntryBytes) return -EIO;
  std::memcpy(end_entry, old_end, old_length);
  IndexKeyEntry::set_length(end_entry, static_cast<u16>(end_length));
  IndexKeyEntry::set_flags(end_entry, static_cast<u16>(
                                          IndexKeyEntry::flags(end_entry) |
                                          IE_NODE | IE_END));
  // The child VCN sits in the last 8 bytes of the entry, here at 24 - 8 = 16.
  le_put_s64(end_entry, end_length - IndexKeyEntry::kChildVcnBytes, 0);
  const u32 node_bytes = r_first + end_length;
  errno = 0;
  // An empty root grows by 8 bytes and a filled one shrinks. The end entry was saved in a local
  // copy because old_end points into the value being resized.
  if (attr_value_set_length(record, attr, IndexRootValue::kNode + node_bytes) !=
      0)
    return mkf_neg_errno(ENOSPC);
  // Derived again from the attribute, as the resize may have rearranged the record.
  value = AttrHeader::value(attr);
  rnode = IndexRootValue::node(value);
  std::memcpy(rnode + r_first, end_entry, end_length);
  IndexNodeHeader::set_flags(rnode, kIndexNodeHasChildren);
  IndexNodeHeader::set_index_length(rnode, node_bytes);
  IndexNodeHeader::set_allocated_size(rnode, node_bytes);

  errno = 0;
  // The block is stored in its protected form, with the sequence number at the end of every 512
  // bytes. The fixup is undone afterwards, even when storing failed, and a successful caller gets
  // a block it can insert into.
  if (util_fixup_apply(b, block_size) != 0) return mkf_neg_errno(EINVAL);
  const int r =
      mkf_put_index_allocation(record, name, name_units, b, block_size);
  util_fixup_undo_apply(b);
  if (r) return r;
  *block_out = block.release();
  return 0;
}

// Walks the descriptor stream and files each entry header under both $SDH and $SII. The record
// must already have both roots. A failure stops the walk, and entries added before it stay in the
// record.
int mkf_secure_index_fill(const u8* sds, s64 sds_length, u8* record) {
  if (!sds || sds_length < 0 || !record) return -EINVAL;
  u64 off = 0;
  const u64 length = static_cast<u64>(sds_length);
  // The whole header has to lie inside the stream before it is read; a length that leads past the
  // end just ends the loop. A zero length ends it too, and without that test the offset would
  // never advance.
  while (off + SdsEntryHeader::kSize <= length) {
    const SdsEntryHeader h = sec_sds_header_get(sds + off);
    if (h.length == 0) break;
    u8 sdh[SdhEntry::kSize];
    u8 sii[SiiEntry::kSize];
    std::memset(sdh, 0, sizeof(sdh));
    std::memset(sii, 0, sizeof(sii));
    sec_sdh_entry_put(sdh, h);
    sec_sii_entry_put(sii, h);
    if (const int r = mkf_index_root_insert(sdh, SdhEntry::kSize, record,
                                            mkf_sdh_name, 4, 0))
      return r;
    if (const int r = mkf_index_root_insert(sii, SiiEntry::kSize, record,
                                            mkf_sii_name, 4, 0))
      return r;
    // The next entry starts at the next alignment boundary. With an alignment of 16, an entry of
    // 0x78 bytes is followed by one at offset +0x80.
    off += (u64{h.length} + kSdsEntryAlign - 1) & ~(kSdsEntryAlign - 1);
  }
  return 0;
}

namespace {

// A $Q entry for the owner id, with the administrators' SID when `sid`.
void quota_q_entry(u8* e, u32 owner, bool sid) {
  const u32 bytes = sid ? kQuotaQEntryWithSidBytes : kQuotaQEntryBytes;
  std::memset(e, 0, bytes);
  // The data begins at 0x14, right behind the 4-byte key at 0x10. It is 0x30 bytes long and ends
  // at 0x44, where the 16 bytes of the SID follow if wanted, hence 0x40.
  le_put_u16(e, 0x00, 0x14);
  le_put_u16(e, 0x02, sid ? 0x40 : 0x30);
  le_put_u16(e, 0x08, static_cast<u16>(bytes));
  le_put_u16(e, 0x0A, 4);
  le_put_u32(e, 0x10, owner);
  le_put_u32(e, 0x14, 2);
  le_put_u32(e, 0x18, 1);
  le_put_u64(e, 0x1C, 0);
  le_put_s64(e, 0x24, mkf_time_now());
  le_put_s64(e, 0x2C, -1);
  le_put_s64(e, 0x34, -1);
  le_put_u64(e, 0x3C, 0);
  if (sid) std::memcpy(e + 0x44, kAdminsSid, sizeof(kAdminsSid));
}

}  // namespace

// Adds two $Q entries, for owner ids 1 and 0x100, and the $O entry that leads from the
// administrators' SID to 0x100. Both roots must already be in the record.
int mkf_quota_index_fill(u8* record) {
  if (!record) return -EINVAL;
  // Sized for the longer form and used twice; quota_q_entry clears the bytes of the form it
  // builds, so nothing of the first entry is left in the second.
  u8 q[kQuotaQEntryWithSidBytes];
  quota_q_entry(q, 1, false);
  if (const int r =
          mkf_index_root_insert(q, kQuotaQEntryBytes, record, mkf_q_name, 2, 0))
    return r;
  quota_q_entry(q, kQuotaAdminsOwner, true);
  if (const int r = mkf_index_root_insert(q, kQuotaQEntryWithSidBytes, record,
                                          mkf_q_name, 2, 0))
    return r;
  // The reverse of $Q: the SID is the key at 0x10, 0x10 bytes long, and the owner id is the 4-byte
  // data behind it at 0x20.
  u8 o[kQuotaOEntryBytes] = {};
  le_put_u16(o, 0x00, 0x20);
  le_put_u16(o, 0x02, 4);
  le_put_u16(o, 0x08, kQuotaOEntryBytes);
  le_put_u16(o, 0x0A, 0x10);
  std::memcpy(o + 0x10, kAdminsSid, sizeof(kAdminsSid));
  le_put_u32(o, 0x20, kQuotaAdminsOwner);
  le_put_u32(o, 0x24, 0x20);
  return mkf_index_root_insert(o, kQuotaOEntryBytes, record, mkf_o_name, 2, 0);
}

// Files an object under its 16-byte GUID in the $O root. The data is 0x38 bytes at 0x20: the file
// reference comes first and the other 48 bytes stay zero. A GUID already present gives -EEXIST.
int mkf_objid_index_add(u8* record, const u8* guid, u64 file_ref) {
  if (!record || !guid) return -EINVAL;
  u8 e[kObjIdEntryBytes] = {};
  le_put_u16(e, 0x00, 0x20);
  le_put_u16(e, 0x02, 0x38);
  le_put_u16(e, 0x08, kObjIdEntryBytes);
  le_put_u16(e, 0x0A, 0x10);
  std::memcpy(e + 0x10, guid, 16);
  le_put_u64(e, 0x20, file_ref);
  const int r =
      mkf_index_root_insert(e, kObjIdEntryBytes, record, mkf_o_name, 2, 0);
  return r > 0 ? 0 : r;
}

// Links a child into a directory whose entries still live in its root. The index entry is built
// completely before the child is touched, so running out of memory changes nothing. The parent's
// root is looked up inside the insertion, after $FILE_NAME went into the child, which matters when
// both are the same record.
int mkf_link_in_root_index(u8* parent, u64 parent_ref, u8* child,
                           u64 child_ref, s64 allocated_size, s64 data_size,
                           u32 file_attributes, u16 packed_ea_size,
                           u32 reparse_tag, const char* name, u8 name_type) {
  if (!parent || !child) return -EINVAL;
  MallocPtr<u8> value;
  u32 length = 0;
  if (const int r = link_value(child, allocated_size, data_size,
                               file_attributes, packed_ea_size, reparse_tag,
                               name, name_type, parent_ref, &value, &length))
    return r;
  // The key is rounded up before the header is added: 76 bytes become 80 and the entry 96, the
  // same size mkf_index_block_insert works out.
  const u32 entry_bytes =
      static_cast<u32>(align8(length)) + IndexKeyEntry::kHeaderBytes;
  MallocPtr<u8> entry(static_cast<u8*>(std::calloc(1, entry_bytes)));
  if (!entry) return -ENOMEM;
  IndexKeyEntry::set_file_ref(entry.get(), child_ref);
  IndexKeyEntry::set_length(entry.get(), static_cast<u16>(entry_bytes));
  IndexKeyEntry::set_key_length(entry.get(), static_cast<u16>(length));
  std::memcpy(IndexKeyEntry::key(entry.get()), value.get(), length);
  return link_child(child, value.get(), length, [&] {
    return mkf_index_root_insert(entry.get(), entry_bytes, parent, I30Name,
                                 kI30NameUnits, AT_FILE_NAME);
  });
}

// The counterpart for a directory that was moved into an index block. It changes the child's
// record and the block in memory; nothing here stores the block.
int mkf_link_in_directory(u8* block, u64 parent_ref, u8* child,
                          u64 child_ref, s64 allocated_size, s64 data_size,
                          u32 file_attributes, u16 packed_ea_size,
                          u32 reparse_tag, const char* name, u8 name_type) {
  if (!block || !child) return -EINVAL;
  // Resident data occupies no clusters, so its allocated size is the data size rounded up to 8,
  // 100 bytes counting as 104. This replaces whatever the caller passed, and also fills in a size
  // given as 0.
  if (allocated_size == 0 || mkf_data_is_nonresident(child) == 0)
    allocated_size = static_cast<s64>(align8(static_cast<u64>(data_size)));
  MallocPtr<u8> value;
  u32 length = 0;
  if (const int r = link_value(child, allocated_size, data_size,
                               file_attributes, packed_ea_size, reparse_tag,
                               name, name_type, parent_ref, &value, &length))
    return r;
  return link_child(child, value.get(), length, [&] {
    return mkf_index_block_insert(block, child_ref, value.get(), length);
  });
}

}  // namespace oak
