#include "attrs/compress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace oak {
namespace {

using Bytes = std::vector<u8>;

// The chunk compress_chunk makes of `in`, written into a heap buffer of
// exactly the size the interface asks for, so that a byte written past it
// shows under AddressSanitizer.
Bytes compress(const Bytes& in) {
  std::unique_ptr<u8[]> out(new u8[kCompressChunkMaxBytes]);
  const int n = compress_chunk(in.data(), static_cast<int>(in.size()), out.get());
  EXPECT_GT(n, 0) << errno;
  return Bytes(out.get(), out.get() + (n > 0 ? n : 0));
}

// Expands a chunk sequence into one 4,096-byte chunk's room.
int expand(const Bytes& in, Bytes* out) {
  out->assign(kCompressChunkBytes, 0xee);
  return compress_expand_block(out->data(), kCompressChunkBytes, in.data(),
                               static_cast<int>(in.size()));
}

Bytes text(std::size_t n) {
  static const char kWords[] =
      "It is a truth universally acknowledged, that a single man in "
      "possession of a good fortune, must be in want of a wife. However "
      "little known the feelings or views of such a man may be on his first "
      "entering a neighbourhood, this truth is so well fixed in the minds of "
      "the surrounding families, that he is considered the rightful property "
      "of some one or other of their daughters. ";
  Bytes b(n);
  std::mt19937 rng(7);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kWords[at] == 0 || (kWords[at] == ' ' && rng() % 5 == 0))
      at = rng() % (sizeof kWords - 1);
    b[i] = static_cast<u8>(kWords[at++]);
  }
  return b;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (u8& c : b) c = static_cast<u8>(rng());
  return b;
}

// Vectors worked out by hand from the chunk format.
TEST(Compress, KnownChunks) {
  struct Case {
    const char* what;
    Bytes input;
    Bytes chunk;
  };
  const Case cases[] = {
      {"one zero", Bytes(1, 0), {0x01, 0xB0, 0x00, 0x00}},
      {"two zeros", Bytes(2, 0), {0x02, 0xB0, 0x00, 0x00, 0x00}},
      {"three zeros: three literals", Bytes(3, 0),
       {0x03, 0xB0, 0x00, 0x00, 0x00, 0x00}},
      {"four zeros: literal, reference 1/3", Bytes(4, 0),
       {0x03, 0xB0, 0x02, 0x00, 0x00, 0x00}},
      {"a zero chunk: literal, reference 1/4095", Bytes(4096, 0),
       {0x03, 0xB0, 0x02, 0x00, 0xFC, 0x0F}},
      {"abc ten times: three literals, reference 3/27",
       Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c',
             'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c',
             'a', 'b', 'c', 'a', 'b', 'c'},
       {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x18, 0x20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.chunk, compress(c.input));
  }
}

TEST(Compress, IncompressibleChunkIsStoredZeroPadded) {
  for (std::size_t n : {3800u, 4096u}) {
    const Bytes in = random_bytes(n, 3);
    const Bytes out = compress(in);
    ASSERT_EQ(static_cast<std::size_t>(kCompressChunkMaxBytes), out.size());
    EXPECT_EQ(0xFF, out[0]);
    EXPECT_EQ(0x3F, out[1]);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 2));
    for (std::size_t i = 2 + n; i < out.size(); ++i) ASSERT_EQ(0, out[i]);
  }
}

TEST(Compress, BadArgumentsGiveZero) {
  u8 out[kCompressChunkMaxBytes];
  const u8 in[1] = {0};
  struct Case {
    const u8* input;
    int length;
  };
  const Case cases[] = {{in, 0}, {in, 4097}, {in, -1}, {nullptr, 1}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(0, compress_chunk(c.input, c.length, out));
    EXPECT_EQ(EINVAL, errno);
  }
}

// Every kind of data at the lengths where the offset split changes, through
// the compressor into an exact-size buffer and back.
TEST(Compress, RoundTrips) {
  const int lengths[] = {1, 2, 3, 16, 17, 33, 4095, 4096};
  for (int len : lengths) {
    const std::size_t n = static_cast<std::size_t>(len);
    Bytes periodic(n);
    for (std::size_t i = 0; i < n; ++i) periodic[i] = static_cast<u8>(i % 7 * 31);
    const std::pair<const char*, Bytes> inputs[] = {
        {"zeros", Bytes(n, 0)},
        {"text", text(n)},
        {"periodic", periodic},
        {"random", random_bytes(n, static_cast<unsigned>(len))},
    };
    for (const auto& [kind, in] : inputs) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(len));
      Bytes chunk = compress(in);
      ASSERT_LE(chunk.size(), static_cast<std::size_t>(kCompressChunkMaxBytes));
      chunk.push_back(0);
      chunk.push_back(0);
      Bytes out;
      ASSERT_EQ(0, expand(chunk, &out)) << errno;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
      for (std::size_t i = n; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << i;
    }
  }
  // Text compresses well; random data does not.
  EXPECT_LT(compress(text(4096)).size(), 3000u);
  EXPECT_EQ(static_cast<std::size_t>(kCompressChunkMaxBytes),
            compress(random_bytes(4096, 9)).size());
}

