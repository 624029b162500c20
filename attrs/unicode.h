// Names: every name on a volume (file, attribute and index names, the
// label) is a string of UTF-16 code units, little-endian on disk. This
// component compares and collates such names under an upcase table, copies
// and upcases them, converts them to and from users' multibyte text (the
// library's own UTF-8 codec, or the C library's locale conversions), and
// builds the default upcase table and its inverse.
//
// A name is a pointer to u16 units plus a length in units. Functions that
// create a name store a 0 unit after the last one. Comparisons go by the
// lengths given, except uni_cmp_n / uni_casecmp_n, which also stop after a
// unit that is (or maps to) 0.
//
// Upcase table: `units` u16 entries. A unit u maps to table[u] when
// u < units, and to itself otherwise, in every function here. The default
// table has 65,536 entries (131,072 bytes, the size of $UpCase data).
//
// Ownership: names from uni_from_locale, uni_from_utf8, uni_dup_n and texts
// from uni_to_locale, uni_to_utf8 and uni_utf8_upcase are malloc'd and
// released with free; names from uni_name_from_locale with uni_free_name.
// Tables from the builders belong to the caller (free).
#pragma once

#include <cstddef>

#include "core/types.h"

namespace oak {

struct Volume;

// An upcase table and its length in entries, for callers that carry both.
struct UpcaseTable {
  const u16* table;
  u32 units;
};

// Case rule handed to the comparisons: 0 compares exactly (collation still
// orders by the upcased units first); any other value compares both names
// through the upcase table.
using CaseMode = int;
constexpr CaseMode CASE_SENSITIVE = 0;
constexpr CaseMode IGNORE_CASE = 1;

// The zero-length name of an unnamed item: one 0 unit in zero-filled
// storage, compared by address, never copied and never freed.
extern u16 EmptyName[1];

// Converter switch: non-zero converts users' text with the built-in UTF-8
// codec, zero with the C library's locale conversions. Starts at 1: the
// built-in codec carries every code point (surrogate pairs included), which
// the locale path, one wide character per unit, cannot; only
// uni_select_charset changes it.
extern int uni_builtin_utf8;

// ---- Comparison (no allocation) ----

// True when the names are equal under `mode`. Different lengths: false; two
// empty names: true.
bool uni_names_match(const u16* name1, u32 len1, const u16* name2, u32 len2,
                     CaseMode mode, const u16* upcase, u32 upcase_units);

// Collation order (-1, 0, 1) of name1 against name2. Case-insensitive: by
// the upcased units, then the shorter first. Case-sensitive: by the upcased
// units, then the shorter first, then by the raw unit at the first raw
// difference (ABC < abc < ABD; ab < ABC).
int uni_names_order(const u16* name1, u32 len1, const u16* name2, u32 len2,
                    CaseMode mode, const u16* upcase, u32 upcase_units);

// Order of the first n units by value, stopping after an equal 0 unit.
int uni_cmp_n(const u16* s1, const u16* s2, std::size_t n);

// The same on units mapped through the table.
int uni_casecmp_n(const u16* s1, const u16* s2, std::size_t n,
                  const u16* upcase, u32 upcase_units);

// Equality ignoring case under the volume's table: equal lengths, and at
// each position equal units or units that both lie inside the table and map
// to the same entry.
bool uni_names_match_vol_nocase(const Volume* vol, const u16* name1,
                                u32 len1, const u16* name2, u32 len2);

// ---- Name operations ----

// Units before the first 0 unit, at most `max`.
u32 uni_len_n(const u16* s, u32 max);

// New name of the units uni_len_n(s, max) counts, plus a 0 unit; null with
// the allocator's errno.
u16* uni_dup_n(const u16* s, u32 max);

// Maps each of the `len` units through the table, in place.
void uni_upcase_in_place(u16* name, u32 len, const u16* upcase,
                         u32 upcase_units);
// As uni_upcase_in_place; does nothing when `upcase` is null.
void uni_upcase_in_place_opt(u16* name, u32 len, const u16* upcase,
                             u32 upcase_units);

// Upcases, in place, the name of a $FILE_NAME value (name-length byte at
// offset 64, name_length little-endian units from offset 66). The value's
// bytes are trusted: the caller must have checked that 66 + 2 * name_length
// bytes lie inside the value before calling (values read from disk).
void uni_upcase_filename_value(u8* value, const u16* upcase,
                               u32 upcase_units);

// 1 with errno EINVAL when Windows cannot use the name (empty; ends in a
// space or dot; holds a unit below 0x20 or one of " * / : < > ? \ |),
// else 0.
int uni_is_forbidden_windows_name(const u16* name, u32 len);

// ---- Conversion ----

// UTF-16 name of `len` units (stopping at a 0 unit) to users' text. With
// *text null a buffer is allocated and stored there; otherwise *text is the
// caller's buffer of text_size bytes, which must hold the text and its NUL.
// Returns the bytes before the NUL, or -1 with errno (EINVAL, ENAMETOOLONG,
// EILSEQ, the C library's). An own buffer is released on failure.
int uni_to_locale(const u16* name, int len, char** text, int text_size);

// Users' NUL-terminated text to a new UTF-16 name stored in *name (always a
// new buffer: a pointer left in *name is overwritten, not written into).
// Returns the units before the 0 unit, or -1 with errno (EINVAL, EILSEQ,
// ENAMETOOLONG, the C library's); *name is then null.
int uni_from_locale(const char* text, u16** name);

// Users' text to a volume name of at most 255 units: a new name, or
// EmptyName (length 0) for null or empty text; null with errno
// (ENAMETOOLONG for 256 units or more, or the conversion's).
u16* uni_name_from_locale(const char* text, u32* len);

// Releases a name unless it is null or EmptyName.
void uni_free_name(u16* name);

// New UTF-8 text with every code point below the table length mapped
// through it; null with errno (EILSEQ for malformed text).
char* uni_utf8_upcase(const char* text, const u16* upcase, u32 upcase_units);

// Sets the converter switch: built-in UTF-8 for a null name, a name holding
// "utf8"/"UTF8"/"utf-8"/"UTF-8", or one setlocale(LC_ALL) refuses. Always 0.
int uni_select_charset(const char* locale);

// The built-in codec's half of uni_to_locale. With *text null the limit is
// 4,096 bytes and the buffer is allocated here.
int uni_to_utf8(const u16* name, int len, char** text, int text_size);

// Bytes the UTF-8 form of the name takes (without the NUL), or -1 with
// errno EILSEQ (unpaired surrogate) or ENAMETOOLONG (over `limit` bytes).
int uni_utf8_size_of(const u16* name, int len, int limit);

// The built-in codec's half of uni_from_locale: always a new buffer in
// *name. -1 with EILSEQ or ENAMETOOLONG (4,096 units or more); *name null.
int uni_from_utf8(const char* text, u16** name);

// Upper bound of the units the text takes; -1 with EILSEQ (lead byte above
// 0xF4) or ENAMETOOLONG (4,096 or more).
int uni_utf16_count_of(const char* text);

// Decodes one UTF-8 sequence at `pos`: bytes consumed (1..4) with the code
// point in *cp, 0 at the NUL, or -1 with errno EILSEQ (bad lead or
// continuation byte, overlong form, surrogate, above 0x10FFFF). Never reads
// past a NUL byte.
int uni_utf8_decode(u32* cp, const char* pos);

// ---- Tables ----

// Rows of the default upcase rules; each list ends with a row whose first
// field is 0.
struct UpcaseRangeRule {  // first <= c < last maps to (u16)(c + delta)
  s32 first;
  s32 last;
  s32 delta;
};
struct UpcasePairRule {  // c = first, first+2, ... < last: c + 1 maps to c
  s32 first;
  s32 last;
};
struct UpcaseSingleRule {  // code maps to upper
  s32 code;
  s32 upper;
};

// Allocates and fills a default table of 65,536 entries, stored in *table;
// returns 65,536, or 0 (no table) when the allocation fails.
u32 uni_make_default_upcase(u16** table);

// Fills a table of `size_bytes` bytes from the default rules; entries at or
// above size_bytes / 2 (or 65,536) are never written.
void uni_fill_default_upcase(u16* table, u32 size_bytes);

// New inverse (lower-case) table of the same length: identity, then for
// every u ascending with table[u] != u and table[u] < units,
// inverse[table[u]] = u. Null with the allocator's errno.
u16* uni_make_inverse_table(const u16* upcase, u32 units);

}  // namespace oak
