#include "toolsupport/tool_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_def.h"
#include "attrs/attr_read.h"
#include "attrs/filename.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/mount.h"
#include "volume/mount_state.h"

namespace oak {

// Returns 0 when the environment's locale was accepted and 1 when setlocale refused it, in which
// case the locale in force stays.
int util_locale_from_env() {
  if (!std::setlocale(LC_ALL, "")) {
    std::setlocale(LC_ALL, nullptr);
    return 1;
  }
  return 0;
}

// With a null *buf the conversion allocates the result. Otherwise *buf must come from malloc,
// because it may be reallocated and moved. Returns the length in units without the terminator, or
// -1.
int util_mbs_to_utf16(const char* text, u16** buf, int capacity) {
  if (!buf) {
    errno = EINVAL;
    return -1;
  }
  if (!*buf) return uni_from_locale(text, buf);
  u16* temp = nullptr;
  int units = uni_from_locale(text, &temp);
  if (units < 0) return -1;
  // The capacity counts units including the terminator, so five units need 6. A negative capacity
  // stands for an unknown size and forces the reallocation.
  if (capacity < 0 || capacity < units + 1) {
    void* grown = std::realloc(*buf, (static_cast<std::size_t>(units) + 1) * 2);
    if (!grown) {
      // If realloc fails, the caller's old buffer is still valid and still the caller's; only the
      // temporary one is freed, with errno kept across the call.
      int saved = errno;
      std::free(temp);
      errno = saved;
      return -1;
    }
    *buf = static_cast<u16*>(grown);
  }
  std::memcpy(*buf, temp, static_cast<std::size_t>(units) * 2);
  (*buf)[units] = 0;
  std::free(temp);
  return units;
}

// Returns 1 on success and 0 on failure, leaving *value alone on failure. Base 0 lets the prefix
// choose the base: "0x10" is 16 and "010" is 8. Suffixes are decimal, so "2k" is 2000.
int util_size_from_text(const char* text, s64* value, int suffixes) {
  if (!text || !value) {
    errno = EINVAL;
    return 0;
  }
  char* end = nullptr;
  // strtoll reports overflow through errno, which a success does not clear.
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  if (errno == ERANGE || end == text || v < 0) return 0;
  s64 mult = 1;
  char c = *end;
  // A '-' also ends the number, so that util_range_from_text can pass "10-20" whole and get 10 for
  // the start.
  if (c != '\0' && c != '-') {
    if (!suffixes) return 0;
    switch (c) {
      case 'k': case 'K': mult = 1000; break;
      case 'm': case 'M': mult = 1000000; break;
      case 'g': case 'G': mult = 1000000000; break;
      case 't': case 'T': mult = 1000000000000; break;
      default: return 0;
    }
  }
  s64 result;
  // For example, "10000000t" would be 10^19, past the signed 64-bit limit, and is refused.
  if (__builtin_mul_overflow(static_cast<s64>(v), mult, &result)) return 0;
  *value = result;
  return 1;
}

// "5" gives 5 to 5, "2-6" gives 2 to 6, "-9" gives 0 to 9, and "5-" gives 5 to 0x7FFFFFFF. The
// outputs are set only once both halves have parsed. The order is not checked, so a caller that
// needs start <= end must test it.
int util_range_from_text(const char* text, s64* start, s64* end,
                         int suffixes) {
  if (!text || !start || !end) {
    errno = EINVAL;
    return 0;
  }
  s64 a = 0;
  s64 b;
  if (*text != '-' && !util_size_from_text(text, &a, suffixes)) return 0;
  const char* dash = std::strchr(text, '-');
  if (!dash) {
    b = a;
  } else if (dash[1] == '\0') {
    b = 0x7FFFFFFF;
  } else if (!util_size_from_text(dash + 1, &b, suffixes)) {
    return 0;
  }
  *start = a;
  *end = b;
  return 1;
}

namespace {

// Bounds the climb to the root, so parent references that form a loop cannot keep it going.
constexpr int kMaxPathLevels = 20;
constexpr u32 kWindowBytes = 512;
constexpr s64 kWindowBits = s64{kWindowBytes} * 8;

// The $FILE_NAME value the search stands on, when it is resident and holds
// its whole name; else null.
const u8* file_name_value(const AttrSearch* s) {
  const u8* a = s->attr;
  if (AttrHeader::non_resident(a)) return nullptr;
  const u32 len = AttrHeader::value_length(a);
  // The name's length byte lies in the fixed part, so that part must be inside the value before
  // the byte is read.
  if (len < FileNameValue::kName) return nullptr;
  const u8* v = AttrHeader::value(a);
  if (FileNameValue::kName + 2u * le_u8(v, FileNameValue::kNameLength) > len)
    return nullptr;
  return v;
}

// Converts `units` UTF-16 units read from unaligned bytes to locale text.
char* units_to_text(const u8* bytes, u32 units) {
  // The extra zero unit terminates the name and keeps the vector non-empty when there are no
  // units.
  std::vector<u16> name(units + 1, 0);
  for (u32 i = 0; i < units; ++i) name[i] = le_u16(bytes, 2 * std::size_t{i});
  char* text = nullptr;
  if (uni_to_locale(name.data(), static_cast<int>(units), &text, 0) < 0)
    return nullptr;
  return text;
}

// One process-wide window of a bitmap. It answers only for the volume and
// the bitmap stamp it was read under: the stamp changes with every change
// of the bits and differs between volumes, so neither an allocation since
// nor a new volume at a freed one's address is answered from old bytes.
struct BitWindow {
  const Volume* volume;
  u64 generation;
  s64 first_bit;  // a multiple of kWindowBits; -1 when nothing is loaded
  u8 bytes[kWindowBytes];
};

BitWindow g_cluster_window = {nullptr, 0, -1, {}};
BitWindow g_record_window = {nullptr, 0, -1, {}};

// Loads the window holding `bit` from the bitmap attribute; bytes past the
// bitmap's end read as `fill`.
int load_window(BitWindow* w, Volume* vol, AttrHandle* bitmap, s64 bit,
                u8 fill) {
  std::memset(w->bytes, fill, kWindowBytes);
  w->volume = nullptr;
  w->generation = 0;
  w->first_bit = -1;
  const s64 first = bit - bit % kWindowBits;
  if (attr_read_at(bitmap, first / 8, kWindowBytes, w->bytes) < 0) return -1;
  w->volume = vol;
  w->generation = vol->bitmap_generation;
  w->first_bit = first;
  return 0;
}

// Returns the masked bit, not 0 or 1: bit 5003 in the window from 4096 is bit 3 of byte 113 and
// gives 8 when set. Callers may only test for zero.
int window_bit(const BitWindow* w, s64 bit) {
  const s64 off = bit - w->first_bit;
  return w->bytes[off / 8] & (1u << (off % 8));
}

bool window_holds(const BitWindow* w, const Volume* vol, s64 bit) {
  return w->first_bit >= 0 && w->volume == vol && w->generation != 0 &&
         w->generation == vol->bitmap_generation && bit >= w->first_bit &&
         bit - w->first_bit < kWindowBits;
}

bool has_attr(Inode* inode, u32 type, const u16* name, u32 name_len) {
  AttrSearchPtr s = attr_search_scoped(inode);
  return s && attr_seek(type, name, name_len, CASE_SENSITIVE, 0, nullptr, 0,
                        s.get()) == 0;
}

}  // namespace

int util_device_usable(const char* path, int force) {
  if (!path) {
    errno = EINVAL;
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  u32 state = 0;
  // If the mount state cannot be determined, the device is treated as mounted. Force overrides
  // both cases, but not a path that stat cannot find.
  if (vol_mount_state(path, &state) != 0 || (state & MST_MOUNTED)) {
    if (!force) {
      errno = EBUSY;
      return 0;
    }
  }
  return 1;
}

Volume* util_volume_open_checked(const char* path, u32 flags) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  // MF_FIX_MIRROR doubles as the force switch, for the busy test here and for the dirty flag
  // below.
  const int force = (flags & MF_FIX_MIRROR) ? 1 : 0;
  if (!util_device_usable(path, force)) return nullptr;
  Volume* vol = vol_mount_path(path, flags);
  if (!vol) return nullptr;
  if ((vol->volume_flags & kVolumeFlagDirty) && !force) {
    vol_unmount(vol, 0);
    // Set after the unmount, which could change errno itself.
    errno = EUCLEAN;
    return nullptr;
  }
  return vol;
}

// The search goes on from where it stands, so a repeated call gives the next attribute of the
// type.
u8* util_attr_first_of_type(u32 type, AttrSearch* search) {
  if (!search) {
    errno = EINVAL;
    return nullptr;
  }
  if (attr_seek(type, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search) != 0)
    return nullptr;
  return search->attr;
}

u8* util_record_attr_of_type(u32 type, u8* record) {
  if (!record) {
    errno = EINVAL;
    return nullptr;
  }
  AttrSearchPtr s(attr_search_new(nullptr, record), attr_search_free);
  if (!s) return nullptr;
  return util_attr_first_of_type(type, s.get());
}

int util_inode_path_text(Inode* inode, char* buffer, int size) {
  if (!inode || !inode->volume || !buffer || size <= 0) {
    errno = EINVAL;
    return 0;
  }
  Volume* vol = inode->volume;
  std::vector<MallocPtr<char>> names;  // innermost first
  Inode* cur = inode;
  // Whether cur is a reference the walk took. With the inode cache a parent
  // chain that comes back to `inode` fetches that very inode, and each such
  // reference is the walk's to give back.
  bool cur_fetched = false;
  bool stopped = false;
  for (int level = 0; level < kMaxPathLevels && !stopped; ++level) {
    u8 best_space = 4;
    u64 parent = 0;
    char* best = nullptr;
    bool found = false;
    AttrSearchPtr s = attr_search_scoped(cur);
    while (s && attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr,
                          0, s.get()) == 0) {
      const u8* v = file_name_value(s.get());
      if (!v) continue;
      const u8 space = le_u8(v, FileNameValue::kNameSpace);
      if (space > best_space) continue;
      best_space = space;
      std::free(best);
      best = units_to_text(v + FileNameValue::kName,
                           le_u8(v, FileNameValue::kNameLength));
      if (!best) {
        char tmp[30];
        std::snprintf(tmp, sizeof tmp, "<MFT%llu>",
                      static_cast<unsigned long long>(cur->record_number));
        best = strdup(tmp);
      }
      parent = le_u64(v, FileNameValue::kParentRef);
      found = true;
    }
    if (best) names.emplace_back(best);
    Inode* next = nullptr;
    if (!found || mref_record(parent) == SystemRecord::kRoot) {
      stopped = true;
    } else {
      next = inode_fetch(vol, parent);
      if (!next) stopped = true;
    }
    if (cur_fetched) inode_release(cur);
    cur = next;
    cur_fetched = next != nullptr;
  }
  if (cur_fetched) inode_release(cur);
  if (!stopped) {
    errno = EINVAL;
    return 0;
  }
  int used = 0;
  buffer[0] = '\0';
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const int n = std::snprintf(buffer + used, static_cast<std::size_t>(size - used),
                                "%c%s", '/', it->get());
    if (n < 0 || n >= size - used) {
      buffer[used] = '\0';
      break;
    }
    used += n;
  }
  return 1;
}

