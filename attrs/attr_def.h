// The volume's copy of $AttrDef as the attribute code consults it: the
// definition of a type and the three checks (size limits, may be
// non-resident, may be resident) applied by every create, resize and
// conversion.
//
// AttrDefEntry (one 160-byte row; rows in ascending type order, type 0 ends):
//   0x00 128 name           UTF-16, 64 units, zero-padded
//   0x80 u32 type           0x84 u32 display_rule   0x88 u32 collation_rule
//   0x8c u32 flags          0x40: must stay resident
//   0x90 s64 min_size       0 = no minimum
//   0x98 s64 max_size       0 or negative = no maximum
#pragma once

#include <cstddef>

#include "core/le.h"
#include "core/types.h"

namespace oak {

struct Volume;

// A row held as its raw bytes (no padding, alignment 1), read through the
// accessors; Volume.attrdef_table points at an array of these.
struct AttrDefEntry {
  static constexpr std::size_t kName = 0x00;
  static constexpr std::size_t kType = 0x80;
  static constexpr std::size_t kDisplayRule = 0x84;
  static constexpr std::size_t kCollationRule = 0x88;
  static constexpr std::size_t kFlags = 0x8c;
  static constexpr std::size_t kMinSize = 0x90;
  static constexpr std::size_t kMaxSize = 0x98;
  static constexpr std::size_t kBytes = 0xa0;
  static constexpr u32 kNameUnits = 64;

  u8 raw[kBytes];

  u16 name_unit(std::size_t i) const { return le_u16(raw, kName + 2 * i); }
  u32 type() const { return le_u32(raw, kType); }
  u32 display_rule() const { return le_u32(raw, kDisplayRule); }
  u32 collation_rule() const { return le_u32(raw, kCollationRule); }
  u32 flags() const { return le_u32(raw, kFlags); }
  s64 min_size() const { return le_s64(raw, kMinSize); }
  s64 max_size() const { return le_s64(raw, kMaxSize); }
};
static_assert(sizeof(AttrDefEntry) == AttrDefEntry::kBytes);

// AttrDefEntry.flags bit: the attribute must stay resident.
constexpr u32 kAttrDefMustBeResident = 0x40;

// The row of `type`; null with ENOENT when absent, EINVAL for a null volume,
// no table, or type 0.
const AttrDefEntry* attr_def_entry_for(const Volume* vol, u32 type);
// 0, or -1 with EINVAL (negative size), ERANGE (outside the limits) or the
// lookup's errno.
int attr_def_size_allowed(const Volume* vol, u32 type, s64 size);
// 0 when the type may be non-resident; -1 with EPERM, or the lookup's errno.
int attr_def_runs_allowed(const Volume* vol, u32 type, const u16* name,
                          u32 name_len);
// 0 when the type may be resident; -1 with EPERM for $INDEX_ALLOCATION,
// EINVAL for a null volume, no table, or type 0.
int attr_def_inline_allowed(const Volume* vol, u32 type);

}  // namespace oak
