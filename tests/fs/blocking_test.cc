// Which mounts can block: the mount kinds read from a mountinfo list, and
// the decisions by mount ID, device and path.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"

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
  void TearDown() override { reset_mount_kinds(); }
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

TEST_F(MountKinds, ProcessInThisNamespaceSharesVexasOwn) {
  std::string self = "/proc/" + std::to_string(getpid()) + "/";
  EXPECT_EQ(mount_space_of(nullptr, 0),
            mount_space_of(self.c_str(), static_cast<int>(self.size())));
}

}  // namespace
}  // namespace vexa
