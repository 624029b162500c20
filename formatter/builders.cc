/*
 * Builds the attribute records of a new volume's file records, in place in a record buffer the
 * caller owns. The value builders assemble a value and pick the resident or non-resident form. The
 * insert functions then find the sorted position, open room there, fill in the header and name,
 * and for non-resident values write the data to the device before encoding its mapping pairs. The
 * volume and the journal size come from the shared mkf_layout, whose volume must be set before
 * anything non-resident or an index root is built. Builders return 0 or a negative errno value,
 * while the two search functions return -1 and set errno. Standard information has to be in a
 * record before its file name, which copies the time stamps from it.
 */
#include "formatter/builders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "attrs/attr.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "core/device.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/runlist.h"
#include "formatter/extents.h"
#include "formatter/layout.h"
#include "formatter/options.h"
#include "formatter/record_util.h"
#include "toolsupport/attrdef_table.h"
#include "toolsupport/tool_util.h"
#include "volume/journal_restart.h"
#include "core/volume.h"

namespace oak {

namespace {

// The largest int, passed as the cap when pairs are measured; a size that reaches it is refused,
// so sizes always fit the int they travel in.
constexpr int kPairsLimit = 0x7FFFFFFF;
// Data flags a non-resident record built here may not carry: it is never
// compressed, encrypted or sparse.
constexpr u16 kRefusedRunFlags = ADF_COMPRESSION_MASK | ADF_ENCRYPTED |
                                 ADF_SPARSE;
// mkf_attr_add_placed compares the record's own number with this to choose the journal's fill and
// restart pages over a caller's value.
constexpr u32 kRecordNumberLogFile = 2;


// An attribute name converted from locale text; EmptyName when unnamed.
class ConvertedName {
 public:
  ConvertedName() = default;
  ~ConvertedName() { uni_free_name(name_); }
  // The destructor frees name_, so a copy would free the same name twice.
  ConvertedName(const ConvertedName&) = delete;
  ConvertedName& operator=(const ConvertedName&) = delete;

  // 0 or a negative errno value.
  int convert(const char* text, u32 units) {
    // Leaves name_ at EmptyName and not at null. The walk tells them apart: EmptyName matches
    // unnamed attributes only, null matches any name.
    if (!text || !*text || units == 0) return 0;
    u32 len = 0;
    errno = 0;
    u16* name = uni_name_from_locale(text, &len);
    if (!name) return mkf_neg_errno(EINVAL);
    // The caller's count must agree with the conversion: "$I30" with 4 units passes, with 3 it is
    // refused. Sizes worked out from the caller's count therefore hold for the converted name too.
    if (len != units) {
      uni_free_name(name);
      return -EINVAL;
    }
    name_ = name;
    units_ = len;
    return 0;
  }
  u16* name() const { return name_; }
  u32 units() const { return units_; }