// Incompressible bytes, then a repeat that the compressor reaches when its
// output stands at the chunk's last byte or so: the back reference there no
// longer fits, and the chunk must be stored without a byte written past the
// buffer.
TEST(Compress, ReferenceAtTheOutputEndIsNotWrittenPastIt) {
  const Bytes noise = random_bytes(4096, 11);
  for (std::size_t lead = 3600; lead < 3700; ++lead) {
    SCOPED_TRACE(lead);
    Bytes in(noise.begin(), noise.begin() + static_cast<long>(lead));
    while (in.size() < 4096) in.push_back(in[in.size() - lead]);
    Bytes chunk = compress(in);
    chunk.push_back(0);
    chunk.push_back(0);
    Bytes out;
    ASSERT_EQ(0, expand(chunk, &out));
    EXPECT_EQ(in, out);
  }
}

TEST(Compress, ExpandsHandWrittenChunks) {
  // Seventeen literals, then a reference with five offset bits (p = 17):
  // distance 17, length 5 as ((17 - 1) << 11) + (5 - 3) = 0x8002.
  Bytes chunk = {0x15, 0xB0, 0x00};
  for (char c = 'A'; c < 'A' + 8; ++c) chunk.push_back(static_cast<u8>(c));
  chunk.push_back(0x00);
  for (char c = 'I'; c < 'I' + 8; ++c) chunk.push_back(static_cast<u8>(c));
  chunk.insert(chunk.end(), {0x02, 'Q', 0x02, 0x80});
  Bytes want;
  for (char c = 'A'; c <= 'Q'; ++c) want.push_back(static_cast<u8>(c));
  for (char c = 'A'; c <= 'E'; ++c) want.push_back(static_cast<u8>(c));
  want.resize(4096, 0);
  // A stored chunk after it, then the end.
  Bytes stored = {0xFF, 0x3F};
  const Bytes data = random_bytes(4096, 5);
  stored.insert(stored.end(), data.begin(), data.end());
  Bytes seq = chunk;
  seq.insert(seq.end(), stored.begin(), stored.end());
  seq.insert(seq.end(), {0x00, 0x00});
  Bytes out(3 * 4096, 0xee);
  ASSERT_EQ(0, compress_expand_block(out.data(), static_cast<int>(out.size()),
                                     seq.data(), static_cast<int>(seq.size())));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 4096));
  // Expansion stops at the zero header: the rest is the caller's.
  EXPECT_EQ(0xee, out[8192]);
}

TEST(Compress, RefusedChunksGiveEoverflow) {
  Bytes bad_stored = {0xFE, 0x3F};
  bad_stored.resize(2 + 4095, 1);
  struct Case {
    const char* what;
    Bytes input;
    int out_size;
  };
  const Case cases[] = {
      {"a first token that is a back reference",
       {0x03, 0xB0, 0x01, 0x00, 0x00, 0x00}, 4096},
      {"a reference before the chunk (distance 2 after one byte)",
       {0x03, 0xB0, 0x02, 'a', 0x00, 0x10}, 4096},
      {"a stored chunk whose size is not 0xFFF", bad_stored, 4096},
      {"a chunk past the input", {0x10, 0xB0, 0x00, 'a', 'b', 'c', 'd', 'e'},
       4096},
      {"a lone 4-byte chunk", {0x01, 0xB0, 0x00, 0x00}, 4096},
      {"a literal after 4096 bytes",
       {0x04, 0xB0, 0x02, 'a', 0xFC, 0x0F, 'b', 0x00, 0x00}, 4096},
      {"a reference past 4096 bytes",
       {0x05, 0xB0, 0x02, 'a', 0xFD, 0x0F, 0x00, 0x00}, 4096},
      {"a reference cut by the chunk end",
       {0x02, 0xB0, 0x02, 'a', 0x00, 0x00, 0x00}, 4096},
      {"no room for a whole chunk", {0x01, 0xB0, 0x00, 0x00, 0x00, 0x00},
       4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(4096);
    errno = 0;
    EXPECT_EQ(-1, compress_expand_block(out.data(), c.out_size, c.input.data(),
                                        static_cast<int>(c.input.size())));
    EXPECT_EQ(EOVERFLOW, errno);
  }
  // The same 4-byte chunk with the two bytes that end a sequence is fine.
  Bytes out(4096, 0xee);
  const Bytes ok = {0x01, 0xB0, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, compress_expand_block(out.data(), 4096, ok.data(), 6));
  EXPECT_EQ(Bytes(4096, 0), out);
}

}  // namespace
}  // namespace oak
