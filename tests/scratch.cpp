#include "scratch.h"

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
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

void
make_sparse(const std::filesystem::path &p, off_t size)
{
	int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, size) != 0)
		throw std::system_error(errno, std::generic_category(), p.string());
	close(fd);
}

std::filesystem::path
make_deep(const std::filesystem::path &root, std::size_t length)
{
	std::filesystem::path p = root;
	while (p.string().size() < length) {
		p /= std::string(100, 'd');
		std::filesystem::create_directory(p);
	}
	return p;
}
