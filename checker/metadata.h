// Metadata checks of oakrun: the object-id index and pass, the $AttrDef
// rewrite, the $Secure check and the MFT-bitmap check.
#pragma once

#include "checker/checker.h"

namespace oak {

struct Volume;

// Always 0; CheckRun.objid_inode set when $ObjId opens.
int chk_open_objid_index(Volume* vol, CheckRun* run);
// 0 or -1.
int chk_objid_pass(Volume* vol, CheckRun* run);
// 0 or -1.
int chk_rewrite_attrdef(Volume* vol);
// 0 or -1.
int chk_check_secure(Volume* vol, CheckRun* run);
// 0, -1, or a negative errno when writing failed.
int chk_mft_bitmap_check(Volume* vol, CheckRun* run);

}  // namespace oak
