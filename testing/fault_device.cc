/*
 * Implements a scriptable test device whose slot functions sit in a DeviceOps table and recover
 * their object through the device's private pointer. A slot that finds its object passes through
 * enter(), which counts the call and applies the configured faults before real work starts.
 * Transfers then reach do_pread or do_pwrite with a possibly lowered byte limit, and these pick
 * the backing: a file descriptor, a memory vector, or a content function with written pages laid
 * over it. The seek, read and write slots share position_, while the positioned slots leave it
 * alone. Faults and counts are kept per slot and persist across open and close.
 */
#include "testing/fault_device.h"

#include <linux/hdreg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace oak::testing {

FaultDevice::FaultDevice(s64 size) : FaultDevice(size, Options(), "") {}

FaultDevice::FaultDevice(s64 size, const Options& options)
    : FaultDevice(size, options, "") {}

FaultDevice::FaultDevice(s64 size, const Options& options,
                         const std::string& file)
    : size_(size), file_(file) {
  // Checked before the cast to size_t, where a negative size would turn into a huge allocation.
  if (size < 0) throw std::invalid_argument("negative size");
  memory_.assign(static_cast<size_t>(size), 0);
  build(options);
}

FaultDevice::FaultDevice(s64 size, Content content)
    : FaultDevice(size, std::move(content), Options()) {}

FaultDevice::FaultDevice(s64 size, Content content, const Options& options)
    : size_(size), content_(std::move(content)) {
  if (size < 0) throw std::invalid_argument("negative size");
  // extent() tells a generated double from a memory one by whether content_ is set, so an empty
  // function would silently give a memory double of 0 bytes.
  if (!content_) throw std::invalid_argument("no content");
  build(options);
}

// Runs last in the constructors, since the device receives both the table's address and this. ops_
// must be filled in first and must live as long as dev_.
void FaultDevice::build(const Options& options) {
  ops_ = DeviceOps{
      .open = op_open,
      .close = op_close,
      .seek = op_seek,
      .read = op_read,
      .write = op_write,
      .pread = op_pread,
      .pwrite = op_pwrite,
      .sync = op_sync,
      .stat = op_stat,
      .ioctl = op_ioctl,
      .discard = options.has_discard ? op_discard : nullptr,
  };
  dev_ = dev_new(options.name.c_str(), options.state_bits, &ops_, this);
  if (!dev_) throw std::runtime_error("dev_new failed");
}

std::unique_ptr<FaultDevice> FaultDevice::over_file(const std::string& path,
                                                    const Options& options) {
  // Plain new, because the constructor taking a path is private and std::make_unique could not
  // reach it. The size is 0, so extent() says nothing about the file; transfers and seeks ask the
  // descriptor instead.
  return std::unique_ptr<FaultDevice>(new FaultDevice(0, options, path));
}

FaultDevice::~FaultDevice() {
  if (!dev_) return;
  if (dev_->state_bits & DS_OPEN) {
    // Scripted faults are dropped so that none can make this last close report a failure.
    clear_faults();
    dev_->ops->close(dev_);
  }
  // Whatever the table did, the double's own resources are ours to free.
  if (fd_ >= 0) ::close(fd_);
  dev_->state_bits &= ~DS_OPEN;
  dev_delete(dev_);
}

int FaultDevice::open(int flags) { return dev_->ops->open(dev_, flags); }

int FaultDevice::close() { return dev_->ops->close(dev_); }

// Faults by call number compare against these counts, so numbering starts over: a fault set for
// call 3 that has already fired fires again on the third call after a reset. writes() restarts as
// well.
void FaultDevice::reset_counts() {
  for (int& c : counts_) c = 0;
}

void FaultDevice::fail(Slot slot, int nth, int err) {
  faults_[slot].push_back(Fault{nth, false, err, -1, 0, -1});
}

void FaultDevice::fail_from(Slot slot, int nth, int err) {
  faults_[slot].push_back(Fault{nth, true, err, -1, 0, -1});
}

void FaultDevice::shorten(Slot slot, int nth, s64 max_bytes) {
  faults_[slot].push_back(Fault{nth, false, 0, max_bytes, 0, -1});
}

void FaultDevice::lengthen(Slot slot, int nth, s64 extra) {
  faults_[slot].push_back(Fault{nth, false, 0, -1, extra, -1});
}