 private:
  u16* name_ = EmptyName;
  u32 units_ = 0;
};


// Resident value of an attribute record the walk accepted.
void resident_value(const u8* attr, const u8** value, u32* length) {
  // A non-resident attribute compares as an empty value, so a search for a non-empty value sorts
  // after it and moves on.
  if (AttrHeader::non_resident(attr)) {
    *value = nullptr;
    *length = 0;
    return;
  }
  *value = AttrHeader::value(attr);
  *length = AttrHeader::value_length(attr);
}

// Opens the search and finds the insertion point of (type, name, value);
// 0 at the insertion point, -EEXIST when found, or another negative errno.
int find_insertion_point(u8* record, u32 type, const ConvertedName& name,
                         const void* value, u32 value_length,
                         SearchPtr* out) {
  // The walk takes its bounds from the sizes in the record header, so these are checked before any
  // attribute is read.
  if (!mft_record_counts_ok(record)) return -EIO;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return -ENOMEM;
  errno = 0;
  // A null value makes any attribute of the same type and name a duplicate. With a value, only an
  // identical one is, which is how a record can hold several file names.
  if (mkf_record_attr_seek(type, name.name(), name.units(), CASE_SENSITIVE, 0,
                           value, value_length, search.get()) == 0)
    return -EEXIST;
  // ENOENT is the good outcome here: the walk stopped on the first attribute that must follow the
  // new one, and search->attr points at it.
  if (errno != ENOENT) return mkf_neg_errno();
  *out = std::move(search);
  return 0;
}

// The steps every insertion starts with: the name converted, the case mode
// checked (only exact names are supported) and the cursor left at the
// insertion point.
int start_insertion(u8* record, u32 type, const char* name, u32 name_units,
                    CaseMode case_mode, const void* value, u32 value_length,
                    ConvertedName* nm, SearchPtr* search) {
  // Callers pass nm on to the header writers, so it must outlive the insertion and not just the
  // search.
  if (const int r = nm->convert(name, name_units)) return r;
  if (case_mode != CASE_SENSITIVE) return -EOPNOTSUPP;
  return find_insertion_point(record, type, *nm, value, value_length, search);
}

// Opens `bytes` of room at the insertion point and writes the header fields
// every form shares. 0, -EOPNOTSUPP (no room) or -EIO.
int open_attr_record(u8* record, u8* at, u32 bytes, u32 type,
                     const ConvertedName& name, u16 flags) {
  // The new attribute has to fit in this one record. Nothing here moves attributes to another
  // record, so lack of room is reported as unsupported.
  const int room = util_record_make_room(record, at, bytes);
  if (room == -ENOSPC) return -EOPNOTSUPP;
  if (room != 0) return room;
  // Later steps rely on these zeros: the padding after the name, the header fields a form doesn't
  // set, and the terminator byte of an empty runlist.
  std::memset(at, 0, bytes);
  AttrHeader::set_type(at, type);
  AttrHeader::set_length(at, bytes);
  AttrHeader::set_name_units(at, static_cast<u8>(name.units()));
  AttrHeader::set_flags(at, flags);
  // Each attribute takes the record's next instance number and advances the counter, which keeps
  // the numbers distinct; close_attr_record steps it back.
  const u16 instance = FileRecord::next_instance(record);
  AttrHeader::set_instance(at, instance);
  FileRecord::set_next_instance(record, static_cast<u16>(instance + 1));
  return 0;
}

// Takes back an attribute record opened by open_attr_record, so a failed
// insertion leaves the record as it was.
void close_attr_record(u8* record, u8* at, u32 bytes) {
  // `bytes` must be the size the attribute was opened with, and no other may have been opened
  // since, because the instance counter drops by one. With 256 bytes in use and 80 bytes opened at
  // offset 152, the 24 bytes from 232 move down to 152, bytes 176 to 255 are cleared and 176
  // remain in use.
  const u32 in_use = FileRecord::bytes_in_use(record);
  const u32 end = static_cast<u32>(at - record) + bytes;
  std::memmove(at, record + end, in_use - end);
  std::memset(record + in_use - bytes, 0, bytes);
  FileRecord::set_bytes_in_use(record, in_use - bytes);
  FileRecord::set_next_instance(
      record, static_cast<u16>(FileRecord::next_instance(record) - 1));
}

void copy_name(u8* at, u32 offset, const ConvertedName& name) {
  for (u32 i = 0; i < name.units(); ++i)
    le_put_u16(at, offset + 2 * i, name.name()[i]);
}

// Clusters a runlist covers (holes included), or -1 for a broken one.
s64 runlist_clusters(const RunEntry* rl) {
  s64 total = 0;
  // No runlist counts as no clusters, which is valid; only a broken list gives -1.
  if (!rl) return 0;
  for (const RunEntry* r = rl; r->length != 0; ++r) {
    // Runs must start at VCN 0 and follow each other without a gap. Lengths 4 and 2 at VCNs 0 and
    // 4 give 6; with the second at VCN 5 the list is broken.
    if (r->length < 0 || r->vcn != total ||
        __builtin_add_overflow(total, r->length, &total))
      return -1;
  }
  return total;
}

// Padded so that what follows the name starts on an 8-byte boundary: 4 units take 8 bytes, 5 units
// take 16.
int name_area_of(const ConvertedName& name) {
  return static_cast<int>(align8(2u * name.units()));
}

// The non-resident record for `rl`: header and name; the mapping pairs are
// encoded when the value is on the device. Room for pairs_size bytes.
int open_nonres_record(u8* record, u8* at, u32 type,
                       const ConvertedName& name, u16 flags, s64 clusters,
                       int pairs_size, s64 allocated, s64 data_size,
                       u32* bytes_out) {
  const u32 area = static_cast<u32>(name_area_of(name));
  const u64 bytes =
      align8(u64{AttrHeader::kNonResidentHeaderBytes} + area +
             static_cast<u64>(pairs_size));
  // The sum is kept in 64 bits and compared with the record size before it is narrowed, so a huge
  // pairs size can't wrap into a small one.
  if (bytes > FileRecord::bytes_allocated(record)) return -EOPNOTSUPP;
  const int r = open_attr_record(record, at, static_cast<u32>(bytes), type,
                                 name, flags);
  if (r) return r;
  AttrHeader::set_non_resident(at, 1);
  AttrHeader::set_name_offset(at, AttrHeader::kNonResidentHeaderBytes);
  copy_name(at, AttrHeader::kNonResidentHeaderBytes, name);
  AttrHeader::set_lowest_vcn(at, 0);
  // The last VCN is inclusive: 6 clusters give 5, and an attribute without clusters gives -1.
  AttrHeader::set_highest_vcn(at, clusters - 1);
  AttrHeader::set_pairs_offset(
      at, static_cast<u16>(AttrHeader::kNonResidentHeaderBytes + area));
  AttrHeader::set_allocated_size(at, allocated);
  // The initialized size stays 0 here; each caller sets it by its own rule.
  AttrHeader::set_data_size(at, data_size);
  *bytes_out = static_cast<u32>(bytes);
  return 0;
}

// Encodes the runlist into the record's pairs area (an empty runlist gets
// the lone terminator byte the area already holds).
int encode_pairs(u8* at, u32 bytes, const RunEntry* rl, s64 clusters) {
  if (clusters == 0) return 0;
  const Volume* vol = mkf_layout.volume;
  const u16 off = AttrHeader::pairs_offset(at);
  errno = 0;
  // The encoder may use everything up to the end of the attribute, padding included. The room was
  // measured by pairs_size_of from the same runlist, so the list must not change in between.
  if (runlist_pairs_encode(vol, at + off, static_cast<int>(bytes - off), rl, 0,
                           nullptr) != 0)
    return mkf_neg_errno();
  return 0;
}

int pairs_size_of(const RunEntry* rl, s64 clusters) {
  // An attribute without clusters still carries the terminator byte.
  if (clusters == 0) return 1;
  errno = 0;
  const int size = runlist_pairs_size(mkf_layout.volume, rl, 0, kPairsLimit);
  if (size < 0) return mkf_neg_errno();
  if (size >= kPairsLimit) return -EOPNOTSUPP;
  return size;
}

// The journal's start: the whole $LogFile filled with 0xFF, then the two
// clean restart pages at file offsets 0 and 4096. Bytes written through the
// fill in *written. The pages are checked and built before anything is
// written, so a rehearsal (-n) refuses what the real run would, and a real
// run never leaves a fill without its pages.
int write_logfile(Device* dev, const RunEntry* rl, s64 length, s64* written) {
  const Volume* vol = mkf_layout.volume;
  *written = 0;
  // Both pages must lie in the first run's clusters.
  constexpr s64 kPages = 2 * s64{JournalRestartPage::kBytes};
  s64 first_run_bytes;
  // The pages are written with one seek and two consecutive writes that don't consult the runlist,
  // so the first run must be real clusters and long enough for both. Two pages of 4096 bytes need
  // a first run of at least 16 clusters of 512 bytes.
  if (!rl || rl->lcn < 0 || length < kPages ||
      __builtin_mul_overflow(rl->length, s64{vol->cluster_bytes},
                             &first_run_bytes) ||
      first_run_bytes < kPages)
    return -EINVAL;
  s64 first_run_offset;
  // The byte offset is checked for overflow as well, before the fill touches the device.
  if (__builtin_mul_overflow(rl->lcn, s64{vol->cluster_bytes},
                             &first_run_offset))
    return -EINVAL;
  MallocPtr<u8> page(static_cast<u8*>(std::malloc(JournalRestartPage::kBytes)));
  if (!page) return -ENOMEM;
  if (jrnl_restart_page_build(page.get(), JournalRestartPage::kBytes,
                              mkf_layout.logfile_bytes) != 0)
    return mkf_neg_errno(EINVAL);

  errno = 0;
  const s64 n = mkf_runlist_write(dev, rl, nullptr, length, written,
                                  MKF_WRITE_FILL);
  if (n < 0) return mkf_neg_errno();
  if (n != length) return -EIO;
  // A rehearsal ends here, after the checks and the page build, and skips the direct seek and
  // writes below.
  if (mkf_opts.no_action) return 0;
  errno = 0;
  if (dev->ops->seek(dev, first_run_offset, SEEK_SET) < 0)
    return mkf_neg_errno();
  // The same page goes out twice. The second write continues where the first one ended, which puts
  // it at file offset 4096.
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    const s64 got = mkf_write_all(dev, page.get(), JournalRestartPage::kBytes);
    if (got < 0) return mkf_neg_errno();
    if (got != JournalRestartPage::kBytes) return -EIO;
  }
  return 0;
}

// The resident/non-resident choice of the value builders: the whole record
// (header, name area and value rounded up) must fit below `limit`.
bool resident_fits(const u8* record, u32 name_units, s64 length, u64 limit) {
  if (length < 0) return false;
  // Mirrors the size computed in mkf_attr_add_resident, so a value accepted here isn't refused
  // there for lack of room. A 4-unit name and a 10-byte value add 8 + 10 bytes to the header, and
  // the sum is rounded up to a multiple of 8.
  const u64 bytes = align8(u64{AttrHeader::kResidentHeaderBytes} +
                           align8(2u * name_units) +
                           static_cast<u64>(length));
  return u64{FileRecord::bytes_in_use(record)} + bytes <= limit;
}

// Units of the name as the builder will convert it (0 when unnamed).
u32 units_of(const char* name, u32 name_units) {
  // Follows the same rule as ConvertedName::convert, where a null or empty name counts as unnamed
  // whatever count came with it.
  return (!name || !*name) ? 0 : name_units;
}

}  // namespace

