#include "files/reparse_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attrs/attr_runs.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/unicode.h"
#include "core/attr_header.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "files/dir_create.h"
#include "security/reparse.h"

namespace oak {

const char kHiddenLinkDir[] = ".FERROX";

namespace {

constexpr u64 kNoRef = static_cast<u64>(-1);
constexpr u32 kMaxNameUnits = 255;
constexpr int kMaxRelativeSteps = 31;

constexpr u16 kBackslash = '\\';
constexpr u16 kSlash = '/';
constexpr u16 kColon = ':';
constexpr u16 kDot = '.';

// "\??\" and "\??\Volume{".
constexpr u16 kNtPrefix[] = {'\\', '?', '?', '\\'};
constexpr u16 kVolumePrefix[] = {'\\', '?', '?', '\\', 'V', 'o',
                                 'l', 'u', 'm', 'e', '{'};

bool starts_with(const u16* t, u32 len, const u16* prefix, u32 n) {
  return len >= n && std::memcmp(t, prefix, n * sizeof(u16)) == 0;
}

bool is_dir_record(const Inode* ni) {
  return (FileRecord::flags(ni->record) & FR_DIRECTORY) != 0;
}

// a + b + c in one malloc'd text; null with ENOMEM.
char* join3(const char* a, const char* b, const char* c) {
  const std::size_t la = std::strlen(a), lb = std::strlen(b),
                    lc = std::strlen(c);
  char* out = static_cast<char*>(std::malloc(la + lb + lc + 1));
  if (!out) return nullptr;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb);
  std::memcpy(out + la + lb, c, lc);
  out[la + lb + lc] = '\0';
  return out;
}

// The units as text, null when the conversion fails or gives no bytes.
char* to_text(const u16* units, u32 len) {
  char* text = nullptr;
  const int n = uni_to_locale(units, static_cast<int>(len), &text, 0);
  if (n <= 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// True when the target, read as its text will be, has a ".." component: it
// would climb out of wherever it is placed (the hidden directory, the
// volume's root), so it is never translated. The text ends at the first 0
// unit, and "/" separates there as much as "\" does, since every "\" is
// made "/" for the Unix reader.
bool climbs_out(const u16* t, u32 len) {
  u32 start = 0;
  for (u32 i = 0; i <= len; ++i) {
    const bool end = i == len || t[i] == 0;
    if (end || t[i] == kBackslash || t[i] == kSlash) {
      if (i - start == 2 && t[start] == kDot && t[start + 1] == kDot)
        return true;
      if (end) return false;
      start = i + 1;
    }
  }
  return false;
}

// Whether the name a lookup in `dir` wrote over a component (n units) means,
// as a component of the Unix path, the step the walk took to `ref`. A "/" or
// a 0 unit inside would split or end it in the text, ".." would climb where
// the walk went down, and "." stays where the walk moved, unless it names
// `dir` itself. Such names come only from a damaged or hostile volume (its
// own entries, or case tables that fold other units onto them).
bool name_is_the_step(const u16* name, u32 n, u64 ref, const Inode* dir) {
  for (u32 i = 0; i < n; ++i)
    if (name[i] == 0 || name[i] == kSlash) return false;
  if (n == 2 && name[0] == kDot && name[1] == kDot) return false;
  if (n == 1 && name[0] == kDot)
    return mref_record(ref) == mref_record(dir->record_number);
  return true;
}

// mount + "/.FERROX/" + the target as text, "\" made "/", a drive letter
// upper-cased.
char* hidden_path(const u16* t, u32 len, const char* mount) {
  if (len == 0) return nullptr;
  MallocPtr<char> text(to_text(t, len));
  if (!text) return nullptr;
  char* s = text.get();
  for (char* c = s; *c; ++c)
    if (*c == '\\') *c = '/';
  if (s[0] >= 'a' && s[0] <= 'z' && s[1] == ':') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  const std::size_t lm = std::strlen(mount);
  char* mid = static_cast<char*>(std::malloc(lm + sizeof kHiddenLinkDir + 2));
  if (!mid) return nullptr;
  std::memcpy(mid, mount, lm);
  mid[lm] = '/';
  std::memcpy(mid + lm + 1, kHiddenLinkDir, sizeof kHiddenLinkDir - 1);
  mid[lm + sizeof kHiddenLinkDir] = '/';
  mid[lm + sizeof kHiddenLinkDir + 1] = '\0';
  char* out = join3(mid, s, "");
  std::free(mid);
  return out;
}

// mount + "/" + the target resolved from the root, or null. The walk works
// on a copy so that a target which does not resolve keeps its own spelling
// for the hidden form.
char* resolved_on_volume(Volume* vol, const u16* t, u32 len, const char* mount,
                         bool is_dir) {
  std::vector<u16> copy(t, t + len);
  MallocPtr<char> path(reparse_walk_from_root(vol, copy.data(), len, is_dir));
  if (!path) return nullptr;
  return join3(mount, "/", path.get());
}

// Releases an inode opened by a walk (never the link itself); false when its
// write-back failed.
bool put(Inode* ni, const Inode* link) {
  if (!ni || ni == link) return true;
  return inode_release(ni) == 0;
}

}  // namespace

u64 reparse_dir_find_nocase(Inode* dir, u16* name, u32 len) {
  if (!dir || !name || len == 0) return kNoRef;
  Volume* vol = dir->volume;
  const u32 n = len < kMaxNameUnits ? len : kMaxNameUnits;
  IndexCursor* cursor = index_cursor_new(dir, I30Name, 4);
  if (!cursor) return kNoRef;

  // The key orders before or at every spelling of the name.
  std::vector<u8> key(FileNameValue::kHeaderBytes + 2 * n, 0);
  key[FileNameValue::kNameLength] = static_cast<u8>(n);
  for (u32 i = 0; i < n; ++i) {
    u16 c = name[i];
    if (vol->upcase_table && c < vol->upcase_units &&
        vol->upcase_table[c] < c)
      c = vol->upcase_table[c];
    le_put_u16(key.data(), FileNameValue::kName + 2 * i, c);
  }

  const int saved = errno;
  const int rc = index_seek_key(key.data(), static_cast<int>(key.size()),
                                cursor);
  u64 found = kNoRef;
  if (rc == 0 || errno == ENOENT) {
    if (rc != 0) errno = saved;
    u8* entry = cursor->entry;
    if (entry && (IndexKeyEntry::flags(entry) & IE_END)) {
      const int before = errno;
      entry = index_step_next(entry, cursor);
      if (!entry && errno == 0) errno = before;
    }
    // A key the lookup delivers was checked to hold its name.
    if (entry && !(IndexKeyEntry::flags(entry) & IE_END)) {
      const u8* fn = IndexKeyEntry::key(entry);
      const u32 stored_len = fn[FileNameValue::kNameLength];
      std::vector<u16> stored(stored_len);
      for (u32 i = 0; i < stored_len; ++i)
        stored[i] = le_u16(fn, FileNameValue::kName + 2 * i);
      if (rc == 0 || uni_names_match(stored.data(), stored_len, name, n,
                                     IGNORE_CASE, vol->upcase_table,
                                     vol->upcase_units)) {
        found = IndexKeyEntry::file_ref(entry);
        const bool fold = !(vol->state_bits & VS_CASE_SENSITIVE) &&
                          vol->lowcase_table;
        const u32 copy = stored_len < n ? stored_len : n;
        for (u32 i = 0; i < copy; ++i) {
          u16 c = stored[i];
          if (fold && c < vol->upcase_units) c = vol->lowcase_table[c];
          name[i] = c;
        }
      }
    }
  }
  ErrnoKeeper keep;
  index_cursor_free(cursor);
  return found;
}

int reparse_drive_dir_exists(Volume* vol, u16 letter) {
  const int saved = errno;
  MallocPtr<char> text(to_text(&letter, 1));
  if (!text) return -1;
  char* l = text.get();
  if (l[0] >= 'a' && l[0] <= 'z' && l[1] == '\0') l[0] = static_cast<char>(l[0] - 'a' + 'A');
  MallocPtr<char> path(join3(kHiddenLinkDir, "/", l));
  if (!path) return -1;
  std::string full(path.get());
  full += ':';
  Inode* ni = dir_open_path(vol, nullptr, full.c_str());
  if (!ni) {
    if (errno == ENOENT) {
      errno = saved;
      return 0;
    }
    return -1;
  }
  return inode_release(ni) == 0 ? 1 : -1;
}

char* reparse_walk_from_root(Volume* vol, u16* p, u32 len, bool want_dir) {
  if (!vol || !p || len == 0) return nullptr;
  Inode* cur = inode_fetch(vol, SystemRecord::kRoot);
  u32 pos = 0;
  while (cur && is_dir_record(cur) && pos < len) {
    u32 n = 0;
    while (pos + n < len && p[pos + n] != kBackslash) ++n;
    const u64 ref = n ? reparse_dir_find_nocase(cur, p + pos, n) : kNoRef;
    const bool step = ref != kNoRef && name_is_the_step(p + pos, n, ref, cur);
    inode_release(cur);
    cur = nullptr;
    if (!step) break;
    cur = inode_fetch(vol, mref_record(ref));
    pos += n;
    if (pos < len && p[pos] == kBackslash) {
      p[pos] = '/';
      ++pos;
    }
  }
  char* text = nullptr;
  // Every component must have been found: a walk that stopped on a file
  // with names still to go has not resolved the target.
  if (cur && pos >= len && is_dir_record(cur) == want_dir)
    text = to_text(p, len);
  if (cur) {
    ErrnoKeeper keep;
    inode_release(cur);
  }
  return text;
}

char* reparse_walk_relative(Inode* link, u16* p, u32 len) {
  if (!link || !p || len == 0) return nullptr;
  Inode* cur = dir_open_parent(link);
  if (!cur) return to_text(p, len);
  const bool link_is_dir = is_dir_record(link);
  bool good = true;
  u32 pos = 0;
  int steps = kMaxRelativeSteps;
  // Every unit of the target is walked: a component left over (the steps
  // ran out, or a file stands where a directory must) makes it bad.
  while (good && pos < len) {
    if (!cur || !is_dir_record(cur) || steps-- == 0) {
      good = false;
      break;
    }
    if (p[pos] == kDot && pos + 1 < len && p[pos + 1] == kBackslash) {
      p[pos + 1] = '/';
      pos += 2;
      continue;
    }
    if (p[pos] == kDot && pos + 2 < len && p[pos + 1] == kDot &&
        p[pos + 2] == kBackslash) {
      p[pos + 2] = '/';
      pos += 3;
      // Never above the volume's root: the link would leave the mount.
      Inode* parent = mref_record(cur->record_number) == SystemRecord::kRoot
                          ? nullptr
                          : dir_open_parent(cur);
      if (!put(cur, link)) good = false;
      cur = parent;
      if (!cur) good = false;
      continue;
    }
    u32 n = 0;
    while (pos + n < len && p[pos + n] != kBackslash) ++n;
    // "." and ".." ending the target name no file.
    const bool dots = (n == 1 && p[pos] == kDot) ||
                      (n == 2 && p[pos] == kDot && p[pos + 1] == kDot);
    if (n == 0 || dots) {
      good = false;
      break;
    }
    const u64 ref = reparse_dir_find_nocase(cur, p + pos, n);
    const bool step = ref != kNoRef && name_is_the_step(p + pos, n, ref, cur);
    Volume* vol = cur->volume;
    if (!put(cur, link)) good = false;
    cur = nullptr;
    if (!step || !good) {
      good = false;
      break;
    }
    cur = inode_fetch(vol, mref_record(ref));
    if (!cur) {
      good = false;
      break;
    }
    pos += n;
    if (pos < len && p[pos] == kBackslash) {
      p[pos] = '/';
      ++pos;
    } else if (pos >= len) {
      if (is_dir_record(cur) != link_is_dir) good = false;
      if (!put(cur, link)) good = false;
      cur = nullptr;
    }
  }
  if (cur) {
    ErrnoKeeper keep;
    if (!put(cur, link)) good = false;
  }
  return good ? to_text(p, len) : nullptr;
}

char* reparse_symlink_rel_path(Inode* link, u16* t, u32 len) {
  return reparse_walk_relative(link, t, len);
}

char* reparse_junction_path(Volume* vol, const u16* t, u32 len,
                            const char* mount, bool is_dir) {
  if (!vol || !t || !mount) return nullptr;
  const bool drive = len >= 7 && starts_with(t, len, kNtPrefix, 4) &&
                     t[4] != 0 && t[5] == kColon && t[6] == kBackslash;
  const bool volume = !drive && len >= 12 &&
                      starts_with(t, len, kVolumePrefix, 11) &&
                      t[len - 1] == kBackslash;
  if (!drive && !volume) return nullptr;
  if (climbs_out(t + 4, len - 4)) return nullptr;
  if (drive && len > 7 && t[7] != 0) {
    const int exists = reparse_drive_dir_exists(vol, t[4]);
    if (exists == 0) {
      if (char* r = resolved_on_volume(vol, t + 7, len - 7, mount, is_dir))
        return r;
    }
  }
  return hidden_path(t + 4, drive ? len - 4 : len - 5, mount);
}

char* reparse_symlink_abs_path(Volume* vol, const u16* t, u32 len,
                               const char* mount, bool is_dir) {
  if (!vol || !t || !mount || len == 0) return nullptr;
  const bool drive = len >= 3 && t[0] != 0 && t[1] == kColon &&
                     t[2] == kBackslash;
  const bool rooted = !drive && t[0] == kBackslash;
  if (!drive && !rooted) return nullptr;
  if (climbs_out(t, len)) return nullptr;
  if (drive) {
    if (len > 3 && t[3] != 0 && reparse_drive_dir_exists(vol, t[0]) == 0) {
      if (char* r = resolved_on_volume(vol, t + 3, len - 3, mount, is_dir))
        return r;
    }
    return hidden_path(t, len, mount);
  }
  if (len == 1) return nullptr;
  return resolved_on_volume(vol, t + 1, len - 1, mount, is_dir);
}

char* reparse_link_text(Inode* link, const char* mount, std::size_t* out_size) {
  if (out_size) *out_size = 0;
  if (!link || !mount) {
    errno = EINVAL;
    return nullptr;
  }
  const bool is_dir = is_dir_record(link);
  s64 size = 0;
  MallocPtr<u8> value(static_cast<u8*>(
      attr_load_value(link, AT_REPARSE_POINT, EmptyName, 0, &size)));
  char* text = nullptr;
  if (value && size > 0) {
    if (out_size) *out_size = static_cast<std::size_t>(size);
    const std::size_t vsize = static_cast<std::size_t>(size);
    if (reparse_data_check(link, value.get(), vsize) == 1) {
      const u8* v = value.get();
      const u32 tag = le_u32(v, ReparsePointValue::kTag);
      const std::size_t base = tag == kReparseTagSymlink
                                   ? ReparsePointValue::kSymlinkPath
                                   : ReparsePointValue::kMountPointPath;
      const std::size_t off = le_u16(v, ReparsePointValue::kSubstituteOffset);
      const std::size_t bytes =
          le_u16(v, ReparsePointValue::kSubstituteLength);
      // The check covers links only; bound the name here for every tag.
      if ((tag == kReparseTagMountPoint || tag == kReparseTagSymlink) &&
          base + off + bytes <= vsize && bytes >= 2) {
        const u32 len = static_cast<u32>(bytes / 2);
        std::vector<u16> t(len);
        for (u32 i = 0; i < len; ++i) t[i] = le_u16(v, base + off + 2 * i);
        Volume* vol = link->volume;
        if (tag == kReparseTagMountPoint) {
          text = reparse_junction_path(vol, t.data(), len, mount, is_dir);
        } else {
          const bool relative =
              le_u32(v, ReparsePointValue::kSymlinkFlags) &
              ReparsePointValue::kSymlinkRelative;
          bool nt = false, absolute = false;
          if (len == 1) {
            absolute = t[0] == kBackslash;
          } else if (t[0] == kBackslash) {
            nt = t[1] == '?' || t[1] == kBackslash;
            absolute = !nt;
          } else {
            absolute = t[1] == kColon;
          }
          if (nt && !relative)
            text = reparse_junction_path(vol, t.data(), len, mount, is_dir);
          else if (absolute && relative)
            text = reparse_symlink_abs_path(vol, t.data(), len, mount, is_dir);
          else if (!nt && !absolute && relative)
            text = reparse_symlink_rel_path(link, t.data(), len);
        }
      }
    }
  }
  if (!text) errno = EOPNOTSUPP;
  return text;
}

}  // namespace oak
