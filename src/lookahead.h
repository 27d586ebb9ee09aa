// What to ask the kernel to read ahead of a lock-step scan. Left to
// itself, the kernel reads each file ahead by its readahead size (128 KiB
// by default), so on one rotating disk that holds all the files the head
// moves to another file every 128 KiB or so; asked for in long runs, well
// ahead of the reads, each file is read in a few long sequential runs.
// The decisions are pure functions (policy.h), applied here.
#ifndef LOOKAHEAD_H
#define LOOKAHEAD_H

#include "member.h"
#include "policy.h"

// Applied to the members (prepare_members') read in lock-step as far as
// end: before each read of len bytes from file i at offset pos, asks for
// what it should have ready next.
void prepare_lookahead(off_t end);
void look_ahead(int i, off_t pos, off_t len);

// What is wrong with the scan's state, where its invariants do not hold
// (the tests check it after every stripe chunk); nullptr where nothing is.
const char *lookahead_broken();

#endif