// ---------------------------------------------------------------- search

int mkf_record_attr_walk(u32 type, const u16* name, u32 name_units,
                         CaseMode case_mode, const void* value,
                         u32 value_length, AttrSearch* search) {
  if (!search || !search->record || !search->attr) {
    errno = EINVAL;
    return -1;
  }
  u8* const record = search->record;
  const u32 allocated = FileRecord::bytes_allocated(record);
  const u32 in_use = FileRecord::bytes_in_use(record);
  const u16* up = mkf_upcase_table();
  const u32 up_units = mkf_upcase_units();

  u8* a = search->attr;
  // The first call examines the attribute under the cursor and later calls start at the one after
  // it, so repeated calls step through all the matches.
  if (search->first) {
    search->first = 0;
  } else {
    // The attribute after the current one; the current one was accepted by
    // an earlier step, but its length is read again under the same checks.
    if (a < record || a + 8 > record + allocated ||
        AttrHeader::length(a) == 0) {
      errno = EIO;
      return -1;
    }
    a += AttrHeader::length(a);
  }
  for (;;) {
    // The type and length fields must lie inside the record.
    if (a < record || a > record + allocated ||
        static_cast<u64>(a - record) + 4 > allocated) {
      errno = EIO;
      return -1;
    }
    // Set before every ENOENT exit in the loop, which is what makes the cursor the insertion point
    // for a missing attribute.
    search->attr = a;
    const u32 t = AttrHeader::type(a);
    // Attributes are sorted by type, so a larger type proves that the wanted one is absent.
    // AT_UNUSED asks for any type and runs on to the end marker.
    if (t == AT_END || (type != AT_UNUSED && t > type)) {
      errno = ENOENT;
      return -1;
    }
    const u64 off = static_cast<u64>(a - record);
    // A length of 0 would leave the loop on the same attribute forever.
    if (off + 8 > allocated || AttrHeader::length(a) == 0) {
      errno = EIO;
      return -1;
    }
    // From here the limit is the part in use, not the whole record: the attribute must pass the
    // check within the bytes left before in_use.
    if (off >= in_use || !attr_record_sane(a, in_use - off)) {
      errno = EIO;
      return -1;
    }
    // With AT_UNUSED the name and value arguments are ignored.
    if (type == AT_UNUSED) return 0;
    if (t != type) {
      a += AttrHeader::length(a);
      continue;
    }
    // Names: unnamed attributes sort first, then by name ignoring case,
    // then exactly.
    const u32 units = AttrHeader::name_units(a);
    const u8* raw = AttrHeader::name(a);
    u16 attr_name[256];
    // Names are stored little-endian and maybe unaligned, so they are copied into host units
    // before they are compared.
    for (u32 i = 0; i < units; ++i) attr_name[i] = le_u16(raw, 2 * i);
    // This compares the pointer, not the text. Unnamed attributes come first within a type, so
    // meeting a named one means that there is no unnamed one left.
    if (name == EmptyName) {
      if (units != 0) {
        errno = ENOENT;
        return -1;
      }
    } else if (name &&
               !uni_names_match(name, name_units, attr_name, units, case_mode,
                                up, up_units)) {
      int order = uni_names_order(name, name_units, attr_name, units,
                                  IGNORE_CASE, up, up_units);
      if (order == 0)
        order = uni_names_order(name, name_units, attr_name, units,
                                CASE_SENSITIVE, up, up_units);
      // The wanted name sorts before this one, so it can't come later. Looking for $SDH and
      // meeting $SII stops here, and a new $SDH would go in front of it.
      if (order < 0) {
        errno = ENOENT;
        return -1;
      }
      if (order > 0) {
        a += AttrHeader::length(a);
        continue;
      }
    }
    // Without a value to compare, the type and name decide.
    if (!value) return 0;
    const u8* have;
    u32 have_length;
    resident_value(a, &have, &have_length);
    const u32 n = value_length < have_length ? value_length : have_length;
    const int cmp = n ? std::memcmp(value, have, n) : 0;
    if (cmp == 0 && value_length == have_length) return 0;
    // Values sort by their bytes, and a prefix sorts before the longer value: looking for 01 02
    // and meeting 01 02 03 stops here.
    if (cmp < 0 || (cmp == 0 && value_length < have_length)) {
      errno = ENOENT;
      return -1;
    }
    a += AttrHeader::length(a);
  }
}

