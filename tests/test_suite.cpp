// SPDX-License-Identifier: MIT
// The suite's own set-up: what a private lock directory covers.
#include "suite.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool put(const std::string &path, const std::string &text)
{
    const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok =
        f >= 0 && write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (f >= 0)
        close(f);
    return ok;
}

} // namespace

// A root laid out as Debian's, var/lock -> ../run/lock, in a directory of
// this test's own, in the mount namespace privatelocks made. While run/lock
// is missing, nothing is mounted, on run or anywhere on the way (which
// would hide what is beside it there, as a tmpfs on a guest's /var hid the
// suite's programs in /var/tmp), and the skip names run/lock. Once it is
// there, the tmpfs covers it alone: empty, writable by all, sticky, and
// what is beside it still in sight.
TEST(PrivateLocks, CoverTheLockDirectoryAlone)
{
    if (const std::string why = privatelocks(); !why.empty())
        GTEST_SKIP() << why;
    const TempDir root;
    const std::string run = root.path + "/run", link = root.path + "/var/lock";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.path + "/var").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../run/lock", link.c_str()), 0);
    ASSERT_TRUE(put(run + "/beside", "kept\n"));
    ASSERT_TRUE(put(root.path + "/var/beside", "kept\n"));

    EXPECT_EQ(mountlockdir(link), "needs a lock directory of its own: no directory " + run +
                                      "/lock (where " + link + " leads) to mount one on");
    EXPECT_EQ(slurp(run + "/beside"), "kept\n");
    EXPECT_EQ(slurp(root.path + "/var/beside"), "kept\n");

    ASSERT_EQ(mkdir((run + "/lock").c_str(), 0755), 0);
    ASSERT_TRUE(put(run + "/lock/before", "hidden\n"));
    ASSERT_EQ(mountlockdir(link), "");
    struct statfs fs {};
    EXPECT_EQ(statfs((run + "/lock").c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
    struct stat st {};
    EXPECT_EQ(stat((link + "/.").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777U);
    EXPECT_EQ(access((link + "/before").c_str(), F_OK), -1);
    EXPECT_TRUE(put(link + "/LCK..made", "made\n"));
    EXPECT_EQ(slurp(run + "/beside"), "kept\n");
    EXPECT_EQ(slurp(root.path + "/var/beside"), "kept\n");
    EXPECT_EQ(umount((run + "/lock").c_str()), 0);
}
