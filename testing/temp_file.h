// Test helpers: temporary image files that clean up after themselves, and a
// way to run one of the programs and collect its exit status and output.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"

namespace oak::testing {

// A file under $TMPDIR (or /tmp) of the given size (sparse), removed when the
// object goes out of scope.
class TempFile {
 public:
  explicit TempFile(s64 size = 0, const std::string& tag = "oak");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::vector<u8> read_all() const;
  std::vector<u8> read(s64 offset, s64 count) const;
  void write(s64 offset, const void* data, s64 count) const;
  s64 size() const;

 private:
  std::string path_;
};

struct ProgramResult {
  int status;  // exit status, or 128 + signal number when killed
  std::string out;  // standard output and standard error, interleaved
};

// Runs `argv[0]` with the arguments, no shell involved, standard input
// /dev/null, and waits for it. `env` entries of the form NAME=VALUE are set
// in the child (others inherited).
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});

// Hex digest of the file's bytes (a 64-bit FNV-1a over the whole file); used
// to show a device was not modified.
std::string file_digest(const std::string& path);

}  // namespace oak::testing
