// Size and range texts come from users: any bytes must parse or fail, never
// crash, and a parsed size is never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolsupport/tool_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int suffixes = 0; suffixes < 2; ++suffixes) {
    oak::s64 v = 0;
    if (oak::util_size_from_text(text.c_str(), &v, suffixes) && v < 0) {
      std::abort();
    }
    oak::s64 a = 0, b = 0;
    if (oak::util_range_from_text(text.c_str(), &a, &b, suffixes) &&
        (a < 0 || b < 0)) {
      std::abort();
    }
  }
  return 0;
}
