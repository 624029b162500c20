/*
 * Adds a key where a failed lookup ends; a full node is first given room and the lookup repeated.
 * The directory variant wraps a $FILE_NAME value in an entry and runs the generic insertion on a
 * cursor of its own. A changed block is only marked dirty in the cursor, so the directory variant
 * reports success from the result of freeing it.
 */
#include "attrs/index_insert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/filename.h"
#include "attrs/index_edit_detail.h"
#include "attrs/index_split.h"
#include "attrs/inode.h"
#include "core/owners.h"

namespace oak {

using namespace index_detail;

int index_insert_entry(IndexCursor* c, const u8* entry) {
  if (!c || !c->inode || !entry) {
    errno = EINVAL;
    return -1;
  }
  const u32 len = IndexKeyEntry::length(entry);
  const u32 key_len = IndexKeyEntry::key_length(entry);
  const u32 tail = entry_has_child(entry) ? 8 : 0;
  // The minimum length is tested first because the subtraction after it is unsigned and would wrap
  // for a shorter entry.
  if (len < IndexKeyEntry::kHeaderBytes + tail || len % 8 != 0 || key_len == 0 ||
      key_len > len - IndexKeyEntry::kHeaderBytes - tail ||
      (IndexKeyEntry::flags(entry) & IE_END)) {
    errno = EINVAL;
    return -1;
  }
  // The caller keeps its entry; the copy drops any child VCN, since the new key goes in at a leaf.
  MallocPtr<u8> leaf(tail ? index_entry_dup_as_leaf(entry) : index_entry_dup(entry));
  if (!leaf) return -1;
  const u32 leaf_len = IndexKeyEntry::length(leaf.get());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (index_seek_key(IndexKeyEntry::key(leaf.get()), static_cast<int>(key_len),
                       c) == 0) {
      index_cursor_reset(c);
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    // An entry that could not live in an empty block (as an inner entry,
    // beside an end entry with a child) would split nodes for ever.
    if (leaf_len + 8 + kEndNodeEntryBytes > block_capacity(c->block_size)) {
      // This check has to follow the lookup, which sets c->block_size.
      errno = ENOSPC;
      return -1;
    }
    u8* node = cursor_node(c);
    const u64 want = static_cast<u64>(IndexNodeHeader::index_length(node)) + leaf_len;
    if (want <= IndexNodeHeader::allocated_size(node)) {
      if (node_put(node, leaf.get(), c->entry) != 0) return -1;
      index_cursor_mark_dirty(c);
      if (c->in_root) root_mark_dirty(c);
      return 0;
    }
    const int r = c->in_root ? index_root_make_room(c, static_cast<u32>(want))
                             : index_split(c);
    // Any other result starts over, even if the root merely grew: node and c->entry may point at
    // bytes that have moved.
    if (r == -1) return -1;
    inode_set_dirty(c->inode);
    if (index_cursor_reset(c) != 0) return -1;
  }
  errno = EIO;
  return -1;
}

int index_insert_filename(Inode* dir, const u8* value, std::size_t value_bytes,
                          u64 mref) {
  if (!dir || !value || !filename_value_fits(value, value_bytes)) {
    errno = EINVAL;
    return -1;
  }
  // The size follows the name length, so bytes after the name are not copied. A one-unit name has
  // a 68-byte key; with the 16-byte header that is 84, rounded up to 88.
  const u32 key_len = FileNameValue::bytes_for(FileNameValue::name_length(value));
  const u32 len = (key_len + IndexKeyEntry::kHeaderBytes + 7) & ~7u;
  MallocPtr<u8> e(static_cast<u8*>(std::calloc(1, len)));
  if (!e) {
    errno = ENOMEM;
    return -1;
  }
  IndexKeyEntry::set_file_ref(e.get(), mref);
  IndexKeyEntry::set_length(e.get(), static_cast<u16>(len));
  IndexKeyEntry::set_key_length(e.get(), static_cast<u16>(key_len));
  std::memcpy(e.get() + IndexKeyEntry::kKey, value, key_len);
  IndexCursor* c = index_cursor_new(dir, I30Name, kI30NameUnits);
  if (!c) return -1;
  int r = index_insert_entry(c, e.get());
  if (r != 0) {
    // Keeps the insertion's errno, such as EEXIST, while the cursor is freed.
    ErrnoKeeper keep;
    index_cursor_free(c);
    return -1;
  }
  return index_cursor_free(c);
}

}  // namespace oak
