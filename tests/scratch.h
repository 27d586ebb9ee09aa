// Scratch files for the tests.
#ifndef SCRATCH_H
#define SCRATCH_H

#include <filesystem>
#include <string>

#include <sys/types.h>

// A fresh directory, removed with all it holds when the test ends.
class Scratch {
public:
	Scratch();
	~Scratch();
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	const std::filesystem::path &path() const { return path_; }
	std::filesystem::path operator/(const std::string &name) const
	{
		return path_ / name;
	}

private:
	std::filesystem::path path_;
};

// A file of size bytes that reads as zeros; sparse, so that even sizes
// of many GiB cost nothing.
void make_sparse(const std::filesystem::path &p, off_t size);

// Byte at offset off of stripe file i: differs from stripe to stripe,
// chunk to chunk and along the chunk, so that a misplaced byte shows.
unsigned char pattern(int i, off_t off);

// The first size bytes of stripe file i's pattern, written to p; returns
// what it wrote.
std::string write_pattern(const std::filesystem::path &p, int i, off_t size);

// Directories nested below root, each name 100 bytes, until the path
// is at least length bytes long.
std::filesystem::path make_deep(const std::filesystem::path &root,
    std::size_t length);

#endif
