// Internal to the security component: a bounded writer of ACLs, shared by
// inheritance, the DACL built from a mode and the descriptor builder.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/le.h"
#include "core/types.h"
#include "security/acl.h"
#include "security/sid.h"

namespace oak {

// Appends ACEs after an 8-byte ACL header at buf + offset, never past `cap`
// bytes of `buf` nor past the 16-bit ACL size. finish() writes the header
// and returns the ACL's length, or 0 when anything did not fit.
class AclWriter {
 public:
  AclWriter(u8* buf, std::size_t cap, std::size_t offset)
      : buf_(buf), cap_(cap), start_(offset), pos_(Acl::kHeaderSize) {}

  void ace(u8 type, u8 flags, u32 mask, const u8* sid) {
    if (err_ != 0) return;
    std::size_t sid_len = sec_sid_length(sid);
    std::size_t size = Ace::kHeaderSize + sid_len;
    if (pos_ + size > Acl::kMaxSize) {
      err_ = EOVERFLOW;
      return;
    }
    if (!room(pos_ + size)) {
      err_ = ENOSPC;
      return;
    }
    u8* p = buf_ + start_ + pos_;
    le_put_u8(p, Ace::kType, type);
    le_put_u8(p, Ace::kFlags, flags);
    le_put_u16(p, Ace::kSize, static_cast<u16>(size));
    le_put_u32(p, Ace::kMask, mask);
    std::memcpy(p + Ace::kSid, sid, sid_len);
    pos_ += size;
    ++count_;
  }

  std::size_t finish() {
    if (err_ == 0 && !room(Acl::kHeaderSize)) err_ = ENOSPC;
    if (err_ != 0) return 0;
    u8* p = buf_ + start_;
    le_put_u8(p, Acl::kRevision, Acl::kRevisionWritten);
    le_put_u8(p, 1, 0);
    le_put_u16(p, Acl::kSize, static_cast<u16>(pos_));
    le_put_u16(p, Acl::kAceCount, static_cast<u16>(count_));
    le_put_u16(p, 6, 0);
    return pos_;
  }

  bool failed() const { return err_ != 0; }
  int error() const { return err_; }
  unsigned count() const { return count_; }

 private:
  // True when the ACL may extend to `len` bytes from its start.
  bool room(std::size_t len) const {
    return start_ <= cap_ && len <= cap_ - start_;
  }

  u8* buf_;
  std::size_t cap_;
  std::size_t start_;
  std::size_t pos_;
  unsigned count_ = 0;
  int err_ = 0;
};

// Hands each ACE of `acl` to visit(ace), in order, while the ACE lies inside
// the ACL's size field and is at least a header and a one-sub-authority SID
// long. Returns the first ACE for which visit returns true, else null. The
// SIDs are not checked: the ACL is one that acl_check accepted.
template <class Visit>
const u8* acl_walk(const u8* acl, Visit visit) {
  const std::size_t size = le_u16(acl, Acl::kSize);
  const unsigned count = le_u16(acl, Acl::kAceCount);
  std::size_t off = Acl::kHeaderSize;
  for (unsigned i = 0; i < count; ++i) {
    if (!le_fits(size, off, Ace::kMinSize)) break;
    const u8* ace = acl + off;
    const std::size_t ace_size = le_u16(ace, Ace::kSize);
    if (!le_fits(size, off, ace_size) || ace_size < Ace::kMinSize) break;
    if (visit(ace)) return ace;
    off += ace_size;
  }
  return nullptr;
}

// acl_from_mode into a buffer of `cap` bytes; 0 when the DACL does not fit.
std::size_t acl_from_mode_bounded(u8* buf, std::size_t cap, std::size_t offset,
                                  u32 mode, bool is_dir, const u8* owner,
                                  const u8* group);

}  // namespace oak
