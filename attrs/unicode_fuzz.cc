// Fuzzes the built-in UTF-8 codec with arbitrary bytes, both as UTF-8 text
// (labels from the command line) and as UTF-16 units (names from disk).
// Whatever decodes must encode back to the same bytes, and the other way
// round; nothing may read past the input.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attrs/unicode.h"

using namespace oak;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_utf8_text(const char* text, std::size_t len) {
  // Walk the decoder by hand: it must stay inside the text.
  const char* p = text;
  for (;;) {
    u32 cp = 0;
    int used = uni_utf8_decode(&cp, p);
    if (used <= 0) {
      check(used == 0 || errno == EILSEQ);
      break;
    }
    check(used <= 4 && cp < 0x110000 && !(cp >= 0xD800 && cp <= 0xDFFF));
    p += used;
    check(p <= text + len);
  }

  int count = uni_utf16_count_of(text);
  u16* name = nullptr;
  int units = uni_from_utf8(text, &name);
  if (units < 0) {
    check(name == nullptr);
    check(errno == EILSEQ || errno == ENAMETOOLONG);
    return;
  }
  check(count >= units);
  check(name[units] == 0);
  char* back = nullptr;
  int bytes = uni_to_utf8(name, units, &back, 0);
  // Valid text round-trips exactly, unless its UTF-8 form is over the
  // limit of an own buffer.
  if (bytes >= 0) {
    check(static_cast<std::size_t>(bytes) == std::strlen(text));
    check(std::memcmp(back, text, static_cast<std::size_t>(bytes)) == 0);
  } else {
    check(errno == ENAMETOOLONG);
  }
  std::free(back);
  std::free(name);

  static u16* table = nullptr;
  static u32 table_units = uni_make_default_upcase(&table);
  char* up = uni_utf8_upcase(text, table, table_units);
  check(up != nullptr);
  check(std::strlen(up) <= 3 * std::strlen(text));
  std::free(up);
}

void fuzz_utf16_name(const u8* data, std::size_t size) {
  // One spare unit so an empty name still has an address.
  std::vector<u16> name(size / 2 + 1, 0xFFFF);
  for (std::size_t i = 0; i < size / 2; ++i)
    name[i] = static_cast<u16>(data[2 * i] | (data[2 * i + 1] << 8));
  int len = static_cast<int>(size / 2);
  char* text = nullptr;
  int bytes = uni_to_utf8(name.data(), len, &text, 0);
  if (bytes < 0) {
    check(text == nullptr);
    check(errno == EILSEQ || errno == ENAMETOOLONG);
    return;
  }
  check(uni_utf8_size_of(name.data(), len, 4096) == bytes);
  u16* again = nullptr;
  int units = uni_from_utf8(text, &again);
  check(units >= 0 && units <= len);
  for (int i = 0; i < units; ++i) check(again[i] == name[static_cast<std::size_t>(i)]);
  check(units == len || name[static_cast<std::size_t>(units)] == 0);
  std::free(again);

  // The same name into a caller's buffer that is one byte short.
  std::vector<char> small(static_cast<std::size_t>(bytes) + 1);
  char* p = small.data();
  check(uni_to_utf8(name.data(), len, &p, bytes + 1) == bytes);
  check(std::memcmp(small.data(), text, small.size()) == 0);
  if (bytes > 0) check(uni_to_utf8(name.data(), len, &p, bytes) == -1);
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  // The decoder works on NUL-terminated text: give it an exact-size copy
  // so any read past the NUL is caught.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  fuzz_utf8_text(text.data(), size);
  fuzz_utf16_name(data, size);
  return 0;
}
