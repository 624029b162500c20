// A fault-injecting device for tests: a DeviceOps table over memory, over a
// file, or over generated content (a device of any size, 8 TiB and more,
// whose bytes come from a function and of which only the written pages are
// held). It counts the calls of every slot and can be told to make the Nth
// call of a slot fail (with a chosen errno, EINTR included) or, for the four
// transfer slots, move fewer bytes than asked or claim more than asked; the
// transfer slots also fail or stop short at a byte offset, whatever the call
// number. It answers ioctl requests as the test configures, so block-device
// requests (BLKGETSIZE64, HDIO_GETGEO ...) can be exercised on a plain
// buffer.
//
// Typical use:
//
//   FaultDevice fd(1 << 20);                 // 1 MiB of zeros in memory
//   ASSERT_EQ(fd.open(O_RDWR), 0);
//   fd.shorten(FaultDevice::kPread, fd.calls(FaultDevice::kPread) + 1, 100);
//   s64 n = dev_read_at(fd.dev(), 0, 4096, buf);   // loops past the short one
//   EXPECT_EQ(fd.calls(FaultDevice::kPread), 2);
//
//   FaultDevice big(s64{8} << 40, [](s64 off, u8* out, s64 n) {
//     for (s64 i = 0; i < n; ++i) out[i] = static_cast<u8>((off + i) >> 9);
//   });
//   big.fail_at(FaultDevice::kPread, s64{5} << 40);   // one bad byte
//
// The Device is built with dev_new over the double's table, so every layer
// above (overlay mode included, with DS_OVERLAY in the state bits) runs the
// real code. The destructor closes the device when it is still open and
// deletes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/types.h"

namespace oak::testing {

class FaultDevice {
 public:
  // Slots in DeviceOps order.
  enum Slot {
    kOpen,
    kClose,
    kSeek,
    kRead,
    kWrite,
    kPread,
    kPwrite,
    kSync,
    kStat,
    kIoctl,
    kDiscard,
    kSlotCount
  };

  // Options of the table, decided before the Device is built.
  struct Options {
    u32 state_bits = 0;      // passed to dev_new (DS_OVERLAY ...)
    bool has_discard = true; // false leaves the discard slot empty
    std::string name = "fault-device";
  };

  // Over `size` zero bytes of memory. The memory does not grow: writes stop
  // at its end (a write starting at or past the end fails with ENOSPC, as a
  // block device does), reads there return 0.
  explicit FaultDevice(s64 size);
  FaultDevice(s64 size, const Options& options);
  // Over an existing file, opened (with the open flags given to open()) by
  // the double itself; transfers go to the file.
  static std::unique_ptr<FaultDevice> over_file(const std::string& path,
                                                const Options& options);
  static std::unique_ptr<FaultDevice> over_file(const std::string& path) {
    return over_file(path, Options());
  }
  // Over `size` bytes whose content `content` supplies: it fills `out` with
  // the `count` bytes from `offset`. Nothing is held but the 4,096-byte pages
  // written, which read back; writes stop at the end as for memory.
  using Content = std::function<void(s64 offset, u8* out, s64 count)>;
  FaultDevice(s64 size, Content content);
  FaultDevice(s64 size, Content content, const Options& options);

  ~FaultDevice();
  FaultDevice(const FaultDevice&) = delete;
  FaultDevice& operator=(const FaultDevice&) = delete;

  Device* dev() const { return dev_; }
  const DeviceOps* ops() const { return &ops_; }

  // Convenience: the open and close slots through the table in force. An
  // injected close failure still releases the device (DS_OPEN cleared), as
  // Linux releases a descriptor whose close failed.
  int open(int flags = O_RDWR);
  int close();

  // The size of a memory or generated double.
  s64 size() const { return extent(); }
  // The memory behind a memory double (also when the device is closed);
  // empty for a generated one.
  std::vector<u8>& memory() { return memory_; }
  const std::vector<u8>& memory() const { return memory_; }

  // Reads at every offset succeed and return zeros, whatever the size:
  // a device that never ends (the size probe must stop on its own).
  void set_endless(bool on) { endless_ = on; }
  // st_mode answered by the stat slot of a memory double (S_IFREG | 0600 by
  // default; S_IFBLK | 0660 pretends to be a block device).
  void set_stat_mode(mode_t mode) { stat_mode_ = mode; }

  // Call counts per slot, counted since construction (or reset_counts()).
  int calls(Slot slot) const { return counts_[slot]; }
  void reset_counts();

  // The Nth call (1-based, in the count above) of the slot fails with `err`
  // and transfers nothing. fail_from makes that call and every later one
  // fail. A fault applies after the call is counted.
  void fail(Slot slot, int nth, int err = EIO);
  void fail_from(Slot slot, int nth, int err = EIO);
  void eintr(Slot slot, int nth) { fail(slot, nth, EINTR); }
  // The Nth call of read, write, pread or pwrite moves at most `max_bytes`
  // (0 makes a read report the end, a write report nothing written).
  void shorten(Slot slot, int nth, s64 max_bytes);
  // The Nth call of read, write, pread or pwrite transfers what was asked
  // (or what fits) and then claims `extra` bytes more than it was asked for.
  void lengthen(Slot slot, int nth, s64 extra);
  // Every call of a transfer slot whose byte range holds `offset` fails with
  // `err` (fail_at) or moves only the bytes before it (shorten_at; 0 at the
  // offset itself: a read reports the end, a write nothing written).
  void fail_at(Slot slot, s64 offset, int err = EIO);
  void shorten_at(Slot slot, s64 offset);
  // Drops every configured fault.
  void clear_faults();

