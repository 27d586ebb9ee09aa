// What a stripe file is to the look-ahead and the drop-behind, read once
// when the files are open and shared by both: how far it reaches, the
// longest hint its disk takes whole, how its page cache is looked into,
// and which of its blocks held a page before the scan, so that nothing
// either gives back or drops was there before.
#ifndef MEMBER_H
#define MEMBER_H

#include "kernel.h"
#include "policy.h"

#include <bitset>

#include <sys/types.h>

// The most files the look-ahead and the drop-behind keep track of.
constexpr int MAXFILES = 16;

// What the page cache held before the scan is kept in blocks of 2 MiB,
// for the few hundred MiB around the read position that the scan can
// have brought in: a drop takes only the folios wholly inside its range,
// and folios are up to 2 MiB, aligned to their size.
constexpr off_t TRAIL_BLOCK = 2 * MiB;
constexpr int TRAIL_BLOCKS = 512;

// Which blocks from dropped up to surveyed held a page before the scan
// (warm), and which held every page (whole), by block number modulo
// TRAIL_BLOCKS.
struct trail {
	off_t dropped;	// dropped, or kept, below here
	off_t surveyed;	// looked at below here
	std::bitset<TRAIL_BLOCKS> warm, whole;
};

struct member {
	int fd;
	int hint_fd;	// its hints' own descriptor (hint_descriptor's)
	off_t size;
	off_t piece;	// the longest hint its disk takes whole (hint_piece)
	// How far ahead of a read the scan can bring pages in: the widest
	// window, and beyond it what the kernel's own readahead can have
	// started, a window and the next, each up to its readahead (which
	// the sequential hint doubles) or a request.
	off_t reach;
	cache_probe probe;	// none: not looked into, nothing dropped
	bool shared;	// on a disk it shares with another file worth hinting
	off_t read_to;	// read up to here
	off_t lag;	// how far behind the read its drops may wait for a hint
	trail t;
};

extern member members[MAXFILES];
extern int nmembers;

// Reads the facts of n open files (n at most MAXFILES) and looks at the
// blocks each can reach before anything is asked for; returns the size
// of the shortest file with a page cache, past which the scan does not
// go (0 where none has one). A file that is not a regular file or a
// block device (a pipe, a directory) has no page cache worth filling.
off_t prepare_members(const int fd[], int n);

// Looks at the blocks of m up to `to` that were not looked at yet, no
// further than its size and the trail's length: a block is warm where
// any of its pages is cached, or where that cannot be told.
void survey(member &m, off_t to);

bool was_warm(const trail &t, off_t at);

// Whether r was cached when its blocks were looked at, before the scan
// could bring any of them in (a block's first and last pages):
// asking for cached pages costs the kernel a walk over each. No, where
// any of r was not looked at.
bool held_whole(const trail &t, const range &r);

// The longest hint on a disk: its largest request, else the doubled
// readahead, else 128 KiB. Where one request of a hint fails, every page
// of its bio is marked failed: a hint of one request loses no more than
// the request itself.
off_t hint_piece(dev_t disk);

// Asks for [from, to) of fd in pieces that end on multiples of piece, so
// that where a run starts moves no piece, nor what a bad patch takes with
// it; false where a hint failed. Between the pieces it calls between,
// and adds the CPU time each call says it took to *between_ns.
bool hint_range(int fd, off_t from, off_t to, off_t piece,
    std::int64_t (*between)(), std::int64_t *between_ns);

#endif
