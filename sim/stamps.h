// --stamps FILE: a line per event the bench times, with both clocks, so that
// another program on the machine can set its own times beside them:
//   reply MONOTONIC REALTIME            a reply's last byte handed to the line
//   set MONOTONIC REALTIME ITEMS        units changed through --control
// Each clock in seconds with nine decimals, as clock_gettime reads it.
#ifndef BRENLOW_SIM_STAMPS_H
#define BRENLOW_SIM_STAMPS_H

#include <cstdio>
#include <string>

namespace sim {

class Stamps
{
public:
    Stamps() = default;
    Stamps(const Stamps &) = delete;
    Stamps &operator=(const Stamps &) = delete;
    ~Stamps();

    // Creates or empties the file; false with *error when it cannot.
    bool open(const std::string &path, std::string *error);
    // One line, written through at once; nothing when no file is open.
    void note(const char *kind, const std::string &what = std::string());

private:
    std::FILE *file_ = nullptr;
};

} // namespace sim

#endif
