#include "checker/orphan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "attrs/alist.h"
#include "attrs/attr.h"
#include "attrs/attr_edit.h"
#include "attrs/attr_read.h"
#include "attrs/attr_runs.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_edit.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_io.h"
#include "attrs/unicode.h"
#include "checker/index_rebuild.h"
#include "checker/metadata.h"
#include "checker/record_mend.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/system_dir.h"
#include "checker/tree_walk.h"
#include "core/bitmap.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/volume.h"
#include "files/dir_create.h"

namespace oak {

namespace {

constexpr u64 kRootRecord = 5;
constexpr u64 kFirstUserRecord = 16;
// $MFT:$BITMAP is read in pieces of this size.
constexpr s64 kBitmapPiece = s64{1} << 20;
constexpr int kNameTextBytes = 510;
// Names tried before a directory counts as holding them all.
constexpr u64 kMaxNameTries = 1000000;
// Found-files directories tried for one directory whose name clashes.
constexpr int kMaxClashRounds = 16;
constexpr u64 kNoStart = ~u64{0};
constexpr u32 kKeptFileAttributes = FA_COMPRESSED | FA_HIDDEN;

struct Scan {
  Volume* vol;
  CheckRun* run;
  u64 records;
  u64 found_record = 0;  // the current found-files directory; 0: none yet
  u64 last_start = kNoStart;
  // Directories passed already whose index the scan rebuilt since: one
  // that had none was passed over (a directory is re-homed only with its
  // index), so each is examined again.
  std::vector<u64> revisit;
};

bool is_directory(const Inode* ni) {
  return FileRecord::flags(ni->record) & FR_DIRECTORY;
}

MftRef ref_of(const Inode* ni) {
  return mref_make(ni->record_number, FileRecord::sequence(ni->record));
}

void put(Inode** ni) {
  if (*ni) {
    ErrnoKeeper keep;
    chk_inode_put_or_drop(*ni);
    *ni = nullptr;
  }
}

// The entry of `dir`'s $I30 whose key is exactly the FileNameValue `name`
// (case included, so two names that differ in case only are told apart).
// 0 with *ref, or -1 with errno (ENOENT absent, EIO damage, ...).
int lookup_exact(Inode* dir, const u8* name, u64* ref) {
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return -1;
  const int bytes =
      static_cast<int>(FileNameValue::bytes_for(FileNameValue::name_length(name)));
  const int rc = index_seek_key(name, bytes, c);
  if (rc == 0) *ref = IndexKeyEntry::file_ref(c->entry);
  ErrnoKeeper keep;
  index_cursor_free(c);
  return rc;
}

bool name_attr_whole(const u8* a) { return chk_name_attr_whole(a); }

// The next unnamed resident $FILE_NAME of the search whose value holds its
// name; null at the end. A damaged one is passed over: it hides no name
// after it.
u8* next_name(AttrSearch* search) {
  while (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   search) == 0) {
    u8* a = search->attr;
    if (name_attr_whole(a)) return AttrHeader::value(a);
  }
  return nullptr;
}

// Deletes the file's $FILE_NAME attributes that hold no name: they name
// nothing, and a file re-homed for want of a name must not keep them.
void drop_damaged_names(Inode* file) {
  AttrSearch* search = attr_search_new(file, nullptr);
  if (!search) return;
  while (attr_seek(AT_FILE_NAME, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                   search) == 0) {
    if (name_attr_whole(search->attr)) continue;
    if (attr_record_delete(search) != 0) break;
    inode_set_dirty(file);
    attr_search_reset(search);
  }
  attr_search_free(search);
}

// The found-files directory, opened (a new one when `fresh` or when none
// was made yet). Null with *abort set when the scan must end; null alone
// when only this record's handling ends.
Inode* open_found(Scan* s, bool fresh, bool* abort) {
  if (s->found_record && !fresh) {
    Inode* found = inode_fetch(s->vol, s->found_record);
    if (!found) *abort = true;
    return found;
  }
  Inode* root = inode_fetch(s->vol, kRootRecord);
  if (!root) {
    *abort = true;
    return nullptr;
  }
  Inode* found = chk_create_found_entry(s->run, root, kFoundDirMode);
  // The root goes to disk at once: every other phase opens it on its own,
  // and a copy held here would later write back what they did not see.
  put(&root);
  if (!found) return nullptr;
  s->found_record = found->record_number;
  return found;
}

// Outcome of one re-homing.
enum class NameStep { kDone, kAbort };

// Takes the entry of the FileNameValue `name` out of the directory it
// names, when that directory is in use and lists exactly this name for
// `ni`: a name that leaves a record leaves no entry behind to name it. Best
// effort: an entry left is found by the next tree check.
void unlist_name(Volume* vol, Inode* ni, const u8* name) {
  const u64 prec = mref_record(FileNameValue::parent_ref(name));
  if (prec == ni->record_number || !vol->mft_data ||
      prec >= (static_cast<u64>(vol->mft_data->initialized_size) >>
               vol->record_shift))
    return;
  Inode* dir = inode_fetch(vol, prec);
  if (!dir) return;
  u64 ref = 0;
  // By the key alone: the file stays, so whatever the entry's attributes
  // say of a reparse point (a damaged key may say anything) is nothing to
  // refuse the removal for.
  if (is_directory(dir) && lookup_exact(dir, name, &ref) == 0 &&
      mref_record(ref) == ni->record_number)
    index_remove_key(
        dir, I30Name, kI30NameUnits, name,
        static_cast<int>(
            FileNameValue::bytes_for(FileNameValue::name_length(name))));
  put(&dir);
}

// One name of a base record, copied out: the names are judged one by one
// while the record changes under them.
struct NameCopy {
  std::vector<u8> value;  // the FileNameValue
  const u8* v() const { return value.data(); }
  u64 parent() const { return FileNameValue::parent_ref(value.data()); }
  u8 space() const { return FileNameValue::name_space(value.data()); }
};

// The record's unnamed resident $FILE_NAME values, in order; false when the
// search cannot be made or stops short of the end.
bool copy_names(Inode* ni, std::vector<NameCopy>* out) {
  AttrSearch* search = attr_search_new(ni, nullptr);
  if (!search) return false;
  while (u8* v = next_name(search)) {
    const u32 bytes = FileNameValue::bytes_for(FileNameValue::name_length(v));
    out->push_back({std::vector<u8>(v, v + bytes)});
  }
  // A search that failed (a damaged attribute list) has not seen every
  // name: nothing may be concluded from those it did see.
  const bool whole = errno == ENOENT;
  attr_search_free(search);
  return whole;
}

// Whether the FileNameValue `o` is the Win32 twin of the DOS name `n`.
bool win32_twin(const u8* o, const u8* n) {
  return FileNameValue::name_space(o) == NS_WIN32 &&
         mref_record(FileNameValue::parent_ref(o)) ==
             mref_record(FileNameValue::parent_ref(n));
}

// A DOS name is a link only beside its Win32 twin under the same parent.
bool lone_dos(const std::vector<NameCopy>& names, const NameCopy& n) {
  if (n.space() != NS_DOS) return false;
  for (const NameCopy& o : names)
    if (win32_twin(o.v(), n.v())) return false;
  return true;
}

// Steps the search to the $FILE_NAME that is `n`: the same parent, name
// space and name. Its sizes and times may have changed since the copy was
// taken (a twin's sizes are brought in line with its name's). The value in
// the record, or null.
u8* seek_name(AttrSearch* search, const NameCopy& n) {
  const u8* want = n.v();
  const u8 units = FileNameValue::name_length(want);
  while (u8* v = next_name(search)) {
    if (FileNameValue::parent_ref(v) == n.parent() &&
        FileNameValue::name_space(v) == n.space() &&
        FileNameValue::name_length(v) == units &&
        std::memcmp(FileNameValue::name(v), FileNameValue::name(want),
                    2u * units) == 0)
      return v;
  }
  return nullptr;
}

// Runs `fn` on the $FILE_NAME of `ni` that is `n`, through a search
// standing on it. False when there is none or the search fails.
bool with_name_attr(Inode* ni, const NameCopy& n,
                    const std::function<bool(AttrSearch*)>& fn) {
  AttrSearch* search = attr_search_new(ni, nullptr);
  if (!search) return false;
  bool ok = seek_name(search, n) != nullptr && fn(search);
  attr_search_free(search);
  return ok;
}

void unlist(Scan* s, Inode* ni, const NameCopy& n) {
  unlist_name(s->vol, ni, n.v());
}

// Drops the names of `ni` that `drop` picks. The names left, or -1.
int drop_picked(Scan* s, Inode* ni, const std::vector<NameCopy>& names,
                const std::vector<bool>& drop) {
  std::vector<std::vector<u8>> picked;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (drop[i]) picked.push_back(names[i].value);
  return chk_drop_names(s->vol, ni, picked);
}

// What one name of a base record is to the directory it names.
enum class NameState {
  kReached,  // the directory lists it for this record (after any mend)
  kGone,     // no directory takes it: gone, no directory, the name is
             // another file's there, or a DOS name without its twin
  kUnsure,   // nothing is known (no memory, damage being rebuilt, a failed
             // insertion): the record is left as it is
  kAbort,    // the scan must end
};

// The parent reference of name `n` of `ni` becomes `ref`, in the record.
bool mend_parent(Inode* ni, const NameCopy& n, MftRef ref) {
  Inode* holder = nullptr;
  const bool ok = with_name_attr(ni, n, [&](AttrSearch* search) {
    le_put_u64(AttrHeader::value(search->attr), FileNameValue::kParentRef, ref);
    holder = search->inode ? search->inode : ni;
    return true;
  });
  if (!ok) return false;
  inode_set_dirty(holder);
  return inode_write_back(ni) == 0;
}

NameState judge_name(Scan* s, Inode* ni, const std::vector<NameCopy>& names,
                     const NameCopy& n) {
  Volume* vol = s->vol;
  CheckRun* run = s->run;
  const MftRef pref = n.parent();
  const u64 prec = mref_record(pref);
  if (prec >= s->records) return NameState::kGone;
  // By its number alone: a directory that still lists the name under a
  // stale sequence number is this name's parent all the same.
  Inode* parent = inode_fetch(vol, prec);
  if (!parent) {
    if (errno == EIO || errno == ENOENT) return NameState::kGone;
    return NameState::kUnsure;
  }
  if (!is_directory(parent)) {
    put(&parent);
    return NameState::kGone;
  }
  const MftRef actual = ref_of(parent);
  const bool same_seq = mref_sequence(pref) == 0 || pref == actual;
  u64 ref = 0;
  int rc = lookup_exact(parent, n.v(), &ref);
  if (rc != 0 && errno == EIO && prec == kRootRecord && !run->root_rebuilt) {
    // The root's index is rebuilt in its record, which keeps its security
    // descriptor and every other attribute; only a root that no longer
    // takes one is made anew.
    if (chk_rebuild_dir_index(vol, parent, run) != 0) {
      put(&parent);
      chk_rebuild_system_dir(vol, run, mref_make(kRootRecord, kRootRecord),
                             mref_make(kRootRecord, kRootRecord), ".");
    }
    put(&parent);
    run->root_rebuilt = 1;
    errno = 0;
    // The rebuilt root indexes every name the MFT gives it: look again.
    parent = inode_fetch(vol, prec);
    if (!parent) return NameState::kUnsure;
    rc = lookup_exact(parent, n.v(), &ref);
  }
  if (rc == 0) {
    put(&parent);
    if (mref_record(ref) != ni->record_number) return NameState::kGone;
    if (lone_dos(names, n)) return NameState::kGone;
    // Listed there for this file: only the number in the name is stale.
    if (!same_seq && !mend_parent(ni, n, actual)) return NameState::kUnsure;
    return NameState::kReached;
  }
  if (errno == ENOENT) {
    // A directory of that number made later is not the one the name meant.
    if (!same_seq || lone_dos(names, n)) {
      put(&parent);
      return NameState::kGone;
    }
    // The parent is there but does not list the name: it goes in again.
    if (!is_directory(ni)) {
      AttrSearch* own = attr_search_new(ni, nullptr);
      int sync = 1;
      if (own) {
        // The sizes are brought in line in the record itself.
        if (u8* in_record = seek_name(own, n)) {
          attr_search_reset(own);
          sync = chk_sync_filename_sizes(own, ni, in_record);
        }
        attr_search_free(own);
      }
      if (sync == 1) {
        put(&parent);
        return NameState::kUnsure;
      }
    } else {
      chk_check_dir_tree(vol, run, s->last_start, ni->record_number);
    }
    // A name that cannot go in stays as it is: the file is intact, only
    // unreachable, and a later run tries again.
    const int added = chk_index_add_names(parent, ni, n.space(), ~u64{0}, ~u64{0});
    put(&parent);
    return added < 0 ? NameState::kUnsure : NameState::kReached;
  }
  if (errno == EIO) {
    // The parent's index is damaged: the tree check rebuilds it.
    put(&parent);
    if (prec != s->last_start) {
      s->last_start = prec;
      chk_check_dir_tree(vol, run, prec, run->record_filter);
    }
    if (prec < ni->record_number) s->revisit.push_back(prec);
    return NameState::kUnsure;
  }
  // Anything else (no memory, a failed read) says nothing about the name.
  put(&parent);
  return NameState::kUnsure;
}

// The directory `ni`, which no name reaches, moves under the found-files
// directory: its first name (and that name's twin) name it, a DOS name
// without its twin becomes a name for both, and only once they are indexed
// there do the record and the old entries change. Its other names go.
NameStep rehome_directory(Scan* s, Inode* ni, const std::vector<NameCopy>& names) {
  const NameCopy& first = names.front();
  bool abort = false;
  Inode* found = nullptr;
  bool fresh = false;
  for (int round = 0;; ++round) {
    if (round == kMaxClashRounds) return NameStep::kDone;
    found = open_found(s, fresh, &abort);
    if (!found) return abort ? NameStep::kAbort : NameStep::kDone;
    const u64 ref = dir_lookup_utf16(
        found, reinterpret_cast<const u16*>(FileNameValue::name(first.v())),
        FileNameValue::name_length(first.v()));
    if (ref == ~u64{0} && errno == ENOENT) break;
    put(&found);
    if (ref == ~u64{0}) return NameStep::kDone;
    fresh = true;  // the name is taken there: a further found-files directory
  }

  // The first name, and for a Win32 or DOS name its twin under the same
  // former parent, get the found-files directory as parent.
  const MftRef new_parent = ref_of(found);
  std::vector<bool> moves(names.size(), false);
  moves[0] = true;
  const u8 ns = first.space();
  if (ns == NS_WIN32 || ns == NS_DOS) {
    for (std::size_t i = 1; i < names.size(); ++i)
      if (names[i].parent() == first.parent() &&
          names[i].space() == (ns == NS_WIN32 ? NS_DOS : NS_WIN32)) {
        moves[i] = true;
        break;
      }
  }
  const bool dos_alone = lone_dos(names, first);
  struct Changed {
    u8* value;
    Inode* holder;
    u64 old_parent;
    u8 old_space;
  };
  std::vector<Changed> changed;
  {
    AttrSearch* search = attr_search_new(ni, nullptr);
    for (std::size_t i = 0; search && i < names.size(); ++i) {
      if (!moves[i] || mref_record(names[i].parent()) == s->found_record)
        continue;
      attr_search_reset(search);
      // By parent, space and name: a value longer than its name holds is
      // not the copy's bytes.
      u8* v = seek_name(search, names[i]);
      if (!v) continue;
      changed.push_back({v, search->inode ? search->inode : ni,
                         names[i].parent(), names[i].space()});
    }
    attr_search_free(search);
  }
  for (const Changed& c : changed) {
    le_put_u64(c.value, FileNameValue::kParentRef, new_parent);
    if (dos_alone) le_put_u8(c.value, FileNameValue::kNameSpace, NS_WIN32_AND_DOS);
  }
  // Both halves of a pair go in at once.
  if (chk_index_add_names(found, ni, -1, ~u64{0}, ~u64{0}) < 0) {
    for (const Changed& c : changed) {
      le_put_u64(c.value, FileNameValue::kParentRef, c.old_parent);
      le_put_u8(c.value, FileNameValue::kNameSpace, c.old_space);
    }
    put(&found);
    return NameStep::kDone;
  }
  for (const Changed& c : changed) inode_set_dirty(c.holder);
  inode_write_back(ni);
  // The entries of the names that moved, where a live directory still holds
  // them, and every other name.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (moves[i]) unlist(s, ni, names[i]);
  std::vector<bool> drop(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) drop[i] = !moves[i];
  drop_picked(s, ni, names, drop);
  put(&found);
  chk_check_dir_tree(s->vol, s->run, s->last_start, ni->record_number);
  return NameStep::kDone;
}

// The file `ni`, which no name reaches, gets a found-files name; its old
// names go. A record with nothing to reach (a file without its stream, a
// directory without its index) stays as it is.
NameStep rehome_file(Scan* s, Inode* ni) {
  const bool reachable =
      is_directory(ni)
          ? attr_is_present(ni, AT_INDEX_ROOT, I30Name, kI30NameUnits)
          : attr_is_present(ni, AT_DATA, EmptyName, 0);
  if (!reachable) return NameStep::kDone;
  bool abort = false;
  Inode* found = open_found(s, false, &abort);
  if (!found) return abort ? NameStep::kAbort : NameStep::kDone;
  const bool moved = chk_rehome_file(s->run, found, ni, kFoundFileMode) == 0;
  put(&found);
  // A directory the walk never reached has its index checked now, as a
  // directory moved by its name has.
  if (moved && is_directory(ni))
    chk_check_dir_tree(s->vol, s->run, s->last_start, ni->record_number);
  return NameStep::kDone;
}

// A base record: every name is judged. While one reaches the file, the
// names no directory takes go; when none does, the file is re-homed. -1
// when the scan must end.
int handle_base(Scan* s, Inode* ni) {
  std::vector<NameCopy> names;
  if (!copy_names(ni, &names)) return 0;
  // A file or directory in use that has no name at all gets one, in the
  // found-files directory.
  if (names.empty()) return rehome_file(s, ni) == NameStep::kAbort ? -1 : 0;
  int reached = 0;
  std::vector<bool> gone(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    switch (judge_name(s, ni, names, names[i])) {
      case NameState::kAbort:
        return -1;
      case NameState::kUnsure:
        return 0;
      case NameState::kReached:
        ++reached;
        break;
      case NameState::kGone:
        gone[i] = true;
        break;
    }
  }
  if (reached == static_cast<int>(names.size())) return 0;
  // The names may have changed (mended, indexed): judge the record again.
  std::vector<NameCopy> now;
  if (!copy_names(ni, &now) || now.size() != names.size()) return 0;
  if (reached > 0) {
    drop_picked(s, ni, now, gone);
    return 0;
  }
  const NameStep step = is_directory(ni) ? rehome_directory(s, ni, now)
                                         : rehome_file(s, ni);
  return step == NameStep::kAbort ? -1 : 0;
}

// The base reference of record r when the raw record is an extension
// record in use; 0 otherwise.
MftRef extension_base(Volume* vol, u64 r) {
  u8* rec = nullptr;
  if (mft_record_fetch(vol, r, &rec, nullptr) != 0) return 0;
  const MftRef base =
      (FileRecord::flags(rec) & 1) ? FileRecord::base_reference(rec) : 0;
  std::free(rec);
  return base;
}

// Record r, whose bit is set. -1 when the scan must end.
int examine(Scan* s, u64 r) {
  // A file no directory names meets its first check here.
  Inode* ni = chk_inode_fetch_mend(s->vol, r);
  MftRef base = 0;
  if (!ni) {
    if (errno == EIO) {
      chk_free_mft_record(s->run, s->vol, r);
      return 0;
    }
    // An extension record holds no $STANDARD_INFORMATION, so it never
    // opens as an inode (ENOENT): its base is judged from the raw record,
    // or an extension whose base is gone would keep its clusters from
    // every later allocation check while it stays in use.
    if (errno != ENOENT || (base = extension_base(s->vol, r)) == 0) return 0;
  } else {
    base = FileRecord::base_reference(ni->record);
  }
  if (base != 0) {
    put(&ni);
    bool orphan = base < kFirstUserRecord;
    if (!orphan) {
      Inode* b = inode_fetch(s->vol, base);
      if (b) {
        // A base whose attribute list no longer names the record (a stop
        // after the base was written without it, before the record was
        // given up) holds nothing there any more.
        orphan = !chk_base_lists_record(b, r);
        put(&b);
      } else {
        // A base that does not open with damage (torn, unreadable, or
        // another file's record by its sequence number) is gone by the end
        // of this run: the scan frees it where it meets it, the MFT-bitmap
        // check wipes a torn one. Its extension records go with it, or
        // they would stay in use for no base.
        orphan = errno == ENOENT || errno == ESPIPE ||
                 (errno == EIO && mref_record(base) >= kFirstUserRecord);
      }
    }
    if (orphan) chk_free_mft_record(s->run, s->vol, r);
    return 0;
  }
  // A file whose flag calls it a directory would be re-homed as one, and
  // an empty index made in it.
  chk_mend_directory_flag(ni);
  const int result = handle_base(s, ni);
  put(&ni);
  return result;
}

// Whether the record can be passed over: while nothing was written since
// the shared MFT scan, a base record that opened there and whose names the
// tree walk found, each in its parent's index, is as reachable as the
// lookups of examine() would find it.
bool names_confirmed(Volume* vol, CheckRun* run, u64 r) {
  return chk_record_table_valid(run->records, vol) &&
         chk_record_table_names_confirmed(run->records, r);
}

}  // namespace

