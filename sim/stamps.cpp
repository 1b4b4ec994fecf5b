/*
 * Writes timed event lines to one file, which the object owns from a successful open until its
 * destructor closes it; before that, a note returns without doing anything. Each line carries the
 * monotonic and the real-time clock, read back to back.
 */
#include "sim/stamps.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

std::string clockText(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    char text[32];
    // Nanoseconds are padded to nine digits: 5 s and 40 ns read 5.000000040, not 5.40.
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    return text;
}

} // namespace

Stamps::~Stamps()
{
    if (file_)
        std::fclose(file_);
}

bool Stamps::open(const std::string &path, std::string *error)
{
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
        *error = "--stamps: cannot write " + path + ": " + std::strerror(errno);
    return file_ != nullptr;
}

void Stamps::note(const char *kind, const std::string &what)
{
    if (!file_)
        return;
    // Both clocks first, the writing after.
    const std::string monotonic = clockText(CLOCK_MONOTONIC);
    const std::string realtime = clockText(CLOCK_REALTIME);
    std::fprintf(file_, "%s %s %s%s%s\n", kind, monotonic.c_str(), realtime.c_str(),
                 what.empty() ? "" : " ", what.c_str());
    std::fflush(file_);
}

} // namespace sim
