/*
 * Checks the logging calls by sending messages to places the tests can read back: a memory stream,
 * redirected descriptors, or a recording table in place of the system log. Because the message
 * state is process-wide, MsgTest saves the two flag words and puts them back around each test.
 * SyslogTest builds on it and swaps in the recorder before a test body runs, so that openings and
 * sends land in g_log. The test doubles set errno to other values on purpose, which lets the tests
 * prove that callers still see their own.
 */
#include "core/msg.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "testing/temp_file.h"

namespace oak {
namespace {

// Restores the process-wide message state after each test.
class MsgTest : public ::testing::Test {
 protected:
  // Only the two words are saved. The handler has no getter, so TearDown names it outright.
  void SetUp() override {
    levels_ = msg_levels_get();
    flags_ = msg_flags_get();
  }
  void TearDown() override {
    // There is no call that sets a whole word, so every bit is dropped and the saved ones are
    // added back. Adding alone would leave behind the bits a test had switched on.
    msg_levels_drop(~0u);
    msg_levels_add(levels_);
    msg_flags_drop(~0u);
    msg_flags_add(flags_);
    // This is the handler the process starts with.
    msg_handler_install(msg_out_stderr);
    msg_syslog_ops_set(nullptr);
  }
  u32 levels_ = 0;
  u32 flags_ = 0;
};

// Runs the stream handler through msg_emit into a memory stream.
struct Captured {
  // The handler's return value, kept next to the text so that a test can compare it with the
  // length.
  int ret;
  std::string text;
};

// The format must take exactly one string argument. The level has to be in the mask and the
// installed handler must write to its data pointer, or the text comes back empty.
Captured emit_to_memory(u32 level, const char* func, const char* file,
                        int line, const char* fmt, const char* arg) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  int ret = msg_emit(func, file, line, level, f, fmt, arg);
  // The buffer pointer and length are only up to date after a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to this function and is released with
  // free.
  fclose(f);
  Captured c{ret, std::string(buf, len)};
  free(buf);
  return c;
}

TEST_F(MsgTest, LevelPrefixAndStreamTable) {
  struct Case {
    u32 level;
    const char* prefix;
    FILE* stream;
  };
  // The last rows are values that are not one known level: zero, two bits together and an unused
  // bit. They take the default branch, so INFO | QUIET goes to stderr although either bit alone
  // goes to stdout.
  const Case cases[] = {
      {MSG_DEBUG, "DEBUG: ", stderr},       {MSG_TRACE, "TRACE: ", stderr},
      {MSG_QUIET, "QUIET: ", stdout},       {MSG_INFO, "INFO: ", stdout},
      {MSG_VERBOSE, "VERBOSE: ", stdout},   {MSG_PROGRESS, "PROGRESS: ", stdout},
      {MSG_WARNING, "WARNING: ", stderr},   {MSG_ERROR, "ERROR: ", stderr},
      {MSG_SYSERROR, "ERROR: ", stderr},    {MSG_CRITICAL, "CRITICAL: ", stderr},
      {MSG_FLOW, "", stderr},               {0, "", stderr},
      {MSG_INFO | MSG_QUIET, "", stderr},   {0x800, "", stderr},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(msg_level_prefix(c.level), c.prefix) << c.level;
    EXPECT_EQ(msg_stream_for_level(c.level), c.stream) << c.level;
  }
}

TEST_F(MsgTest, InitialMaskHasQuietButNotTheSwitchableLevels) {
  // This sees the starting mask because SetUp changes nothing and each earlier test has restored
  // it.
  u32 mask = msg_levels_get();
  EXPECT_TRUE(mask & MSG_QUIET);
  EXPECT_FALSE(mask & (MSG_DEBUG | MSG_VERBOSE | MSG_TRACE));
}

TEST_F(MsgTest, AddAndDropReturnThePreviousWord) {
  // From an empty mask the words run 0, INFO, INFO | ERROR, ERROR, and each call returns the one
  // before its change.
  msg_levels_drop(~0u);
  EXPECT_EQ(msg_levels_add(MSG_INFO), 0u);
  EXPECT_EQ(msg_levels_add(MSG_ERROR), static_cast<u32>(MSG_INFO));
  EXPECT_EQ(msg_levels_drop(MSG_INFO), static_cast<u32>(MSG_INFO | MSG_ERROR));
  EXPECT_EQ(msg_levels_get(), static_cast<u32>(MSG_ERROR));
  msg_flags_drop(~0u);
  EXPECT_EQ(msg_flags_add(FMT_LINE), 0u);
  // FMT_FILE was not set; dropping it does no harm, and the returned word shows only what was
  // there.
  EXPECT_EQ(msg_flags_drop(FMT_LINE | FMT_FILE), static_cast<u32>(FMT_LINE));
  EXPECT_EQ(msg_flags_get(), 0u);
}

int g_calls;
int counting_handler(const char*, const char*, int, u32, void*, const char*,
                     va_list) {
  ++g_calls;
  errno = EBADF;  // a handler that disturbs errno
  // A value other than 0 tells a real handler result from the 0 of a masked message.
  return 42;
}

TEST_F(MsgTest, MaskedLevelCallsNoHandlerAndEmittedOneKeepsErrno) {
  msg_handler_install(counting_handler);
  msg_levels_drop(MSG_DEBUG);
  g_calls = 0;
  errno = ENOENT;
  EXPECT_EQ(OAK_MSG(MSG_DEBUG, "x"), 0);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(errno, ENOENT);

  msg_levels_add(MSG_DEBUG);
  // Set again so that this half stands alone. The handler leaves EBADF behind, and msg_emit must
  // undo that.
  errno = ENOENT;
  EXPECT_EQ(OAK_MSG(MSG_DEBUG, "x"), 42);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MsgTest, NullInstallsTheNullHandler) {
  msg_handler_install(nullptr);
  // A masked message also returns 0, so ERROR is switched on to make sure the handler gives the
  // answer.
  msg_levels_add(MSG_ERROR);
  EXPECT_EQ(OAK_MSG(MSG_ERROR, "nothing"), 0);
}

TEST_F(MsgTest, StreamHandlerDecorations) {
  // Opens the mask for all levels, including TRACE and FLOW, which show the function name without
  // FMT_FUNC.
  msg_levels_add(~0u);
  struct Case {
    u32 flags;
    u32 level;
    const char* file;
    const char* expected;
  };
  // The decorations come in a fixed order: level, file, line, function. FLOW has an empty prefix,
  // so its tag adds nothing.
  const Case cases[] = {
      {0, MSG_INFO, "a/b/c.cc", "hello v"},
      {FMT_LEVEL_TAG, MSG_WARNING, "a/b/c.cc", "WARNING: hello v"},
      {FMT_FILE, MSG_INFO, "a/b/c.cc", "a/b/c.cc hello v"},
      {FMT_FILE | FMT_SHORT_FILE, MSG_INFO, "a/b/c.cc", "c.cc hello v"},
      {FMT_FILE | FMT_SHORT_FILE, MSG_INFO, "plain.cc", "plain.cc hello v"},
      {FMT_LINE, MSG_INFO, "f", "(17) hello v"},
      {FMT_FUNC, MSG_INFO, "f", "fn(): hello v"},
      {0, MSG_TRACE, "f", "fn(): hello v"},
      {0, MSG_FLOW, "f", "fn(): hello v"},
      {FMT_LEVEL_TAG | FMT_FILE | FMT_LINE | FMT_FUNC, MSG_ERROR, "x/y.cc",
       "ERROR: x/y.cc (17) fn(): hello v"},
      {FMT_LEVEL_TAG, MSG_FLOW, "f", "fn(): hello v"},
  };
  for (const auto& c : cases) {
    msg_flags_drop(~0u);
    msg_flags_add(c.flags);
    msg_handler_install(msg_out_stream);
    Captured got = emit_to_memory(c.level, "fn", c.file, 17, "hello %s", "v");
    EXPECT_EQ(got.text, c.expected) << c.flags << " " << c.level;
    // The result counts decorations as well as the message: "(17) hello v" gives 5 + 7 = 12.
    EXPECT_EQ(got.ret, static_cast<int>(got.text.size()));
  }
}

TEST_F(MsgTest, SysErrorThroughStreamEndsWithErrnoText) {
  msg_levels_add(MSG_SYSERROR);
  msg_flags_drop(~0u);
  msg_flags_add(FMT_LEVEL_TAG);
  msg_handler_install(msg_out_stream);
  errno = EACCES;
  Captured got = emit_to_memory(MSG_SYSERROR, "fn", "f", 1, "open %s", "dev");
  // The format has no newline; the one expected here is added by the handler for this level.
  EXPECT_EQ(got.text, std::string("ERROR: open dev: ") + strerror(EACCES) + "\n");
  EXPECT_EQ(errno, EACCES);
}

TEST_F(MsgTest, NullStreamWritesNothing) {
  va_list none;
  // The handler is called directly, without the stdout, stderr or split wrappers that would
  // replace a null stream. A variadic lambda supplies the real va_list it needs.
  auto call = [&](const char* fmt, ...) {
    va_start(none, fmt);
    int r = msg_out_stream("f", "f", 1, MSG_INFO, nullptr, fmt, none);
    va_end(none);
    return r;
  };
  EXPECT_EQ(call("text"), 0);
}

// Redirects a descriptor into a temp file for the life of the object.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(0, "msgcap") {
    // Text still buffered belongs to the old target, so it is flushed out before the descriptor
    // changes.
    fflush(nullptr);
    saved_ = dup(fd_);
    int t = open(file_.path().c_str(), O_WRONLY);
    // After this fd_ refers to the file itself, so t can be closed without ending the redirection.
    dup2(t, fd_);
    close(t);
  }
  // Call this exactly once per object: it is what puts the descriptor back, and it closes the
  // saved copy. The flush comes first so that buffered output still reaches the file.
  std::string finish() {
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    auto bytes = file_.read_all();
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  int fd_;
  int saved_;
  oak::testing::TempFile file_;
};