int mkf_record_attr_seek(u32 type, const u16* name, u32 name_units,
                         CaseMode case_mode, s64 /*lowest_vcn*/,
                         const void* value, u32 value_length,
                         AttrSearch* search) {
  if (!search || !search->record || !search->attr) {
    errno = EINVAL;
    return -1;
  }
  // An inode with an attribute list may keep attributes in other records, so a walk of this one
  // record can't prove that something is absent. Only the list itself may still be sought. The
  // builders search with a bare record and no inode, so this doesn't stop them.
  const Inode* owner = search->base_inode ? search->base_inode : search->inode;
  if (owner && (owner->state_bits & IS_HAS_ALIST) &&
      type != AT_ATTRIBUTE_LIST) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return mkf_record_attr_walk(type, name, name_units, case_mode, value,
                              value_length, search);
}

// ---------------------------------------------------------------- inserts

int mkf_attr_add_resident(u8* record, u32 type, const char* name,
                          u32 name_units, CaseMode case_mode, u16 flags,
                          u8 indexed, const void* value, u32 value_length) {
  // An empty value may come with a null pointer; an unlabelled volume name relies on that.
  if (!record || (value_length && !value)) return -EINVAL;
  ConvertedName nm;
  SearchPtr search;
  if (const int r = start_insertion(record, type, name, name_units, case_mode,
                                    value, value_length, &nm, &search))
    return r;
  const u32 area = static_cast<u32>(name_area_of(nm));
  const u64 bytes = align8(u64{AttrHeader::kResidentHeaderBytes} + area +
                           value_length);
  if (bytes > FileRecord::bytes_allocated(record)) return -EOPNOTSUPP;
  u8* at = search->attr;
  if (const int r = open_attr_record(record, at, static_cast<u32>(bytes), type,
                                     nm, flags))
    return r;
  // An unnamed object id gets a name offset of 0. The others point just past the header even when
  // they have no name.
  const bool object_id_form = type == AT_OBJECT_ID && nm.units() == 0;
  AttrHeader::set_name_offset(
      at, object_id_form ? 0 : AttrHeader::kResidentHeaderBytes);
  copy_name(at, AttrHeader::kResidentHeaderBytes, nm);
  AttrHeader::set_value_length(at, value_length);
  AttrHeader::set_value_offset(
      at, static_cast<u16>(AttrHeader::kResidentHeaderBytes + area));
  AttrHeader::set_resident_flags(at, indexed);
  if (value_length)
    std::memcpy(at + AttrHeader::kResidentHeaderBytes + area, value,
                value_length);
  return 0;
}

