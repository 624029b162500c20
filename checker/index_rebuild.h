// Index rebuild and directory record reconstruction for oakrun.
//
// When the tree walk has deleted a directory's $I30 index (it was broken, or
// an inode is being taken out of it), chk_rebuild_dir_index builds it again
// from nothing: an empty $INDEX_ROOT, then one entry per $FILE_NAME of every
// file in the MFT that names the directory as its parent. The root directory
// and $Extend are rebuilt as whole records by the record-level builders
// below, which work on a raw MFT record in memory and write it with
// mft_write_one.
//
// Empty $I30 root made by chk_create_index_root (48 bytes):
//   0x00 u32 indexed type (0x30 for 0x30, else 0)   0x04 u32 collation rule
//   0x08 u32 Volume.index_block_bytes
//   0x0C u8  block / 512 when a block is smaller than a cluster (it must
//            be a power of two of at least one sector), else block /
//            cluster size (a whole number of clusters)  0x0D 3 zero bytes
//   0x10 node: entries offset 0x10, index length 0x20, allocated 0x20,
//        flags 0
//   0x20 end entry: reference 0, length 0x10, key length 0, flags 2
//
// Every time the builders write is chk_time_stamp(): 1970-01-01 00:00:00
// UTC in NTFS units (0x019DB1DED53E8000).
//
// Results: the rebuild, the name insertion, the root and record operations
// and the lookups return 0 or -1 with errno; the record builders 0 or a
// negative errno; the device writers byte counts or -1 with errno.
#pragma once

#include "attrs/unicode.h"
#include "checker/checker.h"
#include "core/types.h"

