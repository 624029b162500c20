// The logging component: one process-wide message state (level mask, format
// flags, output handler), the output handlers, the level prefixes and the
// command-line switches that change the levels.
//
// A message carries exactly one MsgLevel bit and is emitted only when that
// bit is in the level mask. Logging never changes errno: msg_emit and every
// handler save it on entry and put it back before they return.
//
// Handlers take the caller's format and arguments; a text that comes from
// outside (a name read from a file, a device path) is always passed as an
// argument of a constant format ("%s"), never as the format itself.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "core/types.h"

namespace oak {

// MsgLevel: one bit per level.
enum MsgLevel : u32 {
  MSG_DEBUG = 0x1,
  MSG_TRACE = 0x2,
  MSG_QUIET = 0x4,
  MSG_INFO = 0x8,
  MSG_VERBOSE = 0x10,
  MSG_PROGRESS = 0x20,
  MSG_WARNING = 0x40,
  MSG_ERROR = 0x80,
  MSG_SYSERROR = 0x100,  // an error that carries the current errno
  MSG_CRITICAL = 0x200,
  MSG_FLOW = 0x400,      // trace of control flow; always shows the function
};

// MsgFormat: decorations written by the stream handler.
enum MsgFormat : u32 {
  FMT_LEVEL_TAG = 0x1,   // level prefix ("ERROR: ")
  FMT_FILE = 0x2,        // source file name
  FMT_LINE = 0x4,        // source line
  FMT_FUNC = 0x8,        // function name
  FMT_SHORT_FILE = 0x10, // only the part of the file name after its last '/'
};

// An output handler: (function, file, line, level, handler data, format,
// arguments). The stream handlers take a FILE* as handler data, null meaning
// the handler picks the stream. Returns characters produced, or 1 / 0 as the
// handler says.
using MsgHandler = int (*)(const char* func, const char* file, int line,
                           u32 level, void* data, const char* format,
                           va_list args);

struct MsgState {
  u32 level_mask;    // MsgLevel bits that are emitted
  u32 format_flags;  // MsgFormat bits
  MsgHandler handler;
};

// Level mask and format flags. The add/drop calls return the previous word.
u32 msg_levels_get();
u32 msg_levels_add(u32 bits);
u32 msg_levels_drop(u32 bits);
u32 msg_flags_get();
u32 msg_flags_add(u32 bits);
u32 msg_flags_drop(u32 bits);

// Standard output for QUIET, INFO, VERBOSE and PROGRESS; standard error for
// every other value.
FILE* msg_stream_for_level(u32 level);
// "DEBUG: ", ..., "ERROR: " for both ERROR and SYSERROR, "" for FLOW and for
// any value that is not exactly one known level.
const char* msg_level_prefix(u32 level);

// Installs the handler; null installs msg_out_null. Installing msg_out_syslog
// also opens the system log (identity "ferrox", LOG_PID, LOG_USER).
void msg_handler_install(MsgHandler handler);

// Emits one message through the installed handler when its level is in the
// mask; returns the handler's result, or 0 when masked out.
int msg_emit(const char* func, const char* file, int line, u32 level,
             void* data, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// Opens the system log and sends one ERROR message through msg_out_syslog,
// whatever the level mask and the installed handler.
void msg_error_to_syslog(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The handlers.
int msg_out_syslog(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args);
int msg_out_stream(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args);
int msg_out_null(const char* func, const char* file, int line, u32 level,
                 void* data, const char* format, va_list args);
int msg_out_stdout(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args);
int msg_out_stderr(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args);
// The handler both programs install: the stream of msg_stream_for_level
// when the handler data is null.
int msg_out_split(const char* func, const char* file, int line, u32 level,
                  void* data, const char* format, va_list args);

// Recognises one logging switch by its exact text: "--log-debug",
// "--log-verbose", "--log-quiet" (removes QUIET), "--log-trace". Returns 1
// when recognised, else 0.
int msg_cli_switch(const char* arg);

// The system-log calls the syslog handler goes through. The process uses the
// C library's openlog/syslog/vsyslog; tests install a recording double so
// that nothing reaches the real system log.
struct MsgSyslogOps {
  void (*open)(const char* ident, int option, int facility);
  void (*send)(int priority, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  void (*vsend)(int priority, const char* format, va_list args);
};
// Installs `ops` (null: the C library's calls); returns the previous table.
const MsgSyslogOps* msg_syslog_ops_set(const MsgSyslogOps* ops);

}  // namespace oak

// Convenience: a message from the calling function at the given level.
#define OAK_MSG(level, ...) \
  ::oak::msg_emit(__func__, __FILE__, __LINE__, (level), nullptr, __VA_ARGS__)