TEST_F(MsgTest, SplitHandlerRoutesByLevel) {
  msg_levels_add(~0u);
  msg_flags_drop(~0u);
  msg_handler_install(msg_out_split);
  // SYSERROR is not listed, since its errno text and newline would not match the plain text
  // expected below.
  const u32 levels[] = {MSG_DEBUG,   MSG_TRACE,    MSG_QUIET,   MSG_INFO,
                        MSG_VERBOSE, MSG_PROGRESS, MSG_WARNING, MSG_ERROR,
                        MSG_CRITICAL, MSG_FLOW};
  for (u32 level : levels) {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    OAK_MSG(level, "m%u", level);
    // Both captures end before the checks, so that a failure report goes to the real output and
    // not into a file.
    std::string e = err.finish();
    std::string o = out.finish();
    // The macro passes the name of the function it stands in, so the same __func__ gives the
    // expected prefix. INFO, with value 8, yields plain "m8".
    std::string want = (level & (MSG_TRACE | MSG_FLOW))
                           ? std::string(__func__) + "(): m" + std::to_string(level)
                           : "m" + std::to_string(level);
    bool to_stdout = msg_stream_for_level(level) == stdout;
    EXPECT_EQ(to_stdout ? o : e, want) << level;
    EXPECT_EQ(to_stdout ? e : o, "") << level;
  }
}

