#include "toolsupport/tool_util.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "attrs/unicode.h"

namespace oak {

int util_locale_from_env() {
  if (!std::setlocale(LC_ALL, "")) {
    std::setlocale(LC_ALL, nullptr);
    return 1;
  }
  return 0;
}

int util_mbs_to_utf16(const char* text, u16** buf, int capacity) {
  if (!buf) {
    errno = EINVAL;
    return -1;
  }
  if (!*buf) return uni_from_locale(text, buf);
  u16* temp = nullptr;
  int units = uni_from_locale(text, &temp);
  if (units < 0) return -1;
  if (capacity < 0 || capacity < units + 1) {
    void* grown = std::realloc(*buf, (static_cast<std::size_t>(units) + 1) * 2);
    if (!grown) {
      int saved = errno;
      std::free(temp);
      errno = saved;
      return -1;
    }
    *buf = static_cast<u16*>(grown);
  }
  std::memcpy(*buf, temp, static_cast<std::size_t>(units) * 2);
  (*buf)[units] = 0;
  std::free(temp);
  return units;
}

int util_size_from_text(const char* text, s64* value, int suffixes) {
  if (!text || !value) {
    errno = EINVAL;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  if (errno == ERANGE || end == text || v < 0) return 0;
  s64 mult = 1;
  char c = *end;
  if (c != '\0' && c != '-') {
    if (!suffixes) return 0;
    switch (c) {
      case 'k': case 'K': mult = 1000; break;
      case 'm': case 'M': mult = 1000000; break;
      case 'g': case 'G': mult = 1000000000; break;
      case 't': case 'T': mult = 1000000000000; break;
      default: return 0;
    }
  }
  s64 result;
  if (__builtin_mul_overflow(static_cast<s64>(v), mult, &result)) return 0;
  *value = result;
  return 1;
}

int util_range_from_text(const char* text, s64* start, s64* end,
                         int suffixes) {
  if (!text || !start || !end) {
    errno = EINVAL;
    return 0;
  }
  s64 a = 0;
  s64 b;
  if (*text != '-' && !util_size_from_text(text, &a, suffixes)) return 0;
  const char* dash = std::strchr(text, '-');
  if (!dash) {
    b = a;
  } else if (dash[1] == '\0') {
    b = 0x7FFFFFFF;
  } else if (!util_size_from_text(dash + 1, &b, suffixes)) {
    return 0;
  }
  *start = a;
  *end = b;
  return 1;
}

}  // namespace oak
