// The stripe set against real files: what open_stripes and load_stripes
// return, where the bytes land, and how far each descriptor was read.
#include "drop_behind.h"
#include "kernel.h"
#include "names.h"
#include "stripe_set.h"
#include "scratch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr off_t C = CHUNKSIZE;
constexpr std::int32_t UNTRIED = -2;

using Sizes = std::array<off_t, NSTRIPES>;

// What f writes to standard error.
template <typename F>
std::string
stderr_of(F f)
{
	std::fflush(stderr);
	std::FILE *tmp = std::tmpfile();
	int saved = dup(2);
	dup2(fileno(tmp), 2);
	f();
	std::fflush(stderr);
	dup2(saved, 2);
	close(saved);

	std::string text;
	std::rewind(tmp);
	for (int c; (c = std::fgetc(tmp)) != EOF;)
		text += static_cast<char>(c);
	std::fclose(tmp);
	return text;
}

std::string
fd_target(int fd)
{
	std::error_code ec;
	return std::filesystem::read_symlink(
	    "/proc/self/fd/" + std::to_string(fd), ec).string();
}

class StripeSet : public testing::Test {
protected:
	void SetUp() override
	{
		for (auto &fd : fdin)
			fd = UNTRIED;
		base = (dir / "set").string();
		filename = base.c_str();
	}
	void TearDown() override
	{
		for (auto fd : fdin)
			if (fd >= 0)
				close(fd);
	}

	std::string stripe(int i) const { return base + "-" + std::to_string(i); }
	void make(const Sizes &sizes)
	{
		for (int i = 0; i < NSTRIPES; i++)
			write_pattern(stripe(i), i, sizes[i]);
	}
	int scan()
	{
		int n = 0;
		while (load_stripes())
			n++;
		return n;
	}
	off_t position(int i) const { return lseek(fdin[i], 0, SEEK_CUR); }

	Scratch dir;
	std::string base;
};

struct CountCase {
	const char *name;
	Sizes sizes;
	int chunks;
};

const CountCase count_cases[] = {
	{"all_empty", {0, 0, 0, 0, 0}, 0},
	{"one_chunk_each", {C, C, C, C, C}, 1},
	{"two_chunks_each", {2 * C, 2 * C, 2 * C, 2 * C, 2 * C}, 2},
	{"part_chunk_at_end", {2 * C + 1, 2 * C + 1, 2 * C + 1, 2 * C + 1, 2 * C + 1}, 2},
	{"shortest_decides", {5 * C, 3 * C + 9, 2 * C + 100, 4 * C, 7 * C}, 2},
	{"first_one_byte_short", {C - 1, C, C, C, C}, 0},
	{"last_one_byte_short", {C, C, C, C, C - 1}, 0},
	{"last_short_later", {3 * C, 3 * C, 3 * C, 3 * C, 3 * C - 1}, 2},
};

class ChunkCount : public StripeSet,
		   public testing::WithParamInterface<CountCase> {};

TEST_P(ChunkCount, IsWholeChunksOfShortestFile)
{
	make(GetParam().sizes);
	ASSERT_EQ(open_stripes(), 1);
	EXPECT_EQ(scan(), GetParam().chunks);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkCount, testing::ValuesIn(count_cases),
    case_name<CountCase>);

TEST_F(StripeSet, EachFileFillsItsOwnSlot)
{
	make({2 * C, 2 * C, 2 * C, 2 * C, 2 * C});
	ASSERT_EQ(open_stripes(), 1);
	std::memset(stripebuffer, 0xee, sizeof stripebuffer);

	for (off_t chunk = 0; chunk < 2; chunk++) {
		ASSERT_EQ(load_stripes(), 1);
		for (int i = 0; i < NSTRIPES; i++)
			for (off_t b = 0; b < C; b++)
				ASSERT_EQ(stripebuffer[i * C + b],
				    pattern(i, chunk * C + b))
				    << "stripe " << i << " chunk " << chunk
				    << " byte " << b;
	}
	EXPECT_EQ(load_stripes(), 0);
}

struct PositionCase {
	const char *name;
	Sizes sizes;
	Sizes after;	// each descriptor's position once load_stripes gave 0
};

const PositionCase position_cases[] = {
	// End of file on stripe 0: the other four are not read at all.
	{"two_chunks_each", {2 * C, 2 * C, 2 * C, 2 * C, 2 * C},
	    {2 * C, 2 * C, 2 * C, 2 * C, 2 * C}},
	{"first_one_byte_short", {C - 1, C, C, C, C}, {C - 1, 0, 0, 0, 0}},
	// A part chunk is read once and not completed; 3 and 4 stay put.
	{"middle_short", {2 * C, 2 * C, C + 100, 2 * C, 2 * C},
	    {2 * C, 2 * C, C + 100, C, C}},
};

