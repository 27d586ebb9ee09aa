// The stripe set: five files BASE-0 to BASE-4, read in lock-step one
// stripe chunk (a CHUNKSIZE piece of each file) at a time.
#ifndef STRIPE_SET_H
#define STRIPE_SET_H

#include <cstddef>
#include <cstdint>

constexpr int NSTRIPES = 5;
constexpr std::size_t CHUNKSIZE = 65536;

extern const char *filename;
extern std::int32_t fdin[NSTRIPES];
extern unsigned char stripebuffer[NSTRIPES * CHUNKSIZE];

// Each returns 1 on success and 0 on failure.
int open_stripes();
int load_stripes();

#endif
