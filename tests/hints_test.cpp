// The hints that a scan of the stripe set actually gives, recorded in
// place of the kernel (fake_kernel.cpp), over a table of stripe sets:
// what is asked for lies inside the file and the window, covers a cold
// file once, and stops where it must.
#include "fake_kernel.h"
#include "lookahead.h"
#include "scratch.h"
#include "names.h"
#include "stripe_set.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t C = CHUNKSIZE;
constexpr off_t K = 1024;
constexpr off_t DIRECTORY = -1;
constexpr off_t PIPE = -2;	// holding one chunk, its writer gone
constexpr std::uint64_t NONE = UINT64_MAX;

constexpr std::array<off_t, NSTRIPES>
same(off_t size)
{
	return {size, size, size, size, size};
}

struct HintCase {
	const char *name;
	std::array<off_t, NSTRIPES> sizes;
	std::uint64_t memory = NONE;
	bool warm = false;
	int fail_stripe = -1, fail_at = 0;	// the fail_at-th WILLNEED fails
	int lose_stripe = -1;
	off_t lose_at = 0;
	std::int64_t cost_ns = 0;	// of each WILLNEED, on a disk of 10 µs a chunk
	bool separate_disks = false;	// each file on a disk of its own
	// What the scan must show.
	off_t window = 64 * MiB;	// no hint further ahead of the reads
	bool covered = false;	// every hinted file asked for whole, once
	off_t asked_to = -1;	// or no WILLNEED past this (-1: none at all)
};

const HintCase hint_cases[] = {
	{.name = "cold_one_disk", .sizes = same(12 * MiB + 5), .covered = true},
	{.name = "different_sizes", .sizes = {9 * MiB, 3 * MiB + 17, 9 * MiB, 200 * K, 9 * MiB},
	    .asked_to = 9 * MiB},
	{.name = "window_of_a_tight_memory", .sizes = same(10 * MiB), .memory = 5 * 3 * MiB,
	    .window = 3 * MiB, .covered = true},
	{.name = "five_disks", .sizes = same(8 * MiB), .separate_disks = true},
	{.name = "warm_small_files", .sizes = same(200 * K), .warm = true},
	{.name = "warm_large_files", .sizes = same(70 * MiB), .warm = true},
	{.name = "too_little_memory", .sizes = same(8 * MiB), .memory = 5 * MiB},
	{.name = "alone_beside_directories",
	    .sizes = {8 * MiB, DIRECTORY, DIRECTORY, DIRECTORY, DIRECTORY}},
	{.name = "pipe_and_directory", .sizes = {8 * MiB, 8 * MiB, 8 * MiB, PIPE, DIRECTORY},
	    .asked_to = 8 * MiB},
	{.name = "failed_hint", .sizes = same(12 * MiB), .fail_stripe = 2, .fail_at = 3,
	    .asked_to = 12 * MiB},
	{.name = "lost_page", .sizes = same(16 * MiB), .lose_stripe = 1, .lose_at = 6 * MiB,
	    .asked_to = 16 * MiB},
	{.name = "hints_dearer_than_the_disk", .sizes = same(16 * MiB), .cost_ns = 300000,
	    .asked_to = PROBE_RUN},
};

class Hints : public testing::TestWithParam<HintCase> {
protected:
	void TearDown() override
	{
		for (auto fd : fdin)
			if (fd >= 0)
				close(fd);
		kernel = {};
	}

