/*
 * Creates a named pipe and collects whole text lines from it without blocking. Unfinished lines
 * are carried over between calls of take, which needs an earlier successful open.
 */
#include "sim/control_fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

ControlFifo::~ControlFifo()
{
    if (read_ >= 0)
        close(read_);
    if (write_ >= 0)
        close(write_);
    // path_ is set only once mkfifo has succeeded, so a file that was already there is not
    // removed.
    if (!path_.empty())
        unlink(path_.c_str());
}

bool ControlFifo::open(const std::string &path, std::string *error)
{
    if (mkfifo(path.c_str(), 0600) != 0) {
        *error = "--control: cannot make the FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    read_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The read end has to be open first: a non-blocking open for writing fails with ENXIO when the
    // FIFO has no reader.
    write_ = read_ < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (write_ < 0) {
        *error = "--control: cannot open the FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> ControlFifo::take(bool *dropped)
{
    std::vector<std::string> lines;
    *dropped = false;
    char buffer[1024];
    ssize_t n;
    while ((n = read(read_, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // A line of exactly MaxLine characters is kept; one more marks it overlong until
                // its line end.
                overlong_ = overlong_ || partial_.size() >= MaxLine;
                if (!overlong_)
                    partial_ += buffer[i];
                continue;
            }
            if (overlong_)
                *dropped = true;
            else
                lines.push_back(partial_);
            partial_.clear();
            overlong_ = false;
        }
    }
    return lines;
}

} // namespace sim
