// Record I/O of the master file table: runs of consecutive records read
// from and written to $MFT:$DATA (Volume.mft_data) with their update
// sequence protection, the leading Volume.mirror_records records kept
// byte-identical in $MFTMirr:$DATA (Volume.mirror_data), and the fetch of
// one checked record. The record layout and the checks on a record buffer
// are in core/mft.h.
#pragma once

#include "core/mft.h"
#include "core/types.h"

namespace oak {

struct Volume;

// Reads count records from record mref_record(first) into buffer (count x
// Volume.record_bytes) and removes their protection. 0, or -1 with errno:
// EINVAL (missing volume, $MFT handle or buffer; negative count), ESPIPE
// (records past the initialised part of $MFT:$DATA), EIO (short read, torn
// record), or the read's errno.
int mft_records_load(Volume* vol, MftRef first, s64 count, u8* buffer);
int mft_read_one(Volume* vol, MftRef ref, u8* buffer);

// Writes count records from buffer; records below Volume.mirror_records go
// to $MFTMirr as well, byte for byte what $MFT got. The caller's buffer
// keeps its contents (update sequence numbers raised). Both copies are
// tried even when one fails; 0, or -1 with the first errno: EINVAL (as
// above, no mirror handle for a record the mirror holds, mirror_records
// 0), ESPIPE, EIO (short write), or the write's errno.
int mft_records_store(Volume* vol, MftRef first, s64 count, u8* buffer);
int mft_write_one(Volume* vol, MftRef ref, u8* record);

// Reads one record and checks it (mft_record_verify; an update sequence
// array that describes the record; the sequence number when ref carries
// one: else EIO). *record may hold null: a buffer is then
// allocated (malloc, the caller frees it) and handed out on success only.
// attr_out, when given, receives the record's first attribute.
int mft_record_fetch(Volume* vol, MftRef ref, u8** record, u8** attr_out);
// The checks of mft_record_fetch on a record already read and freed of its
// protection. 0, or -1 with EIO.
int mft_record_check(const Volume* vol, MftRef ref, const u8* record);

// Writes an empty record (mft_record_prepare) as the record's content.
// 0, or -1 with errno (EINVAL for a negative number).
int mft_record_blank_write(Volume* vol, s64 record_number);

}  // namespace oak
