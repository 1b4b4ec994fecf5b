/*
 * Formats the present local time with milliseconds and UTC offset, taking all parts from one
 * gettimeofday() reading.
 */
#include "host/platform/wall_clock.h"

#include <ctime>
#include <sys/time.h>

namespace host {

QString wallClockNow()
{
    timeval now;
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    tm local;
    localtime_r(&seconds, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    strftime(zone, sizeof zone, "%z", &local); // +0100
    const QString offset = QString::fromLatin1(zone);
    // %z gives no colon, so +0100 is split into +01 and 00 around one.
    return QString::fromLatin1("%1.%2%3:%4")
        .arg(QLatin1String(date))
        .arg(int(now.tv_usec / 1000), 3, 10, QLatin1Char('0'))
        .arg(offset.left(3), offset.mid(3));
}

} // namespace host
