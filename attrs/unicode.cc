/*
 * Compares, copies, upcases and converts UTF-16 names, and builds the default upcase table and its
 * inverse. Table lookups go through one mapping rule, except in the volume comparison, which tests
 * the entries itself. The locale conversions look at the switch uni_builtin_utf8 first and hand
 * the work to the built-in UTF-8 codec when it is set. That codec measures a text, allocates from
 * the measure and then converts, so its second pass relies on the bounds of the first. New buffers
 * stay with a smart pointer until the conversion has succeeded, so a failure leaves the caller no
 * buffer to free.
 */
#include "attrs/unicode.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "core/le.h"
#include "core/volume.h"

namespace oak {

u16 EmptyName[1];
int uni_builtin_utf8 = 1;

namespace {

#include "attrs/upcase_rules.inc"

constexpr u32 kDefaultUpcaseUnits = 65536;
constexpr int kUtf8OwnLimit = 4096;    // bytes of an allocated UTF-8 text
constexpr int kUtf16UnitLimit = 4096;  // units of a name from UTF-8 (excl.)
constexpr u32 kVolumeNameMax = 255;

// Releases with free, keeping the errno of the failure that led here.
struct FreeDeleter {
  // free may change errno on some C libraries, and the converters return -1 while a buffer is
  // still owned. The errno set just before the return has to survive this destructor to reach the
  // caller.
  void operator()(void* p) const {
    int saved = errno;
    std::free(p);
    errno = saved;
  }
};
// Owns a malloc'd block until release() hands it to the caller. Blocks must come from malloc or
// realloc, never from new, since callers release them with free.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// The mapping rule of every function here: a unit inside the table maps to
// its entry, any other unit to itself. A missing table maps nothing.
inline u32 map_unit(u32 u, const u16* upcase, u32 units) {
  // The null test comes first, so a null table is harmless even when units is not 0. Taking u as
  // u32 lets whole code points through: with 65,536 entries, 0x1F600 is outside the table and
  // comes back unchanged.
  return (upcase != nullptr && u < units) ? upcase[u] : u;
}

// Only for values known to differ: equal ones would give 1.
inline int order_of(u32 a, u32 b) { return a < b ? -1 : 1; }

inline int order_of_lengths(u32 len1, u32 len2) {
  if (len1 < len2) return -1;
  return len1 > len2 ? 1 : 0;
}

// Writes the UTF-8 sequence of `cp` (at most 0x10FFFF) at `out`; returns
// the bytes written.
int utf8_put(u32 cp, char* out) {
  // Lead and continuation bytes are above 0x7F, so they are stored through unsigned char. Example:
  // 0x20AC takes the three-byte branch and gives E2 82 AC. The caller must have room for up to 4
  // bytes, and no NUL is added.
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

inline bool is_high_surrogate(u32 u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Lets a function set errno and return -1 in one statement. Functions that return a pointer or a
// count set errno themselves.
int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

// ---- Comparison ----

int uni_cmp_n(const u16* s1, const u16* s2, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    u16 c1 = s1[i];
    u16 c2 = s2[i];
    if (c1 != c2) return order_of(c1, c2);
    // Both units are equal here, so testing one is enough. Whatever follows a shared 0 unit does
    // not count.
    if (c1 == 0) return 0;
  }
  return 0;
}

// The 0 test looks at the mapped units, so a non-zero unit whose table entry is 0 ends the
// comparison as well.
int uni_casecmp_n(const u16* s1, const u16* s2, std::size_t n,
                  const u16* upcase, u32 upcase_units) {
  for (std::size_t i = 0; i < n; ++i) {
    u32 c1 = map_unit(s1[i], upcase, upcase_units);
    u32 c2 = map_unit(s2[i], upcase, upcase_units);
    if (c1 != c2) return order_of(c1, c2);
    if (c1 == 0) return 0;
  }
  return 0;
}

bool uni_names_match(const u16* name1, u32 len1, const u16* name2, u32 len2,
                     CaseMode mode, const u16* upcase, u32 upcase_units) {
  if (len1 != len2) return false;
  if (len1 == 0) return true;
  // The lengths are equal by now, so one count bounds both names.
  if (mode == CASE_SENSITIVE) return uni_cmp_n(name1, name2, len1) == 0;
  return uni_casecmp_n(name1, name2, len1, upcase, upcase_units) == 0;
}

int uni_names_order(const u16* name1, u32 len1, const u16* name2, u32 len2,
                    CaseMode mode, const u16* upcase, u32 upcase_units) {
  u32 n = len1 < len2 ? len1 : len2;
  // Must come before the prefix scan below, which uses n - 1: with n = 0 that unsigned value would
  // wrap and the scan would run off the names.
  if (n == 0) return order_of_lengths(len1, len2);

  if (mode != CASE_SENSITIVE) {
    for (u32 i = 0; i < n; ++i) {
      u32 c1 = map_unit(name1[i], upcase, upcase_units);
      u32 c2 = map_unit(name2[i], upcase, upcase_units);
      if (c1 != c2) return order_of(c1, c2);
    }
    return order_of_lengths(len1, len2);
  }

  // Case-sensitive: the upcased form decides first, then the length, and
  // only names equal but for case fall back to the raw unit at their first
  // raw difference, so the order agrees with the case-insensitive one.
  u32 p = 0;
  while (p < n - 1 && name1[p] == name2[p]) ++p;
  // The scan stops at n - 1 at the latest, so p is a valid index. The pair kept here is the first
  // raw difference or, when there is none earlier, the last common unit.
  u16 r1 = name1[p];
  u16 r2 = name2[p];
  // Starting at p loses nothing, since equal raw units also map to equal ones. With a table that
  // maps a-c to A-C, "ABC" against "abc" has p = 0, no mapped difference and equal lengths, so the
  // raw units 0x41 and 0x61 decide and the result is -1.
  for (u32 i = p; i < n; ++i) {
    u32 c1 = map_unit(name1[i], upcase, upcase_units);
    u32 c2 = map_unit(name2[i], upcase, upcase_units);
    if (c1 != c2) return order_of(c1, c2);
  }
  int by_length = order_of_lengths(len1, len2);
  if (by_length != 0) return by_length;
  if (r1 == r2) return 0;
  return order_of(r1, r2);
}

bool uni_names_match_vol_nocase(const Volume* vol, const u16* name1,
                                u32 len1, const u16* name2, u32 len2) {
  if (len1 != len2) return false;
  const u16* upcase = vol != nullptr ? vol->upcase_table : nullptr;
  // Without a table the limit is 0, so the range test below fails for each unit and only identical
  // units match.
  u32 units = upcase != nullptr ? vol->upcase_units : 0;
  for (u32 i = 0; i < len1; ++i) {
    u16 c1 = name1[i];
    u16 c2 = name2[i];
    if (c1 == c2) continue;
    // Both units must lie inside the table. A unit outside it matches only itself, even where its
    // value equals the other unit's entry.
    if (c1 < units && c2 < units && upcase[c1] == upcase[c2]) continue;
    return false;
  }
  return true;
}

// ---- Name operations ----

u32 uni_len_n(const u16* s, u32 max) {
  u32 n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

u16* uni_dup_n(const u16* s, u32 max) {
  // max bounds the scan, so s needs no 0 unit if max units are readable.
  u32 n = uni_len_n(s, max);
  // Widening before the + 1 keeps a length of 0xFFFFFFFF from wrapping to an allocation of 0
  // bytes.
  u16* copy = static_cast<u16*>(std::malloc((static_cast<std::size_t>(n) + 1) *
                                            sizeof(u16)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, static_cast<std::size_t>(n) * sizeof(u16));
  copy[n] = 0;
  return copy;
}

void uni_upcase_in_place(u16* name, u32 len, const u16* upcase,
                         u32 upcase_units) {
  for (u32 i = 0; i < len; ++i)
    name[i] = static_cast<u16>(map_unit(name[i], upcase, upcase_units));
}

void uni_upcase_in_place_opt(u16* name, u32 len, const u16* upcase,
                             u32 upcase_units) {
  // The mapping would leave the units as they are without a table; returning here also spares the
  // pass over the name.
  if (upcase == nullptr) return;
  uni_upcase_in_place(name, len, upcase, upcase_units);
}

void uni_upcase_filename_value(u8* value, const u16* upcase,
                               u32 upcase_units) {
  constexpr std::size_t kNameLengthOffset = 64;
  constexpr std::size_t kNameOffset = 66;
  // The length is a single byte, so the loop touches at most 255 units, the last one ending at
  // byte 66 + 2 * 255 = 576 of the value.
  u32 len = le_u8(value, kNameLengthOffset);
  for (u32 i = 0; i < len; ++i) {
    std::size_t off = kNameOffset + 2 * static_cast<std::size_t>(i);
    // Units are read and stored by byte offset in little-endian order, as they lie on disk, so the
    // value needs no alignment and no conversion to host order.
    u32 mapped = map_unit(le_u16(value, off), upcase, upcase_units);
    le_put_u16(value, off, static_cast<u16>(mapped));
  }
}

int uni_is_forbidden_windows_name(const u16* name, u32 len) {
  // The test for length 0 must stay first: it keeps name[len - 1] from being evaluated for an
  // empty name.
  bool forbidden = len == 0 || name[len - 1] == ' ' || name[len - 1] == '.';
  for (u32 i = 0; i < len && !forbidden; ++i) {
    u16 c = name[i];
    if (c < 0x20) {
      forbidden = true;
      break;
    }
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        forbidden = true;
        break;
      default:
        break;
    }
  }
  if (!forbidden) return 0;
  // The result is a yes/no answer, not the usual 0 or -1: a forbidden name gives 1, with errno set
  // for callers that pass the failure on.
  errno = EINVAL;
  return 1;
}

// ---- The built-in UTF-8 codec ----

int uni_utf8_size_of(const u16* name, int len, int limit) {
  if (name == nullptr || len < 0) return fail(EINVAL);
  long size = 0;
  for (int i = 0; i < len && name[i] != 0; ++i) {
    u32 u = name[i];
    if (u < 0x80) {
      size += 1;
    } else if (u < 0x800) {
      size += 2;
    } else if (u < 0xD800) {
      size += 3;
    } else if (is_high_surrogate(u)) {
      // A high surrogate needs its partner inside len; one at the very end is refused without
      // reading past the name. A valid pair counts 4 bytes, and the extra ++i keeps the low half
      // from being taken for an unpaired one.
      if (i + 1 >= len || !is_low_surrogate(name[i + 1])) return fail(EILSEQ);
      size += 4;
      ++i;
    } else if (is_low_surrogate(u)) {
      return fail(EILSEQ);
    } else {
      size += 3;
    }
    // Checked after each character, so size never exceeds limit by more than 4 and the cast to int
    // on return loses nothing.
    if (size > limit) return fail(ENAMETOOLONG);
  }
  return static_cast<int>(size);
}

int uni_to_utf8(const u16* name, int len, char** text, int text_size) {
  if (name == nullptr || text == nullptr || len < 0) return fail(EINVAL);
  bool own = *text == nullptr;
  // Refused before text_size - 1 is computed, so the limit below is never negative. A buffer of 1
  // byte gives limit 0 and can hold only the empty text.
  if (!own && text_size <= 0) return fail(ENAMETOOLONG);
  // A caller's buffer must also hold the NUL.
  int limit = own ? kUtf8OwnLimit : text_size - 1;
  // This pass also validates the surrogates and stops at the same 0 unit as the loop below. The
  // two loops must keep the same stopping rule, or the buffer size would no longer fit what is
  // written.
  int size = uni_utf8_size_of(name, len, limit);
  if (size < 0) return -1;

  MallocPtr<char> mine;
  char* out = *text;
  if (own) {
    mine.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
    if (mine == nullptr) return -1;
    out = mine.get();
  }
  int pos = 0;
  for (int i = 0; i < len && name[i] != 0; ++i) {
    u32 cp = name[i];
    if (is_high_surrogate(cp)) {  // the size pass checked the pair
      // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
      ++i;
    }
    pos += utf8_put(cp, out + pos);
  }
  out[pos] = '\0';
  // The caller's pointer is set only now, so after a failure *text is still null.
  if (own) *text = mine.release();
  return pos;
}

// Looks at lead bytes only and leaves full validation to uni_utf8_decode. A stray continuation
// byte counts as one unit, which keeps the result an upper bound; the decoder rejects such text
// later.
int uni_utf16_count_of(const char* text) {
  if (text == nullptr) return fail(EINVAL);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  int count = 0;
  while (*s != 0) {
    unsigned char b = *s++;
    ++count;
    // Continuation bytes that belong to the lead byte are passed over, stopping at the NUL if the
    // sequence is cut short.
    int skip = 0;
    if (b >= 0xC0 && b <= 0xDF) {
      skip = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      skip = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      skip = 3;
      ++count;  // a code point above the BMP takes a surrogate pair
    } else if (b > 0xF4) {
      return fail(EILSEQ);
    }
    while (skip-- > 0 && *s != 0) ++s;
    if (count >= kUtf16UnitLimit) return fail(ENAMETOOLONG);
  }
  return count;
}

// Returns 0 only at the NUL, so callers add the result to their position and loop until it is 0.
// *cp is written only on success.
int uni_utf8_decode(u32* cp, const char* pos) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(pos);
  unsigned char b0 = s[0];
  if (b0 == 0) {
    *cp = 0;
    return 0;
  }
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // Each continuation test fails on a NUL, so nothing past the text's end
  // is read.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!is_continuation(s[1])) return fail(EILSEQ);
    *cp = (static_cast<u32>(b0 & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!is_continuation(s[1]) || !is_continuation(s[2])) return fail(EILSEQ);
    u32 c = (static_cast<u32>(b0 & 0x0F) << 12) |
            (static_cast<u32>(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    // The shortest form is enforced on the assembled value: E0 80 80 gives 0 and is refused.
    // Surrogates are refused too, so decoded text cannot put an unpaired one into a name.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return fail(EILSEQ);
    *cp = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!is_continuation(s[1]) || !is_continuation(s[2]) ||
        !is_continuation(s[3]))
      return fail(EILSEQ);
    u32 c = (static_cast<u32>(b0 & 0x07) << 18) |
            (static_cast<u32>(s[1] & 0x3F) << 12) |
            (static_cast<u32>(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    // The lead byte F4 can still go too high: F4 90 80 80 assembles to 0x110000 and fails here.
    if (c < 0x10000 || c >= 0x110000) return fail(EILSEQ);
    *cp = c;
    return 4;
  }
  return fail(EILSEQ);
}

int uni_from_utf8(const char* text, u16** name) {
  if (text == nullptr || name == nullptr) return fail(EINVAL);
  // Always a new buffer: a pointer the caller left here says nothing about
  // the room behind it.
  *name = nullptr;
  int count = uni_utf16_count_of(text);
  if (count < 0) return -1;
  // One unit more than the count, for the final 0.
  std::size_t cap = static_cast<std::size_t>(count) + 1;
  MallocPtr<u16> buf(static_cast<u16*>(std::malloc(cap * sizeof(u16))));
  if (buf == nullptr) return -1;

  std::size_t units = 0;
  const char* p = text;
  for (;;) {
    u32 cp = 0;
    int used = uni_utf8_decode(&cp, p);
    if (used < 0) return -1;
    if (used == 0) break;
    p += used;
    std::size_t need = cp >= 0x10000 ? 2 : 1;
    // The count pass bounds the decoded units; this only guards the bound.
    if (units + need >= cap) return fail(EILSEQ);
    if (cp >= 0x10000) {
      // Splits the value less 0x10000 into two halves of 10 bits. 0x1F600 gives 0xF600, so D800 +
      // 0x3D = D83D and DC00 + 0x200 = DE00. The low half can skip the subtraction, since 0x10000
      // has no bits in the mask 0x3FF.
      buf.get()[units++] = static_cast<u16>(0xD800 + ((cp - 0x10000) >> 10));
      buf.get()[units++] = static_cast<u16>(0xDC00 + (cp & 0x3FF));
    } else {
      buf.get()[units++] = static_cast<u16>(cp);
    }
  }
  buf.get()[units] = 0;
  *name = buf.release();
  return static_cast<int>(units);
}

// ---- Locale conversions ----

int uni_to_locale(const u16* name, int len, char** text, int text_size) {
  if (name == nullptr || text == nullptr || len < 0) return fail(EINVAL);
  if (*text != nullptr && text_size <= 0) return fail(ENAMETOOLONG);
  if (uni_builtin_utf8) return uni_to_utf8(name, len, text, text_size);

  // Depends on the current locale, so it is read on each call rather than kept.
  const std::size_t mb_max = MB_CUR_MAX;
  bool own = *text == nullptr;
  MallocPtr<char> mine;
  char* out = *text;
  std::size_t cap = static_cast<std::size_t>(text_size);
  if (own) {
    // Room for the longest character per unit plus one more for the end. This replaces the cap
    // taken from text_size, which means nothing when *text is null.
    if (__builtin_mul_overflow(mb_max, static_cast<std::size_t>(len) + 1, &cap))
      return fail(ENAMETOOLONG);
    mine.reset(static_cast<char*>(std::malloc(cap)));
    if (mine == nullptr) return -1;
    out = mine.get();
  }

  std::mbstate_t state{};
  std::size_t used = 0;
  for (int i = 0; i < len && name[i] != 0; ++i) {
    // wcrtomb takes no buffer size, so the longest possible character must fit before each call. A
    // caller's buffer therefore needs MB_CUR_MAX free bytes at every unit, even if the character
    // turns out shorter: with a maximum of 6, an 8-byte buffer takes three one-byte characters and
    // refuses a fourth, as only 5 bytes are left.
    if (cap - used < mb_max) {
      if (!own) return fail(ENAMETOOLONG);
      // Grow to the next multiple of 64 bytes that leaves room for the
      // longest character.
      std::size_t want = (used + mb_max + 63) / 64 * 64;
      char* bigger = static_cast<char*>(std::realloc(mine.get(), want));
      // A failed realloc leaves the old block valid and still owned by mine, which frees it on
      // return.
      if (bigger == nullptr) return -1;
      // realloc has already disposed of the old block, so the pointer must be dropped without
      // freeing it. A plain reset would free it a second time.
      mine.release();
      mine.reset(bigger);
      out = bigger;
      cap = want;
    }
    std::size_t r = std::wcrtomb(out + used, static_cast<wchar_t>(name[i]),
                                 &state);
    if (r == static_cast<std::size_t>(-1)) return -1;
    if (r == 0) return fail(EINVAL);
    used += r;
  }
  // In an encoding with shift states the text must end in the initial state; otherwise it would
  // need a closing shift sequence that is not written here.
  if (!std::mbsinit(&state)) return fail(EILSEQ);
  if (cap - used < 1) {
    if (!own) return fail(ENAMETOOLONG);
    char* bigger = static_cast<char*>(std::realloc(mine.get(), used + 1));
    if (bigger == nullptr) return -1;
    mine.release();
    mine.reset(bigger);
    out = bigger;
  }
  if (used > static_cast<std::size_t>(INT_MAX)) return fail(ENAMETOOLONG);
  out[used] = '\0';
  if (own) *text = mine.release();
  return static_cast<int>(used);
}

int uni_from_locale(const char* text, u16** name) {
  if (text == nullptr || name == nullptr) return fail(EINVAL);
  if (uni_builtin_utf8) return uni_from_utf8(text, name);
  *name = nullptr;

  std::mbstate_t state{};
  const char* src = text;
  // With a null destination mbsrtowcs only counts and leaves src alone. It also rejects invalid
  // text before anything is allocated.
  std::size_t count = std::mbsrtowcs(nullptr, &src, 0, &state);
  if (count == static_cast<std::size_t>(-1)) return -1;
  if (src != text || !std::mbsinit(&state)) return fail(EILSEQ);
  if (count >= static_cast<std::size_t>(INT_MAX)) return fail(ENAMETOOLONG);

  std::size_t cap = count + 1;
  MallocPtr<u16> buf(static_cast<u16*>(std::malloc(cap * sizeof(u16))));
  if (buf == nullptr) return -1;

  // The second pass starts at the beginning of the text again, so the shift state must start
  // afresh too.
  state = std::mbstate_t{};
  std::size_t units = 0;
  const char* p = text;
  std::size_t remain = std::strlen(text);
  while (remain > 0) {
    wchar_t wc = 0;
    std::size_t r = std::mbrtowc(&wc, p, remain, &state);
    if (r == 0) break;
    if (r == static_cast<std::size_t>(-1)) return -1;
    // The text ends inside a character. More input cannot come, so this is an error and not a
    // reason to wait.
    if (r == static_cast<std::size_t>(-2)) return fail(EINVAL);
    // Each wide character becomes exactly one unit, so a value above 0xFFFF cannot be stored and
    // is refused instead of being cut to 16 bits.
    if (static_cast<u32>(wc) > 0xFFFF) return fail(EILSEQ);
    if (units + 1 >= cap) {  // keep room for this unit and the final 0
      // Rounds the byte size down to a multiple of 64, then turns it into units: 10 units give 84
      // bytes, then 64, so 32 units. The minimum on the next line matters near a boundary: 31
      // units also give 32, one short of the 33 needed for the new unit and the final 0.
      std::size_t want = (units + 32) * 2 / 64 * 64 / sizeof(u16);
      if (want < units + 2) want = units + 2;
      u16* bigger =
          static_cast<u16*>(std::realloc(buf.get(), want * sizeof(u16)));
      if (bigger == nullptr) return -1;
      buf.release();
      buf.reset(bigger);
      cap = want;
    }
    buf.get()[units++] = static_cast<u16>(wc);
    p += r;
    remain -= r;
  }
  if (!std::mbsinit(&state)) return fail(EILSEQ);
  if (units > static_cast<std::size_t>(INT_MAX)) return fail(ENAMETOOLONG);
  buf.get()[units] = 0;
  *name = buf.release();
  return static_cast<int>(units);
}

u16* uni_name_from_locale(const char* text, u32* len) {
  // len is required because an empty name is told apart by its length, while null is kept for
  // failure.
  if (len == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  *len = 0;
  if (text != nullptr) {
    u16* name = nullptr;
    int units = uni_from_locale(text, &name);
    if (units < 0) return nullptr;
    if (static_cast<u32>(units) > kVolumeNameMax) {
      std::free(name);
      errno = ENAMETOOLONG;
      return nullptr;
    }
    if (units > 0) {
      *len = static_cast<u32>(units);
      return name;
    }
    // An empty text still got a buffer holding just the 0 unit. It is freed and the shared
    // EmptyName returned, which is why results must go to uni_free_name and not to free.
    std::free(name);
  }
  return EmptyName;
}

void uni_free_name(u16* name) {
  // EmptyName is static storage, recognised by address; passing it to free would be undefined.
  if (name == nullptr || name == EmptyName) return;
  std::free(name);
}

char* uni_utf8_upcase(const char* text, const u16* upcase, u32 upcase_units) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // A mapped code point is a u16 (at most 3 bytes); one that is not mapped
  // keeps its own length. So no sequence grows past 3 bytes per input byte.
  std::size_t in_len = std::strlen(text);
  // Example: a one-byte text gets 3 * 1 + 1 = 4 bytes, enough if its character maps to a
  // three-byte one.
  std::size_t cap;
  if (__builtin_mul_overflow(in_len, std::size_t{3}, &cap) ||
      __builtin_add_overflow(cap, std::size_t{1}, &cap)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  MallocPtr<char> out(static_cast<char*>(std::malloc(cap)));
  if (out == nullptr) return nullptr;
  std::size_t pos = 0;
  const char* p = text;
  for (;;) {
    u32 cp = 0;
    int used = uni_utf8_decode(&cp, p);
    if (used < 0) return nullptr;
    if (used == 0) break;
    p += used;
    // Mapping happens on the decoded code point and the result is encoded anew, so the output can
    // be shorter or longer than the input.
    cp = map_unit(cp, upcase, upcase_units);
    pos += static_cast<std::size_t>(utf8_put(cp, out.get() + pos));
  }
  out.get()[pos] = '\0';
  return out.release();
}

int uni_select_charset(const char* locale) {
  // The chain below is ordered: setlocale runs last, so a null or UTF-8 name leaves the process
  // locale untouched. When it accepts the name, the locale changes for the whole process and the
  // switch stays 0. Both are global, so choose the charset before converting names.
  uni_builtin_utf8 = 0;
  if (locale == nullptr || std::strstr(locale, "utf8") != nullptr ||
      std::strstr(locale, "UTF8") != nullptr ||
      std::strstr(locale, "utf-8") != nullptr ||
      std::strstr(locale, "UTF-8") != nullptr ||
      std::setlocale(LC_ALL, locale) == nullptr)
    uni_builtin_utf8 = 1;
  return 0;
}

// ---- Tables ----

void uni_fill_default_upcase(u16* table, u32 size_bytes) {
  if (table == nullptr) return;
  // Clears the whole buffer, including an odd last byte and entries past 65,536, which the
  // identity pass does not reach.
  std::memset(table, 0, size_bytes);
  u32 units = size_bytes / 2;
  if (units > kDefaultUpcaseUnits) units = kDefaultUpcaseUnits;
  for (u32 i = 0; i < units; ++i) table[i] = static_cast<u16>(i);

  // Every write is bounded by the table: a smaller buffer takes the rules'
  // lower part only.
  auto put = [&](s64 code, s64 upper) {
    // code is tested as a signed 64-bit value before it becomes an index; upper is reduced to 16
    // bits when stored.
    if (code >= 0 && code < static_cast<s64>(units))
      table[code] = static_cast<u16>(upper);
  };
  // Rules are applied on top of the identity in a fixed order, so a later list wins where two name
  // the same code. In a pair rule the odd partner changes: first 256 and last 260 would map 257 to
  // 256 and 259 to 258.
  for (const UpcaseRangeRule* r = kUpcaseRangeRules; r->first != 0; ++r)
    for (s64 c = r->first; c < r->last; ++c) put(c, c + r->delta);
  for (const UpcasePairRule* r = kUpcasePairRules; r->first != 0; ++r)
    for (s64 c = r->first; c < r->last; c += 2) put(c + 1, c);
  for (const UpcaseSingleRule* r = kUpcaseSingleRules; r->code != 0; ++r)
    put(r->code, r->upper);
}

u32 uni_make_default_upcase(u16** table) {
  if (table == nullptr) {
    errno = EINVAL;
    return 0;
  }
  constexpr u32 kBytes = kDefaultUpcaseUnits * sizeof(u16);
  u16* t = static_cast<u16*>(std::malloc(kBytes));
  *table = t;
  // *table already holds the null pointer here, so the caller sees both signs of failure: no table
  // and a count of 0.
  if (t == nullptr) return 0;
  uni_fill_default_upcase(t, kBytes);
  return kDefaultUpcaseUnits;
}

u16* uni_make_inverse_table(const u16* upcase, u32 units) {
  if (upcase == nullptr && units != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure, so an empty table still gets one
  // entry of storage.
  std::size_t n = units != 0 ? units : 1;
  u16* inv = static_cast<u16*>(std::malloc(n * sizeof(u16)));
  if (inv == nullptr) return nullptr;
  for (u32 i = 0; i < units; ++i) inv[i] = static_cast<u16>(i);
  for (u32 u = 0; u < units; ++u) {
    u16 e = upcase[u];
    // When several units share an upper form, the highest one wins because u ascends: if 0x69 and
    // 0x131 both mapped to 0x49, inv[0x49] would end as 0x131. The bound on e keeps the write
    // inside a table shorter than 65,536 entries.
    if (e != u && e < units) inv[e] = static_cast<u16>(u);
  }
  return inv;
}

}  // namespace oak
