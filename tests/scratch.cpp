/*
 * Makes what the tests read: a temporary directory, files of zeros, files whose bytes can be
 * recomputed from stripe and offset, and long paths.
 */
#include "scratch.h"
#include "stripe_set.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

Scratch::Scratch()
{
	std::string tmpl =
	    (std::filesystem::temp_directory_path() / "stripescan-XXXXXX")
		.string();
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::system_error(errno, std::generic_category(), "mkdtemp");
	path_ = tmpl;
}

Scratch::~Scratch()
{
	// With ec given, a failed removal is not thrown out of the destructor, which would end the
	// program.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

void
make_sparse(const std::filesystem::path &p, off_t size)
{
	// O_TRUNC drops any old bytes first, so a file that already existed reads as zeros too.
	int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, size) != 0)
		throw std::system_error(errno, std::generic_category(), p.string());
	close(fd);
}

unsigned char
pattern(int i, off_t off)
{
	constexpr off_t C = CHUNKSIZE;
	// The sum wraps modulo 256: in chunk 0, stripe 5 has 250 at offset 0 and 4 at offset 10.
	return static_cast<unsigned char>(i * 50 + off / C * 7 + off % 251);
}

std::string
write_pattern(const std::filesystem::path &p, int i, off_t size)
{
	std::string bytes(size, '\0');
	for (off_t off = 0; off < size; off++)
		bytes[off] = static_cast<char>(pattern(i, off));
	std::ofstream(p, std::ios::binary).write(bytes.data(), size);
	return bytes;
}

std::filesystem::path
make_deep(const std::filesystem::path &root, std::size_t length)
{
	std::filesystem::path p = root;
	// Each level adds 101 bytes with its slash, so a 20-byte root and a length of 200 give 222.
	while (p.string().size() < length) {
		p /= std::string(100, 'd');
		std::filesystem::create_directory(p);
	}
	return p;
}
