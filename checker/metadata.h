// Metadata checks of oakrun: the object-id index ($Extend/$ObjId:$O) opened
// early and given an entry for every file whose $OBJECT_ID it lacks (and
// $Reparse:$R one for every reparse point); a view index of $Extend whose
// allocation cannot be read made anew, empty, for that pass to refill; the
// $AttrDef rewrite from the built-in table; the $Secure check of $SII and
// $SDH against $SDS, rebuilt from $SDS when they disagree; the MFT-bitmap
// check against the records really in use; and the run's set of security
// ids one rebuild has indexed (CheckRun.id_set).
//
// $SDS as the check reads it, one 512 KiB block at a time (security/secure.h
// has the entry layout):
//   [0, 256K)      entries, each {hash, id, offset, length} + descriptor,
//                  on 16-byte boundaries
//   [256K, 512K)   the mirror of the half before (up to the end of $SDS)
//   [512K, ...)    the same again, for as many 512 KiB blocks as $SDS has
// An entry is a header that names its own offset, a length inside its
// half and the hash of its descriptor. Anything else (padding, the fill
// after the last entry, a damaged entry) is passed over to the next
// 16-byte boundary. The sizes of $SDS must nest (initialised <= data <=
// allocated <= the volume) before a byte is read; only the initialised
// bytes are read.
#pragma once

#include "checker/checker.h"
#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;
struct IndexCursor;
struct AttrHandle;

// Always 0; CheckRun.objid_inode set when $ObjId opens. An $Extend that
// fails to open with EIO is rebuilt first.
int chk_open_objid_index(Volume* vol, CheckRun* run);
// Scrubs $ObjId's own record and makes an empty $O root when it has none,
// walks the in-use base records with chk_objid_check_inode, then releases
// CheckRun.objid_inode. The walk's 0 or -1.
int chk_objid_pass(Volume* vol, CheckRun* run);
// The object-id pass's work outside its own walk (the shared MFT scan,
// checker/mft_scan.h) is done between these two: begin scrubs $ObjId's
// own record and settles its $O root as the pass does first, and opens the
// cursor on $Reparse:$R that chk_objid_check_inode puts missing entries
// through; end closes it.
void chk_objid_work_begin(Volume* vol, CheckRun* run);
void chk_objid_work_end();
// Whether chk_objid_check_inode may act on the attribute (of a record that
// walks to its end): an $OBJECT_ID to look up in $O, an unnamed
// $REPARSE_POINT to look up in $R (between begin and end), or a type that
// chk_scrub_record drops. Instance numbers are the caller's to compare.
bool chk_objid_attr_has_work(const Volume* vol, const CheckRun* run,
                             const u8* attr);
// Whether two of the attribute records (of one record) share an instance
// number: chk_scrub_record renumbers the second where the inode has no
// attribute list.
bool chk_instances_repeat(const u8* const* attrs, u32 count);
// Callback of the record walk for CheckRun.inode: its record scrubbed
// (chk_scrub_record; damage the search meets hands the inode to the
// flagged-inode resolution), then every $OBJECT_ID of at least 16 bytes
// that $O lacks indexed and, within chk_objid_pass, every unnamed
// $REPARSE_POINT whose {tag, file reference} $R lacks. 0, or -1 when no
// search can be made.
int chk_objid_check_inode(Volume* vol, CheckRun* run);
// Makes the view index `name` of `inode` anew and empty, with the
// collation rule of its kind, when the inode is the file of $Extend that
// holds such an index ($ObjId:$O, $Quota:$O and $Q, $Reparse:$R): its
// $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP of that name go, without
// their clusters, and the change is left for the caller's write-back. 0,
// or -1 with errno: ENOENT (no such index of $Extend's), EINVAL, the
// search's or the creation's errno (nothing is left to write then).
int chk_reset_view_index(Volume* vol, Inode* inode, const u16* name,
                         u32 units);
// Whether attributes of `type` exist on the volume: its $AttrDef names the
// type, or the built-in table does (a damaged $AttrDef never costs a file
// its streams).
bool chk_attr_type_defined(const Volume* vol, u32 type);
// The attribute records of an inode that no definition allows (an
// undefined type) are dropped, unless one is all its base record holds;
// in an inode without an attribute list, a record's second attribute with
// an instance number already used gets a new one. The inode is left dirty
// when something changed. The number dropped; -1 when no search can be
// made; -2 when the search met damage (EIO, or a list entry that reaches
// another file's extension record).
int chk_scrub_record(Volume* vol, Inode* ni);
// Inserts the 88-byte $O entry of the $OBJECT_ID value (`value_len` bytes,
// at least 16; ids it does not hold are zero) for `owner` through the
// cursor on $O. index_insert_entry's 0 or -1.
int chk_objid_entry_add(Inode* owner, IndexCursor* cursor, const u8* value,
                        u32 value_len);

