// Fuzz target: a restart page from the input through the checks in the
// order the journal reader applies them, then the clean test.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/le.h"
#include "volume/journal_restart.h"

using namespace oak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const s64 journal = static_cast<s64>(le_u32(data, 0)) << 8;
  const s64 pos = (data[4] & 1) ? 4096 : 0;
  // The probe buffer is the first 512 bytes of the page.
  std::vector<u8> first(512, 0);
  std::memcpy(first.data(), data + 8, std::min<size_t>(size - 8, 512));
  if (!jrnl_restart_header_ok(first.data(), pos)) return 0;
  if (!jrnl_restart_area_ok(first.data(), journal)) return 0;
  const u32 page_bytes = le_u32(first.data(), 0x10);
  std::vector<u8> page(page_bytes, 0);
  std::memcpy(page.data(), data + 8, std::min<size_t>(size - 8, page_bytes));
  (void)jrnl_client_lists_ok(page.data(), page.size());
  (void)jrnl_restart_says_clean(nullptr, page.data());
  return 0;
}
