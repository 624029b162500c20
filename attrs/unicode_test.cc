/*
 * Checks how UTF-16 names are compared, upcased and converted to and from UTF-8 or the process
 * locale's encoding. Tests feed literal names or bytes to the uni_ functions and compare results,
 * errno values and the memory around the output. The comparison and table tests share one default
 * upcase table, which must stay unmodified. The conversion tests depend on two process-wide
 * settings, the C locale and the uni_builtin_utf8 switch, so a test that changes either must
 * restore it before the next one runs. Converted buffers are released with std::free, but names
 * from uni_name_from_locale go to uni_free_name.
 */
#include "attrs/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/le.h"
#include "core/volume.h"
#include "testing/temp_file.h"
#include "testing/testdata.h"

namespace oak {
namespace {

using U16 = std::u16string;

// Reinterprets the string's own storage without copying, so the pointer is good only while the
// string lives and is not changed. An empty string still gives a non-null pointer.
const u16* units_of(const U16& s) {
  return reinterpret_cast<const u16*>(s.data());
}
u32 len_of(const U16& s) { return static_cast<u32>(s.size()); }

// The default table, built once for the whole binary.
const u16* default_table() {
  // The static initialiser runs on the first call, and the table is kept until the process ends,
  // so callers must not free it.
  static u16* table = [] {
    u16* t = nullptr;
    // EXPECT is used because the ASSERT macros return without a value, which a lambda returning a
    // pointer cannot do. A wrong size is charged to whichever test asks for the table first.
    EXPECT_EQ(uni_make_default_upcase(&t), 65536u);
    return t;
  }();
  return table;
}

// Sets LC_ALL for one test and puts the previous locale and converter
// switch back afterwards.
class LocaleScope {
 public:
  // With builtin left at 0, uni_to_locale and uni_from_locale go through the C library's locale; 1
  // selects the built-in codec. The caller must test ok() before relying on the named locale,
  // because it may not be installed.
  explicit LocaleScope(const char* name, int builtin = 0) {
    saved_switch_ = uni_builtin_utf8;
    // A null name only queries the current locale. The returned string may be overwritten by the
    // next setlocale call, so it is copied into saved_ before the locale changes.
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old != nullptr ? old : "C";
    // A failed setlocale returns null and leaves the locale as it was, so the destructor's restore
    // is correct in that case too.
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
    uni_builtin_utf8 = builtin;
  }
  ~LocaleScope() {
    std::setlocale(LC_ALL, saved_.c_str());
    uni_builtin_utf8 = saved_switch_;
  }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  int saved_switch_;
  bool ok_;
};

// Expands to two statements rather than a block, so the scope object belongs to the calling test
// and holds the locale until that test ends. The switch takes its default of 0, the locale path.
#define NEED_LOCALE(scope, name)                               \
  LocaleScope scope(name);                                     \
  OAK_REQUIRE(scope.ok(), "locale " << name << " missing")

// ---- Comparison ----

TEST(UniCompare, MatchAndOrderUnderDefaultTable) {
  struct Case {
    U16 a, b;
    CaseMode mode;
    bool match;
    int order;
  };
  // The case-sensitive order first compares folded units and uses raw units only to break a tie.
  // For "abc" and "ABD" the raw first units would give 1, but folded C is below D, so the result
  // is -1. "aBc" and "abC" fold alike, so the raw units decide: 0x42 is below 0x62 at index 1,
  // giving -1.
  const Case cases[] = {
      {u"", u"", CASE_SENSITIVE, true, 0},
      {u"", u"", IGNORE_CASE, true, 0},
      {u"", u"a", CASE_SENSITIVE, false, -1},
      {u"a", u"", IGNORE_CASE, false, 1},
      {u"abc", u"abc", CASE_SENSITIVE, true, 0},
      {u"ABC", u"abc", CASE_SENSITIVE, false, -1},
      {u"abc", u"ABC", CASE_SENSITIVE, false, 1},
      {u"abc", u"ABD", CASE_SENSITIVE, false, -1},
      {u"ABD", u"abc", CASE_SENSITIVE, false, 1},
      {u"ab", u"ABC", CASE_SENSITIVE, false, -1},
      {u"ABC", u"ab", CASE_SENSITIVE, false, 1},
      {u"aBc", u"abC", CASE_SENSITIVE, false, -1},  // first raw difference
      {u"abc", u"ABC", IGNORE_CASE, true, 0},
      {u"ab", u"ABC", IGNORE_CASE, false, -1},
      {u"ab", u"abc", IGNORE_CASE, false, -1},  // prefix: not a match
      {u"abd", u"ABC", IGNORE_CASE, false, 1},
      // '_' (0x5F) lies between the upper- and lower-case letters: the
      // upcased form decides, not the raw units.
      {u"_", u"a", CASE_SENSITIVE, false, 1},
      {u"_", u"a", IGNORE_CASE, false, 1},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", IGNORE_CASE, true, 0},
      {u"\u00c9T\u00c9", u"\u00e9t\u00e9", CASE_SENSITIVE, false, -1},
      {u"\u03c3", u"\u03a3", IGNORE_CASE, true, 0},
      {u"\u044f", u"\u042f", IGNORE_CASE, true, 0},
  };
  const u16* t = default_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case mode " << c.mode << " names "
                                      << c.a.size() << "/" << c.b.size());
    EXPECT_EQ(uni_names_match(units_of(c.a), len_of(c.a), units_of(c.b),
                              len_of(c.b), c.mode, t, 65536),
              c.match);
    // The order must be exactly -1, 0 or 1, not merely have the right sign, since both this check
    // and the swapped one compare it for equality.
    EXPECT_EQ(uni_names_order(units_of(c.a), len_of(c.a), units_of(c.b),
                              len_of(c.b), c.mode, t, 65536),
              c.order);
    // Collation is antisymmetric in either mode.
    EXPECT_EQ(uni_names_order(units_of(c.b), len_of(c.b), units_of(c.a),
                              len_of(c.a), c.mode, t, 65536),
              -c.order);
  }
}