namespace oak {

struct AttrSearch;
struct Device;
struct Inode;
struct RunEntry;
struct Volume;

// The fixed time of every record built here.
s64 chk_time_stamp();

// Rebuilds the $I30 index of `dir` from a scan of every in-use base record
// of the MFT (records 12 to 15 and the record of run->target_ref left out).
// A file enters with every name it has in the directory; a plain file with
// non-resident unnamed $DATA with the sizes of that attribute, any other
// with its names' own. A record that does not open or whose names cannot
// be read is skipped, and so is a second file of a name already taken (the
// orphan scan finds them). A directory is never its own child, but the
// root, which holds its own "." entry.
//
// The new index is built beside the old one: made whole in memory, its
// blocks written once each into newly claimed clusters, then put in place
// of the old index attributes (and of any index attribute of the record
// whose name or value does not lie where its header says) by one write of
// the record, after which the old index's clusters are given back. Until
// that write the old index stays as it was; a failure leaves it so. The
// entries stay in the root when they leave the record the room the index
// code keeps for its growth. The rebuild runs to its end whatever the time
// limit says: the caller tests the limit before it starts. 0, or -1 with
// errno: EINVAL (no volume or directory), ENOTDIR (the record is not a
// directory), EOPNOTSUPP (the directory has an attribute list), ENOSPC (the
// new index does not fit the record or its blocks, or no clusters are
// free), EIO (a record whose attributes cannot be walked), ENOMEM, or the
// writes' errno.
int chk_rebuild_dir_index(Volume* vol, Inode* dir, CheckRun* run);

// Inserts into the $I30 index of `dir` every name of `file` whose parent is
// `dir` (by record number) and whose name space is `filter` (-1: all): a
// Win32 name and its DOS twin, a name for both, a lone Win32 or DOS name, a
// POSIX name and further hard links in the same directory, each once. With
// both sizes other than (u64)-1 the entries carry them instead of the
// names' own. The empty $I30 root is created first when there is none;
// without a file the call ends there. A name already indexed for the same
// record counts as inserted, and a name the index refuses for itself
// (EEXIST, EINVAL, ERANGE) does not keep the others out. 0, or -1 with errno: EINVAL (no directory; a $FILE_NAME outside its
// attribute record), ENOENT (the directory has no $FILE_NAME; the file has
// no such name in it), the search's on a damaged record, or the index
// code's of the first name that failed (EEXIST: another file has the name).
int chk_index_add_names(Inode* dir, Inode* file, int filter, u64 data_size,
                        u64 allocated_size);

// Adds the empty root above as $INDEX_ROOT `name` of the inode. 0, or -1
// with errno: EINVAL (no inode; a block size that is not a power of two of
// at least one sector, or not a whole number of clusters), or attr_create's.
int chk_create_index_root(Inode* inode, const u16* name, u32 name_len,
                          u32 indexed_type, u32 collation_rule);

// Writes record `ref` anew as a directory: $STANDARD_INFORMATION (hidden,
// system, archive), one $FILE_NAME `name` (Win32 and DOS) under `parent_ref`
// and, for the root (record 5), the default root security descriptor; no
// index (the caller rebuilds it). The sequence number is the record
// number's low 16 bits. With `insert` the name is also indexed in the
// parent, once the record is on the disk (results not checked). 0, or -1
// with errno: EINVAL without a volume or name, the builders' or the
// record write's (a failed write gives the descriptor's clusters back).
int chk_recreate_dir_record(Volume* vol, u64 ref, u64 parent_ref,
                            const char* name, int insert);

// The record of chk_recreate_dir_record with its $I30 index rebuilt from
// the MFT as chk_rebuild_dir_index does it, written in one write: a stop
// at any write leaves the old record or the whole new one. 0, or -1 with
// errno as for those two.
int chk_recreate_dir_with_index(Volume* vol, u64 ref, u64 parent_ref,
                                const char* name, int insert, CheckRun* run);

// Cuts out of a record (Volume.record_bytes bytes, without protection)
// every $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP named $I30, and every
// one of those types whose name or value does not lie where its header
// says, as a rebuild does before it puts the new index in. 1 when it cut
// something, 0 when there was nothing to cut, -1 with errno (EIO: a record
// whose counts or attributes cannot be walked, left as it was).
int chk_record_cut_old_index(const Volume* vol, u8* record);

// Lays record `ref` out afresh, not in use, with the reference's sequence
// number (1 when it carries none), and writes it. 0, or -1 with errno
// (EIO when the record cannot be read whole).
int chk_reset_record(Volume* vol, u64 ref);

// --- Builders on a raw record (Volume.record_bytes bytes, laid out by
// mft_record_prepare or read and checked). 0 or a negative errno; -EIO for a
// record whose counts cannot be trusted or whose bytes allocated is not the
// volume's record size.

// Resident $STANDARD_INFORMATION: four times = chk_time_stamp(), the file
// attributes, the security id; 0x30 bytes when it is 0, else 0x48.
int chk_record_add_std_info(Volume* vol, u8* record, u32 file_attributes,
                            u32 security_id);
// Resident, indexed $FILE_NAME whose times come from the record's
// $STANDARD_INFORMATION; at 0x3C the packed EA size or the reparse tag
// (both: -EINVAL). The name: locale text of 1 to 255 units (-EINVAL,
// -ENAMETOOLONG). With `insert`, the name's entry is put in place of any
// entry with its key in the parent's index (results not checked).
int chk_record_add_file_name(Volume* vol, u8* record, u64 parent,
                             u64 allocated_size, u64 data_size,
                             u32 file_attributes, u16 packed_ea_size,
                             u32 reparse_tag, const char* name, u8 name_type,
                             u64 file_ref, int insert);
// A resident attribute at its sorted place; `name` is locale text of
// `name_len` bytes (null: unnamed). -EOPNOTSUPP for a non-resident request
// or a record without room, -EEXIST when the record has one of that type,
// name and value.
int chk_record_add_resident(Volume* vol, u8* record, u32 type,
                            const char* name, u32 name_len, int non_resident,
                            u16 attr_flags, u8 resident_flags,
                            const void* value, u32 value_len);
// A non-resident attribute holding `size` bytes of `value` in newly
// claimed clusters. -EOPNOTSUPP for compressed, encrypted or sparse flags
// or a record without room for the header, -EEXIST as above, -EIO when
// the clusters were not all written.
int chk_record_add_nonresident(Volume* vol, u8* record, u32 type,
                               const char* name, u32 name_len,
                               int non_resident, u16 attr_flags,
                               const void* value, u64 size);

// Looks an attribute up in the bare record of the search (type 0: any;
// name EmptyName: unnamed only; value null: any). 0 with search->attr on
// it, or -1 with errno: ENOENT (search->attr at the insertion point), EIO
// (a damaged record), EINVAL (no search or record), EOPNOTSUPP (a search
// over an inode with an attribute list, for any type but the list's). The
// first call looks at search->attr itself, later ones go on after it.
// chk_record_find_attr walks on without checking the record's counts (it
// stays inside them and the volume's record size all the same); the _b
// forms are the same calls.
int chk_record_lookup(Volume* vol, u32 type, const u16* name, u32 name_len,
                      CaseMode case_rule, const void* value, u32 value_len,
                      AttrSearch* search);
int chk_record_find_attr(Volume* vol, u32 type, const u16* name,
                         u32 name_len, CaseMode case_rule, const void* value,
                         u32 value_len, AttrSearch* search);
int chk_record_lookup_b(Volume* vol, u32 type, const u16* name, u32 name_len,
                        CaseMode case_rule, const void* value, u32 value_len,
                        AttrSearch* search);
int chk_record_find_attr_b(Volume* vol, u32 type, const u16* name,
                           u32 name_len, CaseMode case_rule,
                           const void* value, u32 value_len,
                           AttrSearch* search);

// Writes `length` bytes of `data` through the runlist (holes skip their
// bytes; the tail of the last run past the length is written as zeros)
// with the device's seek and write operations. The source bytes consumed
// (holes included), or -1 with errno (EINVAL for bad arguments or a run
// outside the volume); *written adds up the bytes written.
s64 chk_runs_write(Volume* vol, Device* dev, const RunEntry* runlist,
                   const void* data, u64 length, s64* written);
// Calls the device's write operation until `count` bytes are written; the
// third write that moves nothing ends it. The bytes written, or -1 with
// errno (EROFS for a read-only device).
s64 chk_dev_write_full(Device* dev, const void* buffer, u64 count);

}  // namespace oak