	// Lays out the set, scans it, and returns each stripe file's hints.
	std::vector<std::vector<hint>> scan(const HintCase &c)
	{
		std::string base = (dir / "set").string();
		int writer = -1;
		for (int i = 0; i < NSTRIPES; i++) {
			std::string name = base + "-" + std::to_string(i);
			if (c.sizes[i] == DIRECTORY) {
				mkdir(name.c_str(), 0755);
			} else if (c.sizes[i] == PIPE) {
				mkfifo(name.c_str(), 0644);
				writer = open(name.c_str(), O_RDWR);
				std::string chunk(C, 'p');
				EXPECT_EQ(write(writer, chunk.data(), C), C);
			} else {
				make_sparse(name, c.sizes[i]);
			}
		}
		kernel.memory = c.memory;
		kernel.warm = c.warm;
		kernel.separate_disks = c.separate_disks;
		if (c.cost_ns > 0) {
			kernel.cost_ns = c.cost_ns;
			kernel.read_ns = 10000;
		}
		filename = base.c_str();
		EXPECT_EQ(open_stripes(), 1);
		if (writer >= 0)
			close(writer);
		if (c.fail_stripe >= 0) {
			kernel.fail_fd = fdin[c.fail_stripe];
			kernel.fail_at = c.fail_at;
		}
		if (c.lose_stripe >= 0) {
			kernel.lose_fd = fdin[c.lose_stripe];
			kernel.lose_at = c.lose_at;
		}
		while (load_stripes())
			;
		std::vector<std::vector<hint>> each(NSTRIPES);
		for (const hint &h : kernel.hints)
			for (int i = 0; i < NSTRIPES; i++)
				if (h.fd == fdin[i])
					each[i].push_back(h);
		return each;
	}

	Scratch dir;
};

TEST_P(Hints, StayInsideFileAndWindow)
{
	const HintCase &c = GetParam();
	auto each = scan(c);

	for (int i = 0; i < NSTRIPES; i++) {
		SCOPED_TRACE("stripe " + std::to_string(i));
		if (c.sizes[i] < 0) {
			EXPECT_TRUE(each[i].empty()) << "a hint to a pipe or a directory";
			continue;
		}
		off_t end = 0;	// how far the file has been asked for
		bool failed = false, stopped = false, reasked = false;
		int mode = 0;	// the last of the sequential and random hints
		int willneed = 0;
		for (const hint &h : each[i]) {
			if (h.advice == POSIX_FADV_SEQUENTIAL && willneed > 0)
				stopped = true;
			if (h.advice == POSIX_FADV_SEQUENTIAL || h.advice == POSIX_FADV_RANDOM)
				mode = h.advice;
			if (h.advice != POSIX_FADV_WILLNEED)
				continue;
			EXPECT_FALSE(failed) << "a hint given after one failed, at " << h.off;
			EXPECT_FALSE(stopped) << "a hint given after the hints stopped";
			failed = i == c.fail_stripe && ++willneed == c.fail_at;
			if (i != c.fail_stripe)
				willneed++;
			EXPECT_GT(h.len, 0);
			EXPECT_LE(h.len, 2 * kernel.readahead);
			EXPECT_GE(h.off, h.pos) << "a hint behind the read position";
			EXPECT_LE(h.off + h.len, c.sizes[i]) << "a hint past the end";
			EXPECT_LE(h.off + h.len, h.pos + c.window) << "a hint past the window";
			// Each range starts where the last ended, but after a lost
			// page, where the range is asked for again from the read
			// position.
			if (i == c.lose_stripe && h.off == c.lose_at && h.pos == c.lose_at) {
				end = h.off;
				reasked = true;
			}
			EXPECT_EQ(h.off, end) << "a gap or an overlap";
			end = std::max(end, h.off + h.len);
		}
		if (c.covered) {
			EXPECT_EQ(end, c.sizes[i]) << "the file was not asked for whole";
		} else if (c.asked_to < 0) {
			EXPECT_EQ(end, 0) << "hints where none may be given";
		} else {
			EXPECT_LE(end, c.asked_to);
		}
		if (i == c.fail_stripe || c.cost_ns > 0) {
			EXPECT_EQ(mode, POSIX_FADV_SEQUENTIAL)
			    << "not given back to the kernel's readahead";
		}
		if (i == c.lose_stripe) {
			EXPECT_TRUE(reasked) << "the lost page was not asked for again";
		}
	}
	// Four pages looked at for each run, and no more.
	if (c.warm) {
		EXPECT_LE(kernel.cached_calls, 4 * NSTRIPES * (2 + c.sizes[0] / (32 * MiB)));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Hints, testing::ValuesIn(hint_cases),
    case_name<HintCase>);

}  // namespace
