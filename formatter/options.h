// The formatter's command line: the options record with its defaults, the
// option parser and its two value parsers, and the formatter's clock.
//
//   oakform [options] device [sector-count]
//
// Numeric fields hold -1 for a value not given. Text fields point into the
// argument vector; nothing in the record is owned.
#pragma once

#include "core/types.h"

namespace oak {

struct FormatOptions {
  const char* device_path;  // first operand
  s32 enable_compression;   // -C
  s32 quick;                // -Q, -f (always 1: the zero-fill pass is off)
  s32 force;                // -F
  s32 heads;                // -H
  s32 no_indexing;          // -I
  s32 no_action;            // -n: compute everything, write nothing
  s64 partition_start;      // -p
  s32 sector_size;          // -s
  s32 sectors_per_track;    // -S
  s32 zero_time;            // -T: every time stamp is the Unix epoch
  s32 mft_zone_multiplier;  // -z
  s64 sector_count;         // second operand
  s32 cluster_size;         // -c (0 lets the geometry choose)
  s32 with_uuid;            // -U
  const char* label;        // -L
  s32 discard;              // -d
  s32 secure_discard;       // -D
  s32 large_records;        // -l: 4096-byte MFT records
  s32 short_names;          // -N
};

// The process-wide options record every formatter step reads.
extern FormatOptions mkf_opts;

// Clears the record and sets the defaults; nothing for null.
void mkf_options_init(FormatOptions* options);

// Parses the command line into `options`. 1: run; 0: stop (usage error, -h,
// -V, no device). Writes no text.
int mkf_parse_options(int argc, char** argv, FormatOptions* options);

// The value parsers: a target that already holds a value of 0 or more gives
// 0 (a value may be given once); the whole text must be the number (base 0;
// an empty text is 0); a number out of the target's range gives 0. 1 when
// stored.
int mkf_parse_long(const char* text, const char* value_name, s32* value);
int mkf_parse_s64(const char* text, const char* value_name, s64* value);

// The formatter's clock in NTFS time: the current time, or the Unix epoch
// (116444736000000000) under zero_time.
s64 mkf_time_now();

// The usage and version reports; the program writes no text.
void mkf_usage();
void mkf_version();

}  // namespace oak
