#include "lookahead.h"

#include <algorithm>

advice
next_advice(off_t pos, off_t advised, const lookahead_policy &policy)
{
	off_t from = std::max(pos, advised);
	off_t end = pos + policy.window;
	if (end - from < policy.batch)
		return {from, from};
	return {from, from + policy.batch};
}

void
classify_devices(const dev_t dev[], int n, bool shared[])
{
	for (int i = 0; i < n; i++) {
		shared[i] = false;
		for (int j = 0; j < n; j++)
			if (j != i && dev[j] == dev[i])
				shared[i] = true;
	}
}
