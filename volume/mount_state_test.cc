/*
 * Checks the volume-state functions on bare Volume structs where no disk is needed, and otherwise
 * on freshly formatted image files. The image tests go through Mounted, which tears the volume
 * down and deletes the device when its scope ends. What reached the disk is then shown by a second
 * mount, a raw read of a record or run, or an outside program. Scopes therefore matter: a block
 * that writes usually has to close before the image is opened again. Write failures come from a
 * FaultDevice that is attached directly, without Mounted.
 */
#include "volume/mount_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_convert.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/inode.h"
#include "core/device.h"
#include "core/le.h"
#include "core/volume.h"
#include "testing/fault_device.h"
#include "testing/ntfs_image.h"
#include "testing/testdata.h"
#include "testing/temp_file.h"
#include "volume/mount.h"
#include "volume/volume.h"

namespace oak::testing {
namespace {

constexpr s64 kMiB = s64{1} << 20;

TEST(VolumeState, VersionsAccepted) {
  struct Case {
    u8 major, minor;
    int result;
  };
  // The minor version is limited under majors 1 and 3: 1.2 passes and 1.3 fails, 3.1 passes and
  // 3.2 fails. Under major 2 both 0 and 7 pass.
  const Case cases[] = {
      {1, 0, -1}, {1, 1, 0}, {1, 2, 0}, {1, 3, -1}, {2, 0, 0}, {2, 7, 0},
      {3, 0, 0},  {3, 1, 0}, {3, 2, -1}, {4, 0, -1}, {0, 0, -1},
  };
  for (const Case& c : cases) {
    Volume vol{};
    vol.version_major = c.major;
    vol.version_minor = c.minor;
    // Cleared on each pass, so an accepted version must leave errno at 0 as well as return 0.
    errno = 0;
    EXPECT_EQ(vol_version_ok(&vol), c.result) << int{c.major} << "." << int{c.minor};
    EXPECT_EQ(errno, c.result ? EOPNOTSUPP : 0);
  }
  errno = 0;
  EXPECT_EQ(vol_version_ok(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(VolumeState, StatusCodesAndSwitches) {
  // ENOMEM and ENOENT have no code of their own, so both must come out as 0x12.
  const std::pair<int, u32> codes[] = {
      {0, 0x0},       {EINVAL, 0xc}, {EIO, 0xd},     {EPERM, 0xe},
      {EOPNOTSUPP, 0xf}, {EBUSY, 0x10}, {ENXIO, 0x11}, {ENOMEM, 0x12},
      {EACCES, 0x13}, {ENOENT, 0x12},
  };
  for (const auto& [err, code] : codes)
    EXPECT_EQ(vol_status_of_errno(err), code) << err;

  Volume vol{};
  // Starts with a listing bit the call has to clear and an unrelated bit it has to keep. After
  // (false, true, true) VS_LIST_SYSTEM is gone and VS_READ_ONLY is still set.
  vol.state_bits = VS_LIST_SYSTEM | VS_READ_ONLY;
  EXPECT_EQ(vol_listing_flags(&vol, false, true, true), 0);
  EXPECT_EQ(vol.state_bits, u32{VS_READ_ONLY | VS_LIST_HIDDEN | VS_DOT_HIDDEN});
  EXPECT_EQ(vol_listing_flags(&vol, true, false, false), 0);
  EXPECT_EQ(vol.state_bits, u32{VS_READ_ONLY | VS_LIST_SYSTEM});
  EXPECT_EQ(vol_listing_flags(nullptr, true, true, true), -1);

  // Case folding needs an upcase table; it then lowers 'A' to 'a'.
  vol.state_bits = VS_CASE_SENSITIVE;
  // The zero-initialised volume has a null upcase_table, which is the refusal tested here.
  EXPECT_EQ(vol_case_fold_on(&vol), -1);
  EXPECT_EQ(vol_case_fold_on(nullptr), -1);
  // An ASCII table of 128 units: 'a' (0x61) maps to 0x41 and units outside 'a' to 'z' map to
  // themselves. The inverse must therefore take 'A' to 'a' and leave '1' alone.
  std::vector<u16> upcase(0x80);
  for (u32 c = 0; c < upcase.size(); ++c)
    upcase[c] = static_cast<u16>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  vol.upcase_table = upcase.data();
  vol.upcase_units = static_cast<u32>(upcase.size());
  ASSERT_EQ(vol_case_fold_on(&vol), 0);
  EXPECT_EQ(vol.state_bits & VS_CASE_SENSITIVE, 0u);
  ASSERT_TRUE(vol.lowcase_table);
  EXPECT_EQ(vol.lowcase_table['A'], 'a');
  EXPECT_EQ(vol.lowcase_table['1'], '1');
  // No teardown runs on this stack volume, so the test itself frees the table that
  // vol_case_fold_on allocated.
  std::free(vol.lowcase_table);
}

// A device and a volume mounted on an image, taken down at the end.
struct Mounted {
  // Has to stay declared before vol: members are initialised in declaration order, and vol's
  // initialiser reads dev.
  Device* dev;
  Volume* vol;
  Mounted(const std::string& path, u32 flags)
      : dev(dev_new(path.c_str(), 0, &dev_unix_ops, nullptr)),
        vol(dev ? vol_attach_device(dev, flags) : nullptr) {}
  // The volume goes first because it works through the device. After a failed mount vol is null
  // and the device is still deleted.
  ~Mounted() {
    if (vol) vol_teardown(vol);
    if (dev) dev_delete(dev);
  }
};

// A mount with these flags leaves a non-resident root utility stream where it is, but it resets an
// unclean journal, so the journal test adds MF_KEEP_JOURNAL.
constexpr u32 kChecker = MF_CHECKER | MF_FIX_MIRROR | MF_NO_CACHES;

// The flags word of $VOLUME_INFORMATION in record 3 of the given copy.
u16 flags_on_image(const TempFile& img, int copy) {
  const std::vector<u8> rec = read_record(img, 3, copy);
  const s64 a = attr_offset(rec, 0x70);
  // 0xdead has bits outside 0xc0bf, so a missing attribute can never pass for a stored flags word.
  if (a < 0) return 0xdead;
  const std::size_t at = static_cast<std::size_t>(a);
  // The u16 at 0x14 of a resident attribute header is the offset of its value, counted from the
  // header; the flags lie 0x0a into that value.
  return le_u16(rec.data(), at + le_u16(rec.data(), at + 0x14) + 0x0a);
}

TEST(VolumeState, StoreFlags) {
  TempFile img(8 * kMiB, "oak-state");
  ASSERT_EQ(format_image(img, {}).status, 0);
  {
    Mounted m(img.path(), kChecker);
    ASSERT_TRUE(m.vol);
    const struct {
      // The stored word is given & 0xc0bf: 0xffff becomes 0xc0bf, and 0x0100 lies wholly outside
      // the mask and becomes 0.
      u16 given, stored;
    } cases[] = {{0xffff, 0xc0bf}, {0x0001, 0x0001}, {0x4000, 0x4000},
                 {0x0100, 0x0000}, {0x0000, 0x0000}};
    for (const auto& c : cases) {
      ASSERT_EQ(vol_store_flags(m.vol, c.given), 0);
      EXPECT_EQ(m.vol->volume_flags, c.stored);
      // Written through at once, mirror copy included.
      EXPECT_EQ(flags_on_image(img, 0), c.stored) << std::hex << c.given;
      EXPECT_EQ(flags_on_image(img, 1), c.stored) << std::hex << c.given;
    }
    // Leaves the dirty bit on disk, so that the read-only mount below must load it from there.
    ASSERT_EQ(vol_store_flags(m.vol, 0x0001), 0);
  }
  {
    Mounted m(img.path(), MF_READ_ONLY);
    ASSERT_TRUE(m.vol);
    EXPECT_EQ(m.vol->volume_flags, 0x0001);
  }

  // A value too short for the flags (in memory): EIO and nothing written.
  Mounted m(img.path(), kChecker);
  ASSERT_TRUE(m.vol);
  const std::string before = file_digest(img.path());
  // The cached record is changed in place, behind the library's back, so the image file itself
  // stays as it was for the digest comparison.
  u8* rec = m.vol->volume_inode->record;
  std::vector<u8> copy(rec, rec + m.vol->record_bytes);
  const s64 a = attr_offset(copy, 0x70);
  ASSERT_GE(a, 0);
  // Offset 0x10 holds the value length. Ten bytes end at 0x0a, exactly where the flags word
  // begins, so both of its bytes fall outside the value.
  le_put_u32(rec, static_cast<std::size_t>(a) + 0x10, 10);
  errno = 0;
  EXPECT_EQ(vol_store_flags(m.vol, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(file_digest(img.path()), before);
  // Puts the record back so that the teardown of m meets the contents it was mounted with.
  std::memcpy(rec, copy.data(), copy.size());

  errno = 0;
  EXPECT_EQ(vol_store_flags(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Widens each char to one unit, which is correct for ASCII text only; the labels used here stay
// within that.
std::vector<u16> utf16(const std::string& s) {
  return std::vector<u16>(s.begin(), s.end());
}

TEST(VolumeState, SetLabel) {
  TempFile img(8 * kMiB, "oak-label");
  ASSERT_EQ(format_image(img, {"-L", "Before"}).status, 0);
  {
    Mounted ro(img.path(), MF_READ_ONLY);
    ASSERT_TRUE(ro.vol);
    const std::vector<u16> l = utf16("x");
    errno = 0;
    EXPECT_EQ(vol_set_label(ro.vol, l.data(), 1), -1);
    EXPECT_EQ(errno, EROFS);
  }
  struct Case {
    const char* what;
    std::string label;
    int units;  // kOwnLength: the label's length
    int result;
    int err;
  };
  // A marker well above the 128-unit limit, so it cannot be confused with a length under test such
  // as -5.
  constexpr int kOwnLength = 1 << 20;
  // The cases share one image and build on each other: a label replaces the one before it,
  // growing, shrinking to nothing and growing again to 128 units. The two refused calls must leave
  // those 128 units in place.
  const Case cases[] = {
      {"longer", "A much longer label", kOwnLength, 0, 0},
      {"shorter", "S", kOwnLength, 0, 0},
      {"empty", "", kOwnLength, 0, 0},
      {"128 units", std::string(128, 'L'), kOwnLength, 0, 0},
      {"129 units", std::string(129, 'L'), kOwnLength, -1, ERANGE},
      {"negative length", "x", -5, -1, EINVAL},
  };
  std::string current = "Before";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Mounted m(img.path(), kChecker);
      ASSERT_TRUE(m.vol);
      const std::vector<u16> l = utf16(c.label);
      const int units =
          c.units == kOwnLength ? static_cast<int>(l.size()) : c.units;
      // Cleared after the mount, which may have left errno set, so the value checked below belongs
      // to vol_set_label alone.
      errno = 0;
      EXPECT_EQ(vol_set_label(m.vol, l.data(), units), c.result);
      EXPECT_EQ(errno, c.err);
      if (c.result == 0) current = c.label;
      EXPECT_EQ(std::string(m.vol->label_text), current);
    }
    Mounted again(img.path(), MF_READ_ONLY);
    ASSERT_TRUE(again.vol);
    EXPECT_EQ(std::string(again.vol->label_text), current);
  }

}

// Without a $VOLUME_NAME the label is created; sleuthkit reads it back.
TEST(VolumeState, SetLabelCreatesAMissingVolumeName) {
  const std::string fsstat = program_path("fsstat");
  OAK_REQUIRE(!fsstat.empty(), "fsstat (sleuthkit) not installed");
  struct Case {
    const char* what;
    std::string label;
  };
  const Case cases[] = {{"a label", "Created"}, {"an empty label", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-label-new");
    ASSERT_EQ(format_image(img, {"-L", "Before"}).status, 0);
    {
      Mounted m(img.path(), kChecker);
      ASSERT_TRUE(m.vol);
      AttrHandle* h =
          attr_acquire(m.vol->volume_inode, AT_VOLUME_NAME, EmptyName, 0);
      ASSERT_TRUE(h);
      // Deleting through the handle does not end its use: it still has to be released. The
      // explicit write-back then reports any error here instead of leaving it to the teardown.
      ASSERT_EQ(attr_delete(h), 0);
      attr_release(h);
      ASSERT_EQ(inode_write_back(m.vol->volume_inode), 0);
    }
    {
      Mounted m(img.path(), kChecker);
      ASSERT_TRUE(m.vol);
      EXPECT_EQ(std::string(m.vol->label_text), "");
      EXPECT_FALSE(attr_is_present(m.vol->volume_inode, AT_VOLUME_NAME,
                                   EmptyName, 0));
      // For the empty label the vector is empty and data() may be null, so this case also covers a
      // null pointer with a length of 0.
      const std::vector<u16> l = utf16(c.label);
      errno = 0;
      EXPECT_EQ(vol_set_label(m.vol, l.data(), static_cast<int>(l.size())), 0)
          << errno;
      EXPECT_EQ(std::string(m.vol->label_text), c.label);
    }
    Mounted again(img.path(), MF_READ_ONLY);
    ASSERT_TRUE(again.vol);
    EXPECT_EQ(std::string(again.vol->label_text), c.label);
    // label_text is "" both for a missing attribute and for an empty one, so only this check shows
    // that the empty label was really created.
    EXPECT_TRUE(attr_is_present(again.vol->volume_inode, AT_VOLUME_NAME,
                                EmptyName, 0));
    const ProgramResult r = run_program({fsstat, img.path()});
    ASSERT_EQ(r.status, 0) << r.out;
    // fsstat leaves an empty name out; istat still lists the attribute.
    if (c.label.empty())
      EXPECT_EQ(r.out.find("Volume Name:"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("Volume Name: " + c.label + "\n"),
                std::string::npos)
          << r.out;
    // Record 3 is $Volume, and type 0x60 is 96 in istat's decimal listing.
    const ProgramResult i = run_program({program_path("istat"), img.path(), "3"});
    ASSERT_EQ(i.status, 0) << i.out;
    EXPECT_NE(i.out.find("Type: $VOLUME_NAME (96-"), std::string::npos) << i.out;
  }
}

// The byte offset of $LogFile's data: record 2, type 0x80, first run. The run is stored in
// clusters, hence the cluster size.
s64 logfile_offset(const TempFile& img) {
  const std::vector<u8> rec = read_record(img, 2);
  return first_run_offset(rec, attr_offset(rec, 0x80),
                          image_geometry(img).cluster_bytes);
}

TEST(VolumeState, ClearJournal) {
  TempFile img(8 * kMiB, "oak-journal");
  ASSERT_EQ(format_image(img, {}).status, 0);
  const s64 log = logfile_offset(img);
  ASSERT_GT(log, 0);
  const std::vector<u8> rec = read_record(img, 2);
  // Offset 0x30 of a non-resident header is the data size. Reading that many bytes from the first
  // run's offset relies on the formatter laying the log out in one piece.
  const s64 log_bytes =
      le_s64(rec.data(), static_cast<std::size_t>(attr_offset(rec, 0x80)) + 0x30);
  const std::vector<u8> fresh = img.read(log, log_bytes);
  // Something to reset: LSNs in both pages and records in the log.
  std::vector<u8> dirty = fresh;
  le_put_u64(dirty.data(), 0x30, 77);
  le_put_u64(dirty.data(), 4096 + 0x30, 78);
  std::memset(dirty.data() + 3 * 4096, 0x11, 4096);
  img.write(log, dirty.data(), log_bytes);
  {
    // Without MF_KEEP_JOURNAL a checker mount could reset the log before the call under test; the
    // comparison below confirms that it has not.
    Mounted m(img.path(), kChecker | MF_KEEP_JOURNAL);
    ASSERT_TRUE(m.vol);
    ASSERT_EQ(img.read(log, log_bytes), dirty);
    ASSERT_EQ(vol_clear_journal(m.vol), 0);
    EXPECT_TRUE(m.vol->state_bits & VS_JOURNAL_CLEARED);
    EXPECT_EQ(img.read(log, log_bytes), fresh);
    // Once reset, the journal is not rewritten again during this mount.
    img.write(log, dirty.data(), log_bytes);
    EXPECT_EQ(vol_clear_journal(m.vol), 0);
    EXPECT_EQ(img.read(log, log_bytes), dirty);
    EXPECT_EQ(vol_journal_clean_check(m.vol), 0);
  }
  errno = 0;
  EXPECT_EQ(vol_clear_journal(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  // A write that fails half-way: the error comes back, the volume is not
  // marked as reset, and what was written before the failure stays.
  img.write(log, dirty.data(), log_bytes);
  auto fd = FaultDevice::over_file(img.path());
  // The fault sits 20480 bytes into the log, beyond both restart pages, so the reset gets under
  // way before it fails.
  fd->fail_at(FaultDevice::kPwrite, log + 5 * 4096, ENOSPC);
  Volume* vol = vol_attach_device(fd->dev(), kChecker | MF_KEEP_JOURNAL);
  ASSERT_TRUE(vol);
  errno = 0;
  EXPECT_EQ(vol_clear_journal(vol), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(vol->state_bits & VS_JOURNAL_CLEARED);
  // The device belongs to fd, so the test tears down the volume and leaves the device alone.
  EXPECT_EQ(vol_teardown(vol), 0);
  const std::vector<u8> now = img.read(log, log_bytes);
  // Both restart pages (bytes 0 to 8191) are reset, and everything from the failing offset on is
  // untouched. The three pages between are left unchecked, as nothing here fixes how the writes
  // are split.
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 8192, fresh.begin()));
  EXPECT_TRUE(std::equal(now.begin() + 5 * 4096, now.end(),
                         dirty.begin() + 5 * 4096));
}

// An oakform image whose root holds the utility stream non-resident with
// `value`: made under another name (the library keeps the real one
// resident), then renamed in the record.
void make_root_stream_image(const TempFile& img, const std::vector<u8>& value) {
  ASSERT_EQ(format_image(img, {}).status, 0);
  std::vector<u16> other(UtilityStreamName,
                         UtilityStreamName + kUtilityStreamNameUnits);
  other.back() = 'B';
  {
    Mounted m(img.path(), kChecker);
    ASSERT_TRUE(m.vol);
    Inode* root = inode_fetch(m.vol, 5);
    ASSERT_TRUE(root);
    ASSERT_EQ(attr_create(root, AT_LOGGED_UTILITY_STREAM, other.data(),
                          kUtilityStreamNameUnits, value.data(),
                          static_cast<s64>(value.size())),
              0)
        << errno;
    AttrHandle* h = attr_acquire(root, AT_LOGGED_UTILITY_STREAM, other.data(),
                                 kUtilityStreamNameUnits);
    ASSERT_TRUE(h);
    // Whichever form the create gave the value, the handle must be non-resident from here on, or
    // the image would not show the case under test.
    EXPECT_EQ(attr_inline_resize_strict(h), 0) << errno;
    EXPECT_TRUE(h->state & AH_NON_RESIDENT);
    attr_release(h);
    ASSERT_EQ(inode_release(root), 0);
  }
  // Done after the mount has closed, so no cached copy of record 5 can overwrite the edit.
  ASSERT_TRUE(edit_record(img, 5, [](std::vector<u8>& rec) {
    const s64 a = attr_offset(rec, AT_LOGGED_UTILITY_STREAM, false);
    ASSERT_GE(a, 0);
    const std::size_t at = static_cast<std::size_t>(a);
    ASSERT_EQ(rec[at + 8], 1);  // non-resident
    // The u16 at 0x0a of the attribute header is the name's offset, counted from the header; units
    // take two bytes each.
    const std::size_t name = at + le_u16(rec.data(), at + 0x0a);
    le_put_u16(rec.data(), name + 2 * (kUtilityStreamNameUnits - 1),
               UtilityStreamName[kUtilityStreamNameUnits - 1]);
  }));
}

// The stream as a fresh read-only mount finds it: its value, and whether it
// is resident.
struct RootStream {
  bool found = false;
  bool resident = false;
  std::vector<u8> value;
};
RootStream read_root_stream(const TempFile& img) {
  RootStream out;
  // Read-only, because a plain writable mount would move the stream and so change what is being
  // observed.
  Mounted m(img.path(), MF_READ_ONLY | MF_NO_CACHES);
  if (!m.vol) return out;
  Inode* root = inode_fetch(m.vol, 5);
  if (!root) return out;
  AttrHandle* h = attr_acquire(root, AT_LOGGED_UTILITY_STREAM,
                               UtilityStreamName, kUtilityStreamNameUnits);
  if (h) {
    out.found = true;
    out.resident = !(h->state & AH_NON_RESIDENT);
    out.value.resize(static_cast<std::size_t>(h->data_size));
    // A short or failed read empties the value, so it cannot compare equal to the expected bytes.
    if (attr_read_at(h, 0, h->data_size, out.value.data()) != h->data_size)
      out.value.clear();
    attr_release(h);
  }
  inode_release(root);
  return out;
}

// A mount outside checker mode brings a non-resident utility stream back
// into the root's record; a device that refuses the writes fails the mount
// and leaves the stream readable where it was.
TEST(VolumeState, RootUtilityStreamMovesBackIntoTheRecord) {
  std::vector<u8> value(300);
  // Runs 1, 8, 15 and so on modulo 256. As 7 is odd, no byte value recurs within 256 positions, so
  // a shifted or truncated copy shows up.
  for (std::size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<u8>(i * 7 + 1);
  struct Case {
    const char* what;
    int fault;  // 0 none, 1 every write, 2 the root's record write
    bool mounts;
  };
  const Case cases[] = {
      {"plain device", 0, true},
      {"every write fails", 1, false},
      {"the root's record write fails", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-txf");
    make_root_stream_image(img, value);
    // An ASSERT inside the helper returns from the helper alone, so the test has to stop itself.
    if (HasFatalFailure()) return;
    RootStream before = read_root_stream(img);
    ASSERT_TRUE(before.found);
    ASSERT_FALSE(before.resident);
    ASSERT_EQ(before.value, value);

    auto fd = FaultDevice::over_file(img.path());
    // Counted from the first write, so the mount cannot store anything at all.
    if (c.fault == 1) fd->fail_from(FaultDevice::kPwrite, 1);
    if (c.fault == 2)
      fd->fail_at(FaultDevice::kPwrite, record_offset(img, 5) + 8);
    Volume* vol = vol_attach_device(fd->dev(), MF_NO_CACHES);
    EXPECT_EQ(vol != nullptr, c.mounts) << errno;
    if (vol) {
      EXPECT_EQ(vol_teardown(vol), 0);
    }
    // Drops the faulty device before the image is opened again through a normal one.
    fd.reset();

    const RootStream after = read_root_stream(img);
    ASSERT_TRUE(after.found);
    // The stream is resident exactly when the mount succeeded; its value must be intact either
    // way.
    EXPECT_EQ(after.resident, c.mounts);
    EXPECT_EQ(after.value, value);
  }
}

TEST(VolumeState, HibernationFile) {
  struct Case {
    const char* what;
    bool present;
    std::vector<u8> content;
    s64 size;  // non-resident over zero clusters when > 0
    int result;
    int err;
  };
  const Case cases[] = {
      {"none", false, {}, 0, 0, 0},
      {"100 bytes", true, std::vector<u8>(100, 0), 0, -1, EPERM},
      {"hibr", true, {'h', 'i', 'b', 'r'}, 0, -1, EPERM},
      {"4096 zero bytes", true, {}, 4096, 0, 0},
      {"12288 zero bytes", true, {}, 12288, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile img(8 * kMiB, "oak-hiber");
    // The cluster size is fixed at 4096 because the run below is worked out with it.
    ASSERT_EQ(format_image(img, {"-c", "4096"}).status, 0);
    if (c.present) {
      RootFile f{"hiberfil.sys", 21, c.content};
      if (c.size > 0) {
        // The image has 8 MiB / 4096 = 2048 clusters, so the longest file, 12288 bytes, takes
        // clusters 1700 to 1702 and stays inside it.
        f.lcn = 1700;
        f.clusters = c.size / 4096;
        f.size = c.size;
      }
      ASSERT_TRUE(add_root_file(img, f));
    }
    // A read-only mount succeeds even over hibernation data, which lets the test call the two
    // functions directly.
    Mounted m(img.path(), MF_READ_ONLY);
    ASSERT_TRUE(m.vol);
    errno = 0;
    Inode* found = vol_find_hibernation_file(m.vol);
    EXPECT_EQ(found != nullptr, c.present);
    if (found) {
      EXPECT_EQ(found->record_number, 21u);
      EXPECT_EQ(inode_release(found), 0);
    } else {
      EXPECT_EQ(errno, ENOENT);
    }
    errno = 0;
    // A missing hiberfil.sys counts as not hibernated: the lookup's ENOENT must not surface as a
    // failure here.
    EXPECT_EQ(vol_hibernation_test(m.vol), c.result);
    if (c.result) {
      EXPECT_EQ(errno, c.err);
    }
    // A writable mount is refused while the test finds hibernation data.
    if (c.result) {
      Mounted w(img.path(), MF_NO_CACHES);
      EXPECT_FALSE(w.vol);
      EXPECT_EQ(errno, EPERM);
      Mounted skip(img.path(), MF_NO_CACHES | MF_SKIP_HIBERNATION_TEST);
      EXPECT_TRUE(skip.vol);
    }
  }
  errno = 0;
  EXPECT_EQ(vol_find_hibernation_file(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace oak::testing