void FaultDevice::fail_at(Slot slot, s64 offset, int err) {
  // An `at` of 0 or more makes enter() match by byte range and ignore nth, so the fault stays in
  // force for every matching call until cleared.
  faults_[slot].push_back(Fault{0, false, err, -1, 0, offset});
}

void FaultDevice::shorten_at(Slot slot, s64 offset) {
  faults_[slot].push_back(Fault{0, false, 0, -1, 0, offset});
}

void FaultDevice::clear_faults() {
  for (auto& list : faults_) list.clear();
}

// One handler is held per request, so a later answer for the same request replaces the earlier
// one.
void FaultDevice::on_ioctl(unsigned long request, IoctlHandler handler) {
  ioctl_answers_[request] = std::move(handler);
}

void FaultDevice::answer_u64(unsigned long request, u64 value) {
  on_ioctl(request, [value](void* arg) {
    // memcpy stores the value without assuming that arg is aligned; arg must have room for the
    // whole value.
    std::memcpy(arg, &value, sizeof(value));
    return 0;
  });
}

void FaultDevice::answer_ulong(unsigned long request, unsigned long value) {
  on_ioctl(request, [value](void* arg) {
    std::memcpy(arg, &value, sizeof(value));
    return 0;
  });
}

void FaultDevice::answer_int(unsigned long request, int value) {
  on_ioctl(request, [value](void* arg) {
    std::memcpy(arg, &value, sizeof(value));
    return 0;
  });
}

void FaultDevice::answer_geometry(u8 heads, u8 sectors, unsigned long start) {
  on_ioctl(HDIO_GETGEO, [=](void* arg) {
    struct hd_geometry geo;
    std::memset(&geo, 0, sizeof(geo));
    geo.heads = heads;
    geo.sectors = sectors;
    geo.cylinders = 0;
    geo.start = start;
    std::memcpy(arg, &geo, sizeof(geo));
    return 0;
  });
}

void FaultDevice::refuse_ioctl(unsigned long request, int err) {
  on_ioctl(request, [err](void*) {
    errno = err;
    return -1;
  });
}

// Walks the slot's faults in the order they were added, letting their effects combine until one
// fails the call. Order matters: a shorten to 100 bytes listed first narrows the range that a
// later by-offset fault is tested against, so a bad byte 200 bytes in no longer matches.
bool FaultDevice::enter(Slot slot, s64* limit, s64 offset, s64* extra) {
  const int n = ++counts_[slot];
  for (const Fault& f : faults_[slot]) {
    if (f.at >= 0) {
      // By offset: only a transfer whose range holds the byte.
      if (offset < 0 || !limit || f.at < offset || f.at - offset >= *limit)
        continue;
      if (f.err != 0) {
        errno = f.err;
        return true;
      }
      *limit = f.at - offset;
      continue;
    }
    const bool hit = f.sticky ? n >= f.nth : n == f.nth;
    if (!hit) continue;
    if (f.err != 0) {
      errno = f.err;
      return true;
    }
    if (limit && f.max_bytes >= 0 && f.max_bytes < *limit)
      *limit = f.max_bytes;
    if (extra) *extra += f.extra;
  }
  return false;
}

// Extra is added to the count asked, not to the bytes moved: asked 100, moved 40, extra 8 gives
// 108. A failed transfer keeps its -1.
s64 FaultDevice::claimed(s64 n, s64 count, s64 extra) {
  return n >= 0 && extra > 0 ? count + extra : n;
}

FaultDevice* FaultDevice::of(Device* dev) {
  return dev ? static_cast<FaultDevice*>(dev->private_) : nullptr;
}

namespace {

int einval() {
  errno = EINVAL;
  return -1;
}

}  // namespace

namespace {
constexpr s64 kPageBytes = 4096;
}  // namespace

