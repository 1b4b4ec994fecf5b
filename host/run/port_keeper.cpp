/*
 * Tracks two troubles of the serial port, its loss and lasting noise, each by the time it began,
 * and tells when either has exceeded the reconnect limit. lose() starts the clock that
 * awayTooLong() reads and ends any noisy spell; reopen() makes a single attempt, so the caller has
 * to repeat it.
 */
#include "host/run/port_keeper.h"

#include "host/output/messages.h"

namespace host {

bool PortKeeper::lose(Clock::time_point now)
{
    // A repeated call while the port is closed leaves lostAt_ alone, so the time away counts from
    // the first loss.
    if (!port_.isOpen())
        return false;
    port_.close();
    logMessage(QString::fromLatin1("port %1 is gone; waiting for it to return").arg(port_.path()),
               LogLevel::Warning);
    lostAt_ = now;
    // Forgotten at each loss, so an error already told during an earlier absence is told again.
    lastError_.clear();
    noisySince_ = Clock::time_point();
    return true;
}

bool PortKeeper::reopen()
{
    const QString error = port_.open();
    if (!error.isEmpty()) {
        // Attempts repeat, so the same error is not logged twice in a row, and a port that does
        // not exist is not logged here at all.
        if (error != lastError_ && port_.exists())
            logMessage(error, LogLevel::Warning);
        lastError_ = error;
        return false;
    }
    logMessage(QString::fromLatin1("port %1 is back; resuming").arg(port_.path()),
               LogLevel::Notice);
    return true;
}

void PortKeeper::noisy(Clock::time_point now)
{
    // Only the first noisy settle sets the time; later ones extend the same spell until quiet() or
    // lose() ends it.
    if (!isNoisy())
        noisySince_ = now;
}

bool PortKeeper::noisyTooLong(Clock::time_point now) const
{
    return isNoisy() && tooLong(noisySince_, now);
}

QString PortKeeper::gaveUpText() const
{
    // Noise can be tested first because lose() clears it: a port that is gone gets the other text.
    if (isNoisy())
        return QString::fromLatin1("the line on %1 was not quiet for %2 s (--reconnect-s): "
                                   "bytes kept coming that answer no frame; giving up")
            .arg(port_.path(), QString::number(options_.reconnectS));
    return QString::fromLatin1("port %1 did not return within %2 s (--reconnect-s); giving up")
        .arg(port_.path(), QString::number(options_.reconnectS));
}

bool PortKeeper::tooLong(Clock::time_point since, Clock::time_point now) const
{
    // Under watch nothing is ever too long, so the run keeps waiting.
    return !options_.watch && now - since >= std::chrono::seconds(options_.reconnectS);
}

} // namespace host