TEST_F(MsgTest, CliSwitchesMatchWholeText) {
  struct Case {
    const char* arg;
    int recognised;
  };
  const Case cases[] = {
      {"--log-debug", 1},    {"--log-verbose", 1}, {"--log-quiet", 1},
      {"--log-trace", 1},    {"--log-debugx", 0},  {"--log-debu", 0},
      {"--log-", 0},         {"", 0},              {"-log-debug", 0},
      {"--log-quiet ", 0},   {"--LOG-DEBUG", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msg_cli_switch(c.arg), c.recognised) << c.arg;
  EXPECT_EQ(msg_cli_switch(nullptr), 0);

  // The table above has already changed the mask, so the switch effects are measured from a known
  // start.
  msg_levels_drop(~0u);
  msg_levels_add(MSG_QUIET);
  EXPECT_EQ(msg_cli_switch("--log-debug"), 1);
  EXPECT_EQ(msg_cli_switch("--log-verbose"), 1);
  EXPECT_EQ(msg_cli_switch("--log-trace"), 1);
  EXPECT_EQ(msg_levels_get(),
            static_cast<u32>(MSG_QUIET | MSG_DEBUG | MSG_VERBOSE | MSG_TRACE));
  EXPECT_EQ(msg_cli_switch("--log-quiet"), 1);
  EXPECT_FALSE(msg_levels_get() & MSG_QUIET);
  EXPECT_EQ(msg_cli_switch("--log-quiet"), 1);  // already clear: still 1
  EXPECT_FALSE(msg_levels_get() & MSG_QUIET);
}

// A system log that records instead of logging.
struct SyslogRecord {
  int opens = 0;
  std::string ident;
  int option = 0;
  int facility = 0;
  // Priority and finished text of each message, in the order sent.
  std::vector<std::pair<int, std::string>> sent;
};
SyslogRecord g_log;

void rec_open(const char* ident, int option, int facility) {
  g_log.opens++;
  g_log.ident = ident;
  g_log.option = option;
  g_log.facility = facility;
  // Leaves a foreign errno, as a real system call might, to show that the logging calls restore
  // the caller's.
  errno = EIO;
}
void rec_vsend(int prio, const char* fmt, va_list args) {
  // Much larger than the handler's 512 bytes, so any cut seen in a test was made by the handler.
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, args);
  g_log.sent.emplace_back(prio, buf);
  errno = EIO;
}
void rec_send(int prio, const char* fmt, ...) {
  // Only "%s" may reach the system log as a format.
  EXPECT_STREQ(fmt, "%s");
  va_list ap;
  va_start(ap, fmt);
  rec_vsend(prio, fmt, ap);
  va_end(ap);
}
const MsgSyslogOps kRecorder = {rec_open, rec_send, rec_vsend};