int chk_orphan_scan(Volume* vol, CheckRun* run) {
  if (!vol || !run || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  Scan s{vol, run,
         static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift,
         0, kNoStart, {}};
  const u64 bits = static_cast<u64>(vol->mft_bitmap->initialized_size) * 8;
  ProgressMeter meter;
  chk_progress_init(&meter, 0, s.records ? s.records - 1 : 0,
                    static_cast<int>(run->flags));
  // Filled by each read before it is looked at.
  std::unique_ptr<u8[]> window(new (std::nothrow) u8[kBitmapPiece]);
  if (!window) {
    errno = ENOMEM;
    return -1;
  }
  s64 read_pos = 0;
  u64 bit = 0;
  for (u64 r = 0; r < s.records; ++r, ++bit) {
    if (chk_time_is_up(run)) break;
    chk_progress_update(&meter, r);
    if (r >= bits) break;
    if (r >= static_cast<u64>(read_pos) * 8) {
      const s64 got = attr_read_at(vol->mft_bitmap, read_pos, kBitmapPiece,
                                   window.get());
      if (got < 0) return -1;
      if (got == 0) break;
      read_pos += got;
      bit = 0;
    }
    if (r >= kFirstUserRecord && bitmap_bit_get(window.get(), static_cast<s64>(bit)) &&
        !names_confirmed(vol, run, r) && examine(&s, r) != 0)
      return -1;
  }
  std::sort(s.revisit.begin(), s.revisit.end());
  s.revisit.erase(std::unique(s.revisit.begin(), s.revisit.end()),
                  s.revisit.end());
  for (u64 r : s.revisit) {
    if (chk_time_is_up(run)) break;
    if (examine(&s, r) != 0) return -1;
  }
  return 0;
}

int chk_plain_record_scan(CheckRun* run, Volume* vol) {
  if (!vol || !vol->mft_data) return 0;
  const u64 records =
      static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
  for (u64 r = kFirstUserRecord; r < records; ++r) {
    Inode* ni = chk_inode_fetch_mend(vol, r);
    if (ni) {
      chk_inode_put(ni);
    } else if (errno == EIO) {
      // Only damage frees: a record that failed for want of memory or a
      // passing read error is someone's file.
      chk_free_mft_record(run, vol, r);
    }
  }
  return 0;
}

int chk_free_mft_record(CheckRun* run, Volume* vol, u64 record_number) {
  if (!vol || !vol->mft_data || !vol->mft_bitmap) {
    errno = EINVAL;
    return -1;
  }
  const s64 bytes = vol->record_bytes;
  s64 pos;
  if (__builtin_mul_overflow(static_cast<s64>(record_number), bytes, &pos)) {
    errno = EIO;
    return -1;
  }
  MallocPtr<u8> rec(static_cast<u8*>(std::malloc(static_cast<size_t>(bytes))));
  if (!rec) {
    errno = ENOMEM;
    return -1;
  }
  if (attr_read_at(vol->mft_data, pos, bytes, rec.get()) < 1) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  // The sequence number moves on, as when a record is released, so that a
  // stale reference to the old file never names the next one.
  u16 seq = 1;
  if (FileRecord::is_file(rec.get())) {
    seq = FileRecord::sequence(rec.get());
    seq = seq == 0xffff ? 1 : (seq == 0 ? 0 : static_cast<u16>(seq + 1));
  }
  FileRecord::set_flags(rec.get(), FileRecord::flags(rec.get()) &
                                       static_cast<u16>(~FR_IN_USE));
  mft_record_prepare(vol, mref_make(record_number, 0), rec.get());
  FileRecord::set_sequence(rec.get(), seq);
  // The record goes out before its bit: a write that fails must not leave
  // an in-use record that the allocator may hand out.
  if (mft_write_one(vol, record_number, rec.get()) != 0) return -1;
  u8 byte = 0;
  const bool was_set =
      attr_read_at(vol->mft_bitmap, pos / bytes / 8, 1, &byte) == 1 &&
      ((byte >> (record_number % 8)) & 1);
  if (mft_bit_clear(vol->mft_bitmap, static_cast<s64>(record_number)) != 0) {
    if (run) run->mft_bitmap_recheck = 1;
  } else if (was_set) {
    vol->free_record_total++;
  }
  return 0;
}

int chk_pick_found_name(CheckRun* run, Inode* dir, u32 mode, u16** name) {
  if (!run || !dir || !name) {
    errno = EINVAL;
    return -1;
  }
  *name = nullptr;
  const bool is_dir = mode == kFoundDirMode;
  u64* counter = is_dir ? &run->found_dir_seq : &run->orphan_seq;
  for (u64 tries = 0; tries < kMaxNameTries; ++tries) {
    char text[kNameTextBytes];
    std::snprintf(text, sizeof text, is_dir ? "oakrun.%08lld" : "file.%08lld",
                  static_cast<long long>((*counter)++));
    u16* units = nullptr;
    const int len = uni_from_locale(text, &units);
    if (len < 0) return -1;
    const u64 ref = dir_lookup_utf16(dir, units, len);
    if (ref == ~u64{0}) {
      if (errno == ENOENT) {
        *name = units;
        return len;
      }
      ErrnoKeeper keep;
      std::free(units);
      return -1;
    }
    std::free(units);
  }
  errno = EEXIST;
  return -1;
}

Inode* chk_create_found_entry(CheckRun* run, Inode* dir, u32 mode) {
  if (!dir) {
    errno = EINVAL;
    return nullptr;
  }
  u16* name = nullptr;
  const int len = chk_pick_found_name(run, dir, mode, &name);
  if (len < 0) return nullptr;
  Inode* ni = dir_create(dir, 0, name, static_cast<u8>(len), mode);
  ErrnoKeeper keep;
  std::free(name);
  return ni;
}

namespace {

// Deletes every unnamed $FILE_NAME of the file for which `drop` holds.
// The number of $FILE_NAME attributes left, or -1.
int drop_names(Inode* file, const std::function<bool(const u8*)>& drop);

}  // namespace

int chk_rehome_file(CheckRun* run, Inode* found, Inode* file, u32 mode) {
  if (!run || !found || !file) {
    errno = EINVAL;
    return -1;
  }
  u16* name = nullptr;
  const int len = chk_pick_found_name(run, found, mode, &name);
  if (len < 0) return -1;
  MallocPtr<u16> owned(name);
  if (len < 1 || len > static_cast<int>(FileNameValue::kMaxNameUnits)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const u32 bytes = FileNameValue::bytes_for(static_cast<u32>(len));
  std::vector<u8> value(bytes, 0);
  u8* v = value.data();
  le_put_u64(v, FileNameValue::kParentRef, ref_of(found));
  le_put_s64(v, FileNameValue::kCreated, file->time_created);
  le_put_s64(v, FileNameValue::kModified, file->time_data_changed);
  le_put_s64(v, FileNameValue::kMftChanged, file->time_record_changed);
  le_put_s64(v, FileNameValue::kAccessed, file->time_accessed);
  // A directory's name carries no sizes, and says it names an index.
  const bool dir = FileRecord::flags(file->record) & FR_DIRECTORY;
  le_put_s64(v, FileNameValue::kAllocatedSize, dir ? 0 : file->allocated_size);
  le_put_s64(v, FileNameValue::kDataSize, dir ? 0 : file->data_size);
  le_put_u32(v, FileNameValue::kFileAttributes,
             FA_ARCHIVE | (dir ? u32{FA_HAS_NAME_INDEX} : 0) |
                 (file->file_attributes & kKeptFileAttributes));
  le_put_u8(v, FileNameValue::kNameLength, static_cast<u8>(len));
  le_put_u8(v, FileNameValue::kNameSpace, NS_POSIX);
  for (int i = 0; i < len; ++i)
    le_put_u16(v, FileNameValue::kName + 2 * static_cast<size_t>(i), name[i]);

  std::vector<NameCopy> old_names;
  if (!copy_names(file, &old_names)) return -1;
  // The new name and its entry first: until both exist the old names stay.
  if (attr_create(file, AT_FILE_NAME, EmptyName, 0, v, bytes) != 0) return -1;
  if (index_insert_filename(found, v, bytes, ref_of(file)) != 0) {
    ErrnoKeeper keep;
    drop_names(file, [&](const u8* n) {
      return FileNameValue::parent_ref(n) == ref_of(found) &&
             std::memcmp(n, v, bytes) == 0;
    });
    inode_write_back(file);
    return -1;
  }
  // Then the entries a live directory still holds for the old names, and
  // exactly the old names: when the found-files directory was made in the
  // freed parent's own record, the new name names the old parent too.
  for (const NameCopy& n : old_names) unlist_name(found->volume, file, n.v());
  const int left = drop_names(file, [&](const u8* n) {
    return FileNameValue::name_length(n) != len ||
           std::memcmp(n, v, bytes) != 0;
  });
  if (left > 0) FileRecord::set_link_count(file->record, static_cast<u16>(left));
  drop_damaged_names(file);
  inode_set_dirty(file);
  if (left < 0) return -1;
  return inode_write_back(file) == 0 ? 0 : -1;
}

namespace {

int drop_names(Inode* file, const std::function<bool(const u8*)>& drop) {
  AttrSearch* search = attr_search_new(file, nullptr);
  if (!search) return -1;
  int left = 0;
  for (;;) {
    u8* n = next_name(search);
    if (!n) break;
    if (!drop(n)) {
      ++left;
      continue;
    }
    if (attr_record_delete(search) != 0) {
      attr_search_free(search);
      return -1;
    }
    inode_set_dirty(file);
    attr_search_reset(search);
    left = 0;
  }
  attr_search_free(search);
  return left;
}

}  // namespace

int chk_drop_names(Volume* vol, Inode* file,
                   const std::vector<std::vector<u8>>& names) {
  if (!vol || !file) {
    errno = EINVAL;
    return -1;
  }
  std::vector<NameCopy> before;
  if (!copy_names(file, &before)) return -1;
  if (names.empty()) return static_cast<int>(before.size());
  for (const std::vector<u8>& n : names) {
    unlist_name(vol, file, n.data());
    if (!with_name_attr(file, NameCopy{n}, [](AttrSearch* search) {
          return attr_record_delete(search) == 0;
        }))
      return -1;
  }
  std::vector<NameCopy> left;
  if (!copy_names(file, &left)) return -1;
  FileRecord::set_link_count(file->record, static_cast<u16>(left.size()));
  inode_set_dirty(file);
  if (inode_write_back(file) != 0) return -1;
  return static_cast<int>(left.size());
}

u8* chk_next_file_name(AttrSearch* search) { return next_name(search); }

bool chk_name_attr_whole(const u8* a) {
  return !AttrHeader::non_resident(a) &&
         filename_value_fits(AttrHeader::value(a), AttrHeader::value_length(a)) &&
         FileNameValue::name_length(AttrHeader::value(a)) != 0;
}

bool chk_orphan_quiet(const u8* const* names, int count) {
  // handle_base: a file or a directory that no name reaches gets one (or
  // is left, when it has nothing to reach); the scan looks at it itself.
  if (count == 0) return false;
  // judge_name: a DOS name without its twin is gone even where it is listed
  // (lone_dos).
  for (int i = 0; i < count; ++i) {
    if (FileNameValue::name_space(names[i]) != NS_DOS) continue;
    bool twin = false;
    for (int k = 0; k < count && !twin; ++k) twin = win32_twin(names[k], names[i]);
    if (!twin) return false;
  }
  return true;
}

int chk_sync_filename_sizes(AttrSearch* search, Inode* file, u8* name) {
  if (!search || !file || !name) return 1;
  if (attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0, search) !=
      0)
    return 1;
  const u8* a = search->attr;
  // A resident value's entry carries its length, rounded up to 8 as
  // allocated, as the tree walk expects it.
  const bool resident = !AttrHeader::non_resident(a);
  const s64 data = resident ? AttrHeader::value_length(a)
                            : AttrHeader::data_size(a);
  const s64 allocated = resident ? (data + 7) & ~s64{7}
                        : (AttrHeader::flags(a) & ADF_HAS_COMPRESSED_SIZE)
                            ? AttrHeader::compressed_size(a)
                            : AttrHeader::allocated_size(a);
  if (le_s64(name, FileNameValue::kAllocatedSize) != allocated)
    le_put_s64(name, FileNameValue::kAllocatedSize, allocated);
  if (le_s64(name, FileNameValue::kDataSize) != data)
    le_put_s64(name, FileNameValue::kDataSize, data);
  return 0;
}

}  // namespace oak
