#include "formatter/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/msg.h"
#include "core/ntfs_time.h"

namespace oak {

FormatOptions mkf_opts;

void mkf_options_init(FormatOptions* o) {
  if (!o) return;
  std::memset(o, 0, sizeof(*o));
  o->quick = 1;
  o->heads = -1;
  o->partition_start = -1;
  o->sector_size = -1;
  o->sectors_per_track = -1;
  o->mft_zone_multiplier = -1;
  o->sector_count = -1;
  o->cluster_size = -1;
}

namespace {

// Converts the whole text with base 0 into [lo, hi]. An empty text is 0.
bool parse_whole(const char* text, long long lo, long long hi,
                 long long* out) {
  if (*text == '\0') {
    *out = 0;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  // A saturated conversion would store a value nobody typed; refuse it.
  if (errno == ERANGE || end == text || *end != '\0') return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int mkf_parse_long(const char* text, const char* value_name, s32* value) {
  if (!text || !value_name || !value) return 0;
  if (*value >= 0) return 0;
  long long v;
  if (!parse_whole(text, INT32_MIN, INT32_MAX, &v)) return 0;
  *value = static_cast<s32>(v);
  return 1;
}

int mkf_parse_s64(const char* text, const char* value_name, s64* value) {
  if (!text || !value_name || !value) return 0;
  if (*value >= 0) return 0;
  long long v;
  if (!parse_whole(text, LLONG_MIN, LLONG_MAX, &v)) return 0;
  *value = static_cast<s64>(v);
  return 1;
}

s64 mkf_time_now() {
  s64 seconds = mkf_opts.zero_time ? 0 : static_cast<s64>(std::time(nullptr));
  return util_time_from_unix(seconds, 0);
}

void mkf_usage() {}
void mkf_version() {}

namespace {

const char kShortOptions[] = "-c:CfdDFhH:IL:np:qQs:S:TUvVz:lN";

const struct option kLongOptions[] = {
    {"cluster-size", required_argument, nullptr, 'c'},
    {"large-file-records", no_argument, nullptr, 'l'},
    {"enable-short-filenames", no_argument, nullptr, 'N'},
    {"debug", no_argument, nullptr, 'Z'},
    {"enable-compression", no_argument, nullptr, 'C'},
    {"fast", no_argument, nullptr, 'f'},
    {"discard", no_argument, nullptr, 'd'},
    {"secure-discard", no_argument, nullptr, 'D'},
    {"force", no_argument, nullptr, 'F'},
    {"heads", required_argument, nullptr, 'H'},
    {"help", no_argument, nullptr, 'h'},
    {"label", required_argument, nullptr, 'L'},
    {"mft-zone-multiplier", required_argument, nullptr, 'z'},
    {"no-action", no_argument, nullptr, 'n'},
    {"no-indexing", no_argument, nullptr, 'I'},
    {"partition-start", required_argument, nullptr, 'p'},
    {"quick", no_argument, nullptr, 'Q'},
    {"quiet", no_argument, nullptr, 'q'},
    {"sector-size", required_argument, nullptr, 's'},
    {"sectors-per-track", required_argument, nullptr, 'S'},
    {"with-uuid", no_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"zero-time", no_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

// A geometry value may be given once and must not be negative: a negative
// number would silently mean "not given" and the device would be probed
// instead of what was asked.
bool parse_geometry32(const char* text, s32* field) {
  return mkf_parse_long(text, "value", field) && *field >= 0;
}
bool parse_geometry64(const char* text, s64* field) {
  return mkf_parse_s64(text, "value", field) && *field >= 0;
}

}  // namespace

int mkf_parse_options(int argc, char** argv, FormatOptions* o) {
  if (!argv || !o) return 0;
  int errors = 0;
  int versions = 0;
  opterr = 0;
  optind = 0;  // full re-initialisation, so a process may parse again
  auto operand = [&](char* text) {
    if (!o->device_path) {
      o->device_path = text;
    } else if (!parse_geometry64(text, &o->sector_count)) {
      errors++;
    }
  };
  for (;;) {
    int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1:  // an operand, in place
        operand(optarg);
        break;
      case 'c':
        if (!parse_geometry32(optarg, &o->cluster_size)) errors++;
        break;
      case 'l': o->large_records = 1; break;
      case 'N': o->short_names = 1; break;
      case 'Z': msg_levels_add(MSG_DEBUG | MSG_TRACE | MSG_QUIET | MSG_VERBOSE);
        break;
      case 'C': o->enable_compression = 1; break;
      case 'f':
      case 'Q': o->quick = 1; break;
      case 'd': o->discard = 1; break;
      case 'D': o->secure_discard = 1; break;
      case 'F': o->force = 1; break;
      case 'H':
        if (!parse_geometry32(optarg, &o->heads)) errors++;
        break;
      case 'h': errors++; break;
      case 'L':
        if (o->label) {
          errors++;
        } else {
          o->label = optarg;
        }
        break;
      case 'z':
        if (!mkf_parse_long(optarg, "mft zone multiplier",
                            &o->mft_zone_multiplier)) {
          errors++;
        }
        break;
      case 'n': o->no_action = 1; break;
      case 'I': o->no_indexing = 1; break;
      case 'p':
        if (!parse_geometry64(optarg, &o->partition_start)) errors++;
        break;
      case 'q': msg_levels_drop(MSG_QUIET | MSG_VERBOSE | MSG_PROGRESS); break;
      case 's':
        if (!parse_geometry32(optarg, &o->sector_size)) errors++;
        break;
      case 'S':
        if (!parse_geometry32(optarg, &o->sectors_per_track)) errors++;
        break;
      case 'U': o->with_uuid = 1; break;
      case 'v': msg_levels_add(MSG_QUIET | MSG_VERBOSE | MSG_PROGRESS); break;
      case 'V': versions++; break;
      case 'T': o->zero_time = 1; break;
      default: {
        // Unknown or missing argument: the logging switches are taken here.
        // An unknown letter inside a cluster of short options leaves optind
        // on the word being scanned; no such word is a logging switch.
        const char* word = nullptr;
        if (optopt == 0 && optind > 0 && optind <= argc) word = argv[optind - 1];
        if (!word || !msg_cli_switch(word)) errors++;
        break;
      }
    }
  }
  // Words after "--" end the option scan but are operands all the same:
  // dropping them would format a whole device when a count was asked for.
  for (int i = optind; i < argc; ++i) operand(argv[i]);
  if (!errors && !versions && !o->device_path) errors++;
  if (versions) mkf_version();
  if (errors) {
    mkf_usage();
    return 0;
  }
  if (versions) return 0;
  return 1;
}

}  // namespace oak
