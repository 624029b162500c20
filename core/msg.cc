/*
 * Filters each message by level and hands it to one replaceable output function, keeping the
 * caller's errno intact. Two process-wide variables steer this: the message state and the table of
 * system-log calls. Control runs from msg_emit through the level mask to the installed handler.
 * The stdout, stderr and split handlers only choose a stream and pass on to msg_out_stream, while
 * msg_out_syslog formats into a fixed buffer and sends through the table. A replacement table has
 * to be set before the syslog handler is installed, because installing it opens the log through
 * whichever table is current.
 */
#include "core/msg.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "core/owners.h"

namespace oak {

namespace {

// QUIET is on (its switch removes it); DEBUG, VERBOSE and TRACE are off
// (their switches add them). Until a program installs its handler, messages
// go to standard error with their level prefix.
MsgState g_msg = {
    MSG_QUIET | MSG_INFO | MSG_PROGRESS | MSG_WARNING | MSG_ERROR |
        MSG_SYSERROR | MSG_CRITICAL,
    FMT_LEVEL_TAG,
    msg_out_stderr,
};

// The C library's openlog may keep this pointer instead of copying the text, so the array needs
// static storage.
const char kSyslogIdent[] = "ferrox";

// A variadic function cannot hand its arguments straight to syslog, so they travel to vsyslog as a
// va_list.
void libc_send(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

void libc_vsend(int priority, const char* format, va_list args) {
  vsyslog(priority, format, args);
}

const MsgSyslogOps kLibcSyslog = {openlog, libc_send, libc_vsend};
const MsgSyslogOps* g_syslog = &kLibcSyslog;

void syslog_open() {
  g_syslog->open(kSyslogIdent, LOG_PID, LOG_USER);
}


// The printf family returns a negative value on failure. Skipping it keeps the count from
// shrinking: with 7 so far, a result of -1 leaves 7.
int add_written(int total, int n) { return n > 0 ? total + n : total; }

}  // namespace

u32 msg_levels_get() { return g_msg.level_mask; }

u32 msg_levels_add(u32 bits) {
  u32 old = g_msg.level_mask;
  g_msg.level_mask |= bits;
  return old;
}

u32 msg_levels_drop(u32 bits) {
  u32 old = g_msg.level_mask;
  g_msg.level_mask &= ~bits;
  return old;
}

u32 msg_flags_get() { return g_msg.format_flags; }

u32 msg_flags_add(u32 bits) {
  u32 old = g_msg.format_flags;
  g_msg.format_flags |= bits;
  return old;
}

u32 msg_flags_drop(u32 bits) {
  u32 old = g_msg.format_flags;
  g_msg.format_flags &= ~bits;
  return old;
}

FILE* msg_stream_for_level(u32 level) {
  switch (level) {
    case MSG_QUIET:
    case MSG_INFO:
    case MSG_VERBOSE:
    case MSG_PROGRESS:
      return stdout;
    default:
      return stderr;
  }
}

const char* msg_level_prefix(u32 level) {
  switch (level) {
    case MSG_DEBUG: return "DEBUG: ";
    case MSG_TRACE: return "TRACE: ";
    case MSG_QUIET: return "QUIET: ";
    case MSG_INFO: return "INFO: ";
    case MSG_VERBOSE: return "VERBOSE: ";
    case MSG_PROGRESS: return "PROGRESS: ";
    case MSG_WARNING: return "WARNING: ";
    case MSG_ERROR: return "ERROR: ";
    case MSG_SYSERROR: return "ERROR: ";
    case MSG_CRITICAL: return "CRITICAL: ";
    default: return "";
  }
}

void msg_handler_install(MsgHandler handler) {
  ErrnoKeeper keep;
  // Replacing null here lets msg_emit call the handler without a check.
  g_msg.handler = handler ? handler : msg_out_null;
  if (g_msg.handler == msg_out_syslog) syslog_open();
}

int msg_emit(const char* func, const char* file, int line, u32 level,
             void* data, const char* format, ...) {
  ErrnoKeeper keep;
  if (!(level & g_msg.level_mask)) return 0;
  va_list ap;
  va_start(ap, format);
  // The handler reads errno on entry, and for MSG_SYSERROR it prints it, so it must find the value
  // the caller had.
  errno = keep.saved();
  int ret = g_msg.handler(func, file, line, level, data, format, ap);
  va_end(ap);
  return ret;
}

void msg_error_to_syslog(const char* format, ...) {
  ErrnoKeeper keep;
  syslog_open();
  va_list ap;
  va_start(ap, format);
  // Opening the log may have changed errno; the handler has to start from the caller's value.
  errno = keep.saved();
  msg_out_syslog(nullptr, nullptr, 0, MSG_ERROR, nullptr, format, ap);
  va_end(ap);
}

int msg_out_syslog(const char*, const char*, int, u32 level, void*,
                   const char* format, va_list args) {
  ErrnoKeeper keep;
  // The system log itself may be what filled the disk.
  if (level == MSG_SYSERROR && keep.saved() == ENOSPC) return 1;

  constexpr int kBuf = 512;
  char buf[kBuf];
  // The fallback below needs the arguments again, so format from a copy.
  va_list copy;
  va_copy(copy, args);
  // The result is the full length even when the text is cut: 700 characters give n = 700 with 511
  // in the buffer.
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) {
    g_syslog->vsend(LOG_NOTICE, format, args);
    return 1;
  }
  int ret = n;
  // Room is needed for ": ", at least one character of errno text and the terminator. At n = 508
  // exactly one character of that text fits; at 509 nothing is appended. The check also keeps text
  // that was already cut out of this branch, where the sizes passed to strncat would go negative.
  if (level == MSG_SYSERROR && n + 3 < kBuf) {
    std::strncat(buf, ": ", static_cast<size_t>(kBuf - 1 - n));
    std::strncat(buf, std::strerror(keep.saved()),
                 static_cast<size_t>(kBuf - 3 - n));
    ret = static_cast<int>(std::strlen(buf));
  }
  // The text is already formatted, so a percent sign in it must not be read as a conversion again.
  g_syslog->send(LOG_NOTICE, "%s", buf);
  return ret;
}

int msg_out_stream(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args) {
  FILE* stream = static_cast<FILE*>(data);
  if (!stream) return 0;
  ErrnoKeeper keep;
  u32 flags = g_msg.format_flags;
  const char* shown = file ? file : "";
  // Turns "a/b/c.cc" into "c.cc" and leaves a name without a slash whole. It shows only when
  // FMT_FILE is set as well.
  if (flags & FMT_SHORT_FILE) {
    const char* slash = std::strrchr(shown, '/');
    if (slash) shown = slash + 1;
  }
  int total = 0;
  if (flags & FMT_LEVEL_TAG)
    total = add_written(total, fprintf(stream, "%s", msg_level_prefix(level)));
  if (flags & FMT_FILE)
    total = add_written(total, fprintf(stream, "%s ", shown));
  if (flags & FMT_LINE)
    total = add_written(total, fprintf(stream, "(%d) ", line));
  if ((flags & FMT_FUNC) || (level & (MSG_TRACE | MSG_FLOW)))
    total = add_written(total, fprintf(stream, "%s(): ", func ? func : ""));
  total = add_written(total, vfprintf(stream, format, args));
  // Only this level gets its line end from the handler; other messages must bring their own. The
  // saved errno is used because the writes above may have changed the current one.
  if (level == MSG_SYSERROR)
    total = add_written(total,
                        fprintf(stream, ": %s\n", std::strerror(keep.saved())));
  // Flushing each message keeps it from being lost in the buffer if the program stops abruptly.
  fflush(stream);
  return total;
}

int msg_out_null(const char*, const char*, int, u32, void*, const char*,
                 va_list) {
  return 0;
}

int msg_out_stdout(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args) {
  return msg_out_stream(func, file, line, level, data ? data : stdout, format,
                        args);
}

int msg_out_stderr(const char* func, const char* file, int line, u32 level,
                   void* data, const char* format, va_list args) {
  return msg_out_stream(func, file, line, level, data ? data : stderr, format,
                        args);
}

int msg_out_split(const char* func, const char* file, int line, u32 level,
                  void* data, const char* format, va_list args) {
  return msg_out_stream(func, file, line, level,
                        data ? data : msg_stream_for_level(level), format,
                        args);
}

int msg_cli_switch(const char* arg) {
  if (!arg) return 0;
  if (std::strcmp(arg, "--log-debug") == 0) {
    msg_levels_add(MSG_DEBUG);
  } else if (std::strcmp(arg, "--log-verbose") == 0) {
    msg_levels_add(MSG_VERBOSE);
  } else if (std::strcmp(arg, "--log-quiet") == 0) {
    msg_levels_drop(MSG_QUIET);
  } else if (std::strcmp(arg, "--log-trace") == 0) {
    msg_levels_add(MSG_TRACE);
  } else {
    return 0;
  }
  return 1;
}

const MsgSyslogOps* msg_syslog_ops_set(const MsgSyslogOps* ops) {
  const MsgSyslogOps* old = g_syslog;
  // The pointer is stored, not the table's contents, so the table must live as long as it is
  // installed. An already open log is not opened again.
  g_syslog = ops ? ops : &kLibcSyslog;
  return old;
}

}  // namespace oak