s64 FaultDevice::do_pread(void* buf, s64 count, s64 offset) {
  if (count < 0 || offset < 0) return einval();
  // Comes before the file and extent checks, so an endless device ignores its backing. Faults
  // still apply, as the count arriving here is already limited.
  if (endless_) {
    std::memset(buf, 0, static_cast<size_t>(count));
    return count;
  }
  if (!file_.empty()) return ::pread(fd_, buf, static_cast<size_t>(count), offset);
  if (offset >= extent()) return 0;
  // Compares with the room left instead of adding offset and count, which could overflow. With
  // 10000 bytes, a read of 4096 at 8192 returns 1808.
  const s64 n = count < extent() - offset ? count : extent() - offset;
  u8* out = static_cast<u8*>(buf);
  if (!content_) {
    std::memcpy(out, memory_.data() + offset, static_cast<size_t>(n));
    return n;
  }
  content_(offset, out, n);
  // Written pages read back over the generated bytes.
  for (auto it = pages_.upper_bound(offset - kPageBytes);
       it != pages_.end() && it->first < offset + n; ++it) {
    // The loop starts at the first page that ends after offset, and each pass copies only the
    // overlap. For a read of 8000 at 5000, page 4096 supplies its bytes from 904 on, 3192 of them,
    // to the start of out.
    const s64 from = it->first > offset ? it->first : offset;
    const s64 page_end = it->first + kPageBytes;
    const s64 to = page_end < offset + n ? page_end : offset + n;
    std::memcpy(out + (from - offset), it->second.data() + (from - it->first),
                static_cast<size_t>(to - from));
  }
  return n;
}

s64 FaultDevice::do_pwrite(const void* buf, s64 count, s64 offset) {
  if (count < 0 || offset < 0) return einval();
  if (!file_.empty())
    return ::pwrite(fd_, buf, static_cast<size_t>(count), offset);
  // An empty write succeeds even past the end, so this must precede the ENOSPC check.
  if (count == 0) return 0;
  if (offset >= extent()) {
    errno = ENOSPC;
    return -1;
  }
  const s64 n = count < extent() - offset ? count : extent() - offset;
  const u8* in = static_cast<const u8*>(buf);
  if (!content_) {
    std::memcpy(memory_.data() + offset, in, static_cast<size_t>(n));
    return n;
  }
  // Splits the write at page boundaries: 200 bytes at 4000 put 96 in page 0 and 104 in page 4096.
  for (s64 done = 0; done < n;) {
    const s64 pos = offset + done;
    const s64 start = pos - pos % kPageBytes;
    auto it = pages_.find(start);
    if (it == pages_.end()) {
      // The first write to a page fills it with generated bytes, because a held page hides the
      // generated content in full on later reads. The generator is never asked past the end; the
      // tail of a last partial page stays zero.
      std::vector<u8> page(static_cast<size_t>(kPageBytes), 0);
      const s64 left = extent() - start;
      const s64 len = left < kPageBytes ? left : kPageBytes;
      content_(start, page.data(), len);
      it = pages_.emplace(start, std::move(page)).first;
    }
    const s64 in_page = pos - start;
    s64 len = kPageBytes - in_page;
    if (len > n - done) len = n - done;
    std::memcpy(it->second.data() + in_page, in + done,
                static_cast<size_t>(len));
    done += len;
  }
  return n;
}

int FaultDevice::op_open(Device* dev, int flags) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  if (self->enter(kOpen, nullptr)) return -1;
  self->last_open_flags_ = flags;
  if (dev->state_bits & DS_OPEN) {
    errno = EBUSY;
    return -1;
  }
  if (!self->file_.empty()) {
    // Only the access mode and O_SYNC reach the system call, so O_CREAT or O_TRUNC cannot create
    // or empty the file.
    self->fd_ = ::open(self->file_.c_str(), flags & (O_ACCMODE | O_SYNC));
    if (self->fd_ < 0) return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR) dev->state_bits |= DS_READ_ONLY;
  dev->state_bits |= DS_OPEN;
  self->position_ = 0;
  return 0;
}

int FaultDevice::op_close(Device* dev) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  // The injected failure is remembered rather than returned at once, so the descriptor and DS_OPEN
  // are released first. On a device that is not open, EBADF takes precedence over it.
  const bool failed = self->enter(kClose, nullptr);
  if (!(dev->state_bits & DS_OPEN)) {
    errno = EBADF;
    return -1;
  }
  // Keeps the injected errno, which the real close below may overwrite.
  int saved = errno;
  if (self->fd_ >= 0) {
    ::close(self->fd_);
    self->fd_ = -1;
  }
  dev->state_bits &= ~DS_OPEN;
  if (failed) {
    errno = saved;
    return -1;
  }
  return 0;
}

s64 FaultDevice::op_seek(Device* dev, s64 offset, int whence) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  if (self->enter(kSeek, nullptr)) return -1;
  s64 base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = self->position_;
      break;
    case SEEK_END:
      if (!self->file_.empty()) {
        struct stat st;
        // extent() is 0 for a file double, so the end comes from the file itself.
        if (fstat(self->fd_, &st) != 0) return -1;
        base = st.st_size;
      } else {
        base = self->extent();
      }
      break;
    default:
      return einval();
  }
  s64 target;
  // A refused seek leaves position_ unchanged. Targets past the end are accepted; on a memory
  // double reads there return 0 and non-empty writes fail with ENOSPC.
  if (__builtin_add_overflow(base, offset, &target) || target < 0)
    return einval();
  self->position_ = target;
  return target;
}

