// What a broker may pass with "S" and what the kit does with it, against a stand-in broker
// played by the test: only ends of anonymous pipes are taken; a named FIFO or an O_PATH
// descriptor is refused without being opened; and a descriptor on a file system whose
// server never answers is neither asked anything nor closed on the caller's thread.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/commands.h"
#include "tests/support/blocking_kit.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// The test's end of the socket plays the broker; `host` is what the kit reads from.
struct StandIn {
  host::Broker host;
  UniqueFd broker;
  StandIn() {
    SocketPair ends = madeSocketPair();
    host.socket = std::move(ends.first);
    broker = std::move(ends.second);
  }

  // "S" with these three descriptors, which stay the caller's.
  bool started(const std::vector<int>& passed) {
    char data = 'S';
    iovec vector{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(3 * sizeof(int));
    std::memcpy(CMSG_DATA(header), passed.data(), 3 * sizeof(int));
    return sendmsg(broker.get(), &message, 0) == 1;
  }
};

UniqueFd opened(const std::string& path, int flags) {
  return UniqueFd(open(path.c_str(), flags | O_CLOEXEC));
}

std::string linkOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

TEST(PassedEnds, OnlyAnonymousPipesAreTaken) {
  ScratchDir dir;
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Pipe input = madePipe(), output = madePipe(), error = madePipe();
  const UniqueFd fifoRead = opened(fifo, O_RDONLY | O_NONBLOCK);
  const UniqueFd fifoWrite = opened(fifo, O_WRONLY | O_NONBLOCK);
  const UniqueFd fifoPath = opened(fifo, O_PATH);
  const UniqueFd outputPath = opened(linkOf(output.read.get()), O_PATH);
  const UniqueFd inputPath = opened(linkOf(input.write.get()), O_PATH);
  for (const int fd : {fifoRead.get(), fifoWrite.get(), fifoPath.get(), outputPath.get(),
                       inputPath.get()})
    ASSERT_GE(fd, 0);
  const int in = input.write.get(), out = output.read.get(), err = error.read.get();
  const struct {
    const char* name;
    std::vector<int> passed;
    bool fit;
  } cases[] = {
      {"the write end of one pipe, the read ends of two others", {in, out, err}, true},
      {"a named FIFO's read end for the output", {in, fifoRead.get(), err}, false},
      {"a named FIFO's write end for the input", {fifoWrite.get(), out, err}, false},
      // Opened again by the kit, these would grant the host's access to what the broker
      // could only name.
      {"an O_PATH descriptor of a named FIFO for the output", {in, fifoPath.get(), err}, false},
      {"an O_PATH descriptor of the output pipe", {in, outputPath.get(), err}, false},
      {"an O_PATH descriptor of the input pipe", {inputPath.get(), out, err}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = openDescriptors(getpid());
    {
      StandIn standIn;
      ASSERT_TRUE(standIn.started(c.passed));
      const host::StartReply reply = host::startReply(standIn.host, host::deadlineIn(1000));
      EXPECT_EQ(reply.started, c.fit);
      EXPECT_EQ(reply.failure, c.fit ? OSTREL_OK : OSTREL_BAD_DESCRIPTOR)
          << ostrel_reason_text(reply.failure);
    }
    EXPECT_TRUE(ownDescriptorsBecome(before));
  }
}

// A file system served by the test through /dev/fuse in a mount namespace of the test's
// own: it answers what a lookup and an open need, and once stalled it reads every request
// and answers none, until it is stopped. Stopping closes the device, which fails every
// request still waiting.
class StalledFileSystem {
 public:
  // Empty when FUSE cannot be mounted here, with the reason in `why`.
  bool started(std::string& why) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
      return false;
    }
    device_.reset(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_.valid()) {
      why = std::string("/dev/fuse: ") + std::strerror(errno);
      return false;
    }
    char options[128];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=%u,group_id=%u",
                  device_.get(), geteuid(), getegid());
    if (mount("ostrel-test", dir_.path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
      why = std::string("mounting a FUSE file system: ") + std::strerror(errno);
      device_.reset();
      return false;
    }
    mounted_ = true;
    deviceNumber_ = device_.get();
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    server_ = std::thread([this] { served(); });
    return true;
  }

  std::string path(const char* name) const { return dir_.path + "/" + name; }
  // The device's descriptor number, which stopping closes.
  int device() const { return deviceNumber_; }
  void stall() { stalled_ = true; }