// Runs through every triple of the 14 names, 2,744 in all, so a comparison that is right for pairs
// but not transitive is still found.
TEST(UniCompare, CaseSensitiveOrderIsTotalAndAgreesWithIgnoreCase) {
  // Sorting by the case-sensitive order must keep names that fold alike
  // together, and a name equals only itself.
  const U16 names[] = {u"a", u"A", u"ab", u"AB", u"aB", u"Ab", u"b", u"B",
                       u"abc", u"ABC", u"abd", u"_", u"\u00e9", u"\u00c9"};
  const u16* t = default_table();
  for (const U16& x : names) {
    for (const U16& y : names) {
      int cs = uni_names_order(units_of(x), len_of(x), units_of(y), len_of(y),
                               CASE_SENSITIVE, t, 65536);
      int ci = uni_names_order(units_of(x), len_of(x), units_of(y), len_of(y),
                               IGNORE_CASE, t, 65536);
      EXPECT_EQ(cs == 0, x == y);
      // When the folded names differ, both modes must agree; case may only break a tie. For "a"
      // and "A" ci is 0, so cs is free to be non-zero.
      if (ci != 0) {
        EXPECT_EQ(cs, ci);
      }
      for (const U16& z : names) {
        int yz = uni_names_order(units_of(y), len_of(y), units_of(z),
                                 len_of(z), CASE_SENSITIVE, t, 65536);
        int xz = uni_names_order(units_of(x), len_of(x), units_of(z),
                                 len_of(z), CASE_SENSITIVE, t, 65536);
        // Transitivity: x before y and y before z must put x before z, or a sorted sequence of
        // names could not be searched reliably.
        if (cs < 0 && yz < 0) {
          EXPECT_LT(xz, 0);
        }
      }
    }
  }
}

TEST(UniCompare, UnitsOutsideTheTableCompareRaw) {
  // A 0x62-entry table: 'a' (0x61) folds, 'b' (0x62) lies outside and
  // stays itself.
  std::vector<u16> small(0x62);
  // Starts from the identity, so 'a' is the only unit that folds. The entries cover 0 to 0x61,
  // which makes 0x62 the first unit outside.
  for (u32 i = 0; i < small.size(); ++i) small[i] = static_cast<u16>(i);
  small[0x61] = 'A';
  const u16* t = small.data();
  u32 n = static_cast<u32>(small.size());
  const U16 a = u"a", A = u"A", b = u"b", B = u"B";
  EXPECT_TRUE(uni_names_match(units_of(a), 1, units_of(A), 1, IGNORE_CASE, t, n));
  EXPECT_FALSE(uni_names_match(units_of(b), 1, units_of(B), 1, IGNORE_CASE, t, n));
  // 'b' has no entry and stays 0x62, while 'B' is inside the table and maps to itself, 0x42. The
  // result is therefore 1 even though case is ignored.
  EXPECT_EQ(uni_names_order(units_of(b), 1, units_of(B), 1, IGNORE_CASE, t, n), 1);
  EXPECT_EQ(uni_casecmp_n(units_of(b), units_of(B), 1, t, n), 1);
  EXPECT_EQ(uni_casecmp_n(units_of(a), units_of(A), 1, t, n), 0);

  // The volume variant takes no table argument and reads these two fields instead. The volume
  // points into small's storage, so the vector must not be resized or destroyed while it is in
  // use.
  Volume vol{};
  vol.upcase_table = small.data();
  vol.upcase_units = n;
  EXPECT_TRUE(uni_names_match_vol_nocase(&vol, units_of(a), 1, units_of(A), 1));
  EXPECT_FALSE(uni_names_match_vol_nocase(&vol, units_of(b), 1, units_of(B), 1));
  EXPECT_TRUE(uni_names_match_vol_nocase(&vol, units_of(b), 1, units_of(b), 1));
  // The same unit with lengths 1 and 0: the lengths must be equal for a match, not just the shared
  // prefix.
  EXPECT_FALSE(uni_names_match_vol_nocase(&vol, units_of(a), 1, units_of(a), 0));
}

