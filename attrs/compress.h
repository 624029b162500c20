// The LZ codec of compressed $DATA (compression method 1): 4 KiB chunks of
// a compression block to the on-disk chunk format and back, and the
// runlist test that tells whether a block is stored compressed.
//
// A compression block (16 clusters) holds a sequence of chunks, each one
// describing 4096 bytes of the value; a header of 0 ends the sequence:
//
//   u16 header   bits 0-11 chunk bytes including the header, minus 3
//                bits 12-14 3;  bit 15 1 = compressed, 0 = stored
//   stored       header 0x3FFF, then exactly 4096 bytes (zero-padded)
//   compressed   groups of one flag byte and up to 8 tokens; flag bit k
//                (least significant first) 0 = a literal byte, 1 = a u16
//                back reference: high b bits distance - 1, low 16 - b bits
//                length - 3, where b = 4 + the times (p - 1) halves while
//                above 15, p = the bytes produced so far in this chunk
//
// A compressed chunk that produces fewer than 4096 bytes stands for its
// bytes followed by zeros.
#pragma once

#include "attrs/attr.h"
#include "core/runlist.h"
#include "core/types.h"

namespace oak {

constexpr int kCompressChunkBytes = 4096;
// The largest chunk: a stored one, header and 4096 bytes.
constexpr int kCompressChunkMaxBytes = 0x1002;
constexpr u16 kCompressStoredHeader = 0x3FFF;

// The compressor's working state for one chunk: a binary tree of earlier
// positions per first byte (signed 16-bit positions, -1 empty).
struct CompressState {
  const u8* input;
  int input_len;    // at most 4096
  int best_len;     // of the last match search
  int best_offset;  // match position - searched position (negative)
  int max_len;      // longest length the current offset split allows
  s16 roots256[256];
  s16 left4096[4096];
  s16 right4096[4096];
};

// Compresses length (1 to 4096) bytes into output, which holds at least
// 0x1002 bytes; nothing is written past the chunk returned. The chunk's
// bytes including its header: compressed when that is shorter than 0x1002,
// else stored (0x1002). 0 with EINVAL for a bad length or null pointer,
// or with ENOMEM when the state cannot be had.
int compress_chunk(const u8* input, int length, u8* output);

// The longest earlier match at pos (positions are passed once each, in
// increasing order); left in the state with its offset, and returned.
int compress_find_match(CompressState* state, int pos);

// Expands the chunk sequence in input[0, input_size) into output, 4096
// bytes per chunk, until the input ends, a zero header comes or the output
// is full; bytes past the last chunk are left as they were. 0, or -1 with
// EOVERFLOW for a chunk that does not fit the input or the output, a stored
// chunk whose size is not 4096 bytes, or a token reaching outside its chunk.
int compress_expand_block(u8* output, int output_size, const u8* input,
                          int input_size);

// Whether the block of `clusters` clusters that starts at vcn (run holds
// vcn) is stored compressed (1: a hole follows real clusters inside the
// block, or the runlist past run cannot be mapped) or plain (0).
int compress_block_is_packed(AttrHandle* handle, const RunEntry* run, s64 vcn,
                             int clusters);

}  // namespace oak
