// What the scan asks the kernel to read ahead: the ranges for a given
// read position, and which stripe files count as sharing a disk.
#include "lookahead.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr off_t MiB = off_t{1} << 20;
constexpr off_t K64 = off_t{64} << 10;

struct AdviceCase {
	const char *name;
	lookahead_policy policy;
	off_t pos, advised;
	off_t from, to;	// from == to: nothing to ask for
};

constexpr lookahead_policy SMALL{8, 3};

const AdviceCase advice_cases[] = {
	{"start", SHARED_DEVICE, 0, 0, 0, 32 * MiB},
	{"start_second_batch", SHARED_DEVICE, 0, 32 * MiB, 32 * MiB, 64 * MiB},
	{"window_full", SHARED_DEVICE, 0, 64 * MiB, 64 * MiB, 64 * MiB},
	{"batch_not_yet_free", SHARED_DEVICE, 32 * MiB - K64, 64 * MiB, 64 * MiB, 64 * MiB},
	{"batch_just_free", SHARED_DEVICE, 32 * MiB, 64 * MiB, 64 * MiB, 96 * MiB},
	{"middle", SHARED_DEVICE, 1000 * MiB, 1040 * MiB, 1040 * MiB, 1040 * MiB},
	// Reads that got ahead of the hints: never ask for what lies behind.
	{"reads_ahead_of_hints", SHARED_DEVICE, 100 * MiB, 40 * MiB, 100 * MiB, 132 * MiB},
	{"advised_past_window", SHARED_DEVICE, 0, 80 * MiB, 80 * MiB, 80 * MiB},
	{"small_start", SMALL, 0, 0, 0, 3},
	{"small_second", SMALL, 0, 3, 3, 6},
	{"small_no_room_for_batch", SMALL, 0, 6, 6, 6},
	{"small_room_again", SMALL, 1, 6, 6, 9},
};

class NextAdvice : public testing::TestWithParam<AdviceCase> {};

TEST_P(NextAdvice, AsksForOneBatchInsideTheWindow)
{
	const AdviceCase &c = GetParam();
	advice a = next_advice(c.pos, c.advised, c.policy);
	EXPECT_EQ(a.from, c.from);
	EXPECT_EQ(a.to, c.to);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextAdvice, testing::ValuesIn(advice_cases),
    [](const auto &info) { return std::string(info.param.name); });

// A whole scan of a 1 GiB file, a chunk at a time, asking as the scan
// does: every range starts where the last one ended, none lies behind
// the read position or past the window, and once topped up at least a
// window less a batch is asked for ahead of every read.
TEST(NextAdvice, ScanStaysInsideItsBounds)
{
	const lookahead_policy p = SHARED_DEVICE;
	off_t advised = 0, asked = 0;
	for (off_t pos = 0; pos < 1024 * MiB; pos += K64) {
		for (advice a; (a = next_advice(pos, advised, p)).to > a.from;) {
			ASSERT_EQ(a.from, advised) << "at " << pos;
			ASSERT_GE(a.from, pos);
			ASSERT_LE(a.to, pos + p.window);
			ASSERT_EQ(a.to - a.from, p.batch);
			asked += a.to - a.from;
			advised = a.to;
		}
		ASSERT_GE(advised - pos, p.window - p.batch) << "at " << pos;
	}
	// Nothing asked for twice: the hints add up to what the scan covered
	// and the window beyond it.
	EXPECT_EQ(asked, advised);
	EXPECT_LE(advised, 1024 * MiB + p.window);
}

struct DeviceCase {
	const char *name;
	dev_t dev[5];
	bool shared[5];
};

const DeviceCase device_cases[] = {
	{"one_disk", {8, 8, 8, 8, 8}, {true, true, true, true, true}},
	{"five_disks", {1, 2, 3, 4, 5}, {false, false, false, false, false}},
	{"two_share_one_alone", {7, 7, 9, 11, 11}, {true, true, false, true, true}},
	{"first_and_last", {3, 1, 2, 4, 3}, {true, false, false, false, true}},
};

class ClassifyDevices : public testing::TestWithParam<DeviceCase> {};

TEST_P(ClassifyDevices, SharedWhenAnotherFileIsOnTheSameDevice)
{
	const DeviceCase &c = GetParam();
	bool shared[5];
	classify_devices(c.dev, 5, shared);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(shared[i], c.shared[i]) << "stripe " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassifyDevices, testing::ValuesIn(device_cases),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
