// The LZ codec: a binary-tree match finder with lazy matching, and the
// block expander that refuses every token reaching outside its chunk.
#include "attrs/compress.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attrs/attr_read.h"
#include "core/le.h"
#include "core/owners.h"

namespace oak {

namespace {

constexpr int kInitialMaxLen = 0x1002;  // (1 << 12) + 2, with 4 offset bits
constexpr u16 kCompressedBit = 0x8000;
constexpr u16 kSignature = 0x3000;
constexpr u16 kSizeMask = 0x0fff;

// Offset bits of a back reference after p bytes of the chunk.
int offset_bits(int p) {
  int b = 4;
  for (int q = p - 1; q > 15; q >>= 1) ++b;
  return b;
}

// 1 + the bytes after the first that the text at node shares with the text
// at pos (node < pos), counted up to limit on pos's side.
int common_length(const u8* in, int node, int pos, int limit) {
  int len = 1;
  // Eight bytes at a time while a whole word fits, then byte by byte.
  while (pos + len + 8 <= limit) {
    u64 a;
    u64 b;
    std::memcpy(&a, in + pos + len, 8);
    std::memcpy(&b, in + node + len, 8);
    if (a != b) {
      const u64 diff = a ^ b;
      if constexpr (std::endian::native == std::endian::little)
        return len + (__builtin_ctzll(diff) >> 3);
      break;
    }
    len += 8;
  }
  while (pos + len < limit && in[pos + len] == in[node + len]) ++len;
  return len;
}

}  // namespace

int compress_find_match(CompressState* s, int pos) {
  const u8* in = s->input;
  const int c = in[pos];
  int node = s->roots256[c];
  if (node < 0) {
    s->roots256[c] = static_cast<s16>(pos);
    s->best_len = 0;
    s->best_offset = 0;
    return 0;
  }
  int limit = s->input_len;
  if (limit > pos + s->max_len) limit = pos + s->max_len;
  if (limit <= pos + 1) {
    s->best_len = 1;
    s->best_offset = node - pos;
    return 1;
  }
  int best_len = 1;
  int best_pos = node;
  for (;;) {
    const int len = common_length(in, node, pos, limit);
    if (len > best_len) {
      best_len = len;
      best_pos = node;
    }
    if (pos + len >= limit) break;  // a full match: pos is not inserted
    s16* slot = in[pos + len] < in[node + len] ? &s->left4096[node]
                                               : &s->right4096[node];
    if (*slot < 0) {
      *slot = static_cast<s16>(pos);
      break;
    }
    node = *slot;
  }
  s->best_len = best_len;
  s->best_offset = best_pos - pos;
  return best_len;
}

int compress_chunk(const u8* input, int length, u8* output) {
  if (!input || !output || length < 1 || length > kCompressChunkBytes) {
    errno = EINVAL;
    return 0;
  }
  MallocPtr<CompressState> st(
      static_cast<CompressState*>(std::malloc(sizeof(CompressState))));
  if (!st) {
    errno = ENOMEM;
    return 0;
  }
  CompressState* s = st.get();
  std::memset(s->roots256, 0xff, sizeof s->roots256);
  std::memset(s->left4096, 0xff, sizeof s->left4096);
  std::memset(s->right4096, 0xff, sizeof s->right4096);
  s->input = input;
  s->input_len = length;
  s->best_len = 0;
  s->best_offset = 0;
  s->max_len = kInitialMaxLen;

  // A compressed chunk must end at or before this byte; a token that would
  // pass it makes the chunk stored instead, so nothing lands past it.
  constexpr int kCompressedEnd = kCompressChunkMaxBytes - 1;
  int bits = 4;
  int threshold = 16;
  int i = 0;
  int o = 3;
  int flag_pos = 2;
  u8 flags = 0;
  int tokens_left = 8;
  int last = -1;
  bool overflow = false;
  while (i < length && o < kCompressChunkMaxBytes) {
    while (threshold < i) {
      ++bits;
      threshold <<= 1;
      s->max_len = (s->max_len + 2) >> 1;
    }
    while (last < i) compress_find_match(s, ++last);
    int len = s->best_len;
    if (len > s->max_len) len = s->max_len;
    const int offset = s->best_offset;
    bool literal = len < 3;
    if (!literal && i + 1 < length) {
      // Lazy matching: a strictly longer match one byte on wins.
      compress_find_match(s, ++last);
      const int m =
          threshold <= i ? (s->max_len + 2) >> 1 : s->max_len;
      int next_end = i + 1 + s->best_len;
      if (next_end > i + m) next_end = i + m;
      literal = next_end > i + len + 1;
    }
    if (literal) {
      if (o + 1 > kCompressedEnd) {
        overflow = true;
        break;
      }
      output[o++] = input[i++];
    } else {
      if (o + 2 > kCompressedEnd) {
        overflow = true;
        break;
      }
      const int distance = -offset;
      const u16 token =
          static_cast<u16>(((distance - 1) << (16 - bits)) + (len - 3));
      le_put_u16(output, static_cast<std::size_t>(o), token);
      o += 2;
      flags = static_cast<u8>(flags | (1u << (8 - tokens_left)));
      i += len;
    }
    if (--tokens_left == 0) {
      output[flag_pos] = flags;
      flag_pos = o++;
      flags = 0;
      tokens_left = 8;
    }
  }
  if (!overflow) {
    if (tokens_left == 8)
      --o;  // the group reserved last holds no token
    else
      output[flag_pos] = flags;
  }
  if (overflow || i < length || o > kCompressedEnd) {
    le_put_u16(output, 0, kCompressStoredHeader);
    std::memcpy(output + 2, input, static_cast<std::size_t>(length));
    std::memset(output + 2 + length, 0,
                static_cast<std::size_t>(kCompressChunkBytes - length));
    return kCompressChunkMaxBytes;
  }
  le_put_u16(output, 0, static_cast<u16>(kCompressedBit | kSignature | (o - 3)));
  return o;
}

int compress_expand_block(u8* out, int out_size, const u8* in, int in_size) {
  if (!out || !in || out_size < 0 || in_size < 0) {
    errno = EOVERFLOW;
    return -1;
  }
  int ip = 0;
  int op = 0;
  for (;;) {
    if (ip >= in_size || op >= out_size) return 0;
    const int left = in_size - ip;
    const u16 header = left >= 2 ? le_u16(in, static_cast<std::size_t>(ip))
                                 : in[ip];
    if (header == 0) return 0;
    const int size = (header & kSizeMask) + 3;
    if (out_size - op < kCompressChunkBytes || left < 6 || size > left) {
      errno = EOVERFLOW;
      return -1;
    }
    const int chunk_end = ip + size;
    ip += 2;
    if (!(header & kCompressedBit)) {
      if ((header & kSizeMask) != kSizeMask) {
        errno = EOVERFLOW;
        return -1;
      }
      std::memcpy(out + op, in + ip, kCompressChunkBytes);
      op += kCompressChunkBytes;
      ip = chunk_end;
      continue;
    }
    const int chunk_out = op;
    const int chunk_out_end = op + kCompressChunkBytes;
    while (ip < chunk_end) {
      const u8 flags = in[ip++];
      for (int k = 0; k < 8 && ip < chunk_end; ++k) {
        if (!(flags & (1u << k))) {
          if (op >= chunk_out_end) {
            errno = EOVERFLOW;
            return -1;
          }
          out[op++] = in[ip++];
          continue;
        }
        const int produced = op - chunk_out;
        if (ip + 2 > chunk_end || produced == 0) {
          errno = EOVERFLOW;
          return -1;
        }
        const u16 token = le_u16(in, static_cast<std::size_t>(ip));
        ip += 2;
        const int bits = offset_bits(produced);
        const int distance = (token >> (16 - bits)) + 1;
        const int len = (token & ((1 << (16 - bits)) - 1)) + 3;
        if (distance > produced || len > chunk_out_end - op) {
          errno = EOVERFLOW;
          return -1;
        }
        for (int j = 0; j < len; ++j, ++op) out[op] = out[op - distance];
      }
    }
    std::memset(out + op, 0, static_cast<std::size_t>(chunk_out_end - op));
    op = chunk_out_end;
    ip = chunk_end;
  }
}

int compress_block_is_packed(AttrHandle* h, const RunEntry* run, s64 vcn,
                             int clusters) {
  if (!h || !run || clusters <= 0) return 1;
  const s64 end = vcn + clusters;
  const RunEntry* e = run;
  for (;;) {
    if (e->lcn == RUN_HOLE) return 1;
    if (e->lcn < 0 || e->length <= 0) return 1;
    const s64 next = e->vcn + e->length;
    if (next >= end) return 0;
    // The next element may lie in an extent not mapped yet; mapping may
    // move the array, so it is looked up by VCN.
    e = attr_run_at(h, next);
    if (!e || e->length <= 0 || e->vcn > next) return 1;
  }
}

}  // namespace oak
