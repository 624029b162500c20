/*
 * Builds a usable volume in stages: the device is brought up, $MFT is checked against its mirror,
 * and the system tables are copied into or opened on the Volume before the journal is touched. The
 * loaders share that Volume as their state and report failure as -1 with errno, so a failed step
 * ends the sequence and vol_attach_device tears down whatever was collected. Device ownership
 * passes to the volume only once vol_mount_path has succeeded, and vol_unmount relies on that bit.
 * The mount-table scan and the busy probe stand apart and need just a device name.
 */
#include "volume/mount.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/attr_write.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/device.h"
#include "core/lru.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "volume/journal_driver.h"
#include "volume/mount_state.h"
#include "volume/volume.h"

namespace oak {

namespace {

const char* g_table_override = nullptr;

// Returns 1 only for EBUSY. A failed stat, a non-block file or another open error gives 0, so 0
// means "not known to be busy". The descriptor is closed at once, which makes the answer a
// snapshot and not a claim on the device.
int busy_by_exclusive_open(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int fd = open(name, O_RDONLY | O_EXCL);
  if (fd < 0) return errno == EBUSY ? 1 : 0;
  close(fd);
  return 0;
}

MountBusyProbe g_busy_probe = busy_by_exclusive_open;

}  // namespace

// Keeps the pointer itself, not a copy, so the string must stay valid for as long as scans may use
// it.
void vol_mount_table_override(const char* path) { g_table_override = path; }

void vol_mount_busy_probe_override(MountBusyProbe probe) {
  g_busy_probe = probe ? probe : busy_by_exclusive_open;
}

// Bits are only ORed into *state, so the caller must clear it first, as vol_mount_state does.
int vol_scan_mount_table(const char* name, u32* state) {
  if (!name || !state) {
    errno = EINVAL;
    return -1;
  }
  constexpr std::size_t kPathBytes = 4097;
  std::unique_ptr<char[]> want(new (std::nothrow) char[kPathBytes]);
  std::unique_ptr<char[]> have(new (std::nothrow) char[kPathBytes]);
  if (!want || !have) {
    errno = ENOMEM;
    return -1;
  }
  if (!dev_path_canonical(name, want.get())) return -1;
  const char* table = g_table_override;
  if (!table) table = access("/proc/mounts", R_OK) == 0 ? "/proc/mounts"
                                                        : "/etc/mtab";
  FILE* f = setmntent(table, "r");
  if (!f) return -1;
  struct mntent* hit = nullptr;
  while (struct mntent* m = getmntent(f)) {
    // Entries whose source cannot be canonicalised are skipped rather than failing the scan.
    if (!m->mnt_fsname || !dev_path_canonical(m->mnt_fsname, have.get())) {
      continue;
    }
    if (std::strcmp(want.get(), have.get()) == 0) {
      // The entry lives in storage that the next getmntent call may overwrite. Leaving the loop
      // here keeps it valid for the option tests, which must also come before endmntent.
      hit = m;
      break;
    }
  }
  if (hit) {
    *state |= MST_MOUNTED;
    if (hit->mnt_dir && std::strcmp(hit->mnt_dir, "/") == 0) *state |= MST_ROOT;
    if (hasmntopt(hit, "ro") && !hasmntopt(hit, "rw")) *state |= MST_READ_ONLY;
  }
  endmntent(f);
  return 0;
}

namespace {

constexpr u32 kRecordInUse = 0x1;
constexpr u64 kMftOfBitmap = 6;
constexpr u64 kMftOfUpcase = 10;
constexpr u64 kMftOfVolume = 3;
constexpr u64 kMftOfAttrDef = 4;

// Largest tables a mount copies into memory: the upcase table of every code
// unit (64 Ki units) and an $AttrDef of 6,553 rows, far more than any
// volume defines. Anything larger is not a table but damage.
constexpr s64 kUpcaseMaxBytes = s64{0x10000} * 2;
constexpr s64 kAttrDefMaxBytes = s64{1} << 20;

bool begins_with(const u8* p, const char* magic) {
  return std::memcmp(p, magic, 4) == 0;
}

// An in-use record in either copy must be a readable "FILE" record.
bool mirror_copy_damaged(const u8* rec) {
  // A record not in use passes whatever its signature is.
  const bool in_use = FileRecord::flags(rec) & kRecordInUse;
  return in_use && (begins_with(rec, "BAAD") || !begins_with(rec, "FILE"));
}

int fail_with(int err) {
  errno = err;
  return -1;
}

// Step 2/3 of the mount: $MFT's first records against $MFTMirr, and the
// mirror rewritten from $MFT where the flags allow it.
int compare_mirror(Volume* vol, u32 flags) {
  const u32 rb = vol->record_bytes;
  u64 bytes;
  // Bounds both buffers to 1 GiB each. Four records of 1024 bytes, for instance, need 4096 bytes
  // per buffer.
  if (__builtin_mul_overflow(u64{vol->mirror_records}, u64{rb}, &bytes) ||
      bytes > (u64{1} << 30))
    return fail_with(EIO);
  if (bytes == 0) return 0;
  MallocPtr<u8> mft(static_cast<u8*>(std::malloc(bytes)));
  MallocPtr<u8> mirror(static_cast<u8*>(std::malloc(bytes)));
  if (!mft || !mirror) return fail_with(ENOMEM);
  const s64 want = vol->mirror_records;
  s64 got = attr_read_protected(vol->mft_data, 0, want, rb, mft.get());
  // A short read of $MFT is an error, but a short mirror is not: the code below lowers
  // vol->mirror_records to what was read, and the comparison and any rewrite then use that smaller
  // count.
  if (got != want) return got == -1 ? -1 : fail_with(EIO);
  got = attr_read_protected(vol->mirror_data, 0, want, rb, mirror.get());
  if (got == -1) return -1;
  if (got < want) vol->mirror_records = static_cast<u32>(got);

  for (u32 i = 0; i < vol->mirror_records; ++i) {
    const u8* m = mft.get() + u64{i} * rb;
    const u8* r = mirror.get() + u64{i} * rb;
    if (mirror_copy_damaged(m) || mirror_copy_damaged(r)) return fail_with(EIO);
    // Bytes past the used part do not count: with 416 of 1024 bytes in use, a difference at byte
    // 600 is ignored. The clamp keeps a damaged count from taking memcmp outside the record.
    u32 used = mft_record_bytes_in_use(m);
    if (used > rb) used = rb;
    if (std::memcmp(m, r, used) == 0) continue;
    const bool writable = !(vol->state_bits & VS_READ_ONLY);
    const bool repair = vol->state_bits & VS_REPAIR_MODE;
    if (writable && !repair && (flags & MF_FIX_MIRROR)) {
      // The whole run is read again with attr_read_at, not taken from the mft buffer, which came
      // through attr_read_protected. The mirror buffer can be reused because its old contents are
      // about to be replaced on disk. All mirror_records go out in one write, so the loop has
      // nothing left to compare.
      const s64 n = s64{vol->mirror_records} * rb;
      got = attr_read_at(vol->mft_data, 0, n, mirror.get());
      if (got < 0) return -1;
      if (got != n) return fail_with(EIO);
      got = attr_write_at(vol->mirror_data, 0, n, mirror.get());
      if (got < 0) return -1;
      if (got != n) return fail_with(EIO);
      return 0;
    }
    // Only a read-only mount outside repair mode tolerates the difference and goes on to check the
    // remaining records.
    if (!writable && !repair) continue;
    return fail_with(EIO);
  }
  return 0;
}

// Opens record `number` and its unnamed $DATA into *inode and *data.
int open_system_data(Volume* vol, u64 number, Inode** inode,
                     AttrHandle** data) {
  *data = nullptr;
  *inode = inode_fetch(vol, number);
  if (!*inode) return -1;
  *data = attr_acquire(*inode, AT_DATA, EmptyName, 0);
  if (!*data) {
    ErrnoKeeper keep;
    inode_release(*inode);
    *inode = nullptr;
    return -1;
  }
  return 0;
}

// Releases what open_system_data opened after a step that returned rc:
// -1 with the step's errno when it failed, -1 with the release's errno when
// only the release failed, else 0.
int close_system_data(Inode* inode, AttrHandle* data, int rc) {
  // Saved before the releases, since either of them may change errno.
  const int err = errno;
  if (data) attr_release(data);
  const int released = inode ? inode_release(inode) : 0;
  if (rc != 0) {
    errno = err;
    return -1;
  }
  return released == 0 ? 0 : -1;
}

// Whole value of `data` (data_size bytes, at most `cap`) into `buffer`.
int read_whole(AttrHandle* data, s64 size, void* buffer) {
  // A failed read and a short read both end as EIO, so the reader's own errno is not passed on.
  const s64 got = attr_read_at(data, 0, size, buffer);
  if (got == size) return 0;
  return fail_with(EIO);
}

int load_upcase(Volume* vol) {
  Inode* inode;
  AttrHandle* data;
  if (open_system_data(vol, kMftOfUpcase, &inode, &data) != 0) return -1;
  int rc = 0;
  const s64 size = data->data_size;
  // A table of 131072 bytes is the largest accepted. At the low end, 252 bytes give 126 units and
  // are refused, while 254 bytes give 127, enough to index 0x7e.
  if (size < 0 || size >= (s64{1} << 33) || size > kUpcaseMaxBytes) {
    rc = fail_with(EINVAL);
  } else if (size / 2 <= 0x7e) {
    // Too short to hold the ASCII range the sanity test below needs.
    rc = fail_with(EIO);
  } else {
    if (static_cast<u64>(size / 2) != vol->upcase_units) {
      u16* table = static_cast<u16*>(std::malloc(static_cast<u64>(size)));
      if (!table) {
        rc = -1;
      } else {
        // The old table is freed only after the new allocation has succeeded, so running out of
        // memory leaves the volume with a table and a unit count that still match.
        std::free(vol->upcase_table);
        vol->upcase_table = table;
        vol->upcase_units = static_cast<u32>(size / 2);
      }
    }
    if (rc == 0) rc = read_whole(data, size, vol->upcase_table);
  }
  if (close_system_data(inode, data, rc) != 0) return -1;
  // The table is read as bytes; its units are little-endian on disk.
  u8* raw = reinterpret_cast<u8*>(vol->upcase_table);
  // Converting in place works because both bytes of a unit are read before that same unit is
  // stored. Bytes 41 00 become 0x0041 on a host of either byte order.
  for (u32 i = 0; i < vol->upcase_units; ++i)
    vol->upcase_table[i] = le_u16(raw, 2 * std::size_t{i});
  return 0;
}

// The ASCII part of an upcase table must be the identity but for a..z.
int upcase_sane(const Volume* vol) {
  // c reaches 0x7f only if every unit from 0x20 on matched. A mismatch or a table that ends early
  // leaves it lower, which is the failure. For example, 0x61 must map to 0x41, and 0x7b to itself.
  u32 c = 0x20;
  for (; c < vol->upcase_units && c <= 0x7e; ++c) {
    const u16 want = (c >= 0x61 && c <= 0x7a) ? static_cast<u16>(c - 0x20)
                                               : static_cast<u16>(c);
    if (vol->upcase_table[c] != want) break;
  }
  return c > 0x7e ? 0 : fail_with(EIO);
}

// The resident value of the attribute the search stands on, checked to lie
// inside the attribute record and the record's bytes in use.
const u8* resident_value(const AttrSearch* s, u32* length) {
  const u8* a = s->attr;
  if (AttrHeader::non_resident(a)) {
    errno = EIO;
    return nullptr;
  }
  // Widened to 64 bits so that the sums cannot wrap: offset 0x18 plus length 0xfffffff0 is
  // 0x100000008 here, but would be 8 in 32 bits and pass the test.
  const u64 off = AttrHeader::value_offset(a);
  const u64 len = AttrHeader::value_length(a);
  const u64 at = static_cast<u64>(a - s->record);
  if (off + len > AttrHeader::length(a) ||
      at + off + len > FileRecord::bytes_in_use(s->record)) {
    errno = EIO;
    return nullptr;
  }
  *length = static_cast<u32>(len);
  // Points into the search's record, so callers must take what they need before the search is
  // reset or freed.
  return a + off;
}

// Makes one byte per UTF-16 unit: 0x00e9 becomes byte 0xe9, and 0x4e2d becomes '_'. Zero units
// give an empty string. The caller frees the result.
char* label_fallback(const u8* value, u32 units) {
  char* text = static_cast<char*>(std::malloc(std::size_t{units} + 1));
  if (!text) return nullptr;
  for (u32 i = 0; i < units; ++i) {
    const u16 u = le_u16(value, 2 * std::size_t{i});
    text[i] = u > 0xff ? '_' : static_cast<char>(u & 0xff);
  }
  text[units] = '\0';
  return text;
}

// The inode stays open on the volume after success, because vol_store_flags and vol_set_label work
// through it later.
int load_volume_facts(Volume* vol) {
  vol->volume_inode = inode_fetch(vol, kMftOfVolume);
  if (!vol->volume_inode) return -1;
  AttrSearch* s = attr_search_new(vol->volume_inode, nullptr);
  if (!s) return -1;
  std::unique_ptr<AttrSearch, void (*)(AttrSearch*)> owner(s, attr_search_free);

  if (attr_seek(AT_VOLUME_INFORMATION, EmptyName, 0, CASE_SENSITIVE, 0,
                nullptr, 0, s) != 0)
    return -1;
  u32 len;
  const u8* info = resident_value(s, &len);
  if (!info) return -1;
  // The length is checked before the fixed offsets below are read.
  if (len < kVolumeInfoMinBytes) return fail_with(EIO);
  vol->version_major = le_u8(info, kVolumeInfoMajor);
  vol->version_minor = le_u8(info, kVolumeInfoMinor);
  vol->volume_flags = le_u16(info, kVolumeInfoFlags);

  // $VOLUME_NAME sorts before $VOLUME_INFORMATION in a record, so the second seek has to start
  // again from the beginning.
  attr_search_reset(s);
  if (attr_seek(AT_VOLUME_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                s) != 0) {
    if (errno != ENOENT) return -1;
    vol->label_text = strdup("");
    return vol->label_text ? 0 : -1;
  }
  const u8* name = resident_value(s, &len);
  if (!name) return -1;
  // An odd trailing byte is dropped: 7 bytes give 3 units. The extra element below keeps the
  // vector non-empty and the text zero-terminated.
  const u32 units = len / 2;
  std::vector<u16> label(units + 1);
  for (u32 i = 0; i < units; ++i) label[i] = le_u16(name, 2 * std::size_t{i});
  char* text = nullptr;
  // A label the locale cannot express does not stop the mount; the byte-wise fallback takes over,
  // and only its failed allocation is an error.
  if (uni_to_locale(label.data(), static_cast<int>(units), &text, 0) < 0) {
    text = label_fallback(name, units);
    if (!text) return -1;
  }
  std::free(vol->label_text);
  vol->label_text = text;
  return 0;
}

int load_attrdef(Volume* vol) {
  Inode* inode;
  AttrHandle* data;
  if (open_system_data(vol, kMftOfAttrDef, &inode, &data) != 0) return -1;
  int rc = 0;
  const s64 size = data->data_size;
  if (size < 0 || size > 0xffffffffLL || size > kAttrDefMaxBytes) {
    rc = fail_with(EINVAL);
  } else {
    std::free(vol->attrdef_table);
    // The size stays 0 until the whole table has been read, so a failed load never advertises
    // bytes that were not filled in.
    vol->attrdef_bytes = 0;
    // At least one byte: an empty table still gets a buffer of its own.
    vol->attrdef_table = static_cast<AttrDefEntry*>(
        std::malloc(static_cast<std::size_t>(size ? size : 1)));
    if (!vol->attrdef_table) rc = -1;
    if (rc == 0) rc = read_whole(data, size, vol->attrdef_table);
    if (rc == 0) vol->attrdef_bytes = static_cast<s32>(size);
  }
  return close_system_data(inode, data, rc);
}

int load_bitmap(Volume* vol) {
  vol->bitmap_inode = inode_fetch(vol, kMftOfBitmap);
  if (!vol->bitmap_inode) return -1;
  vol->bitmap_data = attr_acquire(vol->bitmap_inode, AT_DATA, EmptyName, 0);
  if (!vol->bitmap_data) return -1;
  // A bitmap with less space allocated than its data size is treated as damage.
  if (vol->bitmap_data->allocated_size < vol->bitmap_data->data_size)
    return fail_with(EIO);
  return 0;
}

// The hibernation and journal steps of a writable mount.
int settle_journal(Volume* vol, u32 flags) {
  // Runs before any reset, so a hibernated volume is refused with its journal still intact.
  if (!(flags & MF_SKIP_HIBERNATION_TEST) && vol_hibernation_test(vol) != 0)
    return -1;
  // A failed check does not by itself fail the mount; from here on, only a failed reset does.
  if (vol_journal_clean_check(vol) == 0) return 0;
  if (errno == EOPNOTSUPP) errno = 0;
  const bool repair = vol->state_bits & VS_REPAIR_MODE;
  bool reset;
  if (repair)
    reset = !(vol->state_bits & VS_KEEP_LOGFILE);
  else
    reset = !(flags & MF_REPLAY_FIRST);
  if (reset && vol_clear_journal(vol) != 0) return -1;
  return 0;
}

}  // namespace

// Leaves out the mirror comparison and the journal step, so a replay can call it without having
// the journal reset underneath it.
int vol_load_light(Volume* vol) {
  if (!vol) return fail_with(EINVAL);
  if (load_bitmap(vol) != 0) return -1;
  if (load_upcase(vol) != 0) return -1;
  if (load_volume_facts(vol) != 0) return -1;
  return load_attrdef(vol);
}

namespace {

int mount_steps(Volume* vol, u32 flags) {
  if (compare_mirror(vol, flags) != 0) return -1;
  if (load_bitmap(vol) != 0) return -1;
  // The sanity test must follow the load, which brings the units into host byte order.
  if (load_upcase(vol) != 0 || upcase_sane(vol) != 0) return -1;
  if (load_volume_facts(vol) != 0) return -1;
  if (load_attrdef(vol) != 0) return -1;
  if (flags & (MF_READ_ONLY | MF_LOAD_ONLY)) return 0;
  if (settle_journal(vol, flags) != 0) return -1;
  // Repair mode leaves the root's utility stream as it found it.
  if (vol->state_bits & VS_REPAIR_MODE) return 0;
  return vol_fix_root_utility_stream(vol) == 0 ? 0 : -1;
}

}  // namespace

Volume* vol_attach_device(Device* dev, u32 flags) {
  Volume* vol = vol_bring_up(dev, flags);
  if (!vol) return nullptr;
  if (mount_steps(vol, flags) == 0) return vol;
  // Must precede the teardown so that the caller sees the errno of the failed step. The device is
  // not deleted here; it still belongs to the caller.
  ErrnoKeeper keep;
  vol_teardown(vol);
  return nullptr;
}

Volume* vol_mount_path(const char* name, u32 flags) {
  const u32 state = (flags & MF_DRY_RUN) ? static_cast<u32>(DS_OVERLAY) : 0u;
  Device* dev = dev_new(name, state, &dev_unix_ops, nullptr);
  if (!dev) return nullptr;
  if (flags & MF_REPLAY_FIRST) {
    // The replay's outcome is in the journal itself: replayed and clean, or
    // reset; the mount below finds it either way.
    const int saved = errno;
    jrnl_replay_volume(dev, flags, 0, 0, nullptr);
    errno = saved;
  }
  Volume* vol = vol_attach_device(dev, flags);
  if (!vol) {
    ErrnoKeeper keep;
    dev_delete(dev);
    return nullptr;
  }
  // Set only after success. Until then the failure path above deletes the device, and from here on
  // vol_unmount does.
  vol->state_bits |= VS_OWN_DEVICE;
  if (!(vol->state_bits & VS_NO_CACHES)) vol_make_caches(vol);
  return vol;
}

int vol_unmount(Volume* vol, u32) {
  if (!vol) {
    errno = EINVAL;
    return -1;
  }
  // The device pointer and the ownership bit are read first because the volume must not be used
  // after vol_teardown.
  Device* dev = vol->device;
  const bool own = vol->state_bits & VS_OWN_DEVICE;
  const int rc = vol_teardown(vol);
  if (own && dev) {
    ErrnoKeeper keep;
    dev_delete(dev);
  }
  return rc;
}

int vol_mount_state(const char* name, u32* state) {
  if (!name || !state) {
    errno = EINVAL;
    return -1;
  }
  *state = 0;
  if (vol_scan_mount_table(name, state) != 0) return -1;
  // The probe may set errno even when it just answers 0, so the earlier value is put back for a
  // successful return.
  int saved = errno;
  if (g_busy_probe(name)) *state |= MST_BUSY;
  errno = saved;
  return 0;
}

}  // namespace oak