// Writes the type's name from the volume's definition table, followed by the attribute's own name
// in parentheses if it has one, as in $DATA(name).
int util_attr_label_text(Volume* vol, const u8* attr, char* buffer, int size) {
  if (!attr || !buffer || size <= 0) {
    errno = EINVAL;
    return 0;
  }
  const AttrDefEntry* row = attr_def_entry_for(vol, AttrHeader::type(attr));
  MallocPtr<char> type_name;
  if (row) {
    u32 units = 0;
    while (units < AttrDefEntry::kNameUnits && row->name_unit(units)) ++units;
    type_name.reset(units_to_text(row->raw + AttrDefEntry::kName, units));
  }
  const char* shown = type_name ? type_name.get() : "<UNKNOWN>";
  const int n = std::snprintf(buffer, static_cast<std::size_t>(size), "%s", shown);
  if (n < 0 || n >= size) return 0;
  const u32 units = AttrHeader::name_units(attr);
  if (!units) return 0;
  // The record's own name bounds are checked before its bytes are read.
  const bool name_inside = u64{AttrHeader::name_offset(attr)} + 2u * units <=
                           AttrHeader::length(attr);
  MallocPtr<char> stream(
      name_inside ? units_to_text(AttrHeader::name(attr), units) : nullptr);
  // The stream is shown whole or not at all: a cut name would name another.
  const char* shown_stream = stream ? stream.get() : "<UNKNOWN>";
  // The 2 is for the parentheses and the strict comparison leaves room for the terminator: "abc"
  // needs six free bytes.
  if (std::strlen(shown_stream) + 2 < static_cast<std::size_t>(size - n))
    std::snprintf(buffer + n, static_cast<std::size_t>(size - n), "(%s)",
                  shown_stream);
  return 0;
}