int mkf_attr_add_nonres(u8* record, u32 type, const char* name,
                        u32 name_units, CaseMode case_mode, u16 flags,
                        const void* value, s64 length, int write_mode) {
  Volume* vol = mkf_layout.volume;
  // An empty value is refused because this form always claims at least one cluster.
  if (!record || !vol || vol->cluster_bytes == 0 || length <= 0 ||
      (write_mode == MKF_WRITE_VALUE && !value))
    return -EINVAL;
  ConvertedName nm;
  SearchPtr search;
  if (const int r = start_insertion(record, type, name, name_units, case_mode,
                                    nullptr, 0, &nm, &search))
    return r;
  // Checked before clusters are claimed, so refused flags cost nothing.
  if (flags & kRefusedRunFlags) return -EOPNOTSUPP;

  const s64 cluster = vol->cluster_bytes;
  // Rounds up without adding to length first, which could overflow. With 4096-byte clusters, 4097
  // bytes give 1 + 1 = 2.
  const s64 clusters = length / cluster + (length % cluster != 0);
  errno = 0;
  MallocPtr<RunEntry> rl(mkf_claim_scattered(clusters));
  if (!rl) return mkf_neg_errno(ENOMEM);
  // The runlist must exist before the record can be opened, because its encoded size decides how
  // large the attribute is.
  const int pairs = pairs_size_of(rl.get(), clusters);
  if (pairs < 0) return pairs;

  u8* at = search->attr;
  u32 bytes = 0;
  if (const int r = open_nonres_record(record, at, type, nm, flags, clusters,
                                       pairs, clusters * cluster, length,
                                       &bytes))
    return r;
  AttrHeader::set_initialized_size(at, length);
  errno = 0;
  const s64 n = mkf_runlist_write(vol->device, rl.get(), value, length,
                                  nullptr, write_mode);
  int result = 0;
  if (n < 0) {
    result = mkf_neg_errno();
  } else {
    result = encode_pairs(at, bytes, rl.get(), clusters);
    if (result == 0 && n != length) result = -EIO;
  }
  // The half-built attribute is removed whenever the write or the encoding fails, so the caller's
  // record keeps only complete ones.
  if (result) close_attr_record(record, at, bytes);
  return result;
}

int mkf_attr_add_placed(u8* record, u32 type, const char* name,
                        u32 name_units, CaseMode case_mode, u16 flags,
                        const RunEntry* runlist, const void* value,
                        s64 length) {
  Volume* vol = mkf_layout.volume;
  if (!record || !vol || vol->cluster_bytes == 0 || length < 0)
    return -EINVAL;
  ConvertedName nm;
  SearchPtr search;
  if (const int r = start_insertion(record, type, name, name_units, case_mode,
                                    nullptr, 0, &nm, &search))
    return r;
  if (flags & kRefusedRunFlags) return -EOPNOTSUPP;

  // The runlist stays the caller's: it is read here but neither changed nor freed. It must cover
  // the data, so two clusters of 4096 bytes accept a length up to 8192.
  const s64 clusters = runlist_clusters(runlist);
  s64 allocated;
  if (clusters < 0 ||
      __builtin_mul_overflow(clusters, s64{vol->cluster_bytes}, &allocated) ||
      allocated < length)
    return -EINVAL;
  // Only the unnamed data of the journal's record may come without a value, since write_logfile
  // produces its contents.
  const bool is_logfile = type == AT_DATA && nm.units() == 0 &&
                          FileRecord::self_number(record) ==
                              kRecordNumberLogFile;
  // A runlist of holes alone ($BadClus:$Bad) has nothing to write.
  bool has_clusters = false;
  for (const RunEntry* r = runlist; r && r->length != 0; ++r)
    has_clusters |= r->lcn != RUN_HOLE;
  if (length > 0 && has_clusters && !is_logfile && !value) return -EINVAL;
  const int pairs = pairs_size_of(runlist, clusters);
  if (pairs < 0) return pairs;

  u8* at = search->attr;
  u32 bytes = 0;
  if (const int r = open_nonres_record(record, at, type, nm, flags, clusters,
                                       pairs, allocated, length, &bytes))
    return r;

  s64 written = 0;
  int result = 0;
  // A short write is held back until the pairs are encoded, so an encoding error is the one
  // reported if both happen.
  bool short_write = false;
  if (length > 0 && has_clusters) {
    if (is_logfile) {
      result = write_logfile(vol->device, runlist, length, &written);
    } else {
      errno = 0;
      const s64 n = mkf_runlist_write(vol->device, runlist, value, length,
                                      &written, MKF_WRITE_VALUE);
      if (n < 0) result = mkf_neg_errno();
      short_write = n >= 0 && n != length;
    }
  }
  if (result == 0) {
    result = encode_pairs(at, bytes, runlist, clusters);
    if (result == 0 && short_write) result = -EIO;
  }
  if (result) {
    close_attr_record(record, at, bytes);
    return result;
  }
  // The initialized size is what was really written. A runlist made only of holes writes nothing
  // and keeps 0, although its data size is the full length.
  AttrHeader::set_initialized_size(at, written);
  return 0;
}