class ReadPosition : public StripeSet,
		     public testing::WithParamInterface<PositionCase> {};

TEST_P(ReadPosition, LaterStripesUnreadAfterShortRead)
{
	make(GetParam().sizes);
	ASSERT_EQ(open_stripes(), 1);
	scan();
	for (int i = 0; i < NSTRIPES; i++)
		EXPECT_EQ(position(i), GetParam().after[i]) << "stripe " << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadPosition, testing::ValuesIn(position_cases),
    case_name<PositionCase>);

TEST_F(StripeSet, OpensInOrderAndStopsAtFirstMissing)
{
	make({C, C, C, C, C});
	std::filesystem::remove(stripe(3));

	std::string err = stderr_of([] { EXPECT_EQ(open_stripes(), 0); });

	EXPECT_EQ(err, "error: cannot open " + stripe(3) + "\n");
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(fd_target(fdin[i]), stripe(i));
	EXPECT_LT(fdin[3], 0);
	EXPECT_EQ(fdin[4], UNTRIED);
}

TEST_F(StripeSet, DirectoryOpensButDoesNotRead)
{
	make({C, C, C, C, C});
	std::filesystem::remove(stripe(2));
	std::filesystem::create_directory(stripe(2));

	ASSERT_EQ(open_stripes(), 1);
	EXPECT_EQ(load_stripes(), 0);
	EXPECT_EQ(position(1), C);
	EXPECT_EQ(position(3), 0);
}

// The name buffer is 4096 bytes: a name that fills it but for its NUL
// opens; one byte more is refused in full, even where the name cut to
// fit is a file that exists.
constexpr std::size_t NAMESIZE = 4096;

struct NameCase {
	const char *name;
	std::size_t length;	// of the name of stripe file 0
	int opened;
};

const NameCase name_cases[] = {
	{"longest_that_fits", NAMESIZE - 1, 1},
	{"one_byte_too_long", NAMESIZE, 0},
};

class NameLength : public StripeSet,
		   public testing::WithParamInterface<NameCase> {};

TEST_P(NameLength, FitsTheBufferOrIsRefusedWhole)
{
	const NameCase &c = GetParam();
	auto deep = make_deep(dir.path(), NAMESIZE - 250).string() + "/";
	std::string name = deep + std::string(c.length - 2 - deep.size(), 'n');
	ASSERT_EQ((name + "-0").size(), c.length);
	for (int i = 0; i < NSTRIPES; i++)
		if ((name + "-" + std::to_string(i)).size() < NAMESIZE)
			make_sparse(name + "-" + std::to_string(i), C);
	make_sparse(name + "-", C);	// what a name one byte too long is cut to

	filename = name.c_str();
	std::string err = stderr_of([&] { EXPECT_EQ(open_stripes(), c.opened); });
	if (c.opened) {
		EXPECT_EQ(err, "");
		EXPECT_EQ(scan(), 1);
	} else {
		EXPECT_EQ(err, "error: cannot open " + name + "-0\n");
		EXPECT_EQ(fdin[0], UNTRIED);
	}
}

INSTANTIATE_TEST_SUITE_P(Lengths, NameLength, testing::ValuesIn(name_cases),
    case_name<NameCase>);

// Offsets past 2 GiB and 4 GiB read like any other: five sparse files a
// little over 4 GiB, scanned from just below 4 GiB.
TEST_F(StripeSet, ReadsPastFourGiB)
{
	constexpr off_t four_gib = off_t{1} << 32;
	for (int i = 0; i < NSTRIPES; i++)
		make_sparse(stripe(i), four_gib + 2 * C + 7);
	ASSERT_EQ(open_stripes(), 1);
	for (int i = 0; i < NSTRIPES; i++)
		ASSERT_EQ(lseek(fdin[i], four_gib - C, SEEK_SET), four_gib - C);

	EXPECT_EQ(scan(), 3);
	EXPECT_EQ(position(0), four_gib + 2 * C + 7);
	EXPECT_EQ(position(1), four_gib + 2 * C);
}

// Which pages of the file at path the page cache holds, a bool a page.
std::vector<bool>
resident(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	off_t size = lseek(fd, 0, SEEK_END);
	long page = sysconf(_SC_PAGESIZE);
	std::vector<unsigned char> in((size + page - 1) / page);
	void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (p == MAP_FAILED || mincore(p, size, in.data()) != 0)
		return {};
	munmap(p, size);
	std::vector<bool> held;
	for (unsigned char c : in)
		held.push_back(c & 1);
	return held;
}