// Returns 0 for a clear bit, a positive value for a set one and -1 on failure.
int util_cluster_bit(Volume* vol, s64 cluster) {
  if (!vol || cluster < 0) {
    errno = EINVAL;
    return -1;
  }
  BitWindow* w = &g_cluster_window;
  if (!window_holds(w, vol, cluster)) {
    AttrHandle* bitmap =
        vol->bitmap_inode ? attr_acquire(vol->bitmap_inode, AT_DATA, EmptyName, 0)
                          : nullptr;
    if (!bitmap) {
      if (!vol->bitmap_inode) errno = EINVAL;
      return -1;
    }
    // Filling with 0xff makes clusters past the bitmap's end look allocated, so they are not taken
    // for free space.
    const int rc = load_window(w, vol, bitmap, cluster, 0xff);
    // Keeps the errno of a failed load while the handle is released.
    ErrnoKeeper keep;
    attr_release(bitmap);
    if (rc != 0) return -1;
  }
  return window_bit(w, cluster);
}

int util_record_bit(Volume* vol, s64 record) {
  if (!vol || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  // Drops the sequence number, so a full MFT reference works as well as a plain record number.
  const s64 bit = static_cast<s64>(static_cast<u64>(record) & kMftRefRecordMask);
  BitWindow* w = &g_record_window;
  // The fill is 0 here, so records past the bitmap's end read as free, the opposite of the cluster
  // case.
  if (!window_holds(w, vol, bit) &&
      load_window(w, vol, vol->mft_bitmap, bit, 0) != 0)
    return -1;
  return window_bit(w, bit);
}

// Records 0 to 10 are answered even without a volume. Record 11 counts only on major version 3,
// and without a volume the answer beyond 10 is -1, unknown.
int util_record_is_system(const Volume* vol, s64 record) {
  if (record >= 0 && record <= 10) return 1;
  if (!vol) return -1;
  if (record == 11 && vol->version_major == 3) return 1;
  return 0;
}

int util_inode_is_system(Inode* inode) {
  if (!inode || !inode->volume) return -1;
  const Volume* vol = inode->volume;
  if (util_record_is_system(vol, static_cast<s64>(inode->record_number)) == 1)
    return 1;
  if (inode->extent_count == -1 && inode->base_inode &&
      util_record_is_system(vol, static_cast<s64>(
                                     inode->base_inode->record_number)) == 1)
    return 1;
  AttrSearchPtr s = attr_search_scoped(inode);
  if (!s || attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                      s.get()) != 0)
    return -1;
  const u8* v = file_name_value(s.get());
  if (!v) return -1;
  const s64 parent =
      static_cast<s64>(mref_record(le_u64(v, FileNameValue::kParentRef)));
  if (parent == static_cast<s64>(SystemRecord::kRoot)) return 0;
  return util_record_is_system(vol, parent) == 1 ? 1 : 0;
}

