// The default descriptors against bytes written out by hand from their
// layout tables (not produced by the code under test).
#include "toolsupport/default_sd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/sd.h"
#include "security/secure.h"

namespace oak {
namespace {

// "01 02 ab" -> bytes; whitespace is ignored.
std::vector<u8> hex(const std::string& s) {
  std::vector<u8> out;
  // Holds the high digit until its partner arrives; -1 means none is waiting. Digits pair up
  // across spaces and string joins, and an odd last digit would be dropped, which the size checks
  // in the tests would reveal.
  int nib = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<u8>(nib << 4 | v));
      nib = -1;
    }
  }
  return out;
}

// S-1-5-18 in bytes: revision 1, one sub-authority, the authority 5 as six big-endian bytes, then
// 18 as little-endian 0x12. The next SID has two sub-authorities, 0x20 = 32 and 0x220 = 544.
const char kSystem[] = "01 01 00 00 00 00 00 05 12 00 00 00";
const char kAdmins[] = "01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00";

std::string system_file_golden(const char* mask) {
  // The parts add up to the full descriptor: header 20, DACL header 8, entries 20 and 24, owner 12
  // and group 16 make 100 bytes.
  return std::string("01 00 04 80 48 00 00 00 54 00 00 00 00 00 00 00 14 00 00 00") +
         "02 00 34 00 02 00 00 00" +
         "00 00 14 00" + mask + kSystem +
         "00 00 18 00" + mask + kAdmins +
         kSystem + kAdmins;
}