// A scan leaves the page cache as it found it: what was cached before,
// of the set (the head of each file, to a page that is no whole block)
// and of another file, stays; what it brought in is dropped, but for the
// rest of a block that held a page before. Read through the look-ahead's
// hints, and by the kernel's readahead alone (as a file alone on its disk
// is), which fills the page cache with larger folios.
struct CacheCase {
	const char *name;
	bool look_ahead;
	off_t size;	// long enough for the readahead to grow its folios
};

const CacheCase cache_cases[] = {
	{"through_the_look_ahead", true, 12 * MiB + 5 * C},
	{"by_the_kernel_readahead", false, 32 * MiB + 5 * C},
};

class PageCache : public StripeSet, public testing::WithParamInterface<CacheCase> {
protected:
	// The five files read in lock-step with plain reads, the drop-behind
	// driven as the stripe set drives it.
	void read_plainly()
	{
		std::vector<char> chunk(C);
		for (int i = 0; i < NSTRIPES; i++)
			fdin[i] = open(stripe(i).c_str(), O_RDONLY);
		prepare_members(fdin, NSTRIPES);
		for (off_t pos = 0;; pos += C)
			for (int i = 0; i < NSTRIPES; i++) {
				drop_behind(i, pos);
				if (read(fdin[i], chunk.data(), C) != C) {
					drop_the_rest();
					return;
				}
			}
	}
};

TEST_P(PageCache, LeftAsTheScanFoundIt)
{
	const off_t size = GetParam().size, head = TRAIL_BLOCK + 5 * 4096;
	std::string other = (dir / "other").string();
	make_sparse(other, 2 * MiB);
	std::vector<std::vector<bool>> before;
	for (int i = 0; i <= NSTRIPES; i++) {
		std::string path = i < NSTRIPES ? stripe(i) : other;
		// Written, not sparse: a hole is read into small folios.
		if (i < NSTRIPES) {
			std::ofstream out(path, std::ios::binary);
			std::string piece(C, 'x');
			for (off_t at = 0; at < size; at += C)
				out.write(piece.data(), std::min(C, size - at));
		}
		int fd = open(path.c_str(), O_RDONLY);
		fdatasync(fd);
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		auto held = resident(path);
		if (held.empty() || std::count(held.begin(), held.end(), true) > 0) {
			close(fd);
			GTEST_SKIP() << "this file system keeps its pages in memory";
		}
		// No readahead: exactly these pages come in.
		posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
		std::vector<char> bytes(i < NSTRIPES ? head : 2 * MiB);
		ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
		close(fd);
		before.push_back(resident(path));
	}
	if (GetParam().look_ahead) {
		ASSERT_EQ(open_stripes(), 1);
		EXPECT_EQ(scan(), size / C);
	} else {
		read_plainly();
	}
	for (int i = 0; i <= NSTRIPES; i++) {
		std::string path = i < NSTRIPES ? stripe(i) : other;
		SCOPED_TRACE(path);
		auto after = resident(path);
		ASSERT_EQ(after.size(), before[i].size());
		// A page the kernel reclaimed reads as evicted through cachestat,
		// one dropped as absent: a machine that pages out what it finds
		// cold (as DAMON's reclaim does) may take one of these any time.
		int fd = open(path.c_str(), O_RDONLY);
		auto reclaimed = [fd](std::size_t k) {
			cache_probe how = cache_probe::cachestat;
			return page_cache_state(fd, static_cast<off_t>(k) * 4096, how) ==
			    page_state::evicted;
		};
		std::size_t per_block = TRAIL_BLOCK / 4096, lost = 0, left = 0;
		for (std::size_t k = 0; k < after.size(); k++) {
			lost += before[i][k] && !after[k] && !reclaimed(k);
			left += after[k] && !before[i][k] &&
			    std::count(before[i].begin() + k / per_block * per_block,
			        before[i].begin() + std::min((k / per_block + 1) * per_block, after.size()),
			        true) == 0;
		}
		close(fd);
		EXPECT_EQ(lost, 0u) << "pages cached before the scan dropped";
		EXPECT_EQ(left, 0u) << "pages the scan brought in left cached";
	}
}

INSTANTIATE_TEST_SUITE_P(Reads, PageCache, testing::ValuesIn(cache_cases),
    case_name<CacheCase>);

}  // namespace
