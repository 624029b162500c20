// Little-endian field access at a byte offset. Every on-disk structure is read
// and written through these: never cast a buffer to a struct (alignment,
// padding and strict aliasing all bite). The caller checks that the bytes lie
// inside its buffer before calling; these helpers do no bounds checking.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/types.h"

namespace oak {

inline u8 le_u8(const void* base, std::size_t off) {
  return static_cast<const u8*>(base)[off];
}
inline u16 le_u16(const void* base, std::size_t off) {
  const u8* p = static_cast<const u8*>(base) + off;
  return static_cast<u16>(p[0] | (p[1] << 8));
}
inline u32 le_u32(const void* base, std::size_t off) {
  const u8* p = static_cast<const u8*>(base) + off;
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) |
         (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[3]) << 24);
}
inline u64 le_u64(const void* base, std::size_t off) {
  return static_cast<u64>(le_u32(base, off)) |
         (static_cast<u64>(le_u32(base, off + 4)) << 32);
}
inline s8 le_s8(const void* base, std::size_t off) {
  return static_cast<s8>(le_u8(base, off));
}
inline s16 le_s16(const void* base, std::size_t off) {
  return static_cast<s16>(le_u16(base, off));
}
inline s32 le_s32(const void* base, std::size_t off) {
  return static_cast<s32>(le_u32(base, off));
}
inline s64 le_s64(const void* base, std::size_t off) {
  return static_cast<s64>(le_u64(base, off));
}

inline void le_put_u8(void* base, std::size_t off, u8 v) {
  static_cast<u8*>(base)[off] = v;
}
inline void le_put_u16(void* base, std::size_t off, u16 v) {
  u8* p = static_cast<u8*>(base) + off;
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void le_put_u32(void* base, std::size_t off, u32 v) {
  u8* p = static_cast<u8*>(base) + off;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void le_put_u64(void* base, std::size_t off, u64 v) {
  u8* p = static_cast<u8*>(base) + off;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void le_put_s8(void* base, std::size_t off, s8 v) {
  le_put_u8(base, off, static_cast<u8>(v));
}
inline void le_put_s16(void* base, std::size_t off, s16 v) {
  le_put_u16(base, off, static_cast<u16>(v));
}
inline void le_put_s32(void* base, std::size_t off, s32 v) {
  le_put_u32(base, off, static_cast<u32>(v));
}
inline void le_put_s64(void* base, std::size_t off, s64 v) {
  le_put_u64(base, off, static_cast<u64>(v));
}

// True when [off, off + len) lies inside a buffer of `size` bytes, without
// overflowing. Use at the point where bytes from disk enter.
inline bool le_fits(std::size_t size, std::size_t off, std::size_t len) {
  return off <= size && len <= size - off;
}

// `v` rounded up to a multiple of 8, the unit of every size inside an MFT
// record, an index entry and a log record, in the width of `v` (a u32 sum
// wraps as a u32 would).
template <typename T>
  requires std::is_integral_v<T>
constexpr T align8(T v) {
  return static_cast<T>((v + 7) & ~static_cast<T>(7));
}

}  // namespace oak