class SyslogTest : public MsgTest {
 protected:
  void SetUp() override {
    // The base runs first to save the state. Its TearDown, inherited here, also puts the C
    // library's table back.
    MsgTest::SetUp();
    g_log = SyslogRecord{};
    // Has to happen before a test installs msg_out_syslog, or the real log would be opened.
    msg_syslog_ops_set(&kRecorder);
  }
};

TEST_F(SyslogTest, InstallingOpensTheLogOncePerInstallation) {
  msg_handler_install(msg_out_syslog);
  EXPECT_EQ(g_log.opens, 1);
  EXPECT_EQ(g_log.ident, "ferrox");
  EXPECT_EQ(g_log.option, LOG_PID);
  EXPECT_EQ(g_log.facility, LOG_USER);
  msg_levels_add(MSG_ERROR);
  errno = ENOENT;
  // The result is the length of "a 5", and sending does not open the log again.
  EXPECT_EQ(OAK_MSG(MSG_ERROR, "a %d", 5), 3);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(g_log.opens, 1);
  msg_handler_install(msg_out_syslog);
  EXPECT_EQ(g_log.opens, 2);
  ASSERT_EQ(g_log.sent.size(), 1u);
  EXPECT_EQ(g_log.sent[0], std::make_pair(int{LOG_NOTICE}, std::string("a 5")));
}

TEST_F(SyslogTest, OutsideTextIsNeverAFormat) {
  errno = 0;
  msg_error_to_syslog("Bad mapping item \"%s\"\n", "%n%s%x");
  ASSERT_EQ(g_log.sent.size(), 1u);
  // The conversions inside the argument arrive as plain characters, and the trailing newline is
  // kept.
  EXPECT_EQ(g_log.sent[0].second, "Bad mapping item \"%n%s%x\"\n");
}

TEST_F(SyslogTest, ErrorToSyslogIgnoresMaskAndHandler) {
  // With a different handler installed and an empty mask, msg_emit would send nothing to the log;
  // the direct route must still do so.
  msg_handler_install(counting_handler);
  msg_levels_drop(~0u);
  g_calls = 0;
  errno = EPERM;
  msg_error_to_syslog("Invalid user \"%s\"\n", "bob");
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(g_log.opens, 1);
  ASSERT_EQ(g_log.sent.size(), 1u);
  EXPECT_EQ(g_log.sent[0].first, LOG_NOTICE);
  EXPECT_EQ(g_log.sent[0].second, "Invalid user \"bob\"\n");
}

