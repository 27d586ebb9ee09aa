#include "member.h"
#include "kernel.h"

#include <algorithm>
#include <cstdint>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

bool
file_extent(int fd, off_t *size, dev_t *disk)
{
	struct stat st;
	std::uint64_t bytes = 0;
	if (fstat(fd, &st) != 0)
		return false;
	if (S_ISREG(st.st_mode))
		bytes = static_cast<std::uint64_t>(st.st_size);
	else if (!S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return false;
	*size = static_cast<off_t>(bytes);
	*disk = whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
	return true;
}

off_t
hint_piece(dev_t disk)
{
	off_t ra = readahead_bytes(disk);
	return std::max({ra > 0 ? 2 * ra : off_t{128} << 10, largest_request_bytes(disk)});
}
