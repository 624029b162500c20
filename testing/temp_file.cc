/*
 * Creates temporary files, reads and writes them by offset, runs child programs and digests files.
 * A TempFile keeps just its path between calls: each read or write opens the file anew and closes
 * it, so other processes can work on the file in between. run_program catches the child's output
 * in a TempFile of its own and reads it back after the child has ended. In TempFile, a failed
 * create, open or write throws std::runtime_error, while a read that stops early returns the bytes
 * it got.
 */
#include "testing/temp_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace oak::testing {

namespace {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

TempFile::TempFile(s64 size, const std::string& tag) {
  std::string tmpl = temp_dir() + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = buf.data();
  if (size > 0 && ftruncate(fd, size) != 0) {
    // The destructor does not run when a constructor throws, so the file has to be removed here.
    close(fd);
    unlink(path_.c_str());
    throw std::runtime_error("ftruncate failed");
  }
  close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

s64 TempFile::size() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::vector<u8> TempFile::read_all() const { return read(0, size()); }

std::vector<u8> TempFile::read(s64 offset, s64 count) const {
  std::vector<u8> out(static_cast<size_t>(count));
  int fd = open(path_.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open failed");
  s64 got = 0;
  while (got < count) {
    ssize_t n = pread(fd, out.data() + got, count - got, offset + got);
    if (n <= 0) break;
    got += n;
  }
  close(fd);
  out.resize(static_cast<size_t>(got));
  return out;
}

void TempFile::write(s64 offset, const void* data, s64 count) const {
  int fd = open(path_.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("open failed");
  s64 done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, static_cast<const char*>(data) + done, count - done,
                       offset + done);
    if (n <= 0) break;
    done += n;
  }
  close(fd);
  if (done != count) throw std::runtime_error("short write");
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  // The output goes to a file, not a pipe, so the child cannot stall on a full pipe while the
  // parent sits in waitpid.
  TempFile out_file(0, "oak-out");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& o : env) {
      auto eq = o.find('=');
      // The comparison takes in the '=': an override TZ=UTC compares three characters, which drops
      // an inherited TZ but keeps TZDIR.
      if (entry.compare(0, eq + 1, o, 0, eq + 1) == 0) overridden = true;
    }
    if (!overridden) env_store.push_back(entry);
  }
  for (const auto& o : env) env_store.push_back(o);
  std::vector<char*> envp;
  // These pointers reach into env_store, which must not grow from here on.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.path().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  // The actions run in order, so descriptor 1 is already the file; sharing its offset keeps the
  // two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + argv[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  ProgramResult res;
  // Exit code 3 gives 3; death by signal 9 gives 137.
  res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus)
                                  : 128 + WTERMSIG(wstatus);
  auto bytes = out_file.read_all();
  res.out.assign(bytes.begin(), bytes.end());
  return res;
}

std::string file_digest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  u64 h = 1469598103934665603ull;
  std::vector<u8> buf(1 << 20);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      h ^= buf[i];
      h *= 1099511628211ull;
    }
  }
  close(fd);
  // Sixteen zero-padded hex digits and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(h));
  return text;
}

}  // namespace oak::testing
