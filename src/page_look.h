// What the look-ahead sees of the page cache: the room each file may
// take of it, and, looked into as page_cache_state settles on for the
// file (how), whether a run is cached now, where a stretch stops being
// cached, and whether a page gone before its read was reclaimed.
#ifndef PAGE_LOOK_H
#define PAGE_LOOK_H

#include "kernel.h"
#include "policy.h"

// The window (share_window's) that each of n files sharing a disk may
// take of the memory budget; complete where no limit can lie beyond
// what was seen; fits where what the process may still take (the budget
// before its quarter is kept aside) holds MIN_WINDOW for each file.
off_t file_share(int n, bool *complete, bool *fits);

bool page_cached(int fd, off_t off, cache_probe &how);

// The first offset from `from`, a MiB at a time, before `to`, where
// whether the page is cached is no longer `now`; `to` where none is.
off_t cache_walk(int fd, off_t from, off_t to, bool now, cache_probe &how);

// Whether r is cached now (the kernel's readahead may have brought it in
// since the trail looked): counted through cachestat, a page at each
// quarter through mincore; no where nothing can tell.
bool run_cached(int fd, const range &r, cache_probe &how);

// What became of the page at pos, asked for up to asked_to (or found
// cached), before its read (policy.h's page_fate): reclaimed where most
// of the MiB ahead of it is gone too, or that cannot be counted. mincore
// shows a page being read or failed as missing, and cannot tell a
// dropped hint from a reclaim: a page is gone there only once the last
// page asked for is in.
page_fate page_lost(int fd, off_t pos, off_t asked_to, cache_probe &how);

#endif
