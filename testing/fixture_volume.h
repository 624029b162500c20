// A test volume filled by the library itself: an oakform volume on which
// the directory create and link calls and the write path lay down a known
// tree, and the description of what they made, so that a test can say
// exactly what must still be there afterwards.
//
// The tree (every content drawn from one seeded generator, so a seed gives
// the same bytes and, on the same image, the same record numbers):
//   /docs, /docs/deep/er/still (nested directories)
//   /many: 160 files with long names, enough for a root and two levels of
//          index blocks
//   files of many sizes: empty, resident, several clusters, a sparse file
//          with data around holes, and two files written in turns one
//          cluster at a time, so fragmented that their runs need an
//          attribute list
//   hard links to one file in three directories
//   Win32 + DOS name pairs, one name valid for both, lone Win32 and POSIX
//          names
//   named streams beside the unnamed $DATA
//   object ids, a symbolic link, block and character devices, a FIFO and a
//          socket
//   files sharing security id 0x100 of $Secure and files with their own
//          descriptor
//   /packed, a compressed directory, holding compressed.txt (label
//          "compressed"): text in compressed blocks, a zero block stored as
//          a hole and a last block closed by the flush
//   and, given last of all to /streams/object-only (label "object id"), an
//          $EA with its $EA_INFORMATION and a $LOGGED_UTILITY_STREAM "$EFS",
//          both non-resident on every geometry
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "testing/temp_file.h"

namespace oak {
struct Inode;
struct Volume;
}

namespace oak::testing {

// One name of one file: the directory's path ("" for the root, else
// "/a/b"), the name, its name space and the record it names.
struct FixtureName {
  std::string dir;
  std::string name;
  u8 name_space;
  u64 record;
  std::string path() const { return dir + "/" + name; }
};

struct FixtureStream {
  std::string name;  // empty: the unnamed $DATA
  std::vector<u8> content;
  u64 hash;  // 64-bit FNV-1a of content
};

// An attribute of a file other than its $DATA streams: its whole value.
struct FixtureAttr {
  u32 type;
  std::string name;  // empty: unnamed
  std::vector<u8> content;
  u64 hash;  // 64-bit FNV-1a of content
};

struct FixtureFile {
  u64 record;
  u32 type;  // mode bits & 0xf000 (files/dir_create.h)
  u16 links;
  std::string label;  // what the file is there for
  std::vector<FixtureStream> streams;  // unnamed first, when there is one
  std::vector<FixtureAttr> attrs;      // $EA, $LOGGED_UTILITY_STREAM, ...
  std::vector<u8> object_id;           // 16 bytes, or empty
  u32 security_id;                     // 0: its own descriptor
  bool needs_alist = false;
  bool sparse = false;
};

struct FixtureVolume {
  std::vector<FixtureName> names;
  std::vector<FixtureFile> files;
  u64 many_record = 0;  // the directory that needs index blocks

  const FixtureFile* file(u64 record) const;
  const FixtureFile* file_labelled(const std::string& label) const;
  std::vector<const FixtureName*> names_of(u64 record) const;
  std::vector<const FixtureName*> names_in(const std::string& dir) const;
};

u64 fixture_hash(const std::vector<u8>& bytes);

// Gives the file the 16-byte object id `id`, indexed in $ObjId. 0 or -1
// with errno.
int fixture_set_object_id(Inode* ni, const std::vector<u8>& id);

// A new empty file (or directory) `name` in `dir` with the default
// descriptor: the open, dirty Inode the caller releases, or null with errno.
// For the tests of the layers below files/, which may not include it.
Inode* fixture_create(Inode* dir, const std::vector<u16>& name, bool directory);

// Fills the mounted (read-write) volume. False with the reason in *why.
// Every inode it opened is released again; the caller unmounts.
bool fixture_build(Volume* vol, u64 seed, FixtureVolume* out,
                   std::string* why);

// Formats a new image with `oakform` (16 MiB unless given; `format_args`
// are passed to oakform before the image, e.g. {"-c", "512"}), mounts it,
// fills it and unmounts it. Null with the reason in *why.
std::unique_ptr<TempFile> fixture_image(
    const std::string& oakform, u64 seed, FixtureVolume* out, std::string* why,
    s64 size = 16 << 20, const std::vector<std::string>& format_args = {});

}  // namespace oak::testing
