// Small utilities both programs link: the locale set-up, locale text to
// UTF-16 into a caller's buffer, and size and range parsing with decimal
// suffixes.
#pragma once

#include "core/types.h"

namespace oak {

// Sets every locale category from the environment. 0, or 1 when that fails
// (the current locale is then only queried and stays as it was).
int util_locale_from_env();

// Converts locale text to UTF-16. *buf null: a new buffer is handed back
// through it. Otherwise the caller's buffer of `capacity` units is used, and
// reallocated to (units + 1) units when too small. The result is terminated
// by a 0 unit. Returns the unit count, or -1 with errno (EINVAL for a null
// `buf`).
int util_mbs_to_utf16(const char* text, u16** buf, int capacity);

// Parses a non-negative number (base 0: decimal, 0x hex, leading-0 octal).
// With `suffixes`, one of k/K (10^3), m/M (10^6), g/G (10^9), t/T (10^12)
// may follow; "-" or the end of the text always may. A product that does not
// fit in s64 fails. 1 with *value stored, or 0 (EINVAL for null arguments).
int util_size_from_text(const char* text, s64* value, int suffixes);

// Parses "a-b", "a", "-b" (start 0) or "a-" (end 0x7FFFFFFF). 1 with both
// stored, or 0.
int util_range_from_text(const char* text, s64* start, s64* end,
                         int suffixes);

}  // namespace oak
