// The whole program run as a child process: its standard error, its exit
// status as a shell sees it, an empty standard output, and a directory
// left as it was.
#include "names.h"
#include "stripe_set.h"
#include "scratch.h"
#include "loop.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr off_t C = CHUNKSIZE;
constexpr off_t DIRECTORY = -1;
constexpr off_t MISSING = -2;
constexpr off_t DEV_NULL = -3;	// a symbolic link to /dev/null
constexpr off_t FIVE_GIB = off_t{5} << 30;
constexpr off_t TWO_GIB = off_t{2} << 30;

// A file (sparse, of that size), a directory or a link to /dev/null,
// relative to the run's working directory.
struct Node {
	std::string path;
	off_t size;
};

std::vector<Node>
stripes(const std::string &base, std::initializer_list<off_t> sizes)
{
	std::vector<Node> nodes;
	int i = 0;
	for (off_t size : sizes) {
		if (size != MISSING)
			nodes.push_back({base + "-" + std::to_string(i), size});
		i++;
	}
	return nodes;
}

void
lay_out(const Scratch &dir, const std::vector<Node> &nodes)
{
	for (const auto &n : nodes) {
		auto p = dir / n.path;
		std::filesystem::create_directories(p.parent_path());
		if (n.size == DIRECTORY)
			std::filesystem::create_directory(p);
		else if (n.size == DEV_NULL)
			std::filesystem::create_symlink("/dev/null", p);
		else
			make_sparse(p, n.size);
	}
}

// Every name below dir with its type, size and modification time.
std::map<std::string, std::string>
snapshot(const Scratch &dir)
{
	std::map<std::string, std::string> seen;
	for (const auto &e :
	    std::filesystem::recursive_directory_iterator(dir.path())) {
		struct stat st;
		lstat(e.path().c_str(), &st);
		std::ostringstream s;
		s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec
		  << '.' << st.st_mtim.tv_nsec;
		seen[e.path().string()] = s.str();
	}
	return seen;
}

