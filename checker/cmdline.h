// The oakrun command line: one device operand and the options below, parsed
// into chk_options.
//
//   short string "-acmCdi:t:fF:w:uhMDbePSOvVsp" (operands returned in place)
//   22 long options, each returning its short letter; -d has no long form
//   values: separate (-t 60, --timeout 60), attached (-t60), --timeout=60
//
// Every value and operand is outside input: a value that is not a whole
// decimal number in range, an empty path, a second operand or a second -F
// is a usage error. The program prints nothing; the outcome is the status.
#pragma once

#include "checker/checker.h"

namespace oak {

// Results of chk_parse_args.
enum ChkParseResult : int {
  CHK_PARSE_USAGE = -1,  // usage error, -h, unknown option, missing value
  CHK_PARSE_STOP = 0,    // -V: stop at once
  CHK_PARSE_GO = 1,
};

// Parses argv into *opts (cleared first, defaults set) without touching the
// streams or ending the process. Restarts getopt, so it may be called again.
int chk_parse_args(int argc, char** argv, CheckOptions* opts);

// The program's parser: chk_parse_args into chk_options, then flushes both
// streams and makes standard error a duplicate of standard output. Returns 1
// to go on, 0 to stop (-V, failed duplication: main returns 1); a usage
// error ends the process with status 1 (chk_usage).
int chk_parse_options(int argc, char** argv);

// Ends the process with status 1, writing nothing.
[[noreturn]] void chk_usage();

}  // namespace oak
