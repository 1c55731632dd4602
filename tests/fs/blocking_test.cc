// Which mounts can block: the mount kinds read from a mountinfo list, and
// the decisions by mount ID, device and path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "run/run.h"

namespace vexa {
namespace {

// A made-up mount list: local disks and memory file systems, network and
// FUSE mounts, a local mount below a FUSE one, overlays on local and on
// network layers, an unknown type and lines that must be skipped. Mount IDs
// and device majors are far above any the machine has, since an unknown ID
// makes the machine's own namespaces read too.
const char* const mountinfo =
    "2147480021 2147480001 4008:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
    "2147480022 2147480021 4000:21 / /proc rw - proc proc rw\n"
    "2147480023 2147480021 4000:40 / /mnt/remote rw - fuse.sshfs host:/ rw,user_id=0\n"
    "2147480024 2147480023 4000:41 / /mnt/remote/local rw - tmpfs tmpfs rw\n"
    "2147480025 2147480021 4000:42 / /srv/nfs rw shared:7 - nfs4 server:/export rw,vers=4.2\n"
    "2147480026 2147480021 4000:43 / /var/lib/c/merged rw - overlay overlay "
    "rw,lowerdir=/var/lib/c/l1:/var/lib/c/l2,upperdir=/var/lib/c/u,workdir=/var/lib/c/w\n"
    "2147480027 2147480021 4000:44 / /var/lib/d/merged rw - overlay overlay "
    "rw,lowerdir=/srv/nfs/lower,upperdir=/var/lib/d/u,workdir=/var/lib/d/w\n"
    "2147480028 2147480021 4000:45 / /opt/odd rw - weirdfs none rw\n"
    "2147480029 2147480021 4000:46 / /mnt/with\\040blank rw - cifs //h/s rw\n"
    "2147480030 2147480021 4000:47 / /mnt/bad rw no-dash-here ext4\n"
    "x1 2147480021 4000:48 / /mnt/bad-id rw - ext4 /dev/vdb rw\n"
    "2147480031 2147480021 4008:1 /sub /mnt/bind rw - ext4 /dev/vda1 rw\n";

constexpr int32_t base = 2147480000;

class MountKinds : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.write("mountinfo", mountinfo);
    ASSERT_TRUE(read_mount_kinds_from(path_.c_str(), nullptr));
  }
  void TearDown() override { reset_run(); }
  e2e::tmpdir dir_;
  std::string path_;
};

TEST_F(MountKinds, ByMountIdDeviceAndPath) {
  struct Case {
    int32_t id;  // above base
    unsigned major, minor;
    const char* path;
    bool blocks;
  };
  const Case cases[] = {
      {21, 8, 1, "/home/u/file", false},
      {22, 0, 21, "/proc/1/stat", false},
      {23, 0, 40, "/mnt/remote/file", true},
      {23, 0, 40, "/mnt/remote", true},
      {25, 0, 42, "/srv/nfs/x/y", true},
      {26, 0, 43, "/var/lib/c/merged/etc/passwd", false},
      {27, 0, 44, "/var/lib/d/merged/etc/passwd", true},
      {28, 0, 45, "/opt/odd/x", true},
      {29, 0, 46, "/mnt/with blank/x", true},
      {31, 8, 1, "/mnt/bind/x", false},
      // Skipped lines and unknown mounts: nothing is known, so they block.
      {30, 0, 47, "/mnt/bad/x", true},
      {99, 0, 99, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.blocks, mount_id_can_block(base + c.id));
    EXPECT_EQ(c.blocks, device_can_block(makedev(4000 + c.major, c.minor)));
    if (c.path && c.id != 30) {
      EXPECT_EQ(c.blocks, path_can_block(nullptr, c.path)) << c.path;
    }
  }
  // The walk to a local mount below a FUSE one passes through the FUSE
  // mount; a name that only begins like a mount point is not below it.
  EXPECT_FALSE(mount_id_can_block(base + 24));
  EXPECT_TRUE(path_can_block(nullptr, "/mnt/remote/local/file"));
  EXPECT_FALSE(path_can_block(nullptr, "/mnt/remotely/file"));
  EXPECT_FALSE(path_can_block(nullptr, "/srv/nfsx"));
}