// The walk starts with no wanted kinds, and the caller must set them, because util_walk_next
// returns only records whose kind shares a bit with them.
RecordWalk* util_walk_new(Volume* vol) {
  if (!vol) {
    errno = EINVAL;
    return nullptr;
  }
  RecordWalk* walk = static_cast<RecordWalk*>(std::calloc(1, sizeof(RecordWalk)));
  if (!walk) return nullptr;
  walk->volume = vol;
  // util_walk_next increments before it looks, so the first record examined is 0.
  walk->record = -1;
  return walk;
}

namespace {

// Placeholders are built here with calloc and malloc, so they are freed here and do not go through
// inode_release.
void drop_placeholder(Inode* inode) {
  std::free(inode->record);
  std::free(inode);
}

// Releases the walk's current inode: 0, or -1 with errno.
int walk_release(RecordWalk* walk) {
  Inode* inode = walk->inode;
  // Cleared before the release, so that a failure cannot lead to a second release of the same
  // inode.
  walk->inode = nullptr;
  if (!inode) return 0;
  if (walk->placeholder) {
    walk->placeholder = false;
    drop_placeholder(inode);
    return 0;
  }
  return inode_release(inode);
}

// A zeroed inode holding a copy of the raw (still protected) record.
Inode* placeholder_for(Volume* vol, s64 record) {
  MallocPtr<Inode> inode(static_cast<Inode*>(std::calloc(1, sizeof(Inode))));
  MallocPtr<u8> raw(static_cast<u8*>(std::malloc(vol->record_bytes)));
  if (!inode || !raw) return nullptr;
  const s64 at = record << vol->record_shift;
  const s64 got = attr_read_at(vol->mft_data, at, vol->record_bytes, raw.get());
  if (got != static_cast<s64>(vol->record_bytes)) {
    // A short read is not an error to attr_read_at, so errno is set here; a failed read keeps its
    // own.
    if (got >= 0) errno = EIO;
    return nullptr;
  }
  inode->record_number = static_cast<u64>(record);
  inode->volume = vol;
  inode->record = raw.release();
  return inode.release();
}

u32 kind_of(RecordWalk* walk, Inode* inode) {
  u32 kind = RK_IN_USE;
  kind |= has_attr(inode, AT_STANDARD_INFORMATION, EmptyName, 0)
              ? RK_HAS_STD_INFO
              : RK_NO_STD_INFO;
  // A record with an attribute list may hold its standard information in another record, so this
  // bit is set too and can appear together with RK_NO_STD_INFO.
  if (has_attr(inode, AT_ATTRIBUTE_LIST, nullptr, 0)) kind |= RK_HAS_STD_INFO;
  if (has_attr(inode, AT_DATA, nullptr, 0)) kind |= RK_HAS_DATA;
  // The index lookup is made only on request, so a missing RK_DIRECTORY says nothing unless the
  // caller asked for it.
  if ((walk->wanted & RK_DIRECTORY) &&
      has_attr(inode, AT_INDEX_ROOT, I30Name, kI30NameUnits))
    kind |= RK_DIRECTORY;
  // An undecided answer of -1 is counted as a user record.
  kind |= util_inode_is_system(inode) == 1 ? RK_SYSTEM : RK_USER;
  return kind;
}

}  // namespace

