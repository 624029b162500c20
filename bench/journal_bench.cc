// Speed and memory of the journal reader's record list and of the
// selection of the records to redo: for each COUNT, COUNT log records in
// COUNT / 2 transactions (one change and one ForgetTransaction record
// each) are pushed newest first as the backward walk pushes them; the push
// of the oldest runs the open-attribute tables and the selection, and the
// redo is replaced by a count of the selected records. Prints the time of
// the pushes and of the selection, the node visits the selection made, the
// bytes the list held and the peak resident size. Not a test: nothing here
// decides pass or fail.
//
// usage: journal_bench [COUNT...]   (default 20000 800000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/le.h"
#include "volume/journal_reader.h"
#include "volume/journal_replay.h"

namespace {

using namespace oak;
using Clock = std::chrono::steady_clock;

constexpr u32 kRecordBytes = 0x50;  // header and the client fields, no data

u64 g_selected = 0;
Clock::time_point g_selected_at;

int count_selected(JournalReader*, JournalRecordNode* oldest) {
  g_selected_at = Clock::now();
  g_selected = 0;
  for (JournalRecordNode* n = oldest; n; n = n->newer)
    if (n->flags & kNodeSelected) ++g_selected;
  return 0;
}

// A client record of transaction `tx` with no target.
void make_record(u8* r, s64 lsn, u32 tx, u16 redo_op) {
  for (u32 i = 0; i < kRecordBytes; ++i) r[i] = 0;
  le_put_s64(r, JournalRecordHeader::kThisLsn, lsn);
  le_put_u32(r, JournalRecordHeader::kClientDataLength, kRecordBytes - 0x30);
  le_put_u32(r, JournalRecordHeader::kType, JournalRecordHeader::kTypeClient);
  le_put_u32(r, JournalRecordHeader::kTransactionId, tx);
  le_put_u16(r, JournalRecordHeader::kRedoOp, redo_op);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int run(u64 count) {
  JournalReader rd{};
  rd.log_bytes = static_cast<u32>(count * kRecordBytes > 0xffffffffu
                                      ? 0xffffffffu
                                      : count * kRecordBytes);
  rd.oldest_lsn = 0x100;
  rd.restart_lsn = 0x100 + static_cast<s64>(count) * 0x10;
  rd.redo = count_selected;
  u8 rec[kRecordBytes];
  const Clock::time_point t0 = Clock::now();
  Clock::time_point last_push = t0;
  int rc = 0;
  for (u64 i = count; i-- > 0 && rc == 0;) {
    const u32 tx = static_cast<u32>(i / 2 + 1);
    make_record(rec, 0x100 + static_cast<s64>(i) * 0x10, tx,
                i % 2 ? u16{JOP_FORGET_TRANSACTION} : u16{JOP_UPDATE_RESIDENT_VALUE});
    // The push of the oldest record runs the tables and the selection
    // before it calls the redo stand-in.
    if (i == 0) last_push = Clock::now();
    rc = jrnl_list_push(&rd, rec, kRecordBytes);
  }
  if (rc != 2 || g_selected != count) {
    std::fprintf(stderr, "journal_bench: %llu records: push result %d, %llu selected\n",
                 static_cast<unsigned long long>(count), rc,
                 static_cast<unsigned long long>(g_selected));
    return 1;
  }
  const Clock::time_point pushed = last_push;
  const u64 list_bytes = rd.list_bytes;
  const u64 visits = rd.settle_visits;
  jrnl_list_free(&rd);
  jrnl_reader_close(&rd);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%10llu %12llu %10.1f %12.1f %12llu %10.1f %10ld\n",
              static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(count / 2), ms_between(t0, pushed),
              ms_between(pushed, g_selected_at),
              static_cast<unsigned long long>(visits),
              static_cast<double>(list_bytes) / (1 << 20), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<u64> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  if (counts.empty()) counts = {20000, 800000};
  std::printf("%10s %12s %10s %12s %12s %10s %10s\n", "records", "transactions",
              "push ms", "select ms", "visits", "list MiB", "peak KiB");
  for (u64 c : counts)
    if (c < 2 || run(c) != 0) return 1;
  return 0;
}
