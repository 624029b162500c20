// The names sleuthkit's fls lists on an image: the oracle the directory
// tests compare a tree with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/types.h"
#include "testing/ntfs_image.h"
#include "testing/temp_file.h"

namespace oak::testing {

// fls -r -p: "/path" -> record of every allocated name (a named stream is
// listed as "file:stream"). Deleted names (marked *) are left out, and with
// `skip_untyped` the untyped ("-/r") entries sleuthkit digs out of index
// slack too. A failing fls is a test failure.
inline std::map<std::string, u64> fls_names(const TempFile& img,
                                            bool skip_untyped = false) {
  const ProgramResult r =
      run_program({program_path("fls"), "-r", "-p", img.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, u64> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") != std::string::npos ||
        (skip_untyped && line.compare(0, 2, "-/") == 0))
      continue;
    const auto sp = line.find(' ');
    const std::string ref = line.substr(sp + 1, tab - sp - 1);
    if (ref.empty() || ref[0] == '*') continue;
    // Built by insert: GCC 12 at -O3 misreads "/" + substr as overlapping.
    std::string path = line.substr(tab + 1);
    path.insert(path.begin(), '/');
    out[path] = std::stoull(ref.substr(0, ref.find('-')));
  }
  return out;
}

}  // namespace oak::testing
