#include "checker/tree_walk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "attrs/attr.h"
#include "attrs/attr_read.h"
#include "attrs/cluster.h"
#include "attrs/collate.h"
#include "attrs/dir.h"
#include "attrs/filename.h"
#include "attrs/index.h"
#include "attrs/index_lookup.h"
#include "attrs/inode.h"
#include "attrs/mft_alloc.h"
#include "attrs/mft_cache.h"
#include "checker/delete_inode.h"
#include "checker/entry_queue.h"
#include "checker/index_rebuild.h"
#include "checker/metadata.h"
#include "checker/orphan.h"
#include "checker/record_mend.h"
#include "checker/record_shape.h"
#include "checker/record_table.h"
#include "checker/run_util.h"
#include "checker/system_dir.h"
#include "checker/tree.h"
#include "core/attr_header.h"
#include "core/fixup.h"
#include "core/inode.h"
#include "core/le.h"
#include "core/mft.h"
#include "core/owners.h"
#include "core/runlist.h"
#include "core/volume.h"

namespace oak {

namespace {

constexpr u64 kSystemRecords = 16;
// Plain files start above the reserved records; only their $DATA sizes are
// compared with the index.
constexpr u64 kFirstSizedRecord = 17;
constexpr u64 kNoRef = ~u64{0};
constexpr s64 kBitmapChunk = 4096;
constexpr u32 kDirType = 4;  // listing type of a directory
constexpr u32 kRootHeaderBytes = 0x10;

const u16 kDots[2] = {'.', '.'};

// A directory whose index must be rebuilt.
struct RebuildNode {
  DListLink link;
  u64 ref;
};

struct InodePut {
  void operator()(Inode* ni) const {
    ErrnoKeeper keep;
    inode_release(ni);
  }
};
using InodeOwner = std::unique_ptr<Inode, InodePut>;

struct SearchFree {
  void operator()(AttrSearch* s) const { attr_search_free(s); }
};
using SearchOwner = std::unique_ptr<AttrSearch, SearchFree>;

struct HandleRelease {
  void operator()(AttrHandle* h) const {
    ErrnoKeeper keep;
    attr_release(h);
  }
};
using HandleOwner = std::unique_ptr<AttrHandle, HandleRelease>;

u64 mft_record_total(const Volume* vol) {
  if (!vol->mft_data || vol->mft_data->initialized_size <= 0) return 0;
  return static_cast<u64>(vol->mft_data->initialized_size) >> vol->record_shift;
}

bool is_directory_record(const Inode* ni) {
  return (FileRecord::flags(ni->record) & FR_DIRECTORY) != 0;
}

DListLink* depth_head(CheckRun* run) {
  if (run->depth < 0 || static_cast<u64>(run->depth) >= run->depth_lists.count)
    return nullptr;
  return run->depth_lists.slots[run->depth];
}

// Pushes a new empty list for the depth CheckRun.depth. 0 or -1 (ENOMEM).
int push_depth_list(CheckRun* run) {
  const u64 slot = static_cast<u64>(run->depth);
  const int r = chk_vector_resize(&run->depth_lists, slot + 1);
  if (r != 0) {
    errno = r;
    return -1;
  }
  DListLink* head = static_cast<DListLink*>(std::malloc(sizeof(DListLink)));
  if (!head) {
    run->depth_lists.slots[slot] = nullptr;
    errno = ENOMEM;
    return -1;
  }
  util_dlist_init(head);
  run->depth_lists.slots[slot] = head;
  return 0;
}

void pop_depth_list(CheckRun* run) {
  const u64 slot = static_cast<u64>(run->depth);
  if (slot < run->depth_lists.count && run->depth_lists.slots[slot]) {
    chk_depth_list_clear(run->depth_lists.slots[slot]);
    std::free(run->depth_lists.slots[slot]);
    run->depth_lists.slots[slot] = nullptr;
  }
}

void free_depth_vector(CheckRun* run) {
  for (u64 i = 0; i < run->depth_lists.count; ++i) {
    if (!run->depth_lists.slots[i]) continue;
    chk_depth_list_clear(run->depth_lists.slots[i]);
    std::free(run->depth_lists.slots[i]);
  }
  std::free(run->depth_lists.slots);
  run->depth_lists = DepthVector{};
}

void forget_visited(CheckRun* run) {
  chk_tree_destroy(run->visited, chk_item_free);
  run->visited = nullptr;
}

int queue_rebuild(CheckRun* run, u64 ref) {
  RebuildNode* node = static_cast<RebuildNode*>(std::malloc(sizeof *node));
  if (!node) {
    errno = ENOMEM;
    return -1;
  }
  node->ref = ref;
  util_dlist_append(&node->link, &run->rebuild_list);
  return 0;
}

int log2_of(u32 v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Whether the entry at `e` of a node whose used part ends at `end` is whole:
// header, key and child VCN inside the node, a $FILE_NAME key holding its
// name. The end entry needs only its header (and child VCN).
bool entry_whole(const u8* e, const u8* end) {
  if (end - e < static_cast<std::ptrdiff_t>(IndexKeyEntry::kHeaderBytes))
    return false;
  const u64 len = IndexKeyEntry::length(e);
  const u16 flags = IndexKeyEntry::flags(e);
  const u64 child = (flags & IE_NODE) ? IndexKeyEntry::kChildVcnBytes : 0;
  if (len % 8 != 0 || len < IndexKeyEntry::kHeaderBytes + child ||
      len > static_cast<u64>(end - e))
    return false;
  if (flags & IE_END) return true;
  const u64 key_len = IndexKeyEntry::key_length(e);
  // An entry is exactly its header, its key rounded up to 8 and its child
  // VCN: a longer one would hide the entries it steps over.
  const u64 whole = ((IndexKeyEntry::kHeaderBytes + key_len + 7) & ~u64{7}) + child;
  return len == whole && filename_value_fits(IndexKeyEntry::key(e), key_len);
}

// The value of the $FILE_NAME record `a` when it lies under directory `dir`
// with name space `ns` and the `units` UTF-16LE units at `name`; null
// otherwise.
const u8* name_matching(const u8* a, u64 dir, u8 ns, const u8* name,
                        u8 units) {
  if (AttrHeader::non_resident(a)) return nullptr;
  const u64 alen = AttrHeader::length(a);
  const u64 voff = AttrHeader::value_offset(a);
  const u64 vlen = AttrHeader::value_length(a);
  if (alen < AttrHeader::kResidentHeaderBytes || voff > alen ||
      vlen > alen - voff)
    return nullptr;
  const u8* v = a + voff;
  if (!filename_value_fits(v, vlen) ||
      mref_record(FileNameValue::parent_ref(v)) != dir ||
      FileNameValue::name_space(v) != ns ||
      FileNameValue::name_length(v) != units ||
      std::memcmp(FileNameValue::name(v), name, 2u * units) != 0)
    return nullptr;
  return v;
}

// Whether the sizes of the unnamed $DATA record `a` differ from the key's:
// 1 when they differ (a resident value's entry carries its length, rounded
// up to 8 as allocated), 0 when they agree, -1 with EIO for a record too
// short for its header.
int data_differs(const u8* a, const u8* key) {
  if (!AttrHeader::non_resident(a)) {
    const s64 len = AttrHeader::value_length(a);
    return le_s64(key, FileNameValue::kAllocatedSize) != ((len + 7) & ~s64{7}) ||
           le_s64(key, FileNameValue::kDataSize) != len;
  }
  if (AttrHeader::length(a) < AttrHeader::header_bytes(a)) {
    errno = EIO;
    return -1;
  }
  const s64 allocated = (AttrHeader::flags(a) & ADF_HAS_COMPRESSED_SIZE)
                            ? AttrHeader::compressed_size(a)
                            : AttrHeader::allocated_size(a);
  const s64 data = AttrHeader::data_size(a);
  return le_s64(key, FileNameValue::kAllocatedSize) != allocated ||
         le_s64(key, FileNameValue::kDataSize) != data;
}

// Whether the key, a copy of a file's $FILE_NAME under directory `dir`
// (sequence number dir_seq), names that directory as its parent (a
// sequence number of 0 names any).
bool key_parent_is(const u8* key, u64 dir, u16 dir_seq) {
  const u64 parent = FileNameValue::parent_ref(key);
  return mref_record(parent) == dir &&
         (mref_sequence(parent) == 0 || mref_sequence(parent) == dir_seq);
}

// Whether one of the inode's $FILE_NAME attributes is the key `key`
// (key_len bytes, already known to hold its name) under directory `dir`.
// 1 (with the value in *match when asked), 0, or -1 with errno.
int has_matching_name(Inode* ni, u64 dir, const u8* key,
                      const u8** match = nullptr);
// data_differs on the file's unnamed $DATA: 0 also when it has none; -1
// with errno.
int data_sizes_differ(Inode* ni, const u8* key);

// chk_check_index_entry's tests past the opening, on a record of a plain
// shape: 0 when the entry passes them as it is (with the matching name in
// *match), 1 otherwise. A record flagged a directory that holds an unnamed
// $DATA is left to the full check, which may mend the flag; sizes are
// compared only with `sizes`.
int check_shape(const RecordShape& shape, const u8* rec, u64 ref, u64 dir,
                u16 dir_seq, const u8* key, bool sizes, const u8** match) {
  if (FileRecord::sequence(rec) != mref_sequence(ref) ||
      FileRecord::base_reference(rec) != 0 || !key_parent_is(key, dir, dir_seq))
    return 1;
  for (int i = chk_shape_seek(&shape, AT_FILE_NAME, false); i >= 0;
       i = chk_shape_seek(&shape, AT_FILE_NAME, false, static_cast<u32>(i) + 1))
    if ((*match = name_matching(shape.attr[i], dir,
                                FileNameValue::name_space(key),
                                FileNameValue::name(key),
                                FileNameValue::name_length(key))))
      break;
  if (!*match) return 1;
  const int d = chk_shape_seek(&shape, AT_DATA, true);
  if (d >= 0 && (FileRecord::flags(rec) & FR_DIRECTORY)) return 1;
  if (sizes && !(FileNameValue::file_attributes(key) & FA_HAS_NAME_INDEX) &&
      mref_record(ref) >= kFirstSizedRecord && d >= 0 &&
      data_differs(shape.attr[d], key) != 0)
    return 1;
  return 0;
}

// The ordinal (0 or 1) of the $FILE_NAME value `name` among the names the
// orphan scan takes from the inode, or -1.
int orphan_ordinal(Inode* ni, const u8* name) {
  AttrSearch s;
  attr_search_init(&s, ni, nullptr);
  for (int k = 0; k < 2; ++k) {
    const u8* v = chk_next_file_name(&s);
    if (!v) return -1;
    if (v == name) return k;
  }
  return -1;
}

}  // namespace

bool chk_has_unnamed_data(Inode* ni) {
  ErrnoKeeper keep;
  AttrSearch s;
  attr_search_init(&s, ni, nullptr);
  return attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0, &s) ==
         0;
}

int chk_entry_check_record(Volume* vol, CheckRun* run, u64 dir, u16 dir_seq,
                           const u8* entry, u8* rec, const RecordShape* taken,
                           bool sizes) {
  const u64 ref = IndexKeyEntry::file_ref(entry);
  const u64 record = mref_record(ref);
  const u8* key = IndexKeyEntry::key(entry);
  // A name found under a parent reference the orphan scan opens is noted.
  auto confirmable = [&](const u8* name) {
    const u16 pseq = mref_sequence(FileNameValue::parent_ref(name));
    return run && run->records && (pseq == 0 || pseq == dir_seq);
  };
  const u8* name = nullptr;
  RecordShape own;
  if (taken || chk_record_shape(rec, &own)) {
    const RecordShape& shape = taken ? *taken : own;
    if (!chk_shape_opens(vol, rec, &shape) ||
        check_shape(shape, rec, ref, dir, dir_seq, key, sizes, &name) != 0)
      return 1;
    const u8* names[2];
    const int n = confirmable(name) ? chk_shape_orphan_names(&shape, names, 2) : 0;
    for (int k = 0; k < n; ++k)
      if (names[k] == name) chk_record_table_confirm(run->records, record, k);
    return 0;
  }
  Inode ni;
  if (inode_open_in_place(vol, ref, rec, &ni) != 0) return 1;
  int result = 1;
  int ordinal = -1;
  if (FileRecord::sequence(rec) == mref_sequence(ref) &&
      FileRecord::base_reference(rec) == 0 &&
      key_parent_is(key, dir, dir_seq) &&
      has_matching_name(&ni, dir, key, &name) == 1) {
    result = 0;
    // As on a plain shape: a directory flag beside an unnamed $DATA is the
    // full check's to judge.
    if (is_directory_record(&ni) && chk_has_unnamed_data(&ni))
      result = 1;
    else if (sizes && !(FileNameValue::file_attributes(key) & FA_HAS_NAME_INDEX) &&
             record >= kFirstSizedRecord && data_sizes_differ(&ni, key) != 0)
      result = 1;
    if (result == 0 && confirmable(name)) ordinal = orphan_ordinal(&ni, name);
  }
  if (inode_close_in_place(&ni) != 0) return 1;
  if (ordinal >= 0) chk_record_table_confirm(run->records, record, ordinal);
  return result;
}

namespace {

// The entry check of chk_check_index_entry for an entry of a used block or
// the root, where nothing needs writing: 0 when the entry passes as the
// full check would pass it without changing anything (the shared scan
// found it good, or the record as it lies in the walk's pieces of $MFT
// passes), 1 when only the full check can tell (the caller runs it).
int check_entry_cached(Inode* dir, Volume* vol, const u8* entry,
                       CheckRun* run, bool sizes) {
  if (!run) return 1;
  const u64 ref = IndexKeyEntry::file_ref(entry);
  const u64 record = mref_record(ref);
  if (record >= mft_record_total(vol)) return 1;
  if (chk_record_table_valid(run->records, vol) &&
      chk_record_table_entry_good(run->records, dir->record_number, record))
    return 0;
  if (!run->walk_cache && !(run->walk_cache = mft_cache_new(vol))) return 1;
  u8* rec = mft_cache_record(run->walk_cache, ref);
  if (!rec) return 1;
  return chk_entry_check_record(vol, run, dir->record_number,
                                FileRecord::sequence(dir->record), entry, rec,
                                nullptr, sizes);
}

// Keeps the entry `e` of the directory being listed for the shared scan.
void prelist_entry(Inode* dir, const u8* e, WalkDirent* ctx) {
  Volume* vol = dir->volume;
  const u64 child = mref_record(IndexKeyEntry::file_ref(e));
  // The walk refuses an entry past the MFT before it reads anything.
  if (child >= mft_record_total(vol)) return;
  const MftRef self = mref_make(dir->record_number, FileRecord::sequence(dir->record));
  if (child <= dir->record_number ||
      !chk_entry_queue_add(ctx->prelist, child, self, e,
                           static_cast<u32>(IndexKeyEntry::length(e)))) {
    chk_record_table_mark(ctx->run->records, child, RT_UNCHECKED);
    if (ctx->replay) ctx->replay->bad++;
  } else if (ctx->replay) {
    ctx->replay->waiting++;
  }
}

// The callback of a listing for the shared scan: notes each call the walk's
// callback acts on (a directory's) in the directory's replay.
int note_call(void* data, const u16* name, u8 units, u8 name_space, s64,
              u64 mref, u32 type) {
  WalkDirent* ctx = static_cast<WalkDirent*>(data);
  if (type != kDirType || !ctx->replay) return 0;
  std::vector<u8>& calls = ctx->replay->calls;
  const std::size_t at = calls.size();
  try {
    calls.resize(at + 14 + 2u * units);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  u8* p = calls.data() + at;
  le_put_u8(p, 0, units);
  le_put_u8(p, 1, name_space);
  le_put_u32(p, 2, type);
  le_put_u64(p, 6, mref);
  for (u8 i = 0; i < units; ++i) le_put_u16(p, 14 + 2u * i, name[i]);
  return 0;
}

// The walk's callback on each call the scan noted for the directory, as
// the listing would make them. 0, or the callback's -1.
int replay_listing(const DirReplay& d, WalkDirent* ctx) {
  ctx->from_unused_block = 0;
  u16 name[255];
  for (std::size_t at = 0; at + 14 <= d.calls.size();) {
    const u8* p = d.calls.data() + at;
    const u8 units = le_u8(p, 0);
    for (u8 i = 0; i < units; ++i) name[i] = le_u16(p, 14 + 2u * i);
    if (chk_walk_filldir(ctx, name, units, le_u8(p, 1), 0, le_u64(p, 6),
                         le_u32(p, 2)) != 0)
      return -1;
    at += 14 + 2u * units;
  }
  return 0;
}

// Walks one node's entries from `from` (an offset from `base`), checking
// and delivering each. In a free block (`unused`) a stale entry ends the
// block quietly. 0, or -1 with errno.
int list_node(Inode* dir, s64* position, u8 shift, int node_kind, const u8* base,
              const u8* node, s64 from, int unused, WalkDirent* ctx,
              DirListCallback callback) {
  const u8* end = node + IndexNodeHeader::index_length(node);
  const u8* e = node + IndexNodeHeader::entries_offset(node);
  for (;;) {
    if (!entry_whole(e, end)) {
      if (unused) return 0;
      errno = EIO;
      return -1;
    }
    if (IndexKeyEntry::flags(e) & IE_END) return 0;
    if (ctx->prelist) {
      // A free block's entries get the full check, which the walk must
      // make itself.
      if (unused) {
        if (ctx->replay) ctx->replay->whole = false;
      } else {
        prelist_entry(dir, e, ctx);
        if (dir_emit_entry(dir, position, shift, node_kind, base, e, ctx,
                           callback) != 0)
          return -1;
      }
    } else if (e - base >= from) {
      const bool sizes = !ctx->in_system_tree;
      if ((unused ||
           check_entry_cached(dir, dir->volume, e, ctx->run, sizes) != 0) &&
          chk_check_index_entry(dir, dir->volume, e, unused, sizes) != 0) {
        if (unused) return 0;
        errno = EIO;
        return -1;
      }
      ctx->from_unused_block = static_cast<u8>(unused);
      if (dir_emit_entry(dir, position, shift, node_kind, base, e, ctx,
                         callback) != 0)
        return -1;
    }
    e += IndexKeyEntry::length(e);
  }
}

// Whether one of the inode's $FILE_NAME attributes lies under directory
// `dir` with name space `ns` and the `units` UTF-16LE units at `name`; its
// value is copied into *value, and found in *match, when they are asked
// for. 1, 0, or -1 with errno.
int find_name(Inode* ni, u64 dir, u8 ns, const u8* name, u8 units,
              std::vector<u8>* value = nullptr, const u8** match = nullptr) {
  AttrSearch search;
  attr_search_init(&search, ni, nullptr);
  for (;;) {
    if (attr_seek(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                  &search) != 0)
      return errno == ENOENT ? 0 : -1;
    if (const u8* v = name_matching(search.attr, dir, ns, name, units)) {
      if (value) value->assign(v, v + FileNameValue::bytes_for(units));
      if (match) *match = v;
      return 1;
    }
  }
}

int has_matching_name(Inode* ni, u64 dir, const u8* key, const u8** match) {
  return find_name(ni, dir, FileNameValue::name_space(key),
                   FileNameValue::name(key), FileNameValue::name_length(key),
                   nullptr, match);
}

int data_sizes_differ(Inode* ni, const u8* key) {
  AttrSearch search;
  attr_search_init(&search, ni, nullptr);
  if (attr_seek(AT_DATA, EmptyName, 0, CASE_SENSITIVE, 0, nullptr, 0,
                &search) != 0) {
    // A file without unnamed $DATA is indexed with its names' own sizes by
    // the rebuild; calling its directory broken would rebuild it forever.
    return errno == ENOENT ? 0 : -1;
  }
  return data_differs(search.attr, key);
}

// The blocks of a directory's index allocation read ahead a run at a time,
// each handed out as a read of that block alone would give it (what does
// not come in with the run is read alone).
class BlockReader {
 public:
  BlockReader(AttrHandle* h, u32 block_size)
      : h_(h), block_size_(block_size) {}

  // attr_read_protected(h, n x block size, 1, block size, out).
  s64 read(s64 n, u8* out) {
    const s64 bs = block_size_;
    if (n < first_ || n >= first_ + count_) {
      count_ = 0;
      s64 pos;
      if (__builtin_mul_overflow(n, bs, &pos) || kAheadBytes < bs)
        return attr_read_protected(h_, n * bs, 1, block_size_, out);
      if (ahead_.size() != kAheadBytes) ahead_.resize(kAheadBytes);
      const s64 got = attr_read_at(h_, pos, kAheadBytes, ahead_.data());
      if (got < bs) return attr_read_protected(h_, pos, 1, block_size_, out);
      first_ = n;
      count_ = got / bs;
    }
    std::memcpy(out, ahead_.data() + (n - first_) * bs,
                static_cast<std::size_t>(bs));
    errno = 0;
    if (util_fixup_remove(out, block_size_) != 0 && errno == EIO) return -1;
    return 1;
  }

 private:
  static constexpr s64 kAheadBytes = 64 << 10;
  AttrHandle* h_;
  u32 block_size_;
  std::vector<u8> ahead_;
  s64 first_ = 0;
  s64 count_ = 0;
};

// The start directory of a pass, or null with errno. The root is rebuilt
// when its record is unusable.
Inode* open_start(Volume* vol, CheckRun* run, u64 start_ref, u64 start_inode) {
  Inode* ni = nullptr;
  if (chk_options.start_path) {
    ni = dir_open_path(vol, nullptr, chk_options.start_path);
    if (!ni && errno != ENOMEM) errno = EIO;
    return ni;
  }
  u64 ref = kNoRef;
  if (run->target_parent) {
    // The parent named by a broken inode's own name may be no directory at
    // all; the walk then looks for the inode from the root.
    ni = inode_fetch(vol, mref_record(run->target_parent));
    if (ni && is_directory_record(ni)) return ni;
    if (ni && chk_inode_put_or_drop(ni) != 0) return nullptr;
    if (!ni && errno == ENOMEM) return nullptr;
    run->target_parent = 0;
    run->found = 0;
  }
  if (start_inode)
    ref = mref_record(start_inode);
  else if (start_ref != kNoRef)
    ref = start_ref;
  if (ref != kNoRef) {
    ni = inode_fetch(vol, ref);
    if (!ni && errno != ENOMEM) errno = EIO;
    return ni;
  }
  const u64 root = mref_make(SystemRecord::kRoot, SystemRecord::kRoot);
  ni = inode_fetch(vol, root);
  if (ni && chk_record_attrs_sane(vol->record_bytes, ni->record) == 0) {
    if (chk_system_dir_name_sound(ni->record, SystemRecord::kRoot)) return ni;
    // Its own name is what the rebuilt index takes "." from: mended first.
    if (chk_inode_put_or_drop(ni) != 0) return nullptr;
    if (chk_mend_system_dir_name(vol, SystemRecord::kRoot) < 0 &&
        errno == ENOMEM)
      return nullptr;
    ni = inode_fetch(vol, root);
    if (!ni && errno != ENOMEM) errno = EIO;
    return ni;
  }
  // Only an unusable record is rebuilt; a failure to read it for want of
  // memory is not the root's fault.
  if (!ni && errno != EIO && errno != ENOENT) return nullptr;
  if (ni && chk_inode_put_or_drop(ni) != 0) return nullptr;
  if (chk_rebuild_system_dir(vol, run, root, root, ".") != 0) return nullptr;
  ni = inode_fetch(vol, root);
  if (!ni && errno != ENOMEM) errno = EIO;
  return ni;
}

// Frees the rebuild list, the depth lists and the vector; the status.
int end_pass(CheckRun* run, int status) {
  ErrnoKeeper keep;
  chk_mref_list_clear(&run->rebuild_list);
  free_depth_vector(run);
  forget_visited(run);
  return status;
}

// Notes the entry `name` of the listing naming directory `record`, which
// the pass has met before, unless it is the twin of the name it was first
// met by. 0, or -1 with ENOMEM.
int note_second_name(WalkDirent* ctx, u64 record, const u16* name,
                     u8 name_length, u8 name_space) {
  if (!ctx->first_met || !ctx->second_names) return 0;
  const auto first = ctx->first_met->find(record);
  if (first != ctx->first_met->end() && first->second.dir == ctx->listing) {
    const u8 a = first->second.name_space, b = name_space;
    if (a != b && (a | b) == NS_WIN32_AND_DOS && a != NS_WIN32_AND_DOS &&
        b != NS_WIN32_AND_DOS)
      return 0;
  }
  try {
    std::vector<u8> units(2u * name_length);
    for (u8 i = 0; i < name_length; ++i) le_put_u16(units.data(), 2u * i, name[i]);
    ctx->second_names->push_back(
        SecondName{ctx->listing, record, name_space, std::move(units)});
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Takes each second name off its directory and out of the index that holds
// it. Best effort: a name left is met again by the next pass.
void drop_second_names(Volume* vol, const std::vector<SecondName>& names) {
  for (const SecondName& n : names) {
    Inode* raw = inode_fetch(vol, n.record);
    if (!raw) continue;
    InodeOwner ni(raw);
    std::vector<u8> value;
    if (find_name(ni.get(), n.dir, n.name_space, n.name.data(),
                  static_cast<u8>(n.name.size() / 2), &value) != 1)
      continue;
    chk_drop_names(vol, ni.get(), {value});
    chk_inode_put_or_drop(ni.release());
  }
}

}  // namespace

// --- The tree check.

int chk_check_dir_tree(Volume* vol, CheckRun* run, u64 start_ref,
                       u64 start_inode) {
  if (!vol || !run) {
    errno = EINVAL;
    return -1;
  }
  int status = -1;
  int passes = 0;
  bool target_done = false;
  // The pieces of $MFT this check reads through are its own: they go when
  // it ends (a check inside it uses those of the outer one).
  struct CacheScope {
    CheckRun* run;
    bool had;
    ~CacheScope() {
      if (!had) chk_tree_walk_release_cache(run);
    }
  } cache_scope{run, run->walk_cache != nullptr};
  for (;;) {
    // Each pass walks the whole tree again, so it starts with an empty
    // visited set: what an earlier pass saw says nothing of the rebuilt
    // tree.
    forget_visited(run);
    util_dlist_init(&run->rebuild_list);
    run->depth = 0;
    if (push_depth_list(run) != 0) return end_pass(run, status);

    Inode* start = open_start(vol, run, start_ref, start_inode);
    if (!start) return end_pass(run, -1);
    if (!is_directory_record(start)) {
      chk_inode_put_or_drop(start);
      errno = ENOTDIR;
      return end_pass(run, -1);
    }
    WalkEntry* entry = static_cast<WalkEntry*>(std::calloc(1, sizeof *entry));
    if (!entry) {
      chk_inode_put_or_drop(start);
      errno = ENOMEM;
      return end_pass(run, -1);
    }
    entry->inode = start;
    entry->record = start->record_number;
    entry->depth = 0;
    entry->name_space = -1;
    util_dlist_append(&entry->link, run->depth_lists.slots[0]);
    if (chk_hardlink_seen(run, entry) != 0) return end_pass(run, -1);

    if (++passes > kTreeMaxPasses) {
      errno = EIO;
      return end_pass(run, -1);
    }
    std::vector<u64> target_dirs;
    std::map<u64, FirstMet> first_met;
    std::vector<SecondName> second_names;
    WalkDirent ctx{vol,   0,          0,          0,
                   &target_dirs, start_inode, run, &first_met,
                   &second_names};
    status = chk_walk_dir(start, -1, &ctx, run, start_ref, start_inode);
    run->depth = 0;
    {
      // The start directory goes with its list.
      ErrnoKeeper keep;
      free_depth_vector(run);
    }
    if (status == -1) return end_pass(run, -1);
    if (chk_time_is_up(run)) return end_pass(run, status);

    // One link goes for each name the walk took out of an index; the
    // record goes with the last one. Once per call: a restart walks
    // indexes the target has already left.
    if (run->target_ref && !target_done) {
      target_done = true;
      if (target_dirs.empty())
        target_dirs.push_back(run->found ? run->target_parent : kNoRef);
      for (u64 parent : target_dirs) {
        if (chk_delete_inode(run, vol, parent, run->target_ref) != 0) break;
      }
    }

    // Second names of directories go, before any index is rebuilt from
    // the names the records hold.
    if (start_ref == kNoRef) drop_second_names(vol, second_names);

    // Each queued directory gets its index rebuilt beside the old one,
    // which stays until the new one is complete. The time limit is tested
    // before a rebuild starts, never inside one.
    bool restart = false;
    for (DListLink* l = run->rebuild_list.next; l != &run->rebuild_list;
         l = l->next) {
      if (chk_time_is_up(run)) return end_pass(run, status);
      const u64 ref = OAK_DLIST_ENTRY(l, RebuildNode, link)->ref;
      Inode* dir = inode_fetch(vol, ref);
      if (!dir) continue;
      if (chk_rebuild_dir_index(vol, dir, run) != 0) {
        // The old index is still in place: another pass would meet the
        // same damage and fail the same way.
        chk_inode_put_or_drop(dir);
        return end_pass(run, -1);
      }
      if (!run->target_ref && start_ref == kNoRef &&
          FileRecord::link_count(dir->record) == 1)
        restart = true;
      // A release whose write fails must not keep the inode either.
      if (chk_inode_put_or_drop(dir) != 0) status = -1;
    }
    end_pass(run, status);
    if (!restart) return status;
  }
}

int chk_walk_dir(Inode* dir, s32, WalkDirent* ctx, CheckRun* run,
                 u64 start_ref, u64 start_inode) {
  ++run->depth;
  if (push_depth_list(run) != 0) {
    --run->depth;
    return -1;
  }
  int status = 0;
  bool broken = false;
  bool lists_target = false;
  const u8 was_system = ctx->in_system_tree;
  if (dir->record_number == SystemRecord::kExtend) ctx->in_system_tree = 1;
  // A tree deeper than any path can name is left unlisted rather than
  // walked until the stack gives out.
  if (run->depth <= kWalkMaxDepth) {
    int r;
    if (start_ref != kNoRef) {
      // The caller knows this index is damaged: it is rebuilt unread.
      r = -1;
      errno = EIO;
    } else {
      s64 pos = 0;
      ctx->saw_target = 0;
      ctx->listing = dir->record_number;
      // A directory the scan listed whole with every entry good hands the
      // callback what a listing would; with a target to find, every name
      // counts and the listing is made.
      const DirReplay* replay =
          !run->target_ref && chk_record_table_valid(run->records, dir->volume)
              ? chk_record_table_replay(run->records, dir->record_number)
              : nullptr;
      r = replay ? replay_listing(*replay, ctx)
                 : chk_readdir(dir, &pos, ctx, chk_walk_filldir);
      lists_target = r == 0 && ctx->saw_target;
      ctx->saw_target = 0;
    }
    if (r != 0 && errno != EIO) status = -1;
    broken = r != 0 && errno == EIO;
  }

  // The children of a directory that lists the target are walked too: the
  // target's other names may be below it.
  if (status == 0 && !broken) {
    DListLink* head = depth_head(run);
    for (DListLink* l = head->next; l != head; l = l->next) {
      // Each entry was noted in the visited tree when it was queued.
      WalkEntry* e = OAK_DLIST_ENTRY(l, WalkEntry, link);
      if (!e->inode) {
        e->inode = inode_fetch(dir->volume, e->record);
        if (!e->inode) {
          status = -1;
          break;
        }
      }
      // An index entry may call a file a directory; there is nothing to
      // walk in it.
      if (is_directory_record(e->inode))
        status = chk_walk_dir(e->inode, e->name_space, ctx, run, start_ref,
                              start_inode);
      // Its walk is over: holding every sibling open until the whole
      // directory is done would cost one record per subdirectory.
      if (chk_inode_put_or_drop(e->inode) != 0) status = -1;
      e->inode = nullptr;
      if (status != 0 || chk_time_is_up(run)) break;
    }
  }

  if (status == 0 && (broken || lists_target)) {
    if (lists_target) {
      run->found = 1;
      run->target_parent = dir->record_number;
    }
    if (queue_rebuild(run, dir->record_number) != 0) status = -1;
  }
  ctx->in_system_tree = was_system;
  pop_depth_list(run);
  --run->depth;
  return status;
}

int chk_readdir(Inode* dir, s64* position, WalkDirent* ctx,
                int (*callback)(void*, const u16*, u8, u8, s64, u64, u32)) {
  if (!dir || !dir->record || !dir->volume || !position || !ctx ||
      !callback) {
    errno = EINVAL;
    return -1;
  }
  if (!is_directory_record(dir)) {
    errno = ENOTDIR;
    return -1;
  }
  Volume* vol = dir->volume;
  const s64 record_bytes = vol->record_bytes;
  HandleOwner alloc(
      attr_acquire(dir, AT_INDEX_ALLOCATION, I30Name, kI30NameUnits));
  s64 alloc_bytes = 0;
  if (alloc) {
    alloc_bytes = dir_index_alloc_bytes(vol, alloc.get());
    if (alloc_bytes < 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  const s64 end = record_bytes + alloc_bytes;
  if (*position >= end) return 0;
  if (*position < 0) {
    errno = EINVAL;
    return -1;
  }

  ctx->from_unused_block = 0;
  if (*position == 0) {
    const u64 self =
        mref_make(dir->record_number, FileRecord::sequence(dir->record));
    if (callback(ctx, kDots, 1, NS_POSIX, 0, self, kDirType) != 0) return -1;
    *position = 1;
  }
  if (*position == 1) {
    const u64 parent = dir_parent_reference(dir);
    if (parent == kNoRef) {
      if (errno != ENOMEM) errno = EIO;
      return -1;
    }
    if (callback(ctx, kDots, 2, NS_POSIX, 1, parent, kDirType) != 0)
      return -1;
    *position = 2;
  }

  AttrSearch* raw_search = nullptr;
  u8* root = index_root_locate(dir, I30Name, kI30NameUnits, &raw_search);
  SearchOwner search(raw_search);
  if (!root) {
    if (errno == ENOENT || errno == EINVAL) errno = EIO;
    return -1;
  }
  // A directory's index is of names: one that says it indexes another type
  // or collates another way is no directory index at all.
  if (IndexRootValue::indexed_type(root) != AT_FILE_NAME ||
      IndexRootValue::collation_rule(root) != COLLATE_FILE_NAME) {
    errno = EIO;
    return -1;
  }
  const u32 block_size = IndexRootValue::block_size(root);
  if (!index_block_size_ok(block_size)) {
    errno = EIO;
    return -1;
  }
  const int block_log = log2_of(block_size);
  const u8 shift = block_size < vol->cluster_bytes ? 9 : vol->cluster_shift;

  const u8* rnode = IndexRootValue::node(root);
  // The entries must fill the root exactly: a length that claims more or
  // less than they hold is a root edited half-way.
  {
    const u8* rend = rnode + IndexNodeHeader::index_length(rnode);
    const u8* e = rnode + IndexNodeHeader::entries_offset(rnode);
    u64 sum = 0;
    for (;;) {
      if (!entry_whole(e, rend)) {
        errno = EIO;
        return -1;
      }
      sum += IndexKeyEntry::length(e);
      if (IndexKeyEntry::flags(e) & IE_END) break;
      e += IndexKeyEntry::length(e);
    }
    if (sum + kRootHeaderBytes != IndexNodeHeader::index_length(rnode)) {
      errno = EIO;
      return -1;
    }
    // An inner root needs the blocks it points into.
    if ((IndexNodeHeader::flags(rnode) & kIndexNodeHasChildren) && !alloc) {
      errno = EIO;
      return -1;
    }
  }
  if (*position < record_bytes) {
    if (list_node(dir, position, shift, 0, root, rnode, *position, 0, ctx,
                  callback) != 0)
      return -1;
    *position = record_bytes;
    if (!alloc) return 0;
  }

  HandleOwner bitmap(attr_acquire(dir, AT_BITMAP, I30Name, kI30NameUnits));
  if (!bitmap) {
    if (errno != ENOMEM) errno = EIO;
    return -1;
  }
  std::vector<u8> buf(block_size);
  const s64 rel = *position - record_bytes;
  const s64 first_block = rel >> block_log;
  const s64 first_offset = rel & (static_cast<s64>(block_size) - 1);
  const s64 blocks = (alloc_bytes + block_size - 1) >> block_log;
  const s64 bitmap_bytes = bitmap->data_size;
  if (bitmap_bytes < 0 || (first_block < blocks && first_block / 8 >= bitmap_bytes)) {
    errno = EIO;
    return -1;
  }
  std::vector<u8> chunk(kBitmapChunk);
  BlockReader blocks_in(alloc.get(), block_size);
  bool stop = false;
  for (s64 byte = first_block / 8;
       !stop && byte < bitmap_bytes && byte * 8 < blocks;) {
    const s64 want =
        bitmap_bytes - byte < kBitmapChunk ? bitmap_bytes - byte : kBitmapChunk;
    if (attr_read_at(bitmap.get(), byte, want, chunk.data()) != want) {
      errno = EIO;
      return -1;
    }
    const s64 bit_end = (byte + want) * 8 < blocks ? (byte + want) * 8 : blocks;
    const s64 chunk_first = byte * 8;
    for (s64 n = byte == first_block / 8 ? first_block : chunk_first;
         n < bit_end; ++n) {
      const bool used =
          chunk[static_cast<std::size_t>(n / 8 - byte)] & (1u << (n % 8));
      // The first block of each bitmap chunk is passed over when free.
      if (!used && n == chunk_first) continue;
      const s64 vcn = (n << block_log) >> shift;
      const s64 got = (vcn << shift) == (n << block_log)
                          ? blocks_in.read(n, buf.data())
                          : attr_read_protected(alloc.get(), vcn << shift, 1,
                                                block_size, buf.data());
      if (used) {
        if (got != 1) {
          if (got >= 0 || errno != ENOMEM) errno = EIO;
          return -1;
        }
        if (!index_block_sane(buf.data(), block_size, vcn, true)) {
          errno = EIO;
          return -1;
        }
      } else {
        if (got == 0) {
          stop = true;
          break;
        }
        // A free block keeps whatever it held when it was given up; what
        // does not read as a block now is simply not one.
        if (got != 1 || !IndxBlock::is_indx(buf.data()) ||
            !index_block_sane(buf.data(), block_size, vcn, true))
          continue;
      }
      const s64 from = n == first_block ? first_offset : 0;
      if (list_node(dir, position, shift, 1, buf.data(),
                    IndxBlock::node(buf.data()), from, used ? 0 : 1, ctx,
                    callback) != 0)
        return -1;
    }
    byte += want;
  }
  *position = end;
  return 0;
}

int chk_walk_filldir(void* data, const u16* name, u8 name_length, u8 name_space,
                     s64, u64 mref, u32 type) {
  WalkDirent* ctx = static_cast<WalkDirent*>(data);
  CheckRun* run = ctx->run;
  // "." and ".." are the directory itself and its parent, compared as
  // UTF-16: no locale text can make them look broken.
  if (type == kDirType &&
      ((name_length == 1 && name[0] == '.') ||
       (name_length == 2 && name[0] == '.' && name[1] == '.')))
    return 0;
  const u64 record = mref_record(mref);
  // The system files are checked by their own phases; $Extend is a
  // directory like any other and its index is walked like one.
  if (record < kSystemRecords && record != SystemRecord::kExtend) return 0;
  // A free block's entries are what the directory held once: they neither
  // name the target in it nor add directories to walk.
  if (ctx->from_unused_block) return 0;
  if (run->target_ref && record == mref_record(run->target_ref)) {
    ctx->saw_target = 1;
    if (ctx->target_dirs) {
      try {
        ctx->target_dirs->push_back(ctx->listing);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
      }
    }
    return 0;
  }
  if (type != kDirType) return 0;
  WalkEntry* e = static_cast<WalkEntry*>(std::calloc(1, sizeof *e));
  if (!e) {
    errno = ENOMEM;
    return -1;
  }
  e->record = record;
  e->depth = run->depth;
  e->name_space = name_space;
  DListLink* head = depth_head(run);
  if (!head) {
    std::free(e);
    errno = EINVAL;
    return -1;
  }
  // A directory reached twice in a pass (its Win32 and DOS names, a hard
  // link, a cycle of damaged indexes) is queued and walked once; the
  // visited tree answers in log time where the depth list would not.
  const int seen = chk_hardlink_seen(run, e);
  if (seen != 0) {
    std::free(e);
    if (seen < 0) return -1;
    return note_second_name(ctx, record, name, name_length, name_space);
  }
  util_dlist_append(&e->link, head);
  if (ctx->first_met) {
    try {
      ctx->first_met->emplace(record, FirstMet{ctx->listing, name_space});
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
  }
  return 0;
}

int chk_check_index_entry(Inode* dir, Volume* vol, const u8* entry,
                          int from_unused_block, bool compare_sizes) {
  const u64 ref = IndexKeyEntry::file_ref(entry);
  const u64 record = mref_record(ref);
  const u8* key = IndexKeyEntry::key(entry);
  errno = EIO;
  if (record >= mft_record_total(vol)) return -1;

  Inode* raw = nullptr;
  if (from_unused_block) {
    const u32 had = vol->state_bits & VS_PROBE_UNUSED;
    vol->state_bits |= VS_PROBE_UNUSED;
    raw = chk_inode_fetch_mend(vol, ref);
    const int e = errno;
    if (!had) vol->state_bits &= ~VS_PROBE_UNUSED;
    errno = e;
    if (!raw && (e == EIO || e == ENOENT)) return 0;
  } else {
    // The walk meets the file first: one that lost only its standard
    // information is mended here, not taken for a broken directory.
    raw = chk_inode_fetch_mend(vol, ref);
  }
  if (!raw) {
    if (errno != ENOMEM) errno = EIO;
    return -1;
  }
  InodeOwner ni(raw);
  if (FileRecord::sequence(ni->record) != mref_sequence(ref) ||
      FileRecord::base_reference(ni->record) != 0) {
    errno = EIO;
    return -1;
  }
  // The key is a copy of the file's $FILE_NAME under this directory.
  if (!key_parent_is(key, dir->record_number,
                     FileRecord::sequence(dir->record))) {
    errno = EIO;
    return -1;
  }
  const int match = has_matching_name(ni.get(), dir->record_number, key);
  if (match <= 0) {
    if (match == 0 || errno != ENOMEM) errno = EIO;
    return -1;
  }
  if (!from_unused_block) chk_mend_directory_flag(ni.get());
  // A directory's entries carry no sizes (the refresh writes 0), whatever
  // data it holds.
  if (compare_sizes && !is_directory_record(ni.get()) &&
      !(FileNameValue::file_attributes(key) & FA_HAS_NAME_INDEX) &&
      record >= kFirstSizedRecord) {
    const int differ = data_sizes_differ(ni.get(), key);
    if (differ < 0) return -1;
    // A free block's copy of the entry is as old as the block.
    if (differ && !from_unused_block &&
        inode_update_dir_entries(ni.get(), dir) != 0)
      return -1;
  }
  if (chk_inode_put_or_drop(ni.release()) != 0) return -1;
  return 0;
}

int chk_depth_list_has(CheckRun* run, u64 record, s32 name_space) {
  DListLink* head = depth_head(run);
  if (!head) return 0;
  for (DListLink* l = head->next; l != head; l = l->next) {
    const WalkEntry* e = OAK_DLIST_ENTRY(l, WalkEntry, link);
    if (e->record != record) continue;
    if (e->name_space == -1 || e->name_space == name_space ||
        (e->name_space & name_space))
      return 1;
  }
  return 0;
}

int chk_hardlink_seen(CheckRun* run, WalkEntry* entry) {
  // Every directory is noted, not only those with several links: damaged
  // parent references can make a cycle of directories that each have one.
  if (chk_tree_find(run->visited, &entry->record, chk_u64_order)) return 1;
  u64* item = static_cast<u64*>(std::malloc(sizeof(u64)));
  if (!item) {
    errno = ENOMEM;
    return -1;
  }
  *item = entry->record;
  run->visited = chk_tree_insert(run->visited, item, chk_u64_order);
  if (!chk_tree_find(run->visited, item, chk_u64_order)) {
    std::free(item);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}
int chk_prelist_dir(Volume* vol, CheckRun* run, Inode* dir, EntryQueue* queue) {
  if (!vol || !run || !dir || !queue) {
    errno = EINVAL;
    return -1;
  }
  DirReplay* replay = nullptr;
  if (run->records) {
    try {
      replay = &run->records->replays[dir->record_number];
      *replay = DirReplay{};
    } catch (const std::bad_alloc&) {
      replay = nullptr;
    }
  }
  WalkDirent ctx{vol, 0, 0, dir->record_number, nullptr, 0, run, nullptr,
                 nullptr, queue, replay};
  s64 pos = 0;
  const int rc = chk_readdir(dir, &pos, &ctx, note_call);
  if (rc != 0 && replay) {
    ErrnoKeeper keep;
    run->records->replays.erase(dir->record_number);
  }
  return rc;
}

void chk_tree_walk_release_cache(CheckRun* run) {
  if (!run) return;
  ErrnoKeeper keep;
  mft_cache_free(run->walk_cache);
  run->walk_cache = nullptr;
}

// --- The depth lists and the rebuild list.

void chk_queued_dir_free(WalkEntry* entry) {
  if (!entry) return;
  if (entry->inode) {
    ErrnoKeeper keep;
    inode_release(entry->inode);
  }
  std::free(entry);
}

void chk_depth_list_clear(DListLink* head) {
  DListLink* l = head->next;
  while (l != head) {
    DListLink* next = l->next;
    chk_queued_dir_free(OAK_DLIST_ENTRY(l, WalkEntry, link));
    l = next;
  }
  util_dlist_init(head);
}

void chk_mref_list_clear(DListLink* head) {
  if (!head->next) {
    util_dlist_init(head);
    return;
  }
  chk_list_free_all(head);
}

}  // namespace oak