TEST(UniCompare, BoundedCompareStopsAfterZeroUnit) {
  const u16 x[] = {'a', 0, 'x'};
  const u16 y[] = {'a', 0, 'y'};
  const u16 z[] = {'a', 'b', 'y'};
  // Both arrays have a zero at index 1, so the differing 'x' and 'y' behind it are not compared.
  // Against z, the zero is an ordinary smaller unit than 'b', which gives -1.
  EXPECT_EQ(uni_cmp_n(x, y, 3), 0);
  EXPECT_EQ(uni_cmp_n(x, z, 3), -1);
  EXPECT_EQ(uni_cmp_n(z, x, 3), 1);
  EXPECT_EQ(uni_cmp_n(x, z, 1), 0);
  EXPECT_EQ(uni_casecmp_n(x, y, 3, default_table(), 65536), 0);
  const u16 lower[] = {'a', 'b'};
  const u16 upper[] = {'A', 'C'};
  // Raw, 'a' (0x61) is above 'A' (0x41) and the first unit decides. Folded, the first units tie
  // and B against C decides the other way.
  EXPECT_EQ(uni_cmp_n(lower, upper, 2), 1);
  EXPECT_EQ(uni_casecmp_n(lower, upper, 2, default_table(), 65536), -1);
}

// ---- Name operations ----

TEST(UniNames, LengthCopyAndUpcase) {
  const u16 s[] = {'a', 'b', 0, 'c'};
  // The length is the smaller of the bound and the position of the first zero unit: 2 for a bound
  // of 4, and 1 for a bound of 1.
  EXPECT_EQ(uni_len_n(s, 4), 2u);
  EXPECT_EQ(uni_len_n(s, 1), 1u);
  u16* d = uni_dup_n(s, 4);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[0], 'a');
  EXPECT_EQ(d[1], 'b');
  EXPECT_EQ(d[2], 0);
  std::free(d);
  // Here the copy ends before any zero in the source, whose next unit is 'b', so the zero at d[1]
  // must be added by uni_dup_n itself.
  d = uni_dup_n(s, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[1], 0);
  std::free(d);

  u16 name[] = {'a', 0xE9, 0x3B1, 0xFF21, 'z'};
  // With a null table and no units the optional variant must leave the name alone, which is why
  // name[0] is still 'a'.
  uni_upcase_in_place_opt(name, 5, nullptr, 0);
  EXPECT_EQ(name[0], 'a');
  // Only four of the five units are passed, so the final 'z' must stay lower case. 0xFF21 is
  // already an upper-case letter and maps to itself.
  uni_upcase_in_place(name, 4, default_table(), 65536);
  const u16 want[] = {'A', 0xC9, 0x391, 0xFF21, 'z'};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(name[i], want[i]) << i;
}

TEST(UniNames, FilenameValueNameIsUpcasedInPlace) {
  // The byte at 64 holds the name length in units and the units start at 66, so three units end
  // just before byte 72. The 0xEE filler at 63 and 72 reveals a write on either side.
  std::vector<u8> value(66 + 2 * 3 + 4, 0xEE);
  le_put_u8(value.data(), 64, 3);
  le_put_u16(value.data(), 66, 'x');
  le_put_u16(value.data(), 68, 0xE0);
  le_put_u16(value.data(), 70, '1');
  uni_upcase_filename_value(value.data(), default_table(), 65536);
  EXPECT_EQ(le_u16(value.data(), 66), 'X');
  EXPECT_EQ(le_u16(value.data(), 68), 0xC0);
  EXPECT_EQ(le_u16(value.data(), 70), '1');
  EXPECT_EQ(value[72], 0xEE);  // nothing past the name
  EXPECT_EQ(value[63], 0xEE);
}