// ---------------------------------------------------------------- values

int mkf_put_std_info(u8* record, u32 file_attributes, u32 security_id) {
  u8 value[StdInfoValue::kLongBytes] = {};
  // Read once, so that the four stamps are identical.
  const s64 now = mkf_time_now();
  le_put_s64(value, StdInfoValue::kCreated, now);
  le_put_s64(value, StdInfoValue::kDataChanged, now);
  le_put_s64(value, StdInfoValue::kRecordChanged, now);
  le_put_s64(value, StdInfoValue::kAccessed, now);
  le_put_u32(value, StdInfoValue::kFileAttributes, file_attributes);
  u32 bytes = StdInfoValue::kShortBytes;
  // The security id lies beyond the short form, so only a nonzero id makes the value long. Without
  // one the short form is stored.
  if (security_id != 0) {
    le_put_u32(value, StdInfoValue::kSecurityId, security_id);
    bytes = StdInfoValue::kLongBytes;
  }
  return mkf_attr_add_resident(record, AT_STANDARD_INFORMATION, nullptr, 0,
                               CASE_SENSITIVE, 0, 0, value, bytes);
}

int mkf_file_name_value(u64 parent_ref, s64 time, s64 allocated_size,
                        s64 data_size, u32 file_attributes,
                        u16 packed_ea_size, u32 reparse_tag, const char* name,
                        u8 name_type, u8** value, u32* value_length) {
  if (!value || !value_length) return -EINVAL;
  *value = nullptr;
  *value_length = 0;
  // Both share one field of the value, so at most one of them may be nonzero.
  if (packed_ea_size && reparse_tag) return -EINVAL;
  if (!name) return -EINVAL;
  u16* units_buf = nullptr;
  errno = 0;
  const int units = util_mbs_to_utf16(name, &units_buf, 0);
  // Takes over the converted name before the first check, so every return below frees it.
  MallocPtr<u16> hold(units_buf);
  if (units < 0) return mkf_neg_errno(EINVAL);
  if (units < 1) return -EINVAL;
  // The length is stored in a single byte further down, and this limit keeps the cast there from
  // cutting it.
  if (units > static_cast<int>(FileNameValue::kMaxNameUnits))
    return -ENAMETOOLONG;
  const u32 bytes = FileNameValue::bytes_for(static_cast<u32>(units));
  MallocPtr<u8> v(static_cast<u8*>(std::calloc(1, bytes)));
  if (!v) return -ENOMEM;
  u8* p = v.get();
  le_put_u64(p, FileNameValue::kParentRef, parent_ref);
  le_put_s64(p, FileNameValue::kCreated, time);
  le_put_s64(p, FileNameValue::kModified, time);
  le_put_s64(p, FileNameValue::kMftChanged, time);
  le_put_s64(p, FileNameValue::kAccessed, time);
  le_put_s64(p, FileNameValue::kAllocatedSize, allocated_size);
  le_put_s64(p, FileNameValue::kDataSize, data_size);
  le_put_u32(p, FileNameValue::kFileAttributes, file_attributes);
  le_put_u32(p, FileNameValue::kReparseOrEa,
             packed_ea_size ? u32{packed_ea_size} : reparse_tag);
  le_put_u8(p, FileNameValue::kNameLength, static_cast<u8>(units));
  le_put_u8(p, FileNameValue::kNameSpace, name_type);
  for (int i = 0; i < units; ++i)
    le_put_u16(p, FileNameValue::kName + 2 * static_cast<std::size_t>(i),
               units_buf[i]);
  *value = v.release();
  *value_length = bytes;
  return 0;
}

int mkf_put_file_name(u8* record, u64 parent_ref, s64 allocated_size,
                      s64 data_size, u32 file_attributes, u16 packed_ea_size,
                      u32 reparse_tag, const char* name, u8 name_type) {
  if (!mft_record_counts_ok(record)) return record ? -EIO : -EINVAL;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return -ENOMEM;
  errno = 0;
  // Fails unless standard information is already in the record, which fixes the order of the
  // calls.
  if (mkf_record_attr_seek(AT_STANDARD_INFORMATION, EmptyName, 0,
                           CASE_SENSITIVE, 0, nullptr, 0, search.get()) != 0)
    return mkf_neg_errno();
  const u8* si = search->attr;
  if (AttrHeader::non_resident(si) ||
      AttrHeader::value_length(si) < StdInfoValue::kShortBytes)
    return -EIO;
  const s64 time = le_s64(AttrHeader::value(si), StdInfoValue::kCreated);
  u8* value = nullptr;
  u32 length = 0;
  if (const int r = mkf_file_name_value(parent_ref, time, allocated_size,
                                        data_size, file_attributes,
                                        packed_ea_size, reparse_tag, name,
                                        name_type, &value, &length))
    return r;
  // The insertion copies the value, so this buffer is freed on return. The loop below maps each
  // stamp to its place in standard information by subtracting kCreated. It has to finish before
  // the insertion, because si points into the record and opening room can move attributes.
  MallocPtr<u8> hold(value);
  // Every time stamp equals the creation time.
  for (std::size_t off : {FileNameValue::kModified, FileNameValue::kMftChanged,
                          FileNameValue::kAccessed})
    le_put_s64(value, off,
               le_s64(AttrHeader::value(si), off - FileNameValue::kCreated));
  // The value takes part in the search, so a second, different name can be added, while an
  // identical one gives -EEXIST.
  return mkf_attr_add_resident(record, AT_FILE_NAME, nullptr, 0,
                               CASE_SENSITIVE, 0, kResidentIndexed, value,
                               length);
}

