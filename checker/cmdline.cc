#include "checker/cmdline.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace oak {

CheckOptions chk_options;

namespace {

const char kShortOptions[] = "-acmCdi:t:fF:w:uhMDbePSOvVsp";

const struct option kLongOptions[] = {
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"no-progress-bar", no_argument, nullptr, 'P'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"automatic-repair", no_argument, nullptr, 'a'},
    {"fast-check", no_argument, nullptr, 'c'},
    {"mount-check-only", no_argument, nullptr, 'm'},
    {"simulate", no_argument, nullptr, 's'},
    {"no-alloc-check", no_argument, nullptr, 'C'},
    {"no-orphan-check", no_argument, nullptr, 'O'},
    {"no-mft-scan", no_argument, nullptr, 'M'},
    {"no-sync", no_argument, nullptr, 'S'},
    {"file", required_argument, nullptr, 'F'},
    {"inode", required_argument, nullptr, 'i'},
    {"timeout", required_argument, nullptr, 't'},
    {"delete-crosslinked", no_argument, nullptr, 'D'},
    {"delete-crosslinked-if-no-space", no_argument, nullptr, 'e'},
    {"crosslinked-check", no_argument, nullptr, 'b'},
    {"mem", required_argument, nullptr, 'w'},
    {"automatic-mem", no_argument, nullptr, 'u'},
    {"playlog", no_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};

// A whole signed decimal number that fits in s64: optional sign, then
// digits only. Anything else (empty, blanks, trailing text, overflow) is
// refused rather than read as 0 or as its leading digits.
bool parse_number(const char* text, s64* out) {
  if (!text) return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  *out = v;
  return true;
}

// The memory limit is used as a count of MiB; refuse what cannot be one.
constexpr s64 kMaxMemLimitMib = INT64_MAX / (1 << 20);

// One operand: the device when none is set and no error was counted.
void take_operand(const char* arg, CheckOptions* opts, int* errors) {
  if (*errors == 0 && !opts->device_path && arg && *arg)
    opts->device_path = arg;
  else
    ++*errors;
}

}  // namespace

int chk_parse_args(int argc, char** argv, CheckOptions* opts) {
  *opts = CheckOptions{};
  opts->progress = 1;
  opts->mft_readahead = 1;
  opts->sync_device = 1;
  opts->alloc_check = 1;
  opts->orphan_check = 1;
  int help = 0;
  int errors = 0;

  opterr = 0;
  optind = 0;  // full restart of getopt's state
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions,
                          nullptr)) != -1) {
    s64 value = 0;
    switch (c) {
      case 1:
        take_operand(optarg, opts, &errors);
        break;
      case 'f': opts->force++; break;
      case 'h': help++; break;
      case 'P': opts->progress = 0; break;
      case 'V': return CHK_PARSE_STOP;
      case 'a': opts->automatic_repair++; break;
      case 'c': opts->fast_check++; break;
      case 'm': opts->mount_check_only = 1; break;
      case 's': opts->simulate++; break;
      case 'C': opts->alloc_check = 0; break;
      case 'O': opts->orphan_check = 0; break;
      case 'M': opts->mft_readahead = 0; break;
      case 'S': opts->sync_device = 0; break;
      case 'F':
        if (opts->start_path || !optarg || !*optarg)
          errors++;
        else
          opts->start_path = optarg;
        break;
      case 'i':
        if (parse_number(optarg, &value) && value >= 0)
          opts->start_inode = value;
        else
          errors++;
        break;
      case 't':
        // A negative limit is accepted: it never expires.
        if (parse_number(optarg, &value))
          opts->timeout_seconds = value;
        else
          errors++;
        break;
      case 'w':
        if (parse_number(optarg, &value) && value >= 0 &&
            value <= kMaxMemLimitMib)
          opts->mem_limit_mib = value;
        else
          errors++;
        break;
      case 'D': opts->delete_crosslinked++; break;
      case 'e': opts->delete_crosslinked_if_no_space++; break;
      case 'b': opts->crosslinked_check++; break;
      case 'u': opts->automatic_mem++; break;
      case 'p': opts->playlog++; break;
      case '?': help++; break;  // unknown option or missing value
      default: errors++; break;  // -v, -d and anything unhandled
    }
  }
  // Whatever follows "--" is operands too; none may slip by unexamined.
  for (int i = optind; i < argc; ++i) take_operand(argv[i], opts, &errors);
  if (!opts->device_path) errors++;
  return help || errors ? CHK_PARSE_USAGE : CHK_PARSE_GO;
}

void chk_usage() { std::exit(1); }

int chk_parse_options(int argc, char** argv) {
  int r = chk_parse_args(argc, argv, &chk_options);
  if (r == CHK_PARSE_STOP) return 0;
  std::fflush(stdout);
  std::fflush(stderr);
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return 0;
  std::fflush(stdout);
  std::fflush(stderr);
  if (r == CHK_PARSE_USAGE) chk_usage();
  return 1;
}

}  // namespace oak
