/*
 * Drives the command-line parser with word lists and checks the resulting record and the 1 or 0 it
 * returns. Most tests go through parse(), which builds an argument vector and sets the defaults
 * before parsing, so no value carries over from one command line to the next. The value parsers
 * and the clock are called directly. The message levels and mkf_opts are process-wide, so the
 * tests that change them on purpose save them first and put them back at the end. The last test
 * takes its command lines from the README's option table, which ties that text to the parser.
 */
#include "formatter/options.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/msg.h"
#include "testing/readme_options.h"

namespace oak::testing {
namespace {

// Parses a command line (without the program name) into a fresh record.
struct Parsed {
  // 1 means run and 0 means stop, whether for an error or for a plain -V.
  int result;
  FormatOptions o;
};
Parsed parse(std::vector<std::string> args) {
  // The record points into argv, so the words live as long as the process
  // (a deque never moves its elements).
  static std::deque<std::string> words;
  // A growing vector moves only these pointers, not the words they point at, so the addresses
  // taken below stay good.
  std::vector<char*> argv;
  // The option scan starts at index 1, so slot 0 must be filled or the first real word would be
  // skipped.
  words.push_back("oakform");
  argv.push_back(words.back().data());
  for (const std::string& a : args) {
    words.push_back(a);
    argv.push_back(words.back().data());
  }
  // The closing null is not counted in argc: an empty list gives argc 1 and argv {"oakform",
  // null}.
  argv.push_back(nullptr);
  Parsed p;
  mkf_options_init(&p.o);
  p.result = mkf_parse_options(static_cast<int>(argv.size() - 1), argv.data(),
                               &p.o);
  return p;
}

TEST(Options, Defaults) {
  FormatOptions o;
  mkf_options_init(&o);
  EXPECT_EQ(o.device_path, nullptr);
  EXPECT_EQ(o.quick, 1);
  EXPECT_EQ(o.heads, -1);
  EXPECT_EQ(o.partition_start, -1);
  EXPECT_EQ(o.sector_size, -1);
  EXPECT_EQ(o.sectors_per_track, -1);
  EXPECT_EQ(o.mft_zone_multiplier, -1);
  EXPECT_EQ(o.sector_count, -1);
  EXPECT_EQ(o.cluster_size, -1);
  EXPECT_EQ(o.label, nullptr);
  // Ten on/off fields are tested by one sum.
  EXPECT_EQ(o.force + o.no_action + o.zero_time + o.with_uuid + o.discard +
                o.secure_discard + o.large_records + o.short_names +
                o.enable_compression + o.no_indexing,
            0);
  // Passes by returning at all: null is refused before the record is cleared.
  mkf_options_init(nullptr);
}

TEST(Options, EveryValueFormGivesTheSameValue) {
  // Base 0 reads the prefixes: 0x2000 is 2 * 4096 and 020000 is octal, 2 * 8^4, both 8192. In the
  // fifth form the device comes first; the leading '-' of the short option string delivers
  // operands in place, so the scan goes on to -c.
  const std::vector<std::vector<std::string>> forms = {
      {"-c8192", "dev"},
      {"-c", "8192", "dev"},
      {"--cluster-size=8192", "dev"},
      {"--cluster-size", "8192", "dev"},
      {"dev", "-c", "0x2000"},
      {"-c", "020000", "dev"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f[0] + " " + f[1]);
    Parsed p = parse(f);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.o.cluster_size, 8192);
    ASSERT_NE(p.o.device_path, nullptr);
    EXPECT_STREQ(p.o.device_path, "dev");
  }
}

TEST(Options, FlagsAndValues) {
  // The numbers all differ, so a value stored in the wrong field shows. The first bare word is the
  // device and the second the sector count. Both -f and -Q store the 1 that quick already holds,
  // and repeating a flag is no error.
  Parsed p = parse({"-C", "-f", "-d", "-D", "-F", "-H", "16", "-I", "-Lvol",
                    "-n", "-p", "63", "-Q", "-s", "4096", "-S", "32", "-T",
                    "-U", "-z", "3", "-l", "-N", "img", "1000"});
  ASSERT_EQ(p.result, 1);
  const FormatOptions& o = p.o;
  EXPECT_EQ(o.enable_compression, 1);
  EXPECT_EQ(o.discard, 1);
  EXPECT_EQ(o.secure_discard, 1);
  EXPECT_EQ(o.force, 1);
  EXPECT_EQ(o.heads, 16);
  EXPECT_EQ(o.no_indexing, 1);
  EXPECT_STREQ(o.label, "vol");
  EXPECT_EQ(o.no_action, 1);
  EXPECT_EQ(o.partition_start, 63);
  EXPECT_EQ(o.quick, 1);
  EXPECT_EQ(o.sector_size, 4096);
  EXPECT_EQ(o.sectors_per_track, 32);
  EXPECT_EQ(o.zero_time, 1);
  EXPECT_EQ(o.with_uuid, 1);
  EXPECT_EQ(o.mft_zone_multiplier, 3);
  EXPECT_EQ(o.large_records, 1);
  EXPECT_EQ(o.short_names, 1);
  EXPECT_STREQ(o.device_path, "img");
  EXPECT_EQ(o.sector_count, 1000);

  // "--heads=" passes an empty text, which converts to 0 and so passes the test for negative
  // values.
  Parsed l = parse({"--label=", "--heads=", "--no-action", "--with-uuid",
                    "--zero-time", "--large-file-records", "--force", "img"});
  ASSERT_EQ(l.result, 1);
  EXPECT_STREQ(l.o.label, "");  // an empty label
  EXPECT_EQ(l.o.heads, 0);      // an empty value is 0
  EXPECT_EQ(l.o.no_action + l.o.with_uuid + l.o.zero_time +
                l.o.large_records + l.o.force,
            5);

  // Operands after "--" still count.
  Parsed d = parse({"-F", "--", "img", "2048"});
  ASSERT_EQ(d.result, 1);
  EXPECT_STREQ(d.o.device_path, "img");
  EXPECT_EQ(d.o.sector_count, 2048);
}

TEST(Options, UsageErrorsStopTheRun) {
  // A third operand fails because the sector count already holds 100. After "--", "-5" is an
  // operand rather than an option; it converts, and is then refused for being negative.
  const std::vector<std::vector<std::string>> bad = {
      {},                                   // no device
      {"-F"},                               // still no device
      {"-c", "4096", "-c", "8192", "dev"},  // two cluster sizes
      {"-L", "a", "-L", "b", "dev"},        // two labels
      {"dev", "100", "200"},                // three operands
      {"-h", "dev"},
      {"--help"},
      {"-V"},
      {"-V", "dev"},
      {"--version", "dev"},
      {"-Z", "dev"},                        // the debug letter is long-only
      {"--no-such-option", "dev"},
      {"-x", "dev"},
      {"-Fx", "dev"},
      {"dev", "-c"},                        // missing argument
      {"dev", "--label"},
      {"--log-debugx", "dev"},
      {"--log-debug=1", "dev"},
      // Bad values.
      {"-c", "4k", "dev"},
      {"-c", "", "-c", "4096", "dev"},      // 0 counts as given
      {"-c", "abc", "dev"},
      {"-c", "4096 ", "dev"},
      {"-c", "-4096", "dev"},
      {"-c", "4294971392", "dev"},          // 2^32 + 4096 must not wrap
      {"-H", "99999999999999999999", "dev"},
      {"-s", "-512", "dev"},
      {"-S", "-1", "dev"},
      {"-p", "-1", "dev"},
      {"-z", "1.5", "dev"},
      {"dev", "12x"},
      {"dev", "99999999999999999999"},      // saturates: refused
      {"dev", "--", "-5"},
  };
  for (const auto& args : bad) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(args).result, 0);
  }
}

