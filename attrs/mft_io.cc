// Record I/O through $MFT:$DATA and $MFTMirr:$DATA.
#include "attrs/mft_io.h"

#include <cerrno>
#include <cstring>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "core/fixup.h"
#include "core/owners.h"
#include "core/volume.h"

namespace oak {

namespace {

// Checks that records [record, record + count) lie in the initialised part
// of $MFT:$DATA. The comparison is by subtraction: the sum of two values
// near the top of the range wraps.
int check_range(const Volume* vol, u64 record, s64 count) {
  const s64 init = vol->mft_data->initialized_size;
  const u64 records = init > 0 ? static_cast<u64>(init) >> vol->record_shift
                               : 0;
  if (record > records || static_cast<u64>(count) > records - record) {
    errno = ESPIPE;
    return -1;
  }
  return 0;
}

}  // namespace

int mft_records_load(Volume* vol, MftRef first, s64 count, u8* buffer) {
  if (!vol || !vol->mft_data || !buffer || count < 0 ||
      vol->record_bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  const u64 record = mref_record(first);
  if (check_range(vol, record, count) != 0) return -1;
  const s64 pos = static_cast<s64>(record << vol->record_shift);
  const s64 got =
      attr_read_protected(vol->mft_data, pos, count, vol->record_bytes, buffer);
  if (got != count) {
    if (got >= 0) errno = EIO;
    return -1;
  }
  return 0;
}

int mft_read_one(Volume* vol, MftRef ref, u8* buffer) {
  return mft_records_load(vol, ref, 1, buffer);
}

int mft_records_store(Volume* vol, MftRef first, s64 count, u8* buffer) {
  if (!vol || !vol->mft_data || !buffer || vol->mirror_records < 1 ||
      count < 0 || vol->record_bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  const u64 record = mref_record(first);
  if (check_range(vol, record, count) != 0) return -1;
  const u32 size = vol->record_bytes;
  const s64 pos = static_cast<s64>(record << vol->record_shift);

  // The mirror gets the records as $MFT gets them; the write below works on
  // the caller's buffer, so the copy is taken first.
  s64 mirrored = 0;
  MallocPtr<u8> copy;
  if (record < vol->mirror_records) {
    if (!vol->mirror_data) {
      errno = EINVAL;
      return -1;
    }
    mirrored = static_cast<s64>(vol->mirror_records - record);
    if (mirrored > count) mirrored = count;
    if (mirrored > 0) {
      copy.reset(static_cast<u8*>(std::malloc(mirrored * size)));
      if (!copy) return -1;
      std::memcpy(copy.get(), buffer, static_cast<std::size_t>(mirrored) * size);
    }
  }

  int err = 0;
  const s64 put = attr_write_protected(vol->mft_data, pos, count, size, buffer);
  if (put != count) err = put < 0 ? errno : EIO;
  if (copy && put > 0) {
    const s64 n = put < mirrored ? put : mirrored;
    const s64 got = attr_write_protected(vol->mirror_data, pos, n, size,
                                         copy.get());
    if (got != n && err == 0) err = got < 0 ? errno : EIO;
  }
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

int mft_write_one(Volume* vol, MftRef ref, u8* record) {
  return mft_records_store(vol, ref, 1, record);
}

int mft_record_fetch(Volume* vol, MftRef ref, u8** record, u8** attr_out) {
  if (!vol || !record || vol->record_bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  MallocPtr<u8> own;
  u8* buf = *record;
  if (!buf) {
    own.reset(static_cast<u8*>(std::malloc(vol->record_bytes)));
    if (!own) return -1;
    buf = own.get();
  }
  if (mft_read_one(vol, ref, buf) != 0 || mft_record_check(vol, ref, buf) != 0)
    return -1;
  own.release();
  *record = buf;
  if (attr_out) *attr_out = buf + FileRecord::first_attr_offset(buf);
  return 0;
}

int mft_record_check(const Volume* vol, MftRef ref, const u8* record) {
  if (mft_record_verify(vol, ref, record) != 0) return -1;
  // A record whose update sequence array does not describe it was returned
  // as read, its stride ends never put back: its bytes cannot be trusted.
  if (!util_fixup_geometry_sane(record, vol->record_bytes)) {
    errno = EIO;
    return -1;
  }
  const u16 seq = mref_sequence(ref);
  if (seq != 0 && seq != FileRecord::sequence(record)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int mft_record_blank_write(Volume* vol, s64 record_number) {
  if (!vol || record_number < 0 ||
      static_cast<u64>(record_number) > kMftRefRecordMask ||
      vol->record_bytes == 0) {
    errno = EINVAL;
    return -1;
  }
  MallocPtr<u8> buf(static_cast<u8*>(std::calloc(1, vol->record_bytes)));
  if (!buf) return -1;
  const MftRef ref = static_cast<MftRef>(record_number);
  if (mft_record_prepare(vol, ref, buf.get()) != 0) return -1;
  return mft_write_one(vol, ref, buf.get());
}

}  // namespace oak