TEST(UniNames, ForbiddenWindowsNames) {
  struct Case {
    U16 name;
    int forbidden;
  };
  // Refused are the empty name, a trailing dot or space, the punctuation marks listed here and
  // control units such as 0x01 and 0x1F. Position matters for dots and spaces: ".profile", "a.b"
  // and " a" are allowed.
  const Case cases[] = {
      {u"", 1},          {u"name.", 1},     {u"name ", 1},
      {u"a:b", 1},       {u"a\"b", 1},      {u"a*", 1},
      {u"a/b", 1},       {u"<a", 1},        {u">a", 1},
      {u"a?", 1},        {u"a\\b", 1},      {u"a|b", 1},
      {U16(u"a\u0001b"), 1}, {U16(u"\u001f"), 1},
      {u".profile", 0},  {u"a.b", 0},       {u" a", 0},
      {u"\u00e9t\u00e9", 0}, {u"$MFT", 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case so an EINVAL left by an earlier name cannot satisfy the check. For
    // allowed names errno is not examined.
    errno = 0;
    EXPECT_EQ(uni_is_forbidden_windows_name(units_of(c.name), len_of(c.name)),
              c.forbidden)
        << "case of length " << c.name.size();
    if (c.forbidden) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

// ---- Tables ----

TEST(UniTables, DefaultTableAscii) {
  const u16* t = default_table();
  for (u32 c = 0; c < 0x80; ++c) {
    u32 want = (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    EXPECT_EQ(t[c], want) << std::hex << c;
  }
}

TEST(UniTables, DefaultTableSpotChecks) {
  struct Case {
    u16 code, upper;
  };
  const Case cases[] = {
      {0x00E0, 0x00C0}, {0x00E9, 0x00C9}, {0x00FE, 0x00DE},  // Latin-1
      {0x00F7, 0x00F7}, {0x00D7, 0x00D7},                    // signs stay
      {0x00DF, 0x00DF},  // sharp s has no simple upper case
      {0x00FF, 0x0178}, {0x0101, 0x0100}, {0x0100, 0x0100},
      {0x017E, 0x017D}, {0x0149, 0x0149},
      // Letters sharing an upper case with another lower-case letter stay.
      {0x0131, 0x0131}, {0x017F, 0x017F}, {0x00B5, 0x00B5}, {0x01C5, 0x01C5},
      {0x03B1, 0x0391}, {0x03C9, 0x03A9}, {0x03C3, 0x03A3},  // Greek
      {0x03AC, 0x0386}, {0x0391, 0x0391}, {0x03C2, 0x03C2}, {0x03D0, 0x03D0},
      {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0451, 0x0401},  // Cyrillic
      {0x0461, 0x0460}, {0x0410, 0x0410},
      {0x24D0, 0x24B6}, {0xFF41, 0xFF21}, {0xFF21, 0xFF21},
      {0xD800, 0xD800}, {0xFFFF, 0xFFFF},
  };
  const u16* t = default_table();
  for (const Case& c : cases)
    EXPECT_EQ(t[c.code], c.upper) << std::hex << c.code;
}

TEST(UniTables, DefaultTableIsTheSimpleUpperCaseOfTheBmp) {
  // Every code maps to its simple upper case when that letter lowers back
  // to it, and to itself otherwise.
  const char* path = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(path);
  OAK_REQUIRE(in, path << " is missing (package unicode-data)");
  std::vector<u32> upper(65536), lower(65536);
  // Identity is the default, because most characters have no case mapping and unassigned codes
  // have no line in the data at all.
  for (u32 i = 0; i < 65536; ++i) upper[i] = lower[i] = i;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) f.push_back(field);
    // A line has 15 fields, but getline yields nothing for an empty last one, so 14 is the normal
    // count when the title-case field is blank. Indexes 12 and 13, the simple upper and lower
    // case, then still exist.
    if (f.size() < 14) continue;
    u32 code = std::stoul(f[0], nullptr, 16);
    // The arrays and the table have one entry per 16-bit code, so later planes must be skipped
    // before indexing.
    if (code > 0xFFFF) continue;
    if (!f[12].empty()) upper[code] = std::stoul(f[12], nullptr, 16);
    if (!f[13].empty()) lower[code] = std::stoul(f[13], nullptr, 16);
  }
  const u16* t = default_table();
  int wrong = 0;
  for (u32 c = 0; c < 65536 && wrong < 10; ++c) {
    u32 u = upper[c];
    // The range test must come first because it guards the index into lower. For dotless i, 0x131,
    // the upper case is 0x49, but that lowers to 0x69, so 0x131 stays itself. For 0xE9 the upper
    // case 0xC9 lowers back to 0xE9, so it folds.
    u32 want = (u <= 0xFFFF && lower[u] == c) ? u : c;
    if (t[c] != want) {
      ADD_FAILURE() << std::hex << "code " << c << " maps to " << t[c]
                    << ", wanted " << want;
      ++wrong;
    }
  }
}

TEST(UniTables, DefaultTableFoldsOnceAndInvertsExactly) {
  const u16* t = default_table();
  u16* inv = uni_make_inverse_table(t, 65536);
  ASSERT_NE(inv, nullptr);
  for (u32 c = 0; c < 65536; ++c) {
    // Folding a folded code must change nothing, otherwise upcasing a name twice could give a
    // different name.
    ASSERT_EQ(t[t[c]], t[c]) << std::hex << c;
    if (t[c] != c) {
      // This holds only if no two codes fold to the same letter: the inverse keeps one code per
      // upper-case form, so a second one would be lost.
      ASSERT_EQ(inv[t[c]], c) << std::hex << c;
    }
  }
  std::free(inv);
}

TEST(UniTables, DefaultTableKeepsEveryFoldOfAWindowsVolume) {
  // The $UpCase that Windows 10 wrote (read with sleuthkit's icat): every
  // code it folds, the default table folds to the same letter. Ours folds
  // more only where later Unicode versions added case pairs.
  OAK_REQUIRE(testing::have_program("icat"), "sleuthkit's icat is not installed");
  std::unique_ptr<testing::TempFile> vol =
      testing::unpack_test_volume(testing::kWindowsSmallVolume);
  OAK_REQUIRE(vol, "could not unpack testdata/" << testing::kWindowsSmallVolume);
  testing::TempFile upcase(0, "upcase");
  // The shell is needed for the redirection. The two paths arrive as $0 and $1 instead of being
  // pasted into the command, so spaces or shell characters in them do no harm.
  testing::ProgramResult r = testing::run_program(
      {"/bin/sh", "-c", "icat \"$0\" 10 > \"$1\"", vol->path(), upcase.path()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<u8> bytes = upcase.read_all();
  // 65,536 entries of two bytes each. The check must stop the test on a mismatch, since the loop
  // below reads the whole range.
  ASSERT_EQ(bytes.size(), 131072u);
  const u16* t = default_table();
  int differ = 0;
  for (u32 c = 0; c < 65536; ++c) {
    u16 w = le_u16(bytes.data(), 2 * c);
    // Codes that Windows leaves alone are skipped, which permits extra folds in the default table.
    // The short-circuit order means only real differences are counted, and just the first ten are
    // reported.
    if (w != c && t[c] != w && ++differ <= 10)
      ADD_FAILURE() << std::hex << "Windows maps " << c << " to " << w
                    << ", the default table to " << t[c];
  }
}

TEST(UniTables, FillNeverWritesPastTheTable) {
  // Table sizes that end inside a range, a pair run and the single rules;
  // the guard words behind the table must stay untouched.
  const u32 sizes[] = {0, 2, 0x62 * 2, 0xF0 * 2, 0x105 * 2, 0x3C0 * 2,
                       0x1001 * 2, 0x2000 * 2 + 1};
  for (u32 bytes : sizes) {
    // The sizes are in bytes. The buffer holds the whole units, one more for the half unit of an
    // odd size, and 64 guard words.
    std::vector<u16> buf(bytes / 2 + 1 + 64, 0xBEEF);
    uni_fill_default_upcase(buf.data(), bytes);
    u32 units = bytes / 2;
    for (u32 i = 0; i < units; ++i)
      ASSERT_EQ(buf[i], default_table()[i]) << bytes << " " << i;
    // An odd size zeroes the trailing byte too.
    u32 first_guard = (bytes + 1) / 2;
    // For 0x4001 bytes there are 0x2000 whole units and the guards start at 0x2001, so the
    // half-covered entry 0x2000 is checked by neither loop. For even sizes the guards start right
    // after the last unit.
    for (u32 i = first_guard; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xBEEF) << "size " << bytes << " wrote entry " << i;
  }
}

TEST(UniTables, InverseTable) {
  std::vector<u16> up(0x100);
  for (u32 i = 0; i < up.size(); ++i) up[i] = static_cast<u16>(i);
  up[0x61] = 0x41;
  up[0xE1] = 0x41;  // two codes share an upper-case form: the highest wins
  up[0x62] = 0x42;
  up[0x63] = 0x1234;  // outside the table: ignored
  u16* inv = uni_make_inverse_table(up.data(), static_cast<u32>(up.size()));
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv[0x41], 0xE1);
  EXPECT_EQ(inv[0x42], 0x62);
  // 0x63 maps outside the table, so nothing folds to 0x43 and it stays itself. 0x61 stays as well,
  // because it is no code's upper-case form.
  EXPECT_EQ(inv[0x43], 0x43);
  EXPECT_EQ(inv[0x61], 0x61);
  std::free(inv);

  inv = uni_make_inverse_table(default_table(), 65536);
  ASSERT_NE(inv, nullptr);
  for (u32 c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(inv[c], c + 0x20) << c;
  EXPECT_EQ(inv[0x410], 0x430);
  EXPECT_EQ(inv[0x391], 0x3B1);
  EXPECT_EQ(inv[0xC9], 0xE9);
  EXPECT_EQ(inv[0xE9], 0xE9);
  std::free(inv);
}

// ---- The built-in UTF-8 codec ----

TEST(UniUtf8, DecoderTable) {
  struct Case {
    const char* bytes;
    int result;  // bytes consumed, or -1 (EILSEQ)
    u32 cp;
  };
  // The accepted rows sit on the edges of each sequence length. E0 A0 80 gives 0x20 << 6 = 0x800,
  // the smallest value that needs three bytes; E0 9F BF would give 0x7FF, which fits in two and is
  // therefore refused as overlong.
  const Case cases[] = {
      {"", 0, 0},
      {"A", 1, 'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", -1, 0},              // continuation as lead
      {"\xbf", -1, 0},
      {"\xc0\x80", -1, 0},          // overlong NUL
      {"\xc1\xbf", -1, 0},          // overlong
      {"\xe0\x80\x80", -1, 0},      // overlong
      {"\xe0\x9f\xbf", -1, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", -1, 0},  // overlong
      {"\xed\xa0\x80", -1, 0},      // high surrogate
      {"\xed\xbf\xbf", -1, 0},      // low surrogate
      {"\xf4\x90\x80\x80", -1, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", -1, 0},
      {"\xff", -1, 0},
      {"\xc3", -1, 0},              // truncated by the NUL
      {"\xe2\x82", -1, 0},
      {"\xf0\x9f\x98", -1, 0},
      {"\xc3\x28", -1, 0},          // wrong continuation
      {"\xe2\x28\xa1", -1, 0},
      {"\xf0\x9f\x28\x80", -1, 0},
  };
  for (const Case& c : cases) {
    // The filler proves that the decoder stores a code point whenever it succeeds, including 0 at
    // the end of the text. After an error the value is not checked.
    u32 cp = 0xDEAD;
    errno = 0;
    int r = uni_utf8_decode(&cp, c.bytes);
    EXPECT_EQ(r, c.result) << "bytes of length " << std::strlen(c.bytes);
    if (r >= 0) {
      EXPECT_EQ(cp, c.cp);
    } else {
      EXPECT_EQ(errno, EILSEQ);
    }
  }
}

TEST(UniUtf8, RoundTripWithSurrogatePairs) {
  const char* text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  u16* name = reinterpret_cast<u16*>(0x1);  // a stale pointer: not used
  int units = uni_from_utf8(text, &name);
  ASSERT_EQ(units, 6);
  ASSERT_NE(name, nullptr);
  // U+1F600 less 0x10000 is 0xF600. Its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
  // give 0xDE00. The seventh entry is the terminator, which the returned count leaves out.
  const u16 want[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z', 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(name[i], want[i]) << i;
  EXPECT_EQ(uni_utf8_size_of(name, units, 4096),
            static_cast<int>(std::strlen(text)));
  EXPECT_EQ(uni_utf16_count_of(text), 6);

  // Unlike the decoder's output pointer, this one is also an input: null asks for an allocated
  // buffer, and anything else is taken as the caller's own. It must be initialised before the
  // call.
  char* back = nullptr;
  int bytes = uni_to_utf8(name, units, &back, 0);
  ASSERT_EQ(bytes, static_cast<int>(std::strlen(text)));
  EXPECT_STREQ(back, text);
  std::free(back);

  // Into a caller's buffer: exactly text + NUL fits, one byte less does not.
  std::vector<char> buf(std::strlen(text) + 1, 'x');
  char* p = buf.data();
  EXPECT_EQ(uni_to_utf8(name, units, &p, static_cast<int>(buf.size())), bytes);
  EXPECT_STREQ(buf.data(), text);
  errno = 0;
  EXPECT_EQ(uni_to_utf8(name, units, &p, static_cast<int>(buf.size()) - 1), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  // A size of 0 with a non-null pointer still means a caller's buffer, one with no room, and does
  // not request an allocation.
  EXPECT_EQ(uni_to_utf8(name, units, &p, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::free(name);
}

TEST(UniUtf8, EncoderStopsAtZeroUnitAndRejectsLoneSurrogates) {
  const u16 with_zero[] = {'a', 'b', 0, 'c'};
  char* text = nullptr;
  EXPECT_EQ(uni_to_utf8(with_zero, 4, &text, 0), 2);
  EXPECT_STREQ(text, "ab");
  std::free(text);

  struct Case {
    std::vector<u16> name;
  };
  const Case bad[] = {
      {{0xDC00}},            // lone low surrogate
      {{'a', 0xD800}},       // high surrogate as the last unit
      {{0xD800, 'a'}},       // high surrogate followed by a non-surrogate
      {{0xD800, 0xD800}},    // two highs
      {{0xD800, 0, 0xDC00}}, // the pair split by the end of the name
  };
  for (const Case& c : bad) {
    // Reset to null so that every case uses an allocated buffer, and the final check shows that
    // none is handed out on failure.
    text = nullptr;
    errno = 0;
    EXPECT_EQ(uni_to_utf8(c.name.data(), static_cast<int>(c.name.size()),
                          &text, 0),
              -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(text, nullptr);
  }
  // A pair whose low half lies beyond the given length is a lone high.
  const u16 pair[] = {0xD83D, 0xDE00};
  errno = 0;
  EXPECT_EQ(uni_utf8_size_of(pair, 1, 4096), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(uni_utf8_size_of(pair, 2, 4096), 4);
}

TEST(UniUtf8, LengthLimits) {
  // Own buffers take at most 4,096 bytes of UTF-8.
  std::vector<u16> name(4096, 'a');
  char* text = nullptr;
  EXPECT_EQ(uni_to_utf8(name.data(), 4096, &text, 0), 4096);
  std::free(text);
  name.push_back('a');
  text = nullptr;
  errno = 0;
  EXPECT_EQ(uni_to_utf8(name.data(), 4097, &text, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(text, nullptr);
  // Only 1,366 units, far below the unit counts above, so the limit is shown to count bytes. 1,365
  // of them would take 4,095 bytes and fit.
  std::vector<u16> wide(1366, 0x20AC);  // 3 bytes each: 4,098 bytes
  errno = 0;
  EXPECT_EQ(uni_utf8_size_of(wide.data(), 1366, 4096), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // Decoding accepts at most 4,095 units.
  std::string s(4095, 'b');
  u16* out = nullptr;
  EXPECT_EQ(uni_from_utf8(s.c_str(), &out), 4095);
  std::free(out);
  s += 'b';
  out = nullptr;
  errno = 0;
  EXPECT_EQ(uni_from_utf8(s.c_str(), &out), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(out, nullptr);
  // A 4-byte sequence counts two units.
  std::string four(4093, 'c');
  // 4,093 units plus a surrogate pair make 4,095, which is accepted although the text is 4,097
  // bytes long. The decoding limit thus counts units, and one more 'd' exceeds it.
  four += "\xf0\x9f\x98\x80";
  errno = 0;
  EXPECT_EQ(uni_utf16_count_of(four.c_str()), 4095);
  four += "d";
  EXPECT_EQ(uni_utf16_count_of(four.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(UniUtf8, DecodingErrorsLeaveNoBuffer) {
  const char* bad[] = {"ab\xc0\x80", "\xed\xa0\x80", "x\xf4\x90\x80\x80",
                       "\xf8\x88\x80\x80\x80", "abc\xe2\x82"};
  for (const char* text : bad) {
    // The bogus address must be replaced by null on failure, so a caller that frees the pointer
    // afterwards does not free garbage.
    u16* out = reinterpret_cast<u16*>(0x1);
    errno = 0;
    EXPECT_EQ(uni_from_utf8(text, &out), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(out, nullptr);
  }
  u16* out = nullptr;
  errno = 0;
  EXPECT_EQ(uni_from_utf8(nullptr, &out), -1);
  EXPECT_EQ(errno, EINVAL);
  // Empty text is a success with an allocated buffer holding just the terminator, and it has to be
  // freed like any other.
  EXPECT_EQ(uni_from_utf8("", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 0);
  std::free(out);
}

TEST(UniUtf8, UpcaseText) {
  char* up = uni_utf8_upcase("abc-\xc3\xa9\xce\xb1\xd1\x8f\xf0\x9f\x98\x80",
                             default_table(), 65536);
  ASSERT_NE(up, nullptr);
  EXPECT_STREQ(up, "ABC-\xc3\x89\xce\x91\xd0\xaf\xf0\x9f\x98\x80");
  std::free(up);

  // 'i' may grow from one byte to three under a table that says so.
  std::vector<u16> t(0x80);
  for (u32 i = 0; i < t.size(); ++i) t[i] = static_cast<u16>(i);
  // U+2160 takes three bytes in UTF-8, so "iii" grows from 3 bytes to 9. The output buffer cannot
  // be sized from the length of the input alone.
  t['i'] = 0x2160;
  up = uni_utf8_upcase("iii", t.data(), static_cast<u32>(t.size()));
  ASSERT_NE(up, nullptr);
  EXPECT_STREQ(up, "\xe2\x85\xa0\xe2\x85\xa0\xe2\x85\xa0");
  std::free(up);

  errno = 0;
  EXPECT_EQ(uni_utf8_upcase("a\xc0\x80", default_table(), 65536), nullptr);
  EXPECT_EQ(errno, EILSEQ);
}

// ---- Locale paths ----

TEST(UniLocale, ArgumentErrors) {
  // Both converters must report bad arguments in the same way, so the checks run with the switch
  // at 0 and at 1.
  for (int builtin : {0, 1}) {
    LocaleScope scope("C", builtin);
    const u16 n[] = {'a'};
    char buf[4];
    char* p = buf;
    u16* out = nullptr;
    errno = 0;
    EXPECT_EQ(uni_to_locale(nullptr, 1, &p, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uni_to_locale(n, 1, nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uni_to_locale(n, 1, &p, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(uni_from_locale(nullptr, &out), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uni_from_locale("a", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(UniLocale, Utf8LocaleRoundTrip) {
  NEED_LOCALE(scope, "C.UTF-8");
  const char* text = "caf\xc3\xa9 \xd0\xaf";
  u16* name = reinterpret_cast<u16*>(0x1);  // stale: must not be written
  int units = uni_from_locale(text, &name);
  ASSERT_EQ(units, 6);
  const u16 want[] = {'c', 'a', 'f', 0xE9, ' ', 0x42F, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(name[i], want[i]) << i;

  char* back = nullptr;
  EXPECT_EQ(uni_to_locale(name, units, &back, 0),
            static_cast<int>(std::strlen(text)));
  EXPECT_STREQ(back, text);
  std::free(back);

  // A caller's buffer must keep room for the longest character before
  // each conversion: 6 bytes precede the last character.
  std::vector<char> buf(6 + MB_CUR_MAX, 'x');
  char* p = buf.data();
  EXPECT_EQ(uni_to_locale(name, units, &p, static_cast<int>(buf.size())), 8);
  EXPECT_STREQ(buf.data(), text);
  errno = 0;
  EXPECT_EQ(uni_to_locale(name, units, &p, static_cast<int>(buf.size()) - 1),
            -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A failed conversion must leave the caller's pointer as it was, since it refers to storage the
  // caller owns.
  EXPECT_EQ(p, buf.data());
  std::free(name);

  // Outside the BMP: no surrogate pairs on this path.
  name = nullptr;
  errno = 0;
  EXPECT_EQ(uni_from_locale("\xf0\x9f\x98\x80", &name), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(name, nullptr);
  // Malformed text is the C library's EILSEQ.
  errno = 0;
  EXPECT_EQ(uni_from_locale("ab\xc3", &name), -1);
  EXPECT_EQ(errno, EILSEQ);
  // Each surrogate unit goes to the C library alone, which refuses it.
  const u16 pair[] = {0xD83D, 0xDE00};
  back = nullptr;
  errno = 0;
  // The built-in codec joins the same two units into one four-byte character; on the locale path
  // they are an error.
  EXPECT_EQ(uni_to_locale(pair, 2, &back, 0), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(back, nullptr);
}

TEST(UniLocale, EmptyAndZeroTerminatedNames) {
  for (const char* loc : {"C.UTF-8", "C"}) {
    LocaleScope scope(loc);
    // C.UTF-8 may not be installed, so it is passed over here; the C locale is part of every C
    // library, so the checks run at least once.
    if (!scope.ok()) continue;
    const u16 n[] = {'x', 'y', 0, 'z'};
    char* text = nullptr;
    EXPECT_EQ(uni_to_locale(n, 0, &text, 0), 0) << loc;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], '\0');
    std::free(text);
    text = nullptr;
    EXPECT_EQ(uni_to_locale(n, 4, &text, 0), 2) << loc;
    EXPECT_STREQ(text, "xy");
    std::free(text);
    u16* name = nullptr;
    EXPECT_EQ(uni_from_locale("", &name), 0) << loc;
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name[0], 0);
    std::free(name);
  }
}

TEST(UniLocale, PlainCLocale) {
  NEED_LOCALE(scope, "C");
  u16* name = nullptr;
  ASSERT_EQ(uni_from_locale("Label_1", &name), 7);
  char* text = nullptr;
  EXPECT_EQ(uni_to_locale(name, 7, &text, 0), 7);
  EXPECT_STREQ(text, "Label_1");
  std::free(text);
  std::free(name);
  // The C locale cannot show a non-ASCII unit.
  const u16 e[] = {0xE9};
  text = nullptr;
  errno = 0;
  EXPECT_EQ(uni_to_locale(e, 1, &text, 0), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(text, nullptr);
}

TEST(UniLocale, BuiltinSwitchIgnoresTheLocale) {
  // The C locale could not represent these characters, so success shows that the switch bypasses
  // it. The result is one unit for the accented letter and two for the surrogate pair.
  LocaleScope scope("C", 1);
  u16* name = nullptr;
  ASSERT_EQ(uni_from_locale("\xc3\xa9\xf0\x9f\x98\x80", &name), 3);
  EXPECT_EQ(name[0], 0xE9);
  EXPECT_EQ(name[1], 0xD83D);
  char* text = nullptr;
  EXPECT_EQ(uni_to_locale(name, 3, &text, 0), 6);
  EXPECT_STREQ(text, "\xc3\xa9\xf0\x9f\x98\x80");
  std::free(text);
  std::free(name);
}

// The converter both programs use is the built-in codec unless the locale
// path is selected: a name beyond the Basic Multilingual Plane (a surrogate
// pair) converts both ways, whatever the process locale.
TEST(UniLocale, DefaultConverterCarriesSurrogatePairs) {
  // Reads the switch as the program starts with it, so this also fails if an earlier test changed
  // it without putting it back.
  EXPECT_EQ(uni_builtin_utf8, 1);
  // The locale is saved by hand because LocaleScope would also set the switch, whose default is
  // what this test depends on.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string restore = saved ? saved : "C";
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // "Photos " and U+1F4F7 (camera), which is D83D DCF7 in UTF-16.
  const char* text = "Photos \xf0\x9f\x93\xb7";
  const u16 units[] = {'P', 'h', 'o', 't', 'o', 's', ' ', 0xD83D, 0xDCF7};
  u16* name = nullptr;
  // Seven plain units and one pair make 9 units; the way back gives 7 + 4 = 11 bytes.
  ASSERT_EQ(uni_from_locale(text, &name), 9);
  EXPECT_TRUE(std::equal(units, units + 9, name));
  EXPECT_EQ(name[9], 0);
  char* back = nullptr;
  EXPECT_EQ(uni_to_locale(name, 9, &back, 0), 11);
  EXPECT_STREQ(back, text);
  std::free(back);
  std::free(name);
  u32 len = 0;
  u16* label = uni_name_from_locale(text, &len);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(len, 9u);
  EXPECT_TRUE(std::equal(units, units + 9, label));
  uni_free_name(label);
  std::setlocale(LC_ALL, restore.c_str());
}

TEST(UniLocale, VolumeNames) {
  for (const char* loc : {"C.UTF-8", "C"}) {
    LocaleScope scope(loc);
    if (!scope.ok()) continue;
    u32 len = 99;
    // Null and empty text both return the shared EmptyName itself, not a copy, so callers can
    // compare pointers. Starting len at 99 shows that the zero is really written.
    EXPECT_EQ(uni_name_from_locale(nullptr, &len), EmptyName);
    EXPECT_EQ(len, 0u);
    len = 99;
    EXPECT_EQ(uni_name_from_locale("", &len), EmptyName);
    EXPECT_EQ(len, 0u);
    // uni_free_name must accept the shared empty name and null without releasing anything, so
    // callers need no special case. The last line of the test reads EmptyName again after these
    // calls.
    uni_free_name(EmptyName);
    uni_free_name(nullptr);

    // 255 units is the longest name accepted; one more is refused with a null result, which is
    // distinct from EmptyName.
    std::string max(255, 'v');
    u16* name = uni_name_from_locale(max.c_str(), &len);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(len, 255u);
    EXPECT_EQ(name[255], 0);
    uni_free_name(name);
    max += 'v';
    errno = 0;
    EXPECT_EQ(uni_name_from_locale(max.c_str(), &len), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  EXPECT_EQ(EmptyName[0], 0);
}

TEST(UniLocale, SelectCharset) {
  // Besides the locale, the scope restores the switch, which the loop overwrites for each case.
  LocaleScope scope("C");
  struct Case {
    const char* name;
    int builtin;
  };
  // The built-in codec is chosen for null, for a UTF-8 suffix with or without the hyphen and in
  // either case, and for a locale that does not exist. Only the C and POSIX locales here select
  // the locale path.
  const Case cases[] = {
      {nullptr, 1},          {"en_US.utf8", 1}, {"xx.UTF8", 1},
      {"de_DE.utf-8", 1},    {"C.UTF-8", 1},    {"no_such_locale", 1},
      {"C", 0},              {"POSIX", 0},
  };
  for (const Case& c : cases) {
    // Presets the opposite value, so a call that leaves the switch alone cannot pass.
    uni_builtin_utf8 = 1 - c.builtin;
    EXPECT_EQ(uni_select_charset(c.name), 0);
    EXPECT_EQ(uni_builtin_utf8, c.builtin) << (c.name ? c.name : "(null)");
  }
}

}  // namespace
}  // namespace oak
