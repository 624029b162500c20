// The $Secure store of a volume (NTFS 3.0 and later): $Secure (record 9)
// attached with cursors on its $SII and $SDH indexes, the security id of a
// descriptor (found by hash, or stored anew in $SDS and both indexes),
// descriptors read by id or for an inode, an inode given a descriptor in
// either form (a security id in the long $STANDARD_INFORMATION, or its own
// $SECURITY_DESCRIPTOR on older volumes), and the default descriptor of a
// new file. The on-disk entries and the hash are in security/secure.h.
//
// Every $SDS, $SII and $SDH entry is untrusted: an entry whose length is
// not above 20 or above 0x40000 bytes, or that reaches past $SDS, is EIO
// before anything of its claimed size is allocated.
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;
struct Inode;

// Names of the three parts of $Secure besides SdsName.
extern const u16 SiiName[5];  // "$SII"
extern const u16 SdhName[5];  // "$SDH"
constexpr u32 kSecureIndexNameUnits = 4;
constexpr u64 kSecureRecord = 9;
// The largest $SDS entry (header and descriptor) accepted.
constexpr u32 kSdsEntryMax = 0x40000;

// The 80-byte descriptor of a new file: owner and group administrators, a
// DACL granting the world full control, inherited by children.
constexpr std::size_t kDefaultDescriptorSize = 80;
extern const u8 kDefaultFileDescriptor[kDefaultDescriptorSize];

// Attaches $Secure to the volume (Volume.sec_store_inode, .sii_cursor,
// .sdh_cursor). 0, or -1 with errno and the three fields null: EOPNOTSUPP
// below NTFS 3.0, EIO when "$Secure" is not record 9, the open's errno.
int sec_attach_secure_store(Volume* vol);
// The $Secure half of closing a permission context: frees both cursors,
// releases $Secure and clears the three fields. 0, or -1 with the first
// errno of the releases (the fields are cleared in any case).
int sec_close_context(Volume* vol);

// The security id of a descriptor equal to `sd` (length bytes), stored
// anew when there is none. 0 on failure with errno: EINVAL (no $Secure
// attached, bad arguments), EBUSY (a nested call), EIO (damaged entries),
// ENOMEM, or the store's errno.
u32 sec_id_for(Volume* vol, const u8* sd, std::size_t length);
// A new security id (the largest in $SII + 1, 0x100 on an empty $SII) with
// its $SDS entry, mirror and index entries; $Secure is written back. 0 on
// failure with errno: EIO (a last $SII entry that does not lie in $SDS),
// ENOSPC (no id left after 0xFFFFFFFF; a short $SDS write), the lookup's or
// the insertion's errno.
u32 sec_store_new(Volume* vol, const u8* sd, std::size_t length, u32 hash);
// Writes `padding` zeros, the header {hash, id, offset, 20 + length} and the
// descriptor at offset - padding, and again 256 KiB later. 0, or -1 with
// ENOSPC (a short write), ENOMEM, or the write's errno.
int sec_sds_put(Volume* vol, const u8* sd, u32 length, u32 hash, u32 id,
                s64 offset, u32 padding);
// 256 KiB of zeros in $SDS from offset. 0, or -1 as sec_sds_put.
int sec_sds_zero_gap(Volume* vol, s64 offset);
// Inserts the $SII and the $SDH entry of the $SDS entry {hash, id, offset,
// entry_length}. 0, or -1 with the insertion's errno (a $SII entry whose
// $SDH entry could not go in is taken out again).
int sec_index_put(Volume* vol, u32 entry_length, u32 hash, u32 id,
                  s64 offset);
// A new allocated copy (the caller frees it) of the descriptor stored
// under `id`; null with EIO (no $Secure, no such id, a damaged entry, a
// short read, a descriptor that fails its check) or ENOMEM.
u8* sec_desc_by_id(Volume* vol, u32 id);
// The inode's descriptor (the caller frees it): by its security id, else
// its own $SECURITY_DESCRIPTOR, else one for mode 0 owned by the
// administrators. Null only when allocation fails (ENOMEM).
u8* sec_desc_of_inode(Volume* vol, Inode* ni);
// Gives the inode the checked descriptor `sd`: a security id on a volume
// with $Secure attached (the long $STANDARD_INFORMATION form, its own
// $SECURITY_DESCRIPTOR dropped), else its own $SECURITY_DESCRIPTOR (and the
// short form). The inode is marked dirty. 0, or -1 with errno.
int sec_set_for_inode(Volume* vol, const u8* sd, Inode* ni);
// Moves the inode's own descriptor `sd` into $Secure: 1 when nothing is to
// be done (below NTFS 3.0, records 0 to 15), 0 done, -1 with errno.
int sec_upgrade_inode(Volume* vol, const u8* sd, Inode* ni);
// Adds kDefaultFileDescriptor as the inode's $SECURITY_DESCRIPTOR. 0, or -1
// with the creation's errno.
int sec_write_default_descriptor(Inode* ni);

}  // namespace oak