TEST_F(MountKinds, KernelMountsOfPipesSocketsAndMemoryAreLocal) {
  // None of these shows in a mount list; vexa learns their mounts itself.
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(p[0]));
  std::string key;
  int32_t id = -1;
  while (info >> key)
    if (key == "mnt_id:" && info >> id) break;
  close(p[0]);
  close(p[1]);
  ASSERT_GE(id, 0);
  EXPECT_FALSE(mount_id_can_block(id));
}

TEST_F(MountKinds, OtherNamespaceKeepsItsOwnMountPoints) {
  std::string other =
      dir_.write("other", "2147480101 2147480100 4000:50 / / rw - fuse.rclone remote: rw\n");
  ASSERT_TRUE(read_mount_kinds_from(other.c_str(), "mnt:[42]"));
  const mount_space* s = find_mount_space("mnt:[42]");
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(path_can_block(s, "/home/u/file"));
  EXPECT_FALSE(path_can_block(nullptr, "/home/u/file"));
  EXPECT_TRUE(mount_id_can_block(base + 101));
  EXPECT_FALSE(mount_id_can_block(base + 21));
  // A namespace whose list cannot be read is not known to be local.
  EXPECT_FALSE(read_mount_kinds_from(dir_.path("absent").c_str(), "mnt:[43]"));
  EXPECT_TRUE(path_can_block(find_mount_space("mnt:[43]"), "/home/u/file"));
}

// Whether the thread is blocked in openat (the open of a FIFO with no
// writer yet).
bool blocked_in_open(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return f >> number && number == SYS_openat;
}

TEST_F(MountKinds, AnsweredWithoutALockWhileANamespaceIsRead) {
  // A namespace whose list is a FIFO keeps its reader, who holds the
  // writers' lock, in the open until something writes the FIFO. The kinds
  // of what was read before must be answered meanwhile.
  std::string fifo = dir_.path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    read_mount_kinds_from(fifo.c_str(), "mnt:[44]");
  });
  auto release = [&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    std::string line = "2147480201 2147480200 4000:60 / / rw - fuse.sshfs h:/ rw\n";
    if (fd >= 0) {
      EXPECT_EQ(static_cast<ssize_t>(line.size()), write(fd, line.data(), line.size()));
      close(fd);
    }
    reader.join();
  };
  while (tid == 0 || !blocked_in_open(tid))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string self = "/proc/" + std::to_string(getpid()) + "/";
  auto answers = std::async(std::launch::async, [&] {
    uint64_t device = 0;
    bool sockets = false;
    return std::vector<bool>{
        !mount_id_can_block(base + 21),
        mount_id_can_block(base + 23),
        device_can_block(makedev(4000, 40)),
        !device_can_block(makedev(4008, 1)),
        blocking_mount_of(nullptr, "/mnt/remote/x") == base + 23,
        blocking_mount_of(nullptr, "/home/u") == no_mount,
        local_mount_device(base + 21, &device, &sockets) && device == makedev(4008, 1),
        mount_device(base + 23, &device) && device == makedev(4000, 40),
        device_lane(makedev(4000, 40)) == base + 23,
        mount_space_of(self.c_str(), static_cast<int>(self.size())) == mount_space_of(nullptr, 0),
    };
  });
  bool answered = answers.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release();
  ASSERT_TRUE(answered) << "the kinds waited for the namespace being read";
  std::vector<bool> got = answers.get();
  for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i]) << "answer " << i;
  // The namespace read meanwhile is whole once its reader is done.
  const mount_space* s = find_mount_space("mnt:[44]");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(base + 201, blocking_mount_of(s, "/etc/passwd"));
  EXPECT_TRUE(mount_id_can_block(base + 201));
}

TEST_F(MountKinds, ProcessInThisNamespaceSharesVexasOwn) {
  std::string self = "/proc/" + std::to_string(getpid()) + "/";
  EXPECT_EQ(mount_space_of(nullptr, 0),
            mount_space_of(self.c_str(), static_cast<int>(self.size())));
}

}  // namespace
}  // namespace vexa
