/*
 * Locates test data in the checkout, looks up programs on PATH, and unpacks compressed volumes
 * into temporary images, checking for the data file and gunzip before it starts the shell.
 */
#include "testing/testdata.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace oak::testing {

std::string testdata_path(const std::string& name) {
  return std::string(OAK_SOURCE_DIR) + "/testdata/" + name;
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With <= a trailing colon still yields its empty last element: for "/bin:" start reaches 5, the
  // size, and ./name is tried.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH element means the current directory.
    const std::string candidate =
        end == start ? "./" + name : dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::unique_ptr<TempFile> unpack_test_volume(const std::string& gz_name) {
  const std::string src = testdata_path(gz_name);
  if (access(src.c_str(), R_OK) != 0 || !have_program("gunzip")) return nullptr;
  auto img = std::make_unique<TempFile>(0, "testvol");
  // dd's conv=sparse seeks over zero blocks instead of writing them.
  ProgramResult r = run_program(
      {"/bin/sh", "-c",
       "gunzip -c \"$0\" | dd of=\"$1\" bs=64k iflag=fullblock conv=sparse "
       "status=none && [ -s \"$1\" ]",
       src, img->path()});
  // A pipeline's status is that of its last command, here dd, so a gunzip that wrote nothing shows
  // up through the -s test alone.
  if (r.status != 0) return nullptr;
  return img;
}

}  // namespace oak::testing
