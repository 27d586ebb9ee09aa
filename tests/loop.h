// A loop device for the tests that need a block device.
#ifndef LOOP_H
#define LOOP_H

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A loop device over a file, detached when it goes out of scope: at the
// end of the test, or when an assertion fails. It is also set to clear
// itself once the last descriptor on it is closed, so that even a test
// killed on the spot leaves no device behind.
class Loop {
public:
	explicit Loop(const std::filesystem::path &backing)
	{
		int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
		int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
		// Another test may take the free device first: try again.
		for (int tries = 0; ctl >= 0 && file >= 0 && tries < 20; tries++) {
			int n = ioctl(ctl, LOOP_CTL_GET_FREE);
			if (n < 0)
				break;
			std::string dev = "/dev/loop" + std::to_string(n);
			int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
			if (fd >= 0 && ioctl(fd, LOOP_SET_FD, file) == 0) {
				loop_info64 info{};
				info.lo_flags = LO_FLAGS_AUTOCLEAR;
				ioctl(fd, LOOP_SET_STATUS64, &info);
				fd_ = fd;
				path_ = dev;
				break;
			}
			why_ = dev + ": " + std::strerror(errno);
			if (fd >= 0)
				close(fd);
		}
		if (fd_ < 0 && why_.empty())
			why_ = std::string("/dev/loop-control: ") + std::strerror(errno);
		if (file >= 0)
			close(file);
		if (ctl >= 0)
			close(ctl);
	}
	~Loop()
	{
		if (fd_ >= 0) {
			ioctl(fd_, LOOP_CLR_FD, 0);
			close(fd_);
		}
	}
	Loop(const Loop &) = delete;
	Loop &operator=(const Loop &) = delete;

	bool attached() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	const std::string &path() const { return path_; }
	const std::string &why() const { return why_; }

private:
	int fd_ = -1;
	std::string path_, why_;
};

#endif
