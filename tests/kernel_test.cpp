// What the platform layer reads off /proc and /sys, over a table of
// fixture trees written from the kernel's documented formats; and, on
// this machine, what it tells of a partition and of the page cache.
#include "kernel.h"
#include "loop.h"
#include "names.h"
#include "scratch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/blkpg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t M = std::uint64_t{1} << 20;
constexpr std::uint64_t NONE = UINT64_MAX;
// A file's content; one that starts with this is a symbolic link to
// the rest, and UNREADABLE is a directory where a file should be.
const std::string LINK = "-> ";
const std::string UNREADABLE = "<dir>";

using Tree = std::vector<std::pair<std::string, std::string>>;

void
plant(const Scratch &dir, const Tree &tree)
{
	for (const auto &[path, content] : tree) {
		auto p = dir / path;
		std::filesystem::create_directories(p.parent_path());
		if (content.rfind(LINK, 0) == 0)
			std::filesystem::create_symlink(content.substr(LINK.size()), p);
		else if (content == UNREADABLE)
			std::filesystem::create_directory(p);
		else
			std::ofstream(p) << content;
	}
}

const std::string MEMINFO = "MemTotal:       16384000 kB\nMemFree:         1000 kB\n"
    "MemAvailable:    1048576 kB\nBuffers:           0 kB\n";
const std::string V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime "
    "shared:4 - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";
const std::string CONTROLLERS = "cpuset cpu io memory hugetlb pids rdma misc\n";
const std::string V1_MEMORY_MOUNTS =
    "25 20 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "29 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "31 25 0:28 / /sys/fs/cgroup/memory rw,relatime shared:11 - cgroup cgroup rw,memory\n";

// memory.stat of v2: "file" is the page cache; file_mapped must not
// stand in for it.
std::string
v2_stat(std::uint64_t file)
{
	return "anon 4096\nfile_mapped 12\nfile " + std::to_string(file) + "\nkernel 0\n";
}

std::string
v1_stat(std::uint64_t limit, std::uint64_t total_cache)
{
	return "cache 1\nrss 2\nhierarchical_memory_limit " + std::to_string(limit) +
	    "\nhierarchical_memsw_limit 9223372036854771712\ntotal_cache " +
	    std::to_string(total_cache) + "\ntotal_rss 3\n";
}

struct TreeCase {
	const char *name;
	Tree tree;
	std::vector<memory_level> levels;	// the process's own first
	bool complete;
	std::uint64_t available = 1024 * M;
};