// Returns 0 with the next wanted record in the walk, 1 at the end and a negative value on failure.
// The previous inode is released first, so the caller must be finished with it.
int util_walk_next(RecordWalk* walk) {
  if (!walk || !walk->volume || !walk->volume->mft_data) {
    errno = EINVAL;
    return -1;
  }
  Volume* vol = walk->volume;
  if (walk_release(walk) != 0) return -errno;
  // Records past the initialized size are not visited, as nothing has been written there.
  const s64 records = vol->mft_data->initialized_size >> vol->record_shift;
  for (++walk->record; walk->record < records; ++walk->record) {
    walk->kind = 0;
    const int bit = util_record_bit(vol, walk->record);
    if (bit < 0) return -1;
    Inode* inode;
    if (!bit) {
      walk->kind = RK_FREE;
      // A free record gets a stand-alone inode with its raw bytes, so that callers can still
      // inspect what it held.
      inode = placeholder_for(vol, walk->record);
      if (!inode) return -1;
      walk->placeholder = true;
    } else {
      inode = inode_fetch(vol, static_cast<MftRef>(walk->record));
      // A record marked in use that cannot be opened is passed over, and the walk goes on.
      if (!inode) continue;
      walk->placeholder = false;
      walk->kind = kind_of(walk, inode);
    }
    walk->inode = inode;
    if (walk->wanted & walk->kind) return 0;
    if (walk_release(walk) != 0) return -errno;
  }
  return 1;
}

void util_walk_free(RecordWalk* walk) {
  if (!walk) return;
  // Lets a caller free the walk after a failure and still read that failure's errno.
  ErrnoKeeper keep;
  walk_release(walk);
  std::free(walk);
}

}  // namespace oak