int mkf_put_object_id(u8* record, const u8* guid) {
  if (!guid) return -EINVAL;
  return mkf_attr_add_resident(record, AT_OBJECT_ID, nullptr, 0,
                               CASE_SENSITIVE, 0, 0, guid, 16);
}

int mkf_put_security_descriptor(u8* record, const u8* descriptor,
                                s64 length) {
  if (!record || !descriptor || length <= 0) return -EINVAL;
  // The descriptor may use up all that is left in the record; there is no reserve as there is for
  // data.
  if (resident_fits(record, 0, length, FileRecord::bytes_allocated(record)))
    return mkf_attr_add_resident(record, AT_SECURITY_DESCRIPTOR, nullptr, 0,
                                 CASE_SENSITIVE, 0, 0, descriptor,
                                 static_cast<u32>(length));
  return mkf_attr_add_nonres(record, AT_SECURITY_DESCRIPTOR, nullptr, 0,
                             CASE_SENSITIVE, 0, descriptor, length,
                             MKF_WRITE_VALUE);
}

int mkf_put_data(u8* record, const char* name, u32 name_units,
                 CaseMode case_mode, u16 flags, const void* value,
                 s64 length) {
  if (!record || length < 0 || (length > 0 && !value)) return -EINVAL;
  const u64 allocated = FileRecord::bytes_allocated(record);
  const u64 in_use = FileRecord::bytes_in_use(record);
  // Keeps kDataResidentReserve bytes of the record free for attributes added later. The first
  // comparison protects the unsigned subtraction, which would wrap in a record smaller than the
  // reserve.
  if (allocated >= kDataResidentReserve &&
      in_use + AttrHeader::kResidentHeaderBytes + static_cast<u64>(length) <=
          allocated - kDataResidentReserve)
    return mkf_attr_add_resident(record, AT_DATA, name, name_units, case_mode,
                                 flags, 0, value, static_cast<u32>(length));
  return mkf_attr_add_nonres(record, AT_DATA, name, name_units, case_mode,
                             flags, value, length, MKF_WRITE_VALUE);
}

int mkf_put_data_placed(u8* record, const char* name, u32 name_units,
                        CaseMode case_mode, u16 flags,
                        const RunEntry* runlist, const void* value,
                        s64 length) {
  return mkf_attr_add_placed(record, AT_DATA, name, name_units, case_mode,
                             flags, runlist, value, length);
}

int mkf_put_volume_name(u8* record, const char* label) {
  if (!record) return -EINVAL;
  MallocPtr<u8> value;
  u32 bytes = 0;
  // A null label and an empty one both store the attribute with an empty value.
  if (label) {
    u16* units_buf = nullptr;
    errno = 0;
    const int units = uni_from_locale(label, &units_buf);
    MallocPtr<u16> hold(units_buf);
    if (units < 0) return mkf_neg_errno(EINVAL);
    if (static_cast<u32>(units) > kVolumeLabelMaxUnits) return -ENAMETOOLONG;
    // Two bytes per unit, so a label of 5 units takes 10 bytes.
    bytes = 2u * static_cast<u32>(units);
    if (bytes) {
      value.reset(static_cast<u8*>(std::malloc(bytes)));
      if (!value) return -ENOMEM;
      for (int i = 0; i < units; ++i)
        le_put_u16(value.get(), 2 * static_cast<std::size_t>(i), units_buf[i]);
    }
  }
  return mkf_attr_add_resident(record, AT_VOLUME_NAME, nullptr, 0,
                               CASE_SENSITIVE, 0, 0, value.get(), bytes);
}

int mkf_put_volume_info(u8* record, u16 flags, u8 major, u8 minor) {
  u8 value[12] = {};
  // The 8 bytes before the version stay zero.
  value[8] = major;
  value[9] = minor;
  le_put_u16(value, 10, static_cast<u16>(flags & ~u16{0x3F40}));
  return mkf_attr_add_resident(record, AT_VOLUME_INFORMATION, nullptr, 0,
                               CASE_SENSITIVE, 0, 0, value, sizeof(value));
}