TEST(Options, LoggingSwitchesAreTakenAnywhere) {
  u32 before = msg_levels_get();
  // The logging switches are not in the long option table. The scan reports each as unknown with
  // optopt 0, and the parser then offers the word just passed to msg_cli_switch.
  Parsed p = parse({"--log-debug", "dev", "--log-verbose", "--log-trace"});
  EXPECT_EQ(p.result, 1);
  EXPECT_NE(msg_levels_get() & MSG_DEBUG, 0u);
  Parsed q = parse({"dev", "--log-quiet"});
  EXPECT_EQ(q.result, 1);
  EXPECT_EQ(msg_levels_get() & MSG_QUIET, 0u);
  Parsed d = parse({"--debug", "dev"});
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(msg_levels_get() & 0x17u, 0x17u);
  Parsed quiet = parse({"-q", "dev"});
  EXPECT_EQ(quiet.result, 1);
  EXPECT_EQ(msg_levels_get() & 0x34u, 0u);
  // Adding only sets bits, so everything is dropped first; otherwise levels switched on above
  // would stay on.
  msg_levels_drop(~0u);
  msg_levels_add(before);
}

TEST(Options, ValueParsers) {
  struct Case {
    // A refused text must leave the target as it was, so `after` equals `start` wherever `result`
    // is 0.
    const char* text;
    s32 start;
    int result;
    s32 after;
  };
  // "-5" is stored here: refusing negatives is left to the geometry wrappers, and -z, which calls
  // this parser directly, takes them. 2147483648 is compared as a long long before narrowing, so
  // it is refused instead of wrapping.
  const Case cases[] = {
      {"10", -1, 1, 10},        {"0x10", -1, 1, 16},  {"010", -1, 1, 8},
      {"", -1, 1, 0},           {"10x", -1, 0, -1},   {"x", -1, 0, -1},
      {"-5", -1, 1, -5},        {"7", -5, 1, 7},      // a negative value does
      {"7", 0, 0, 0},           {"7", 3, 0, 3},       // not block another
      {"2147483647", -1, 1, 2147483647},
      {"2147483648", -1, 0, -1}, {"-2147483649", -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    s32 v = c.start;
    EXPECT_EQ(mkf_parse_long(c.text, "value", &v), c.result);
    EXPECT_EQ(v, c.after);
  }
  // Starts at -1, so the refusals below come from the null arguments and not from a value already
  // given.
  s32 v = -1;
  EXPECT_EQ(mkf_parse_long(nullptr, "value", &v), 0);
  EXPECT_EQ(mkf_parse_long("1", nullptr, &v), 0);
  EXPECT_EQ(mkf_parse_long("1", "value", nullptr), 0);
  s64 w = -1;
  EXPECT_EQ(mkf_parse_s64("0x7fffffffffffffff", "count", &w), 1);
  EXPECT_EQ(w, INT64_MAX);
  // Back to "not given"; with INT64_MAX still in place the next call would be refused for that
  // reason alone.
  w = -1;
  // One past the maximum saturates to INT64_MAX, which lies within the allowed range, so only
  // ERANGE gives it away.
  EXPECT_EQ(mkf_parse_s64("0x8000000000000000", "count", &w), 0);
  EXPECT_EQ(w, -1);
}

TEST(Options, ClockUnderZeroTime) {
  FormatOptions saved = mkf_opts;
  mkf_opts.zero_time = 1;
  EXPECT_EQ(mkf_time_now(), 116444736000000000);
  // The same expression seeds the run's random generator under -T: 11644473600 seconds less 2 *
  // 2^32 leaves 3054539008.
  EXPECT_EQ(static_cast<u32>(mkf_time_now() / 10000000), 3054539008u);
  mkf_opts.zero_time = 0;
  // NTFS time counts 10000000 ticks a second, so this needs a host clock later than Unix second
  // 1600000000.
  EXPECT_GT(mkf_time_now(), 116444736000000000 + 10000000LL * 1600000000);
  mkf_opts = saved;
}

// The README is the only place a user learns the command line from (the
// program prints no usage): every option it lists must be taken by the
// parser as it says, in each of its forms, and no other letter may be.
TEST(Options, ReadmeListsEveryOptionAsTheParserTakesIt) {
  auto text = [](const char* t) { return std::string(t ? t : "(none)"); };
  // Compares field by field, since the record holds pointers. A field added to FormatOptions must
  // be added here too, or differences in it go unseen.
  auto same = [&](const FormatOptions& a, const FormatOptions& b) {
    return text(a.device_path) == text(b.device_path) &&
           a.enable_compression == b.enable_compression &&
           a.quick == b.quick && a.force == b.force && a.heads == b.heads &&
           a.no_indexing == b.no_indexing && a.no_action == b.no_action &&
           a.partition_start == b.partition_start &&
           a.sector_size == b.sector_size &&
           a.sectors_per_track == b.sectors_per_track &&
           a.zero_time == b.zero_time &&
           a.mft_zone_multiplier == b.mft_zone_multiplier &&
           a.sector_count == b.sector_count &&
           a.cluster_size == b.cluster_size && a.with_uuid == b.with_uuid &&
           text(a.label) == text(b.label) && a.discard == b.discard &&
           a.secure_discard == b.secure_discard &&
           a.large_records == b.large_records &&
           a.short_names == b.short_names;
  };
  const u32 levels = msg_levels_get();
  std::vector<ReadmeOption> rows = readme_options("oakform");
  // Without a lower bound, a table that was not found would let the loop below pass without
  // testing anything.
  ASSERT_GE(rows.size(), 25u);
  std::string listed;
  size_t long_forms = 0;
  for (const auto& row : rows) {
    long_forms += row.longs.size();
    // The expected result hangs on these phrases in the README, so rewording an effect there can
    // fail this test.
    const bool usage = row.effect.find("usage error") != std::string::npos ||
                       row.effect.find("ends with status 1") != std::string::npos;
    std::vector<std::vector<std::string>> forms;
    for (const std::string& name : row.longs) {
      std::string l = "--" + name;
      if (row.takes_value) {
        // 7 serves as a number and as a label alike, so one value fits every option that takes
        // one.
        forms.push_back({l, "7", "/dev/x"});
        forms.push_back({l + "=7", "/dev/x"});
      } else {
        forms.push_back({l, "/dev/x"});
      }
    }
    if (row.short_letter) {
      listed += row.short_letter;
      std::string s = std::string("-") + row.short_letter;
      if (row.takes_value) {
        // Both go in at the front, the two-word form last, so forms[0] starts with the bare
        // option, as the missing-value check needs.
        forms.insert(forms.begin(), {s + "7", "/dev/x"});
        forms.insert(forms.begin(), {s, "7", "/dev/x"});
      } else {
        forms.insert(forms.begin(), {s, "/dev/x"});
      }
    }
    ASSERT_FALSE(forms.empty()) << row.effect;
    Parsed first = parse(forms[0]);
    EXPECT_EQ(first.result, usage ? 0 : 1) << forms[0][0];
    for (const auto& form : forms) {
      Parsed p = parse(form);
      EXPECT_EQ(p.result, first.result) << form[0];
      if (!usage) {
        EXPECT_TRUE(same(p.o, first.o)) << form[0] << " differs";
      }
    }
    if (row.takes_value) {
      // The option stands last, after the device, so no following word can be taken as its value.
      EXPECT_EQ(parse({"/dev/x", forms[0][0]}).result, 0)
          << forms[0][0] << " without value";
    }
  }
  msg_levels_drop(~0u);
  msg_levels_add(levels);
  // 24 long options plus the four logging switches.
  EXPECT_EQ(long_forms, 28u);
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz"
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
    if (listed.find(c) != std::string::npos) continue;
    EXPECT_EQ(parse({std::string("-") + c, "/dev/x"}).result, 0)
        << "-" << c << " is taken but not in the README";
  }
}

}  // namespace
}  // namespace oak::testing