  // Called before every call of the write and pwrite slots (after the
  // faults above let it through) with the number of such calls so far,
  // this one included: a result of 0 lets the call go on, any other makes
  // it fail with that errno and transfer nothing. A stop at write n is a
  // hook that fails from n on; a hook may also change the world the caller
  // runs in (a clock, a flag) at a chosen write. Null removes it;
  // clear_faults does not.
  using WriteHook = std::function<int(int nth_write)>;
  void on_write(WriteHook hook) { write_hook_ = std::move(hook); }
  // Calls of write and pwrite so far, together.
  int writes() const { return counts_[kWrite] + counts_[kPwrite]; }
  // The double's bytes as a read would find them (written pages over
  // generated content), past every fault and hook and whether or not the
  // device is open: the bytes moved, 0 at the end, -1 with errno.
  s64 read_back(s64 offset, void* buf, s64 count) {
    return do_pread(buf, count, offset);
  }

  // ioctl answers. An answered request runs its handler (whose result is
  // the slot's result; set errno before returning -1); every other request
  // fails with ENOTTY. The request log keeps the order of every ioctl.
  using IoctlHandler = std::function<int(void* arg)>;
  void on_ioctl(unsigned long request, IoctlHandler handler);
  // Common answers: store `value` through the argument pointer (as u64, as
  // unsigned long, or as int) and succeed.
  void answer_u64(unsigned long request, u64 value);
  void answer_ulong(unsigned long request, unsigned long value);
  void answer_int(unsigned long request, int value);
  // HDIO_GETGEO with these heads, sectors per track and start sector.
  void answer_geometry(u8 heads, u8 sectors, unsigned long start);
  // The request fails with `err`.
  void refuse_ioctl(unsigned long request, int err);
  const std::vector<unsigned long>& ioctl_log() const { return ioctl_log_; }

  // Every discard asked: offset, length, secure flag.
  struct DiscardCall {
    s64 offset;
    s64 length;
    int secure;
  };
  const std::vector<DiscardCall>& discards() const { return discards_; }

  // Flags given to the last open call.
  int last_open_flags() const { return last_open_flags_; }
  // Current file position of the read/write/seek slots.
  s64 position() const { return position_; }

  // The slot implementations (static because DeviceOps holds plain
  // function pointers; each finds its double through the device).
  static int op_open(Device* dev, int flags);
  static int op_close(Device* dev);
  static s64 op_seek(Device* dev, s64 offset, int whence);
  static s64 op_read(Device* dev, void* buf, s64 count);
  static s64 op_write(Device* dev, const void* buf, s64 count);
  static s64 op_pread(Device* dev, void* buf, s64 count, s64 offset);
  static s64 op_pwrite(Device* dev, const void* buf, s64 count, s64 offset);
  static int op_sync(Device* dev);
  static int op_stat(Device* dev, struct stat* out);
  static int op_ioctl(Device* dev, unsigned long request, void* arg);
  static int op_discard(Device* dev, s64 offset, s64 length, int secure);

 private:
  FaultDevice(s64 size, const Options& options, const std::string& file);
  void build(const Options& options);
  s64 extent() const {
    return content_ ? size_ : static_cast<s64>(memory_.size());
  }

  struct Fault {
    int nth;       // 0: by offset instead
    bool sticky;   // this call and every later one
    int err;       // 0: shorten (or lengthen) instead of failing
    s64 max_bytes; // shorten: at most this many; -1: none
    s64 extra;     // lengthen: claimed on top of the count asked
    s64 at;        // by offset: the byte; -1: by call number
  };

  // Counts a call of the slot; true (errno set) when it must fail.
  // `*limit` is lowered when the call is to be shortened, `*extra` raised
  // when it is to claim more; `offset` is the first byte of a transfer.
  bool enter(Slot slot, s64* limit, s64 offset = -1, s64* extra = nullptr);
  static FaultDevice* of(Device* dev);
  s64 do_pread(void* buf, s64 count, s64 offset);
  s64 do_pwrite(const void* buf, s64 count, s64 offset);
  // The answer of a transfer that moved `n` of `count` bytes.
  static s64 claimed(s64 n, s64 count, s64 extra);

  DeviceOps ops_;
  Device* dev_ = nullptr;
  std::vector<u8> memory_;
  s64 size_ = 0;
  Content content_;                    // set for a generated double
  std::map<s64, std::vector<u8>> pages_;  // written pages of a generated one
  std::string file_;  // empty for a memory double
  int fd_ = -1;
  bool endless_ = false;
  mode_t stat_mode_ = S_IFREG | 0600;
  s64 position_ = 0;
  int last_open_flags_ = -1;
  int counts_[kSlotCount] = {};
  std::vector<Fault> faults_[kSlotCount];
  std::map<unsigned long, IoctlHandler> ioctl_answers_;
  std::vector<unsigned long> ioctl_log_;
  std::vector<DiscardCall> discards_;
  WriteHook write_hook_;
};

}  // namespace oak::testing