  void stopped() {
    if (server_.joinable()) {
      const std::uint64_t one = 1;
      EXPECT_EQ(write(stop_.get(), &one, sizeof one), 8);
      server_.join();
    }
    device_.reset();
    if (mounted_) umount2(dir_.path.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  ~StalledFileSystem() { stopped(); }

 private:
  static constexpr std::uint64_t kFile = 2, kFifo = 3;

  void served() {
    std::vector<char> request(1 << 20);
    for (;;) {
      pollfd ready[2] = {{device_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
      const ssize_t length = read(device_.get(), request.data(), request.size());
      if (length < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header header;
      std::memcpy(&header, request.data(), sizeof header);
      if (!stalled_) answered(header, request.data() + sizeof header);
    }
  }

  static fuse_attr attributes(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : node == kFile ? S_IFREG | 0644 : S_IFIFO | 0666;
    return attr;
  }

  template <typename Body>
  void reply(const fuse_in_header& header, int error, const Body* body) {
    std::vector<char> bytes(sizeof(fuse_out_header) + (body != nullptr ? sizeof(Body) : 0));
    fuse_out_header out{static_cast<std::uint32_t>(bytes.size()), error, header.unique};
    std::memcpy(bytes.data(), &out, sizeof out);
    if (body != nullptr) std::memcpy(bytes.data() + sizeof out, body, sizeof(Body));
    [[maybe_unused]] const ssize_t ignored = write(device_.get(), bytes.data(), bytes.size());
  }

  void answered(const fuse_in_header& header, const char* body) {
    switch (header.opcode) {
      case FUSE_INIT: {
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_write = 4096;
        init.max_background = 1;
        init.congestion_threshold = 1;
        reply(header, 0, &init);
        return;
      }
      case FUSE_LOOKUP: {
        const std::string name(body);
        const std::uint64_t node = name == "file" ? kFile : name == "fifo" ? kFifo : 0;
        if (header.nodeid != FUSE_ROOT_ID || node == 0) {
          reply<int>(header, -ENOENT, nullptr);
          return;
        }
        fuse_entry_out entry{};
        entry.nodeid = node;
        entry.attr = attributes(node);
        reply(header, 0, &entry);
        return;
      }
      case FUSE_GETATTR: {
        fuse_attr_out attr{};
        attr.attr = attributes(header.nodeid);
        reply(header, 0, &attr);
        return;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out open{};
        reply(header, 0, &open);
        return;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET: return;
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR: reply<int>(header, 0, nullptr); return;
      default: reply<int>(header, -ENOSYS, nullptr); return;
    }
  }

  ScratchDir dir_;
  UniqueFd device_, stop_;
  bool mounted_ = false;
  int deviceNumber_ = -1;
  std::atomic<bool> stalled_{false};
  std::thread server_;
};

// Stops `fileSystem` once `bound` has passed, or as soon as the test says so.
class Watchdog {
 public:
  Watchdog(StalledFileSystem& fileSystem, int boundMs)
      : thread_([this, &fileSystem, boundMs] {
          std::unique_lock lock(mutex_);
          woken_.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return done_; });
          fileSystem.stopped();
        }) {}
  void release() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ~Watchdog() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

// stat on such a descriptor, or close, would wait for the server: here, until the watchdog
// stops it seconds later. The kit answers within its own deadline, long before.
TEST(PassedEnds, AFileSystemThatNeverAnswersHoldsNothing) {
  constexpr int kStallMs = 8000;
  const struct {
    const char* name;
    const char* node;
    int flags;
  } cases[] = {
      {"a regular file on it for the output", "file", O_RDONLY},
      {"a FIFO on it for the output", "fifo", O_RDONLY | O_NONBLOCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledFileSystem fileSystem;
    std::string why;
    if (!fileSystem.started(why)) GTEST_SKIP() << "no FUSE file system for the test: " << why;
    UniqueFd served = opened(fileSystem.path(c.node), c.flags);
    ASSERT_TRUE(served.valid()) << std::strerror(errno);
    const Pipe input = madePipe(), error = madePipe();
    std::vector<int> before = openDescriptors(getpid());
    std::erase(before, fileSystem.device());
    fileSystem.stall();
    long long tookMs = 0;
    ostrel_reason failure = OSTREL_OK;
    {
      Watchdog watchdog(fileSystem, kStallMs);
      StandIn standIn;
      ASSERT_TRUE(standIn.started({input.write.get(), served.get(), error.read.get()}));
      const long long begun = monotonicMs();
      failure = host::startReply(standIn.host, host::deadlineIn(1000)).failure;
      tookMs = monotonicMs() - begun;
    }  // the file system is stopped here: whatever still waits on it fails
    EXPECT_EQ(failure, OSTREL_BAD_DESCRIPTOR) << ostrel_reason_text(failure);
    EXPECT_LT(tookMs, kStallMs / 2);
    EXPECT_TRUE(ownDescriptorsBecome(before));
  }
}

}  // namespace
}  // namespace ostrel::test
