// What to ask the kernel to read ahead of a lock-step scan: left to
// itself, it reads each file ahead by its readahead size, and on one
// disk that holds all the files the head moves to another file every
// few hundred KiB; asked for in long runs ahead of the reads, each file
// is read in a few long sequential runs. Every decision is made in one
// pure step over the scan's state and what it was told (policy.h holds
// the rules); the driver carries out what the step asks for.
#ifndef LOOKAHEAD_H
#define LOOKAHEAD_H

#include "member.h"
#include "policy.h"

#include <cstdint>

// Applied to the members (prepare_members') read in lock-step as far as
// end: before each read of len bytes from file i at offset pos, asks for
// what it should have ready next.
void prepare_lookahead(off_t end);
void look_ahead(int i, off_t pos, off_t len);

// What is wrong with the scan's state, where its invariants do not hold
// (the tests check it after every stripe chunk and every step of the
// step's rows); nullptr where nothing is.
const char *lookahead_broken();

struct file_ahead {
	const member *m;	// its facts: disk shared, and the trail
	off_t next = 0;	// where it is read from next
	off_t ahead = 0;	// asked for, or found cached, up to here
	off_t cached_to = 0;	// the end of the last run found cached
	loss_memory loss = {};	// its cut: ahead at the last cut
	cache_probe probe = cache_probe::untried;	// as the member holds it, or a look left it
	bool hinted = false;	// on a disk it shares, and no hint of it failed
	bool skipping = false;	// its last run was found cached, not asked for
};

// The scan's state, all of it. Invariants (lookahead_broken): the
// room's own (room_broken); a file hinted only on a disk it shares, asked
// for no further than the scan's end (or its read position, past it) and
// never below its last cut; until the trial is over, the hints go on.
struct scan_state {
	int nfiles, nshared;
	off_t scan_end;	// the shortest file: the scan goes no further
	room_state room;
	bool complete;	// no limit can lie beyond what was seen
	bool lost;	// a page lost since the leading file's last run
	off_t budget_at;
	std::int64_t budget_ns;
	std::int64_t first_hint_ns, first_cpu_ns, hint_ns;
	bool found_cached;	// a read of a run found cached since the costs restarted
	off_t read_to;	// how far the furthest file has been read
	judgement judge;
	file_ahead files[MAXFILES];	// last, so that only the files in use are copied
};
const char *scan_broken(const scan_state &s);

// How far behind its read file i's drops may wait for a hint to be given
// between its pieces (drop_some): two turns of a run, where the files
// take turns at the cap and no loss has shown the room, so that what the
// reads pass between two runs is dropped while the next is queued; else
// nothing.
off_t drop_lag(const scan_state &s, int i);

// What the step asks for, one call at a time: a look into file's page
// cache, a clock, the budget, or an act: hint [from, to), give it back,
// set the readahead (random where flag).
enum class call {	// the looks first, up to run_cached
	page_lost, page_cached, cache_walk, cached_bytes, run_cached,
	scan_clock, cpu_clock, budget,
	hint, give_back, readahead,
};
struct request {
	call what;
	int file;	// -1 for the clocks; for the budget, from is the files sharing it
	off_t from, to;
	bool flag;	// cache_walk's now; readahead's random
};
// What a call gave back, and the probe its file is looked into through
// after a look.
struct answer {
	page_fate fate;
	bool yes;
	off_t n;	// a walk's offset, a count's bytes, the budget's share
	std::int64_t ns;	// a clock's reading; a hint's drops between its pieces, their CPU time
	bool complete, fits;	// the budget's
	cache_probe probe;
};

// What moves the scan: its start over n members, read as far as end, or
// a read of len bytes of file at pos; and how each file is looked into,
// as the members hold it then.
struct lookahead_event {
	bool start;
	const member *members;
	int n;
	off_t end;
	int file;
	off_t pos, len;
	cache_probe probe[MAXFILES];
};

// From the state before the event and the answers to the first n calls
// it asked for, either the state the event leaves (true) or the next
// call to make (false, in *next; out is then of no use).
bool step(const scan_state &s, const lookahead_event &e, const answer log[], int n,
    scan_state &out, request *next);

#endif