// Writes the built-in table into $AttrDef (and the volume's copy). 0, or -1
// with errno when record 4 or its $DATA does not open or the write fails.
int chk_rewrite_attrdef(Volume* vol);

// The checker's secure context: only the volume is used.
struct ChkSecureCtx {
  u32 magic;  // kChkSecureMagic
  Volume* vol;
};
constexpr u32 kChkSecureMagic = 0x09042009;

// Mends $SDS's halves and checks $SII and $SDH against it; rebuilds both
// when an entry is missing. 0 (also below NTFS 3.0), or -1 with errno (EIO
// for sizes of $SDS that do not nest).
int chk_check_secure(Volume* vol, CheckRun* run);
// A new context (free with std::free) with $Secure attached to the volume
// when it can be; null with ENOMEM.
ChkSecureCtx* chk_secure_ctx_new(Volume* vol);
// Over the first `end` bytes of the $SDS stream `sds`: makes each entry and
// its mirror the same (the copy that is a whole entry wins, the primary
// when both are) and looks every entry up in both indexes. 0 when all are
// there, 1 when one is missing, -1 with errno when $SDS cannot be read or
// mended.
int chk_verify_secure_indexes(AttrHandle* sds, u64 end, ChkSecureCtx* ctx);
// Replaces $SII and $SDH by new indexes holding the entries of the first
// `end` bytes of $SDS (the first entry of each security id), the run's id
// set telling which ids are indexed already. 0, or -1 with errno (EINVAL
// without a run or a stream).
int chk_rebuild_secure_indexes(CheckRun* run, AttrHandle* sds, u64 end,
                               ChkSecureCtx* ctx);
// Inserts the $SII and the $SDH entry of one $SDS entry through the
// volume's cursors. 0 or -1 with the insertion's errno.
int chk_add_secure_index_entries(Volume* vol, u32 hash, u32 id, u64 offset,
                                 u32 length);

// Brings $MFT:$BITMAP in line with the records: set for an in-use base or
// extension record, clear for a free one, clear for one that cannot be
// read (zeroed first when it is torn). Bits of the system records below 16
// that are set stay set. 0, -1 when the bitmap cannot be read, or minus
// the errno of a failed write.
int chk_mft_bitmap_check(Volume* vol, CheckRun* run);
// The bit record r should have, from whether it opens as an inode, its
// record as read (null when it does not read) and its bit now: 1 or 0, or
// -1 for a user record that does not read (it is wiped when torn, and its
// bit cleared).
int chk_mft_bit_wanted(u64 r, bool opens, const u8* raw, u8 current);
// Sets the bit of every record in use (by the rule of chk_mft_bitmap_check:
// it opens, or its header says so) while its bit says free, and changes no
// other bit: the passes that walk the records by their bits (the object-id
// pass, the orphan scan) then see every record in use. Torn and free
// records are left to chk_mft_bitmap_check. The records are read through
// a cache of $MFT pieces. 0, -1 when the bitmap cannot be read, or minus
// the errno of a failed write.
int chk_mft_bitmap_mark_used(Volume* vol, CheckRun* run);
// Zeroes the record on the device when it carries "FILE" and its update
// sequence protection is torn; anything else is left. 0, or -1 for a short
// write.
int chk_wipe_broken_record(Volume* vol, u64 record_number);

// Releases an inode that nobody else holds. When its write-back fails the
// library keeps it open; the failure is reported and its unwritten changes
// are then dropped, so that it does not outlive the phase. 0, or -1 with
// the write-back's errno.
int chk_inode_put_or_drop(Inode* inode);
// Takes out of $Reparse:$R every entry that names record `record`, whatever
// its tag (for a reparse point whose value cannot be read). 0 (also below
// NTFS 3.0 or without $Reparse), or -1 with errno (the walk's, the
// removal's or the write's).
int chk_reparse_entries_drop(Volume* vol, u64 record);
// Deletes every record of the attribute of `type` named `name` (EmptyName:
// the unnamed one) from the inode, marking it dirty, without giving back
// any cluster. 0, or -1 with errno.
int chk_cut_attr_records(Inode* inode, u32 type, const u16* name, u32 units);

// The run's set of u32 ids (CheckRun.id_set): 1 when added, 0 when present
// already, -1 with ENOMEM.
int chk_id_set_add(CheckRun* run, u32 id);
// Empties the set.
void chk_id_set_clear(CheckRun* run);

}  // namespace oak