TEST(DefaultSd, SystemFileDescriptorBytes) {
  struct Case {
    int file;
    const char* mask;
  };
  // Files 4 and 7 take the narrower mask; the other numbers stand for the default, with 3 next to
  // the special case 4.
  const Case cases[] = {
      {4, "89 00 12 00"}, {7, "89 00 12 00"}, {0, "9F 01 12 00"},
      {3, "9F 01 12 00"}, {12, "9F 01 12 00"}, {1, "9F 01 12 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const u8* sd = nullptr;
    u32 len = 0;
    sec_system_file_sd(c.file, &sd, &len);
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(len, 100u);
    std::vector<u8> want = hex(system_file_golden(c.mask));
    ASSERT_EQ(want.size(), 100u);
    EXPECT_EQ(std::vector<u8>(sd, sd + len), want);
    EXPECT_EQ(sec_sd_check(sd, len), 1);
    EXPECT_EQ(sec_sd_length(sd), 100u);
  }
}

TEST(DefaultSd, NegativeFileNumberGivesNothing) {
  // Starting from a non-null pointer and a length of 7 proves that the call writes both outputs.
  const u8* sd = reinterpret_cast<const u8*>(1);
  u32 len = 7;
  sec_system_file_sd(-1, &sd, &len);
  EXPECT_EQ(sd, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(DefaultSd, SystemFileBufferIsReusedByTheNextCall) {
  const u8* a = nullptr;
  const u8* b = nullptr;
  u32 len = 0;
  sec_system_file_sd(4, &a, &len);
  sec_system_file_sd(5, &b, &len);
  // The first pointer now shows the second descriptor, so a caller that needs both must copy the
  // first.
  EXPECT_EQ(a, b);
  // The first entry starts at 0x1C and its mask at 0x20; for file 4 this byte was 0x89.
  EXPECT_EQ(a[0x20], 0x9F);  // now the descriptor of file 5
}

TEST(DefaultSd, RootDirectoryDescriptorBytes) {
  std::string head =
      "01 00 04 80 14 10 00 00 20 10 00 00 00 00 00 00 14 00 00 00"
      "02 00 00 10 08 00 00 00"
      "00 00 18 00 FF 01 1F 00" + std::string(kAdmins) +
      "00 0B 18 00 00 00 00 10" + kAdmins +
      "00 00 14 00 FF 01 1F 00" + kSystem +
      "00 0B 14 00 00 00 00 10" + kSystem +
      "00 00 14 00 BF 01 13 00 01 01 00 00 00 00 00 05 0B 00 00 00"
      "00 0B 14 00 00 00 01 E0 01 01 00 00 00 00 00 05 0B 00 00 00"
      "00 00 18 00 A9 00 12 00 01 02 00 00 00 00 00 05 20 00 00 00 21 02 00 00"
      "00 0B 18 00 00 00 00 A0 01 02 00 00 00 00 00 05 20 00 00 00 21 02 00 00";
  std::vector<u8> want = hex(head);
  // Header 20, DACL header 8 and 176 bytes of entries make 204, which is 0xCC.
  ASSERT_EQ(want.size(), 0xCCu);
  // Pads with zeros to the end of the declared DACL, 0x14 + 0x1000.
  want.resize(0x1014, 0);
  std::vector<u8> tail = hex(std::string(kSystem) + kSystem);
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(want.size(), 4140u);

  const u8* sd = nullptr;
  u32 len = 0;
  sec_root_dir_sd(&sd, &len);
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(len, 4140u);
  EXPECT_EQ(std::vector<u8>(sd, sd + len), want);
  // The DACL declares 4096 bytes; the owner follows that size.
  EXPECT_EQ(sec_sd_check(sd, len), 1);
  // The group at 0x1020 is 12 bytes long, so the descriptor ends at 0x102C, which is 4140.
  EXPECT_EQ(sec_sd_length(sd), 4140u);
}

// Unlike the system-file form, the owner here is administrators with 16 bytes, which moves the
// group offset from 0x54 to 0x58.
std::string shared_sd_golden(const char* mask) {
  return std::string("01 00 04 80 48 00 00 00 58 00 00 00 00 00 00 00 14 00 00 00") +
         "02 00 34 00 02 00 00 00" +
         "00 00 14 00" + mask + kSystem +
         "00 00 18 00" + mask + kAdmins +
         kAdmins + kAdmins;
}

TEST(DefaultSd, InitialSdsImageBytes) {
  // Four zero bytes pad the first entry from 0x7C to 0x80, and none follow the second, so the
  // total is 0x80 + 0x7C = 0xFC.
  std::vector<u8> want =
      hex("F0 12 03 F8 00 01 00 00 00 00 00 00 00 00 00 00 7C 00 00 00" +
          shared_sd_golden("89 00 12 00") + "00 00 00 00" +
          "51 24 B3 00 01 01 00 00 80 00 00 00 00 00 00 00 7C 00 00 00" +
          shared_sd_golden("9F 01 12 00"));
  ASSERT_EQ(want.size(), kInitialSdsImageSize);

  // The zero fill matters, since the padding between the entries is compared too.
  std::vector<u8> buf(kInitialSdsImageSize, 0);
  EXPECT_EQ(sec_initial_sds_image(buf.data()), buf.data());
  EXPECT_EQ(buf, want);

  // Both stored descriptors are valid, and the hashes in their headers are
  // the $SDS hash of their 104 bytes.
  const u32 hashes[] = {0xF80312F0, 0x00B32451};
  // These checks read the hand-written bytes and not the generated ones, so they test the hash and
  // header routines independently of the image builder.
  for (int i = 0; i < 2; ++i) {
    const u8* sd = want.data() + 0x80 * i + 20;
    EXPECT_EQ(sec_sd_check(sd, 104), 1);
    EXPECT_EQ(sec_sd_length(sd), 104u);
    EXPECT_EQ(sec_desc_hash(sd, 104), hashes[i]);
    SdsEntryHeader h = sec_sds_header_get(want.data() + 0x80 * i);
    EXPECT_EQ(h.hash, hashes[i]);
    EXPECT_EQ(h.security_id, 0x100u + static_cast<u32>(i));
    EXPECT_EQ(h.offset, 0x80u * static_cast<u32>(i));
    EXPECT_EQ(h.length, 0x7Cu);
  }
}

}  // namespace
}  // namespace oak