std::string
slurp(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// Where the child's standard error goes: a file that the test reads, a
// device that refuses every write, nowhere (closed), or a pipe whose
// reader has gone.
enum class Err { captured, full, closed, broken_pipe };

struct Result {
	std::string out;
	std::string err;
	int status;	// as a shell shows it: 128 + n for signal n
};

struct Options {
	Err to = Err::captured;
	// A run that has not ended by then is killed (status 137): a scan
	// that waits on a pipe fails the test, not the test's timeout.
	std::chrono::seconds deadline{60};
	uid_t uid = 0;	// run as this user, without privileges; 0: as the test
	// System calls the program finds refused, as "CALL,...:ERROR" for
	// tests/refuse.c; nullptr: none.
	const char *refuse = nullptr;
};

// Runs the program with exactly argv (argv[0] included) in cwd.
Result
run(const std::vector<std::string> &args, const std::filesystem::path &cwd,
    const Options &opt = {})
{
	Scratch io;
	auto out = io / "out", err = io / "err";
	// Another user may not reach the build tree (under /root, say): that
	// user runs a copy of the program from a directory open to all.
	std::string program = STRIPESCAN;
	if (opt.uid != 0) {
		program = (io / "stripescan").string();
		std::filesystem::copy_file(STRIPESCAN, program);
		chmod(io.path().c_str(), 0755);
	}
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	// Under the wrapper, the program's own name stands in for argv[0].
	std::string wrapper = REFUSE, inner = program;
	if (opt.refuse != nullptr && !argv.empty()) {
		argv[0] = inner.data();
		argv.insert(argv.begin(), {wrapper.data(), const_cast<char *>(opt.refuse)});
		program = wrapper;
	}
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = -1, ends[2];
		if (opt.to == Err::full) {
			e = open("/dev/full", O_WRONLY);
		} else if (opt.to == Err::broken_pipe && pipe(ends) == 0) {
			close(ends[0]);
			e = ends[1];
		} else if (opt.to != Err::broken_pipe) {
			e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		}
		if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 ||
		    dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
			_exit(125);
		if (opt.to == Err::closed)
			close(2);
		// Only 0, 1 and 2 may reach the program: a stray descriptor
		// would take the place of a closed standard error.
		for (int fd : {in, o, e})
			if (fd > 2)
				close(fd);
		if (opt.uid != 0 && (setgroups(0, nullptr) != 0 ||
		    setgid(opt.uid) != 0 || setuid(opt.uid) != 0))
			_exit(124);
		char *envp[] = {nullptr};
		execve(program.c_str(), argv.data(), envp);
		_exit(126);
	}
	int ws = 0;
	auto end = std::chrono::steady_clock::now() + opt.deadline;
	while (waitpid(pid, &ws, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, &ws, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return {slurp(out), slurp(err), status};
}

struct RunCase {
	const char *name;
	std::vector<Node> files;
	std::vector<std::string> argv;
	std::string err;
	int status;
	Err to = Err::captured;
	const char *refuse = nullptr;	// as in Options
};

const std::string huge(100000, 'n');

const RunCase run_cases[] = {
	{"no_argument", {}, {"stripescan"},
	    "usage: stripescan <filename>\n", 255},
	{"invocation_name_as_given", {}, {"/opt/x/scan"},
	    "usage: /opt/x/scan <filename>\n", 255},
	{"empty_files", stripes("set", {0, 0, 0, 0, 0}), {"stripescan", "set"},
	    "info: analyzed 0 stripe chunks\n", 0},
	{"one_chunk_same_plural", stripes("set", {C, C, C, C, C}),
	    {"stripescan", "set"}, "info: analyzed 1 stripe chunks\n", 0},
	{"two_chunks_each", stripes("set", {2 * C, 2 * C, 2 * C, 2 * C, 2 * C}),
	    {"stripescan", "set"}, "info: analyzed 2 stripe chunks\n", 0},
	{"different_lengths", stripes("set", {9 * C, 4 * C + 1, 7 * C, 3 * C + 5, 8 * C}),
	    {"stripescan", "set"}, "info: analyzed 3 stripe chunks\n", 0},
	{"first_one_byte_short", stripes("set", {C - 1, C, C, C, C}),
	    {"stripescan", "set"}, "info: analyzed 0 stripe chunks\n", 0},
	{"stripe_0_missing", stripes("set", {MISSING, C, C, C, C}),
	    {"stripescan", "set"}, "error: cannot open set-0\n", 255},
	{"stripe_2_missing", stripes("set", {C, C, MISSING, C, C}),
	    {"stripescan", "set"}, "error: cannot open set-2\n", 255},
	{"only_base_exists", {{"set", C}}, {"stripescan", "set"},
	    "error: cannot open set-0\n", 255},
	{"stripe_is_directory", stripes("set", {C, C, DIRECTORY, C, C}),
	    {"stripescan", "set"}, "info: analyzed 0 stripe chunks\n", 0},
	{"extra_arguments_ignored", stripes("set", {C, C, C, C, C}),
	    {"stripescan", "set", "other", "-v"},
	    "info: analyzed 1 stripe chunks\n", 0},
	{"empty_base_name", stripes("", {C, C, C, C, C}), {"stripescan", ""},
	    "info: analyzed 1 stripe chunks\n", 0},
	{"base_with_directory", stripes("dir/x", {2 * C, 2 * C, 2 * C, 2 * C, 2 * C}),
	    {"stripescan", "dir/x"}, "info: analyzed 2 stripe chunks\n", 0},
	{"option_is_a_base_name", {}, {"stripescan", "--help"},
	    "error: cannot open --help-0\n", 255},
	{"format_in_base_name", {}, {"stripescan", "%s%n%d"},
	    "error: cannot open %s%n%d-0\n", 255},
	{"base_name_past_any_path", {}, {"stripescan", huge},
	    "error: cannot open " + huge + "-0\n", 255},
	{"stripes_over_4_gib_open", stripes("big", {0, FIVE_GIB, FIVE_GIB, FIVE_GIB, FIVE_GIB}),
	    {"stripescan", "big"}, "info: analyzed 0 stripe chunks\n", 0},
	// Read across the 2 GiB mark in every stripe file: a build with 32-bit
	// offsets fails the first read past it.
	{"stripes_read_past_2_gib",
	    stripes("big", {TWO_GIB + 2 * C + 5, TWO_GIB + 3 * C, TWO_GIB + 2 * C,
	        TWO_GIB + 2 * C + 1, TWO_GIB + 4 * C}),
	    {"stripescan", "big"}, "info: analyzed 32770 stripe chunks\n", 0},
	{"stripe_is_dev_null", stripes("set", {C, C, C, DEV_NULL, C}),
	    {"stripescan", "set"}, "info: analyzed 0 stripe chunks\n", 0},
	// A report that never reached anyone is no success.
	{"report_lost_on_full_disk", stripes("set", {C, C, C, C, C}),
	    {"stripescan", "set"}, "", 255, Err::full},
	{"report_lost_on_closed_stderr", stripes("set", {C, C, C, C, C}),
	    {"stripescan", "set"}, "", 255, Err::closed},
	// Not death by SIGPIPE (141): the same status as any lost report.
	{"report_lost_on_broken_pipe", stripes("set", {C, C, C, C, C}),
	    {"stripescan", "set"}, "", 255, Err::broken_pipe},
	{"usage_on_closed_stderr", {}, {"stripescan"}, "", 255, Err::closed},
	// Where the kernel lacks the page-cache statistics call, or a
	// container refuses it and every other way of looking: the same count.
	{"cachestat_missing", stripes("set", {9 * C, 4 * C + 1, 7 * C, 3 * C + 5, 8 * C}),
	    {"stripescan", "set"}, "info: analyzed 3 stripe chunks\n", 0, Err::captured,
	    "cachestat:ENOSYS"},
	{"page_cache_unknowable", stripes("set", {9 * C, 4 * C + 1, 7 * C, 3 * C + 5, 8 * C}),
	    {"stripescan", "set"}, "info: analyzed 3 stripe chunks\n", 0, Err::captured,
	    "cachestat,mincore:EPERM"},
	{"error_on_closed_stderr", {}, {"stripescan", "set"}, "", 255, Err::closed},
};

class Run : public testing::TestWithParam<RunCase> {};

TEST_P(Run, ReportsOnStandardErrorOnly)
{
	const RunCase &c = GetParam();
	Scratch dir;
	lay_out(dir, c.files);
	auto before = snapshot(dir);

	Result r = run(c.argv, dir.path(), {.to = c.to, .refuse = c.refuse});

	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, testing::ValuesIn(run_cases),
    case_name<RunCase>);

// Some kernels hand an empty argument vector through, others put an
// empty invocation name in its place; either way the run must not read
// past the vector.
TEST(RunSpecial, EmptyArgumentVector)
{
	Scratch dir;
	Result r = run({}, dir.path());
	EXPECT_TRUE(r.err == "usage: stripescan <filename>\n" ||
	    r.err == "usage:  <filename>\n") << r.err;
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "");
}

// A pipe that has delivered only part of a chunk ends the scan, though
// its writer is still there and more could follow.
TEST(RunSpecial, ShortPieceFromPipeEndsScan)
{
	Scratch dir;
	lay_out(dir, stripes("set", {MISSING, 2 * C, 2 * C, 2 * C, 2 * C}));
	ASSERT_EQ(mkfifo((dir / "set-0").c_str(), 0644), 0);
	// Read and write: opening a FIFO so does not wait for a reader.
	int fd = open((dir / "set-0").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	std::string piece(4096, 'p');
	ASSERT_EQ(write(fd, piece.data(), piece.size()),
	    static_cast<ssize_t>(piece.size()));

	Result r = run({"stripescan", "set"}, dir.path(),
	    {.deadline = std::chrono::seconds(5)});
	close(fd);

	EXPECT_EQ(r.err, "info: analyzed 0 stripe chunks\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
}

// Access time of p, in nanoseconds.
std::int64_t
atime(const std::filesystem::path &p)
{
	struct stat st;
	if (stat(p.c_str(), &st) != 0)
		return -1;
	return std::int64_t{st.st_atim.tv_sec} * 1000000000 + st.st_atim.tv_nsec;
}

// Sets p's access time two days back, where any read would move it, even
// under relatime.
void
age(const std::filesystem::path &p)
{
	timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {0, UTIME_OMIT}};
	ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A scan changes nothing of the files, their access times included.
TEST(RunSpecial, AccessTimesLeftAlone)
{
	Scratch dir;
	lay_out(dir, stripes("set", {2 * C, 2 * C, 2 * C, 2 * C, 2 * C}));
	make_sparse(dir / "probe", C);
	age(dir / "probe");
	auto before = atime(dir / "probe");
	std::string(slurp(dir / "probe"));
	if (atime(dir / "probe") == before)
		GTEST_SKIP() << "a plain read keeps access times here (noatime)";

	for (int i = 0; i < NSTRIPES; i++)
		age(dir / ("set-" + std::to_string(i)));
	std::vector<std::int64_t> was;
	for (int i = 0; i < NSTRIPES; i++)
		was.push_back(atime(dir / ("set-" + std::to_string(i))));

	Result r = run({"stripescan", "set"}, dir.path());

	EXPECT_EQ(r.err, "info: analyzed 2 stripe chunks\n");
	EXPECT_EQ(r.status, 0);
	for (int i = 0; i < NSTRIPES; i++)
		EXPECT_EQ(atime(dir / ("set-" + std::to_string(i))), was[i])
		    << "stripe " << i;
}

// The kernel keeps access times only for a file's owner; anyone else who
// may read the stripe files still scans them.
TEST(RunSpecial, ReadableByOthersThanTheOwner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving files to another user needs root";
	constexpr uid_t owner = 65534, reader = 65533;
	Scratch dir;
	lay_out(dir, stripes("set", {2 * C, 3 * C, 2 * C, 2 * C, 2 * C}));
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	for (int i = 0; i < NSTRIPES; i++)
		ASSERT_EQ(chown((dir / ("set-" + std::to_string(i))).c_str(), owner, owner), 0);

	Result r = run({"stripescan", "set"}, dir.path(), {.uid = reader});

	EXPECT_EQ(r.err, "info: analyzed 2 stripe chunks\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
}

// Array members given as device nodes: links to five block devices of
// different sizes. The count is the shortest device's whole chunks, and
// not a byte on the devices changes.
TEST(RunSpecial, BlockDeviceMembers)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "loop devices need root";
	// Whole 512-byte sectors: a loop device ends on one.
	const off_t sizes[NSTRIPES] = {5 * C, 3 * C + 512, 4 * C, 6 * C, 3 * C + 4096};
	Scratch back, dir;
	std::vector<std::string> before;
	for (int i = 0; i < NSTRIPES; i++) {
		before.push_back(write_pattern(back / ("disk" + std::to_string(i)), i, sizes[i]));
	}

	std::vector<std::unique_ptr<Loop>> loops;
	for (int i = 0; i < NSTRIPES; i++) {
		loops.push_back(std::make_unique<Loop>(back / ("disk" + std::to_string(i))));
		if (!loops.back()->attached())
			GTEST_SKIP() << "no loop device: " << loops.back()->why();
		std::filesystem::create_symlink(loops.back()->path(),
		    dir / ("set-" + std::to_string(i)));
	}

	Result r = run({"stripescan", "set"}, dir.path());
	loops.clear();

	EXPECT_EQ(r.err, "info: analyzed 3 stripe chunks\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	for (int i = 0; i < NSTRIPES; i++)
		EXPECT_TRUE(slurp(back / ("disk" + std::to_string(i))) == before[i])
		    << "disk " << i << " changed";
}

}  // namespace
