// The serial port through a run, on the loop thread: found gone, opened
// again, given up on once it stayed away (or the line stayed noisy) longer
// than --reconnect-s.
#ifndef BRENLOW_HOST_PORT_KEEPER_H
#define BRENLOW_HOST_PORT_KEEPER_H

#include "host/cli/options.h"
#include "host/platform/serial_port.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QString>

namespace host {

class PortKeeper
{
public:
    PortKeeper(SerialPort &port, const Options &options) : port_(port), options_(options) {}

    // Whether the port is open and still the device that was opened.
    bool present() const { return port_.isOpen() && port_.stillPresent(); }
    // Closes the port that failed or went away; true when it was open, so
    // the loss is news (said on stderr).
    bool lose(Clock::time_point now);

    // Without --watch a port away longer than --reconnect-s is given up.
    bool awayTooLong(Clock::time_point now) const { return tooLong(lostAt_, now); }
    // One attempt to open the port again; true when it is back.
    bool reopen();

    // A settle ended with the line still noisy, or quiet: without --watch a
    // line noisy for longer than --reconnect-s is given up as a lost port is.
    void noisy(Clock::time_point now);
    void quiet() { noisySince_ = Clock::time_point(); }
    bool isNoisy() const { return noisySince_ != Clock::time_point(); }
    bool noisyTooLong(Clock::time_point now) const;

    // Why the run gave up on the port.
    QString gaveUpText() const;

private:
    bool tooLong(Clock::time_point since, Clock::time_point now) const;

    SerialPort &port_;
    const Options &options_;
    Clock::time_point lostAt_;
    Clock::time_point noisySince_; // default: the line is not noisy
    QString lastError_;            // said once per kind of trouble
};

} // namespace host

#endif