s64 FaultDevice::op_read(Device* dev, void* buf, s64 count) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  s64 limit = count, extra = 0;
  if (self->enter(kRead, &limit, self->position_, &extra)) return -1;
  s64 n = self->do_pread(buf, limit, self->position_);
  // Advances by the bytes really moved, not by the inflated count that claimed() may report.
  if (n > 0) self->position_ += n;
  return claimed(n, count, extra);
}

s64 FaultDevice::op_write(Device* dev, const void* buf, s64 count) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  s64 limit = count, extra = 0;
  if (self->enter(kWrite, &limit, self->position_, &extra)) return -1;
  if (self->write_hook_) {
    // enter() has already counted this call, so the hook sees a number that includes it. Calls
    // failed by a fault also use up numbers, though the hook does not run for them.
    if (const int err = self->write_hook_(self->writes())) {
      errno = err;
      return -1;
    }
  }
  if (dev->state_bits & DS_READ_ONLY) {
    errno = EROFS;
    return -1;
  }
  // Set before the transfer, so even a write that then fails leaves the device dirty until a
  // successful sync.
  dev->state_bits |= DS_DIRTY;
  s64 n = self->do_pwrite(buf, limit, self->position_);
  if (n > 0) self->position_ += n;
  return claimed(n, count, extra);
}

s64 FaultDevice::op_pread(Device* dev, void* buf, s64 count, s64 offset) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  s64 limit = count, extra = 0;
  if (self->enter(kPread, &limit, offset, &extra)) return -1;
  return claimed(self->do_pread(buf, limit, offset), count, extra);
}

s64 FaultDevice::op_pwrite(Device* dev, const void* buf, s64 count,
                           s64 offset) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  s64 limit = count, extra = 0;
  if (self->enter(kPwrite, &limit, offset, &extra)) return -1;
  if (self->write_hook_) {
    if (const int err = self->write_hook_(self->writes())) {
      errno = err;
      return -1;
    }
  }
  if (dev->state_bits & DS_READ_ONLY) {
    errno = EROFS;
    return -1;
  }
  dev->state_bits |= DS_DIRTY;
  return claimed(self->do_pwrite(buf, limit, offset), count, extra);
}

int FaultDevice::op_sync(Device* dev) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  if (self->enter(kSync, nullptr)) return -1;
  // A failed fsync returns before DS_DIRTY is cleared, so the device still counts as unsynced.
  if (self->fd_ >= 0 && fsync(self->fd_) != 0) return -1;
  dev->state_bits &= ~DS_DIRTY;
  return 0;
}

int FaultDevice::op_stat(Device* dev, struct stat* out) {
  FaultDevice* self = of(dev);
  if (!self || !out) return einval();
  if (self->enter(kStat, nullptr)) return -1;
  if (self->fd_ >= 0) return fstat(self->fd_, out);
  std::memset(out, 0, sizeof(*out));
  out->st_mode = self->stat_mode_;
  out->st_size = static_cast<off_t>(self->extent());
  out->st_blksize = 4096;
  // Rounds up to 512-byte units: 1000 bytes give 2 blocks.
  out->st_blocks = static_cast<blkcnt_t>((self->extent() + 511) / 512);
  return 0;
}

int FaultDevice::op_ioctl(Device* dev, unsigned long request, void* arg) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  // Logged ahead of the fault check, so refused and unanswered requests appear in the log too.
  self->ioctl_log_.push_back(request);
  if (self->enter(kIoctl, nullptr)) return -1;
  auto it = self->ioctl_answers_.find(request);
  if (it == self->ioctl_answers_.end()) {
    errno = ENOTTY;
    return -1;
  }
  return it->second(arg);
}

int FaultDevice::op_discard(Device* dev, s64 offset, s64 length, int secure) {
  FaultDevice* self = of(dev);
  if (!self) return einval();
  // Recorded before faults apply, so failed discards are listed as well. The stored bytes are not
  // touched.
  self->discards_.push_back(DiscardCall{offset, length, secure});
  if (self->enter(kDiscard, nullptr)) return -1;
  return 0;
}

}  // namespace oak::testing