// Calls the handler without msg_emit, so neither the mask nor the installed handler plays a part.
int call_syslog(u32 level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = msg_out_syslog(nullptr, nullptr, 0, level, nullptr, fmt, ap);
  va_end(ap);
  return r;
}

TEST_F(SyslogTest, SysErrorAppendsErrnoTextWhenItFits) {
  errno = EACCES;
  std::string want = std::string("open dev: ") + strerror(EACCES);
  // The result includes the appended text. Unlike the stream handler, this one adds no newline.
  EXPECT_EQ(call_syslog(MSG_SYSERROR, "open %s", "dev"),
            static_cast<int>(want.size()));
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(g_log.sent.size(), 1u);
  EXPECT_EQ(g_log.sent[0].second, want);
}

TEST_F(SyslogTest, LongSysErrorIsTruncatedWithoutErrnoText) {
  struct Case {
    size_t len;
    bool errno_text;
  };
  // n + 3 < 512 decides: 508 still gets (a cut) errno text, 509 does not.
  const Case cases[] = {{100, true}, {508, true}, {509, false}, {700, false}};
  for (const auto& c : cases) {
    // The log is shared by all rows, so it is emptied for the next one.
    g_log.sent.clear();
    std::string body(c.len, 'x');
    errno = EACCES;
    int r = call_syslog(MSG_SYSERROR, "%s", body.c_str());
    ASSERT_EQ(g_log.sent.size(), 1u);
    const std::string& got = g_log.sent[0].second;
    EXPECT_LE(got.size(), 511u);
    if (c.errno_text) {
      std::string full = body + ": " + strerror(EACCES);
      // For 508 characters the full text is cut at 511: the body, ": " and the first letter of the
      // errno text.
      EXPECT_EQ(got, full.substr(0, 511)) << c.len;
      EXPECT_EQ(r, static_cast<int>(got.size()));
    } else {
      EXPECT_EQ(got, body.substr(0, 511)) << c.len;
      // Without errno text the result is the length before cutting, so 700 is returned though only
      // 511 characters were sent.
      EXPECT_EQ(r, static_cast<int>(c.len));
    }
  }
}

TEST_F(SyslogTest, SysErrorIsDroppedWhileErrnoIsEnospc) {
  errno = ENOSPC;
  // Nothing is sent, yet the result is 1, the same as for the formatting fallback.
  EXPECT_EQ(call_syslog(MSG_SYSERROR, "disk %s", "full"), 1);
  EXPECT_TRUE(g_log.sent.empty());
  EXPECT_EQ(errno, ENOSPC);
  // A plain error is still sent.
  EXPECT_EQ(call_syslog(MSG_ERROR, "disk %s", "full"), 9);
  EXPECT_EQ(g_log.sent.size(), 1u);
}

// Reads the fallback's arguments itself: they must start at the first one.
std::string g_first_arg;
// Takes the first argument as a string, so it suits only formats that begin with %s.
void first_arg_vsend(int prio, const char* fmt, va_list args) {
  g_first_arg = va_arg(args, const char*);
  g_log.sent.emplace_back(prio, fmt);
}
// Only vsend differs from kRecorder, because the fallback is the one path that uses it.
const MsgSyslogOps kFirstArg = {rec_open, rec_send, first_arg_vsend};

TEST_F(SyslogTest, FormattingFailureSendsTheUnconsumedArguments) {
  msg_syslog_ops_set(&kFirstArg);
  // A wide character that no character set has makes vsnprintf fail after
  // it has consumed the text argument.
  const char* fmt = "%s%lc";
  errno = ENOENT;
  // The wide character makes vsnprintf return a negative value, which sends the raw format and the
  // original arguments to vsend.
  EXPECT_EQ(call_syslog(MSG_ERROR, fmt, "head", static_cast<wint_t>(0x7fffffff)),
            1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(g_log.sent.size(), 1u);
  EXPECT_EQ(g_log.sent[0], std::make_pair(int{LOG_NOTICE}, std::string(fmt)));
  // Had the handler formatted from the arguments themselves and not from a copy, reading could
  // have started after "head".
  EXPECT_EQ(g_first_arg, "head");
}

}  // namespace
}  // namespace oak
