// Speed of the LZ codec of compressed $DATA: compresses and expands TOTAL
// MiB of text-like data and of random data, one 64 KiB compression block
// at a time (16 chunks of 4 KiB), and prints MiB/s of each, with the size
// the data compressed to. Not a test: nothing here decides pass or fail.
//
// usage: codec_bench [TOTAL_MIB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "attrs/compress.h"

namespace {

using oak::u8;

// The loops below read whole blocks, so the data must be a multiple of this size; main passes
// whole MiB, 16 blocks each.
constexpr int kBlock = 65536;

// The fixed seed gives the same text on each run, and the small word list gives the codec repeats
// to find. The last word is cut so that exactly n bytes come out.
std::vector<u8> make_text(std::size_t n) {
  static const char* const kWords[] = {
      "the",    "volume", "cluster", "record", "index",  "of",    "and",
      "a",      "file",   "stream",  "block",  "data",   "to",    "is",
      "bitmap", "runs",   "which",   "every",  "check",  "write", "read",
      "name",   "entry",  "journal", "in",     "that",   "with",  "for"};
  std::mt19937 rng(1);
  std::vector<u8> out;
  out.reserve(n);
  while (out.size() < n) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
    for (const char* p = w; *p && out.size() < n; ++p)
      out.push_back(static_cast<u8>(*p));
    if (out.size() < n) out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  return out;
}

// Keeps the low eight bits of each generated number, again from a fixed seed, as data with next to
// nothing to compress.
std::vector<u8> make_random(std::size_t n) {
  std::mt19937 rng(2);
  std::vector<u8> out(n);
  for (u8& c : out) c = static_cast<u8>(rng());
  return out;
}

// A steady clock, so setting the system time cannot distort a measurement; only differences
// between two calls mean anything.
double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Compresses every block into its chunk sequence; returns the sequences.
std::vector<std::vector<u8>> compress_all(const std::vector<u8>& data) {
  std::vector<std::vector<u8>> blocks;
  for (std::size_t b = 0; b < data.size(); b += kBlock) {
    // Room for 16 chunks at their largest plus two bytes, zero-filled for the zero chunk header
    // that ends a sequence.
    std::vector<u8> seq(16 * oak::kCompressChunkMaxBytes + 2, 0);
    std::size_t used = 0;
    for (int c = 0; c < kBlock; c += oak::kCompressChunkBytes) {
      const int n = oak::compress_chunk(data.data() + b + c,
                                        oak::kCompressChunkBytes,
                                        seq.data() + used);
      if (n <= 0) {
        std::fprintf(stderr, "codec_bench: compress_chunk failed\n");
        std::exit(1);
      }
      used += static_cast<std::size_t>(n);
    }
    // Keeps the two end bytes, so they count towards the compressed size that run reports.
    seq.resize(used + 2);
    blocks.push_back(std::move(seq));
  }
  return blocks;
}

// Times compression of all blocks first, then expansion; the compress time includes allocating the
// sequence buffers.
void run(const char* label, const std::vector<u8>& data) {
  const double mib = static_cast<double>(data.size()) / (1 << 20);
  double t0 = now();
  const std::vector<std::vector<u8>> blocks = compress_all(data);
  const double compress_s = now() - t0;
  std::size_t packed = 0;
  for (const auto& b : blocks) packed += b.size();
  std::vector<u8> out(kBlock);
  t0 = now();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The comparison with the source sits inside the timed loop, so the expand figure includes its
    // cost. A mismatch ends the program with status 1.
    if (oak::compress_expand_block(out.data(), kBlock, blocks[i].data(),
                                   static_cast<int>(blocks[i].size())) != 0 ||
        std::memcmp(out.data(), data.data() + i * kBlock, kBlock) != 0) {
      std::fprintf(stderr, "codec_bench: block %zu does not expand back\n", i);
      std::exit(1);
    }
  }
  const double expand_s = now() - t0;
  // Both speeds are in uncompressed MiB: 64 MiB in 0.5 s prints 128.0. The percentage passes 100
  // when chunk overhead outweighs the saving.
  std::printf("%-7s %8.0f MiB %10.1f MiB/s compress %10.1f MiB/s expand   "
              "%5.1f%% of its size\n",
              label, mib, mib / compress_s, mib / expand_s,
              100.0 * static_cast<double>(packed) /
                  static_cast<double>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 here and so ends in the usage message.
  const long total = argc > 1 ? std::atol(argv[1]) : 64;
  if (argc > 2 || total <= 0) {
    std::fprintf(stderr, "usage: codec_bench [TOTAL_MIB]\n");
    return 2;
  }
  const std::size_t bytes = static_cast<std::size_t>(total) << 20;
  // Data is made before the timers start, and each set is freed before the next is built.
  run("text", make_text(bytes));
  run("random", make_random(bytes));
  return 0;
}
