#include "checker/cmdline.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/readme_options.h"
#include "testing/temp_file.h"

namespace oak {
namespace {

// Runs the parser on "oakrun" + args.
int parse(const std::vector<std::string>& args, CheckOptions* opts) {
  std::vector<std::string> store = {"oakrun"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The parser keeps pointers into argv; keep the strings alive by copying
  // the ones the tests look at before `store` goes away.
  int r = chk_parse_args(static_cast<int>(store.size()), argv.data(), opts);
  static std::string device, start;
  device = opts->device_path ? opts->device_path : "";
  start = opts->start_path ? opts->start_path : "";
  opts->device_path = opts->device_path ? device.c_str() : nullptr;
  opts->start_path = opts->start_path ? start.c_str() : nullptr;
  return r;
}

TEST(CheckOptions, DefaultsWithOnlyADevice) {
  CheckOptions o;
  ASSERT_EQ(parse({"/dev/x"}, &o), CHK_PARSE_GO);
  EXPECT_STREQ(o.device_path, "/dev/x");
  EXPECT_EQ(o.progress, 1);
  EXPECT_EQ(o.mft_readahead, 1);
  EXPECT_EQ(o.sync_device, 1);
  EXPECT_EQ(o.alloc_check, 1);
  EXPECT_EQ(o.orphan_check, 1);
  EXPECT_EQ(o.force + o.automatic_repair + o.fast_check + o.mount_check_only +
                o.simulate + o.delete_crosslinked +
                o.delete_crosslinked_if_no_space + o.crosslinked_check +
                o.automatic_mem + o.playlog,
            0);
  EXPECT_EQ(o.start_inode, 0);
  EXPECT_EQ(o.timeout_seconds, 0);
  EXPECT_EQ(o.mem_limit_mib, 0);
  EXPECT_EQ(o.start_path, nullptr);
}

// Every option in its short and long form sets its field.
TEST(CheckOptions, EveryFlagInBothForms) {
  struct Case {
    const char* short_form;
    const char* long_form;
    s32 CheckOptions::*field;
    s32 expected;
  };
  const Case cases[] = {
      {"-f", "--force", &CheckOptions::force, 1},
      {"-P", "--no-progress-bar", &CheckOptions::progress, 0},
      {"-a", "--automatic-repair", &CheckOptions::automatic_repair, 1},
      {"-c", "--fast-check", &CheckOptions::fast_check, 1},
      {"-m", "--mount-check-only", &CheckOptions::mount_check_only, 1},
      {"-s", "--simulate", &CheckOptions::simulate, 1},
      {"-C", "--no-alloc-check", &CheckOptions::alloc_check, 0},
      {"-O", "--no-orphan-check", &CheckOptions::orphan_check, 0},
      {"-M", "--no-mft-scan", &CheckOptions::mft_readahead, 0},
      {"-S", "--no-sync", &CheckOptions::sync_device, 0},
      {"-D", "--delete-crosslinked", &CheckOptions::delete_crosslinked, 1},
      {"-e", "--delete-crosslinked-if-no-space",
       &CheckOptions::delete_crosslinked_if_no_space, 1},
      {"-b", "--crosslinked-check", &CheckOptions::crosslinked_check, 1},
      {"-u", "--automatic-mem", &CheckOptions::automatic_mem, 1},
      {"-p", "--playlog", &CheckOptions::playlog, 1},
  };
  for (const auto& c : cases) {
    for (const char* form : {c.short_form, c.long_form}) {
      CheckOptions o;
      ASSERT_EQ(parse({form, "dev"}, &o), CHK_PARSE_GO) << form;
      EXPECT_EQ(o.*c.field, c.expected) << form;
      EXPECT_STREQ(o.device_path, "dev") << form;
    }
  }
  // Counting options count; the device may come first.
  CheckOptions o;
  ASSERT_EQ(parse({"dev", "-ff", "--force", "-m", "-m"}, &o), CHK_PARSE_GO);
  EXPECT_EQ(o.force, 3);
  EXPECT_EQ(o.mount_check_only, 1);
}

// Options with a value, in every form the parser accepts.
TEST(CheckOptions, ValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    s64 CheckOptions::*field;  // null: check start_path
    s64 expected;
  };
  const Case cases[] = {
      {{"-t", "60"}, &CheckOptions::timeout_seconds, 60},
      {{"-t60"}, &CheckOptions::timeout_seconds, 60},
      {{"--timeout", "60"}, &CheckOptions::timeout_seconds, 60},
      {{"--timeout=60"}, &CheckOptions::timeout_seconds, 60},
      {{"-t", "-5"}, &CheckOptions::timeout_seconds, -5},  // never expires
      {{"-t", "+7"}, &CheckOptions::timeout_seconds, 7},
      {{"-i", "24"}, &CheckOptions::start_inode, 24},
      {{"-i24"}, &CheckOptions::start_inode, 24},
      {{"--inode", "24"}, &CheckOptions::start_inode, 24},
      {{"--inode=24"}, &CheckOptions::start_inode, 24},
      {{"-w", "512"}, &CheckOptions::mem_limit_mib, 512},
      {{"-w512"}, &CheckOptions::mem_limit_mib, 512},
      {{"--mem", "512"}, &CheckOptions::mem_limit_mib, 512},
      {{"--mem=512"}, &CheckOptions::mem_limit_mib, 512},
      {{"-i", "9223372036854775807"}, &CheckOptions::start_inode,
       9223372036854775807LL},
      {{"-F", "/a/b"}, nullptr, 0},
      {{"-F/a/b"}, nullptr, 0},
      {{"--file", "/a/b"}, nullptr, 0},
      {{"--file=/a/b"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("dev");
    CheckOptions o;
    ASSERT_EQ(parse(args, &o), CHK_PARSE_GO) << args[0];
    if (c.field)
      EXPECT_EQ(o.*c.field, c.expected) << args[0];
    else
      EXPECT_STREQ(o.start_path, "/a/b") << args[0];
    EXPECT_STREQ(o.device_path, "dev") << args[0];
  }
}

// Every usage error, and -V.
struct UsageCase {
  std::vector<std::string> args;
  int expected;
};
const UsageCase kUsageCases[] = {
    {{}, CHK_PARSE_USAGE},                        // no device
    {{"-f"}, CHK_PARSE_USAGE},                    // options but no device
    {{"-h", "dev"}, CHK_PARSE_USAGE},
    {{"--help", "dev"}, CHK_PARSE_USAGE},
    {{"-v", "dev"}, CHK_PARSE_USAGE},
    {{"--verbose", "dev"}, CHK_PARSE_USAGE},
    {{"-d", "dev"}, CHK_PARSE_USAGE},
    {{"-x", "dev"}, CHK_PARSE_USAGE},             // unknown letter
    {{"--bogus", "dev"}, CHK_PARSE_USAGE},        // unknown name
    {{"--force=1", "dev"}, CHK_PARSE_USAGE},      // value for a flag
    {{"dev", "-t"}, CHK_PARSE_USAGE},             // missing value
    {{"dev", "--timeout"}, CHK_PARSE_USAGE},
    {{"dev", "-F"}, CHK_PARSE_USAGE},
    {{"dev", "--mem"}, CHK_PARSE_USAGE},
    {{"dev", "-i"}, CHK_PARSE_USAGE},
    {{"dev", "other"}, CHK_PARSE_USAGE},          // second operand
    {{"dev", "--", "other"}, CHK_PARSE_USAGE},    // also after "--"
    {{"-F", "/a", "-F", "/b", "dev"}, CHK_PARSE_USAGE},
    {{"--file=/a", "-F/b", "dev"}, CHK_PARSE_USAGE},
    {{"-F", "", "dev"}, CHK_PARSE_USAGE},         // empty path
    {{"--file=", "dev"}, CHK_PARSE_USAGE},
    {{""}, CHK_PARSE_USAGE},                      // empty device
    {{"-t", "abc", "dev"}, CHK_PARSE_USAGE},      // not a number
    {{"-t", "", "dev"}, CHK_PARSE_USAGE},
    {{"-t", "60s", "dev"}, CHK_PARSE_USAGE},      // trailing text
    {{"--timeout=6 0", "dev"}, CHK_PARSE_USAGE},
    {{"-t", " 60", "dev"}, CHK_PARSE_USAGE},
    {{"-t", "-", "dev"}, CHK_PARSE_USAGE},
    {{"-t", "99999999999999999999", "dev"}, CHK_PARSE_USAGE},  // overflow
    {{"-i", "-1", "dev"}, CHK_PARSE_USAGE},       // no negative record
    {{"-i", "0x18", "dev"}, CHK_PARSE_USAGE},
    {{"-w", "-1", "dev"}, CHK_PARSE_USAGE},       // no negative memory
    {{"-w", "8796093022208", "dev"}, CHK_PARSE_USAGE},  // MiB beyond s64 bytes
    {{"--mem=1.5", "dev"}, CHK_PARSE_USAGE},
    {{"-V"}, CHK_PARSE_STOP},
    {{"--version", "dev"}, CHK_PARSE_STOP},
    {{"-V", "-x", "a", "b"}, CHK_PARSE_STOP},     // whatever follows
    {{"dev", "-V"}, CHK_PARSE_STOP},
};

TEST(CheckOptions, UsageErrorsAndVersion) {
  for (const auto& c : kUsageCases) {
    CheckOptions o;
    std::string shown;
    for (const auto& a : c.args) shown += "'" + a + "' ";
    EXPECT_EQ(parse(c.args, &o), c.expected) << shown;
  }
}

TEST(CheckOptions, ParsingTwiceStartsAfresh) {
  CheckOptions o;
  ASSERT_EQ(parse({"-t", "5", "-C", "a"}, &o), CHK_PARSE_GO);
  ASSERT_EQ(parse({"b"}, &o), CHK_PARSE_GO);
  EXPECT_EQ(o.timeout_seconds, 0);
  EXPECT_EQ(o.alloc_check, 1);
  EXPECT_STREQ(o.device_path, "b");
}

// The real program: every usage error ends with 1, and the image named in
// the arguments is left as it was. A usage error ends the run before the
// device is looked at, which an open failure cannot: with -c the run goes to
// the fast check, which ends with 0 or 100 and never with 1, so a 1 with -c
// in front can only come from the command line. The control run shows that
// -c with the image alone does not end with 1.
TEST(OakrunCommandLine, UsageErrorsEndWithOneAndTouchNothing) {
  oak::testing::TempFile image(1 << 20, "oakrun-usage");
  std::vector<u8> pattern(4096, 0xA5);
  image.write(0, pattern.data(), static_cast<s64>(pattern.size()));
  const std::string before = oak::testing::file_digest(image.path());
  for (const auto& c : kUsageCases) {
    for (bool fast : {false, true}) {
      std::vector<std::string> argv = {OAKRUN_PATH};
      if (fast) argv.push_back("-c");
      std::string shown = fast ? "'-c' " : "";
      for (const auto& a : c.args) {
        // The image stands in for the device wherever a case names one.
        argv.push_back(a == "dev" ? image.path() : a);
        shown += "'" + a + "' ";
      }
      auto res = oak::testing::run_program(argv);
      EXPECT_EQ(res.status, 1) << shown;
      EXPECT_EQ(res.out, "") << shown;  // the program writes no text
    }
  }
  auto control = oak::testing::run_program({OAKRUN_PATH, "-c", image.path()});
  EXPECT_TRUE(control.status == 0 || control.status == 100) << control.status;
  EXPECT_EQ(control.out, "");
  EXPECT_EQ(oak::testing::file_digest(image.path()), before);
}

// The README is the only place a user learns the command line from (the
// program prints no usage): every option it lists must be taken by the
// parser as it says, in each of its forms, and no other letter may be.
TEST(CheckOptions, ReadmeListsEveryOptionAsTheParserTakesIt) {
  static std::deque<std::string> words;  // the record points into argv
  auto run = [](std::vector<std::string> args, CheckOptions* o) {
    std::vector<char*> argv;
    words.push_back("oakrun");
    argv.push_back(words.back().data());
    for (const auto& a : args) {
      words.push_back(a);
      argv.push_back(words.back().data());
    }
    argv.push_back(nullptr);
    return chk_parse_args(static_cast<int>(argv.size() - 1), argv.data(), o);
  };
  auto text = [](const char* t) { return std::string(t ? t : "(none)"); };
  auto same = [&](const CheckOptions& a, const CheckOptions& b) {
    return a.force == b.force && a.progress == b.progress &&
           a.automatic_repair == b.automatic_repair &&
           a.fast_check == b.fast_check &&
           a.mount_check_only == b.mount_check_only &&
           a.simulate == b.simulate && a.mft_readahead == b.mft_readahead &&
           a.sync_device == b.sync_device && a.alloc_check == b.alloc_check &&
           a.orphan_check == b.orphan_check &&
           a.delete_crosslinked == b.delete_crosslinked &&
           a.delete_crosslinked_if_no_space ==
               b.delete_crosslinked_if_no_space &&
           a.crosslinked_check == b.crosslinked_check &&
           a.start_inode == b.start_inode &&
           a.timeout_seconds == b.timeout_seconds &&
           text(a.device_path) == text(b.device_path) &&
           text(a.start_path) == text(b.start_path) &&
           a.automatic_mem == b.automatic_mem &&
           a.mem_limit_mib == b.mem_limit_mib && a.playlog == b.playlog;
  };
  std::vector<oak::testing::ReadmeOption> rows =
      oak::testing::readme_options("oakrun");
  ASSERT_GE(rows.size(), 22u);
  CheckOptions plain;
  ASSERT_EQ(run({"/dev/x"}, &plain), CHK_PARSE_GO);
  std::string listed;
  for (const auto& row : rows) {
    ASSERT_NE(row.short_letter, 0) << row.effect;
    ASSERT_EQ(row.longs.size(), 1u) << row.effect;
    listed += row.short_letter;
    std::string s = std::string("-") + row.short_letter;
    std::string l = "--" + row.longs[0];
    int expected = CHK_PARSE_GO;
    if (row.effect.find("usage error") != std::string::npos)
      expected = CHK_PARSE_USAGE;
    else if (row.effect.find("ends at once") != std::string::npos)
      expected = CHK_PARSE_STOP;
    std::vector<std::vector<std::string>> forms;
    if (row.takes_value) {
      forms = {{s, "7", "/dev/x"}, {s + "7", "/dev/x"}, {l, "7", "/dev/x"},
               {l + "=7", "/dev/x"}};
    } else {
      forms = {{s, "/dev/x"}, {l, "/dev/x"}};
    }
    CheckOptions first;
    ASSERT_EQ(run(forms[0], &first), expected) << s;
    if (expected == CHK_PARSE_GO) {
      EXPECT_FALSE(same(first, plain)) << s << " changes nothing";
    }
    for (const auto& form : forms) {
      CheckOptions o;
      EXPECT_EQ(run(form, &o), expected) << form[0];
      if (expected == CHK_PARSE_GO) {
        EXPECT_TRUE(same(o, first)) << form[0] << " differs from " << s;
      }
    }
    if (row.takes_value) {
      CheckOptions o;
      EXPECT_EQ(run({"/dev/x", s}, &o), CHK_PARSE_USAGE) << s << " without value";
      EXPECT_EQ(run({"/dev/x", l}, &o), CHK_PARSE_USAGE) << l << " without value";
    }
  }
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz"
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
    if (listed.find(c) != std::string::npos) continue;
    CheckOptions o;
    EXPECT_EQ(run({std::string("-") + c, "/dev/x"}, &o), CHK_PARSE_USAGE)
        << "-" << c << " is taken but not in the README";
  }
}

}  // namespace
}  // namespace oak
