// stripescan: read a stripe set in lock-step and report on standard
// error how many complete stripe chunks it holds.
#include "stripe_set.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// 64 bits: a 32-bit count would overflow past 2^31 - 1 chunks, which is
// a stripe set of 640 TiB.
static std::int64_t nreadchunk;

int
main(int argc, char *argv[])
{
	// A report written into a pipe whose reader has gone is a lost
	// report like any other, and ends the run with status 255 rather
	// than with death by SIGPIPE.
	std::signal(SIGPIPE, SIG_IGN);

	if (argc < 2) {
		// A caller may exec us with an empty argument vector.
		std::fprintf(stderr, "usage: %s <filename>\n",
		    argc > 0 ? argv[0] : "stripescan");
		std::exit(-1);
	}
	filename = argv[1];

	if (!open_stripes())
		std::exit(-1);
	while (load_stripes())
		nreadchunk++;

	// The report is the one result of the scan: when it cannot be written
	// (standard error closed, a full disk), the run has failed.
	if (std::fprintf(stderr, "info: analyzed %" PRId64 " stripe chunks\n",
	    nreadchunk) < 0 || std::fflush(stderr) != 0)
		std::exit(-1);
	std::exit(0);
}