int mkf_put_index_root(u8* record, const char* name, u32 name_units,
                       CaseMode case_mode, u32 indexed_type,
                       u32 collation_rule, u32 block_size) {
  const Volume* vol = mkf_layout.volume;
  if (!vol || vol->cluster_bytes == 0) return -EINVAL;
  // An index of file names is accepted only with collation rule 1, the file name order.
  if (indexed_type == AT_FILE_NAME && collation_rule != 1) return -EINVAL;
  u32 block_clusters;
  if (block_size == 0) return -EINVAL;
  // The block size is recorded as a count whose unit depends on the cluster. Blocks smaller than a
  // cluster count in 512-byte units, so 4096 with 65536-byte clusters gives 8. Larger or equal
  // ones count in clusters, so 4096 with 4096-byte clusters gives 1.
  if (block_size < vol->cluster_bytes) {
    if ((block_size & (block_size - 1)) != 0 || block_size < vol->sector_bytes ||
        block_size < 512)
      return -EINVAL;
    block_clusters = block_size / 512;
  } else {
    if (block_size % vol->cluster_bytes != 0) return -EINVAL;
    block_clusters = block_size / vol->cluster_bytes;
  }
  // The count is stored in one byte.
  if (block_clusters > 0xFF) return -EINVAL;

  constexpr u32 kRootBytes = IndexRootValue::kHeaderBytes +
                             IndexKeyEntry::kHeaderBytes;  // 48
  u8 value[kRootBytes] = {};
  le_put_u32(value, IndexRootValue::kIndexedType,
             indexed_type == AT_FILE_NAME ? u32{AT_FILE_NAME} : 0);
  le_put_u32(value, IndexRootValue::kCollationRule, collation_rule);
  le_put_u32(value, IndexRootValue::kBlockSize, block_size);
  le_put_u8(value, IndexRootValue::kBlockClusters,
            static_cast<u8>(block_clusters));
  u8* node = IndexRootValue::node(value);
  IndexNodeHeader::set_entries_offset(node, IndexNodeHeader::kBytes);
  // 32 bytes cover the node header and the end entry, 16 each; the index starts out empty and with
  // no spare room.
  IndexNodeHeader::set_index_length(node, 0x20);
  IndexNodeHeader::set_allocated_size(node, 0x20);
  u8* end = node + IndexNodeHeader::kBytes;
  IndexKeyEntry::set_length(end, IndexKeyEntry::kHeaderBytes);
  // An empty index still needs its end entry, which is where a scan of the node stops.
  IndexKeyEntry::set_flags(end, IE_END);
  return mkf_attr_add_resident(record, AT_INDEX_ROOT, name, name_units,
                               case_mode, 0, 0, value, sizeof(value));
}

int mkf_put_index_allocation(u8* record, const char* name, u32 name_units,
                             const void* value, s64 length) {
  return mkf_attr_add_nonres(record, AT_INDEX_ALLOCATION, name, name_units,
                             CASE_SENSITIVE, 0, value, length,
                             MKF_WRITE_VALUE);
}

int mkf_put_bitmap(u8* record, const char* name, u32 name_units,
                   const void* value, s64 length) {
  if (!record || length < 0 || (length > 0 && !value)) return -EINVAL;
  // The converted name length is used here, so an unnamed bitmap isn't charged for a stray unit
  // count.
  if (resident_fits(record, units_of(name, name_units), length,
                    FileRecord::bytes_allocated(record)))
    return mkf_attr_add_resident(record, AT_BITMAP, name, name_units,
                                 CASE_SENSITIVE, 0, 0, value,
                                 static_cast<u32>(length));
  return mkf_attr_add_nonres(record, AT_BITMAP, name, name_units,
                             CASE_SENSITIVE, 0, value, length,
                             MKF_WRITE_VALUE);
}

int mkf_put_bitmap_placed(u8* record, const RunEntry* runlist,
                          const void* value, s64 length) {
  return mkf_attr_add_placed(record, AT_BITMAP, nullptr, 0, CASE_SENSITIVE, 0,
                             runlist, value, length);
}

// ---------------------------------------------------------------- queries

int mkf_data_is_nonresident(u8* record) {
  // Each failure also answers 1, so only 0 is definite: the first data attribute was found and is
  // resident. The search passes a null name and so accepts a named stream if there is no unnamed
  // one.
  if (!mft_record_counts_ok(record)) return 1;
  SearchPtr search(attr_search_new(nullptr, record));
  if (!search) return 1;
  if (mkf_record_attr_seek(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                           search.get()) != 0)
    return 1;
  return AttrHeader::non_resident(search->attr) ? 1 : 0;
}

s64 mkf_creation_time_of(u8* record) {
  // A record without readable standard information isn't an error: the current time is returned
  // instead, so the caller can't tell the two cases apart.
  if (mft_record_counts_ok(record)) {
    SearchPtr search(attr_search_new(nullptr, record));
    if (search &&
        mkf_record_attr_seek(AT_STANDARD_INFORMATION, EmptyName, 0,
                             CASE_SENSITIVE, 0, nullptr, 0,
                             search.get()) == 0 &&
        !AttrHeader::non_resident(search->attr) &&
        AttrHeader::value_length(search->attr) >= 8)
      return le_s64(AttrHeader::value(search->attr), StdInfoValue::kCreated);
  }
  return mkf_time_now();
}

}  // namespace oak