const TreeCase tree_cases[] = {
	{"v2_nested_limit_on_a_parent",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/user.slice/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/user.slice/memory.max", "268435456\n"},
	     {"sys/fs/cgroup/user.slice/memory.high", "max\n"},
	     {"sys/fs/cgroup/user.slice/memory.current", "9000000\n"},
	     {"sys/fs/cgroup/user.slice/memory.stat", v2_stat(4000000)},
	     {"sys/fs/cgroup/user.slice/app.scope/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
	     {"sys/fs/cgroup/user.slice/app.scope/memory.high", "max\n"},
	     {"sys/fs/cgroup/user.slice/app.scope/memory.current", "500000\n"},
	     {"sys/fs/cgroup/user.slice/app.scope/memory.stat", v2_stat(1000)}},
	    {{256 * M, 9000000, 4000000}}, true},
	// memory.high counts where it is the tighter of the two, and only there.
	{"v2_high_below_max",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/a/b\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/a/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/a/memory.max", "104857600\n"},
	     {"sys/fs/cgroup/a/memory.high", "209715200\n"},
	     {"sys/fs/cgroup/a/b/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/a/b/memory.max", "536870912\n"},
	     {"sys/fs/cgroup/a/b/memory.high", "134217728\n"},
	     {"sys/fs/cgroup/a/b/memory.current", "7\n"}},
	    {{128 * M, 7, 0}, {100 * M, 0, 0}}, true},
	// v2 without the memory controller, beside v1's memory hierarchy.
	{"hybrid",
	    {{"proc/self/mountinfo", V1_MEMORY_MOUNTS +
	         "26 25 0:23 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw,nsdelegate\n"},
	     {"proc/self/cgroup", "12:pids:/user.slice\n4:memory:/user.slice/app\n"
	         "1:name=systemd:/user.slice/app\n0::/user.slice/app\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/unified/cgroup.controllers", "\n"},
	     {"sys/fs/cgroup/unified/user.slice/app/memory.max", "1048576\n"},
	     {"sys/fs/cgroup/memory/user.slice/app/memory.stat", v1_stat(64 * M, 8192)},
	     {"sys/fs/cgroup/memory/user.slice/app/memory.limit_in_bytes", "67108864\n"},
	     {"sys/fs/cgroup/memory/user.slice/app/memory.usage_in_bytes", "2000000\n"}},
	    {{64 * M, 2000000, 8192}}, true},
	// v1 with the limit on a parent: what the parent holds counts, a
	// sibling's memory too, not only the process's own cgroup's.
	{"v1_limit_on_a_parent_with_a_sibling",
	    {{"proc/self/mountinfo", V1_MEMORY_MOUNTS}, {"proc/self/cgroup", "4:memory:/jobs/scan\n"},
	     {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "268435456\n"},
	     {"sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "209715200\n"},
	     {"sys/fs/cgroup/memory/jobs/memory.stat", v1_stat(256 * M, 50 * M)},
	     {"sys/fs/cgroup/memory/jobs/scan/memory.limit_in_bytes", "9223372036854771712\n"},
	     {"sys/fs/cgroup/memory/jobs/scan/memory.usage_in_bytes", "10485760\n"},
	     {"sys/fs/cgroup/memory/jobs/scan/memory.stat", v1_stat(256 * M, M)}},
	    {{256 * M, 200 * M, 50 * M}}, true},
	// Inside a cgroup namespace, the path's limit set above it: known,
	// but what its level holds is not, so the room may be smaller than
	// the levels seen tell.
	{"v1_limit_above_the_namespace",
	    {{"proc/self/mountinfo", V1_MEMORY_MOUNTS}, {"proc/self/cgroup", "4:memory:/\n"},
	     {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
	     {"sys/fs/cgroup/memory/memory.usage_in_bytes", "10485760\n"},
	     {"sys/fs/cgroup/memory/memory.stat", v1_stat(128 * M, M)}},
	    {{128 * M, 10 * M, M}}, false},
	// The counter includes what each CPU holds in stock for the cgroup;
	// memory.stat's parts do not, and where they sum to less, they are
	// what the cgroup holds (the page cache and 550 KiB here, not 3 MiB).
	{"v2_stock_beyond_what_memory_stat_holds",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/scan\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/scan/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/scan/memory.max", "12582912\n"},
	     {"sys/fs/cgroup/scan/memory.current", "12582912\n"},
	     {"sys/fs/cgroup/scan/memory.stat",
	         "anon 409600\nfile 9437184\nkernel 153600\nkernel_stack 16384\nsock 0\n"}},
	    {{12 * M, 9437184 + 409600 + 153600, 9437184}}, true},
	// Stale by a flush, the parts may sum to more: the counter stands.
	{"v2_parts_above_the_counter",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/scan\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/scan/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/scan/memory.max", "12582912\n"},
	     {"sys/fs/cgroup/scan/memory.current", "8388608\n"},
	     {"sys/fs/cgroup/scan/memory.stat", "anon 409600\nfile 9437184\nkernel 0\nsock 0\n"}},
	    {{12 * M, 8 * M, 9437184}}, true},
	{"v1_stock_beyond_what_memory_stat_holds",
	    {{"proc/self/mountinfo", V1_MEMORY_MOUNTS}, {"proc/self/cgroup", "4:memory:/scan\n"},
	     {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/memory/scan/memory.limit_in_bytes", "12582912\n"},
	     {"sys/fs/cgroup/memory/scan/memory.usage_in_bytes", "12566528\n"},
	     {"sys/fs/cgroup/memory/scan/memory.kmem.usage_in_bytes", "155648\n"},
	     {"sys/fs/cgroup/memory/scan/memory.stat",
	         "cache 9699328\nrss 475136\nhierarchical_memory_limit 12582912\n"
	         "total_cache 9699328\ntotal_rss 475136\n"}},
	    {{12 * M, 9699328 + 475136 + 155648, 9699328}}, true},
	{"v1_no_limit_sentinel",
	    {{"proc/self/mountinfo", V1_MEMORY_MOUNTS}, {"proc/self/cgroup", "4:memory:/\n"},
	     {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/memory/memory.stat", v1_stat(9223372036854771712u, 5)},
	     {"sys/fs/cgroup/memory/memory.usage_in_bytes", "123\n"}},
	    {}, true},
	// A container's own cgroup namespace: its root is all it sees, and
	// has a parent.
	{"cgroup_namespace_mount_root_slash",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/\n"},
	     {"proc/meminfo", MEMINFO}, {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/memory.max", "100663296\n"},
	     {"sys/fs/cgroup/memory.current", "1000\n"}},
	    {{96 * M, 1000, 0}}, false},
	// The host's mount, seen from inside a namespace: it holds the
	// process's cgroup somewhere the process cannot name.
	{"cgroup_namespace_mount_root_outside",
	    {{"proc/self/mountinfo",
	         "30 25 0:26 /.. /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
	     {"proc/self/cgroup", "0::/\n"}, {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/memory.max", "1048576\n"}},
	    {}, false},
	// A mount of a subtree: the path below its root, matched at a "/".
	{"mount_of_a_subtree",
	    {{"proc/self/mountinfo",
	         "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
	     {"proc/self/cgroup", "0::/kubepods/pod1/ctr\n"}, {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/memory.max", "209715200\n"},
	     {"sys/fs/cgroup/ctr/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/ctr/memory.max", "157286400\n"}},
	    {{150 * M, 0, 0}, {200 * M, 0, 0}}, false},
	// The process's cgroup is the mount's root itself.
	{"cgroup_path_equal_to_the_mount_root",
	    {{"proc/self/mountinfo",
	         "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
	     {"proc/self/cgroup", "0::/kubepods/pod1\n"}, {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/memory.max", "209715200\n"}},
	    {{200 * M, 0, 0}}, false},
	// A bind mount of another subtree, listed before the mount that
	// holds the process's cgroup.
	{"bind_of_a_subtree_listed_first",
	    {{"proc/self/mountinfo",
	         "40 30 0:26 /other/sub /mnt/sub rw - cgroup2 cgroup2 rw\n" + V2_MOUNT},
	     {"proc/self/cgroup", "0::/user.slice/app\n"}, {"proc/meminfo", MEMINFO},
	     {"mnt/sub/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/user.slice/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/user.slice/memory.max", "268435456\n"}},
	    {{256 * M, 0, 0}}, true},
	{"mount_root_a_prefix_but_not_at_a_slash",
	    {{"proc/self/mountinfo",
	         "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
	     {"proc/self/cgroup", "0::/kubepods/pod10/ctr\n"}, {"proc/meminfo", MEMINFO},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup0/ctr/memory.max", "1048576\n"},
	     {"sys/fs/cgroup/0/ctr/memory.max", "1048576\n"}},
	    {}, false},
	{"escaped_mount_point",
	    {{"proc/self/mountinfo",
	         "30 25 0:26 / /run/my\\040cgroups\\134v2 rw - cgroup2 none rw\n"},
	     {"proc/self/cgroup", "0::/job\n"}, {"proc/meminfo", MEMINFO},
	     {"run/my cgroups\\v2/cgroup.controllers", "memory pids\n"},
	     {"run/my cgroups\\v2/job/cgroup.type", "domain\n"},
	     {"run/my cgroups\\v2/job/memory.max", "33554432\n"}},
	    {{32 * M, 0, 0}}, true},
	// What cannot be read counts for nothing: the limit of the level
	// above still holds.
	{"unreadable_and_missing_files",
	    {{"proc/self/mountinfo", V2_MOUNT}, {"proc/self/cgroup", "0::/a/b\n"},
	     {"proc/meminfo", "MemTotal: 1 kB\n"},
	     {"sys/fs/cgroup/cgroup.controllers", CONTROLLERS},
	     {"sys/fs/cgroup/a/cgroup.type", "domain\n"},
	     {"sys/fs/cgroup/a/memory.max", "67108864\n"},
	     {"sys/fs/cgroup/a/memory.stat", UNREADABLE},
	     {"sys/fs/cgroup/a/b/memory.max", UNREADABLE},
	     {"sys/fs/cgroup/a/b/memory.high", "garbage\n"}},
	    {{64 * M, 0, 0}}, true, NONE},
	{"nothing_there", {}, {}, false, NONE},
};

class FixtureTree : public testing::TestWithParam<TreeCase> {
protected:
	void TearDown() override { set_kernel_root(""); }
	Scratch dir;
};

TEST_P(FixtureTree, MemoryLevelsAndAvailable)
{
	const TreeCase &c = GetParam();
	plant(dir, c.tree);
	set_kernel_root(dir.path().c_str());

	memory_level levels[8];
	bool complete = !c.complete;
	int n = memory_levels(levels, 8, &complete);

	ASSERT_EQ(n, static_cast<int>(c.levels.size()));
	for (int i = 0; i < n; i++) {
		SCOPED_TRACE("level " + std::to_string(i));
		EXPECT_EQ(levels[i].limit, c.levels[i].limit);
		EXPECT_EQ(levels[i].usage, c.levels[i].usage);
		EXPECT_EQ(levels[i].file, c.levels[i].file);
	}
	EXPECT_EQ(complete, c.complete);
	EXPECT_EQ(memory_available(), c.available);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixtureTree, testing::ValuesIn(tree_cases),
    case_name<TreeCase>);

// A partition's disk, a disk's readahead and its largest request, from
// /sys.
TEST(TreeDisks, PartitionToDiskAndReadahead)
{
	Scratch dir;
	plant(dir, {{"sys/devices/virtual/block/sda/dev", "8:0\n"},
	    {"sys/devices/virtual/block/sda/sda1/dev", "8:1\n"},
	    {"sys/devices/virtual/block/sda/sda1/partition", "1\n"},
	    {"sys/dev/block/8:0", LINK + "../../devices/virtual/block/sda"},
	    {"sys/dev/block/8:1", LINK + "../../devices/virtual/block/sda/sda1"},
	    {"sys/devices/virtual/block/sda/queue/max_sectors_kb", "1280\n"},
	    {"sys/class/bdi/8:0/read_ahead_kb", "4096\n"}});
	set_kernel_root(dir.path().c_str());

	EXPECT_EQ(whole_disk(makedev(8, 1)), makedev(8, 0));
	EXPECT_EQ(whole_disk(makedev(8, 0)), makedev(8, 0));
	EXPECT_EQ(whole_disk(makedev(9, 3)), makedev(9, 3));
	EXPECT_EQ(readahead_bytes(makedev(8, 0)), off_t{4096} << 10);
	EXPECT_EQ(readahead_bytes(makedev(8, 1)), 0);
	EXPECT_EQ(largest_request_bytes(makedev(8, 0)), off_t{1280} << 10);
	EXPECT_EQ(largest_request_bytes(makedev(8, 1)), 0);
	set_kernel_root("");
}

// The kernel of this machine: a partition added to a loop device by hand
// (no partition table is parsed) is mapped to the loop device.
TEST(ThisKernel, PartitionOfALoopDevice)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "loop devices need root";
	Scratch back;
	make_sparse(back / "disk", 8 << 20);
	Loop loop(back / "disk");
	if (!loop.attached())
		GTEST_SKIP() << "no loop device: " << loop.why();
	blkpg_partition part{};
	part.start = 1 << 20;
	part.length = 4 << 20;
	part.pno = 1;
	blkpg_ioctl_arg arg{BLKPG_ADD_PARTITION, 0, sizeof part, &part};
	if (ioctl(loop.fd(), BLKPG, &arg) != 0)
		GTEST_SKIP() << "no partition on a loop device: " << std::strerror(errno);
	std::string name = std::filesystem::path(loop.path()).filename().string();
	std::ifstream in("/sys/class/block/" + name + "p1/dev");
	unsigned maj = 0, min = 0;
	char colon = 0;
	if (!(in >> maj >> colon >> min)) {
		arg.op = BLKPG_DEL_PARTITION;
		ioctl(loop.fd(), BLKPG, &arg);
		GTEST_SKIP() << "no /sys/class/block here";
	}
	struct stat st;
	ASSERT_EQ(stat(loop.path().c_str(), &st), 0);

	EXPECT_EQ(whole_disk(makedev(maj, min)), st.st_rdev);
	EXPECT_EQ(whole_disk(st.st_rdev), st.st_rdev);
	arg.op = BLKPG_DEL_PARTITION;
	ioctl(loop.fd(), BLKPG, &arg);
}

// A file with one page written and a hole after it: the written page is
// cached, the hole's pages are not, whichever call tells.
TEST(ThisKernel, PageCacheWrittenAndHoles)
{
	Scratch dir;
	auto p = dir / "f";
	int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::string page(4096, 'w');
	ASSERT_EQ(write(fd, page.data(), page.size()), 4096);
	ASSERT_EQ(pwrite(fd, page.data(), page.size(), 20 << 20), 4096);
	ASSERT_EQ(ftruncate(fd, 40 << 20), 0);
	for (cache_probe start : {cache_probe::untried, cache_probe::mincore}) {
		cache_probe how = start;
		page_state first = page_cache_state(fd, 0, how);
		SCOPED_TRACE(how == cache_probe::cachestat ? "cachestat" : "mincore");
		ASSERT_NE(how, cache_probe::none) << "the owner of a file could not look";
		EXPECT_EQ(first, page_state::cached);
		EXPECT_EQ(page_cache_state(fd, 2 << 20, how), page_state::absent);
		EXPECT_EQ(cached_bytes(fd, 0, 40 << 20, how), 2 * 4096);
		EXPECT_EQ(cached_bytes(fd, 4096, 40 << 20, how), 4096);
		EXPECT_EQ(cached_bytes(fd, 0, 20 << 20, how), 4096);
		// An empty range holds nothing: to cachestat a length of 0
		// means "to the end of the file".
		EXPECT_EQ(cached_bytes(fd, 0, 0, how), 0);
		EXPECT_EQ(cached_bytes(fd, 20 << 20, 20 << 20, how), 0);
	}
	EXPECT_EQ(cached_bytes(fd, 0, 40 << 20, cache_probe::none), -1);
	close(fd);
}

// A memory cgroup of the test's own, limited, and removed however the
// test ends; v2 where its memory controller is mounted, else v1.
class MemoryCgroup {
public:
	explicit MemoryCgroup(const char *limit)
	{
		std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
		std::string c;
		bool v2 = false;
		while (controllers >> c)
			v2 = v2 || c == "memory";
		dir_ = (v2 ? "/sys/fs/cgroup/" : "/sys/fs/cgroup/memory/") +
		    ("stripescan-test-" + std::to_string(getpid()));
		if (mkdir(dir_.c_str(), 0755) != 0) {
			why_ = "no memory cgroup can be made here: " + std::string(std::strerror(errno));
			dir_.clear();
			return;
		}
		std::ofstream(dir_ + (v2 ? "/memory.max" : "/memory.limit_in_bytes")) << limit;
	}
	~MemoryCgroup()
	{
		if (!dir_.empty())
			rmdir(dir_.c_str());
	}
	const std::string &why() const { return why_; }
	// Runs f in a child that has joined the cgroup; its exit status.
	template <typename F> int run(F f)
	{
		pid_t pid = fork();
		if (pid == 0) {
			std::ofstream(dir_ + "/cgroup.procs") << getpid() << std::endl;
			_exit(f());
		}
		int status = -1;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

private:
	std::string dir_, why_;
};

// A page reclaimed under a memory limit, as a scan's pages are, reads as
// evicted through cachestat (it may be long evicted: not recently) and
// as missing through mincore; one still in, as cached.
TEST(ThisKernel, ReclaimedUnderAMemoryLimit)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a memory cgroup of its own needs root";
	Scratch dir;
	auto p = dir / "f";
	constexpr off_t SIZE = 96 << 20;
	int w = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(w, 0);
	std::string data(1 << 20, 'r');
	for (off_t at = 0; at < SIZE; at += 1 << 20)
		ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	ASSERT_EQ(fsync(w), 0);
	ASSERT_EQ(posix_fadvise(w, 0, 0, POSIX_FADV_DONTNEED), 0);
	close(w);
	int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	cache_probe how = cache_probe::untried;
	if (page_cache_state(fd, 0, how) != page_state::absent) {
		close(fd);
		GTEST_SKIP() << "the page cache here keeps what is dropped (tmpfs)";
	}
	MemoryCgroup memcg("16M");
	if (!memcg.why().empty()) {
		close(fd);
		GTEST_SKIP() << memcg.why();
	}
	// The whole file read through, in the cgroup: its first pages are
	// reclaimed to make room for the last.
	int status = memcg.run([&] {
		static char buf[1 << 16];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0) {
		}
		return n == 0 ? 0 : 1;
	});
	ASSERT_EQ(status, 0);
	for (cache_probe start : {cache_probe::untried, cache_probe::mincore}) {
		cache_probe look = start;
		page_state first = page_cache_state(fd, 0, look);
		SCOPED_TRACE(look == cache_probe::cachestat ? "cachestat" : "mincore");
		ASSERT_NE(look, cache_probe::none);
		EXPECT_EQ(first, look == cache_probe::cachestat ? page_state::evicted : page_state::absent);
		EXPECT_EQ(page_cache_state(fd, SIZE - 4096, look), page_state::cached);
		EXPECT_LT(cached_bytes(fd, 0, SIZE, look), 32 << 20) << "nothing was reclaimed";
	}
	posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	close(fd);
}

// The hints' descriptor is another open of the same file, read-only,
// whose own position (and readahead state) the reads never move; what is
// asked for through it is in the page cache that the reads use.
TEST(ThisKernel, HintDescriptorOfTheSameFile)
{
	Scratch dir;
	auto p = dir / "f";
	int w = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(w, 0);
	std::string data(1 << 20, 'd');
	ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	ASSERT_EQ(fsync(w), 0);
	close(w);
	int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
	int h = hint_descriptor(fd);
	ASSERT_NE(h, fd) << "no descriptor of its own";
	struct stat a, b;
	ASSERT_EQ(fstat(fd, &a), 0);
	ASSERT_EQ(fstat(h, &b), 0);
	EXPECT_EQ(a.st_dev, b.st_dev);
	EXPECT_EQ(a.st_ino, b.st_ino);
	EXPECT_EQ(fcntl(h, F_GETFL) & O_ACCMODE, O_RDONLY);
	EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
	char c;
	ASSERT_EQ(read(fd, &c, 1), 1);
	EXPECT_EQ(lseek(h, 0, SEEK_CUR), 0) << "a position shared with the reads";
	cache_probe how = cache_probe::untried;
	if (page_cache_state(fd, 512 << 10, how) != page_state::absent) {
		close(h);
		close(fd);
		GTEST_SKIP() << "the page cache here keeps what is dropped (tmpfs)";
	}
	ASSERT_EQ(posix_fadvise(h, 512 << 10, 4096, POSIX_FADV_WILLNEED), 0);
	for (int k = 0; k < 100 && page_cache_state(fd, 512 << 10, how) != page_state::cached; k++)
		usleep(10000);
	EXPECT_EQ(page_cache_state(fd, 512 << 10, how), page_state::cached);
	close(h);
	close(fd);
}

// A file the reader may not look into refuses it that file only: where
// cachestat says EPERM to one file, it is still asked of the next. Run
// as a user who owns one file and may only read the other.
TEST(ThisKernel, RefusedForOneFileOnly)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving files to another user needs root";
	constexpr uid_t reader = 65534;
	Scratch dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	std::string page(4096, 'p');
	for (const char *name : {"theirs", "own"}) {
		std::ofstream(dir / name) << page;
		ASSERT_EQ(chmod((dir / name).c_str(), 0644), 0);
	}
	ASSERT_EQ(chown((dir / "own").c_str(), reader, reader), 0);

	// 0: as expected; 1: no cachestat here to tell.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (setresgid(reader, reader, reader) != 0 || setresuid(reader, reader, reader) != 0)
			_exit(3);
		int theirs = open((dir / "theirs").c_str(), O_RDONLY | O_CLOEXEC);
		int own = open((dir / "own").c_str(), O_RDONLY | O_CLOEXEC);
		cache_probe a = cache_probe::untried, b = cache_probe::untried;
		page_cache_state(theirs, 0, a);
		page_cache_state(own, 0, b);
		// Asked directly, whether this kernel has the call at all.
		std::uint64_t range[2] = {0, 1}, stat[5] = {};
#ifdef __NR_cachestat
		constexpr long nr = __NR_cachestat;
#else
		constexpr long nr = 451;
#endif
		if (syscall(nr, own, range, stat, 0) != 0 && errno == ENOSYS)
			_exit(1);
		_exit(a == cache_probe::mincore ? 4 : b == cache_probe::cachestat ? 0 : 2);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 1)
		GTEST_SKIP() << "no cachestat here: nothing to refuse";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the owner's own file was not asked; "
	    "3: could not become the reader; 4: mincore taken where it says nothing";
}

// Root without CAP_FOWNER (a container's or a unit's root may lack it)
// is no owner to mincore, and where it may not write the file either,
// mincore says every page is resident: such a file is looked into by
// cachestat where it answers, else not at all.
TEST(ThisKernel, RootWithoutFownerIsNoOwner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to give a file away and drop capabilities";
	Scratch dir;
	auto p = dir / "theirs";
	make_sparse(p, 8 << 20);
	ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(p.c_str(), 0644), 0);

	// 0: as expected; 3: the capabilities could not be dropped; 4:
	// mincore taken where it says nothing.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
		if (syscall(SYS_capget, &header, data) != 0)
			_exit(3);
		for (int cap : {CAP_FOWNER, CAP_DAC_OVERRIDE})
			data[cap / 32].effective &= ~(1u << (cap % 32));
		if (syscall(SYS_capset, &header, data) != 0)
			_exit(3);
		int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
		cache_probe how = cache_probe::untried;
		page_cache_state(fd, 0, how);
		_exit(how == cache_probe::mincore ? 4 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the capabilities could not be dropped; "
	    "4: mincore taken where it says nothing";
}

// The clocks the hints are judged by. The scan's time leaves out the
// thread's wait for a CPU, as /proc gives it; the hints' time counts only
// the CPU they take, not a sleep (as a hint that waits on a full device
// queue sleeps).
TEST(Clocks, ScanLeavesOutTheWaitAndHintsCountNoSleep)
{
	Scratch dir;
	plant(dir, {{"proc/thread-self/schedstat", "123456 5000000000 42\n"}});
	set_kernel_root(dir.path().c_str());
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	std::int64_t before = std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
	std::int64_t scan = scan_clock_ns();
	clock_gettime(CLOCK_MONOTONIC, &t);
	std::int64_t after = std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
	set_kernel_root("");
	EXPECT_GE(scan, before - 5000000000);
	EXPECT_LE(scan, after - 5000000000);

	std::int64_t cpu = cpu_clock_ns();
	timespec nap{0, 200000000};
	nanosleep(&nap, nullptr);
	EXPECT_LT(cpu_clock_ns() - cpu, 100000000) << "a sleep counted as CPU time";
}

}  // namespace
