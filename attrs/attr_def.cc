// Lookups in the volume's $AttrDef copy and the limits they impose.
#include "attrs/attr_def.h"

#include <cerrno>

#include "attrs/attr.h"
#include "attrs/unicode.h"
#include "core/volume.h"

namespace oak {

namespace {
// The limit is inclusive: a list of 262144 bytes passes, one of 262145 is refused.
constexpr s64 kAlistMaxBytes = 0x40000;
}  // namespace

const AttrDefEntry* attr_def_entry_for(const Volume* vol, u32 type) {
  if (!vol || !vol->attrdef_table || type == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The table's byte length bounds the walk; a row of type 0 ends it.
  const s64 bytes = vol->attrdef_bytes;
  // The division drops a trailing partial row: 400 bytes give 2 rows of 160. A zero or negative
  // byte count gives no rows, so the lookup ends in ENOENT.
  const s64 rows =
      bytes > 0 ? bytes / static_cast<s64>(AttrDefEntry::kBytes) : 0;
  for (s64 i = 0; i < rows; ++i) {
    const AttrDefEntry* row = vol->attrdef_table + i;
    const u32 row_type = row->type();
    if (row_type == 0) break;
    // Relies on ascending types: with rows 0x10 and 0x30, a search for 0x20 stops at 0x30.
    if (row_type >= type) {
      if (row_type == type) return row;
      break;
    }
  }
  errno = ENOENT;
  return nullptr;
}

int attr_def_size_allowed(const Volume* vol, u32 type, s64 size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  // Tested before the lookup, so the cap holds even where the row sets a larger maximum or none.
  if (type == AT_ATTRIBUTE_LIST && size > kAlistMaxBytes) {
    errno = ERANGE;
    return -1;
  }
  const AttrDefEntry* row = attr_def_entry_for(vol, type);
  if (!row) return -1;
  const s64 min = row->min_size();
  const s64 max = row->max_size();
  // An empty volume name is allowed whatever the row's minimum says.
  if (type != AT_VOLUME_NAME && min != 0 && size < min) {
    errno = ERANGE;
    return -1;
  }
  if (max > 0 && size > max) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

int attr_def_runs_allowed(const Volume* vol, u32 type, const u16* name,
                          u32 name_len) {
  // A match is refused without needing a row for the type. attr_create takes EPERM as "resident
  // only" and any other errno as failure; a null volume falls through to the lookup's EINVAL.
  if (type == AT_LOGGED_UTILITY_STREAM && name && vol &&
      uni_names_match(name, name_len, UtilityStreamName,
                      kUtilityStreamNameUnits, CASE_SENSITIVE,
                      vol->upcase_table, vol->upcase_units)) {
    errno = EPERM;
    return -1;
  }
  const AttrDefEntry* row = attr_def_entry_for(vol, type);
  if (!row) return -1;
  if (row->flags() & kAttrDefMustBeResident) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int attr_def_inline_allowed(const Volume* vol, u32 type) {
  // No row is looked up, so a type missing from the table still passes.
  if (!vol || !vol->attrdef_table || type == 0) {
    errno = EINVAL;
    return -1;
  }
  if (type == AT_INDEX_ALLOCATION) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

}  // namespace oak
