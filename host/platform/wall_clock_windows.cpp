/*
 * Builds the present local time and its UTC offset from the system's time fields and time zone
 * bias.
 */
#include "host/platform/wall_clock.h"

#include <windows.h>

namespace host {

QString wallClockNow()
{
    SYSTEMTIME local;
    GetLocalTime(&local);
    // The bias is minutes west of UTC, the daylight one included when in force.
    TIME_ZONE_INFORMATION zone;
    const DWORD which = GetTimeZoneInformation(&zone);
    long bias = zone.Bias;
    if (which == TIME_ZONE_ID_DAYLIGHT)
        bias += zone.DaylightBias;
    else if (which == TIME_ZONE_ID_STANDARD)
        bias += zone.StandardBias;
    // The offset counts east of UTC, so the sign turns: a Bias of -60 with a DaylightBias of -60
    // gives 120, written +02:00.
    const long east = -bias;
    // Split without the sign, so that -210 gives 3 and 30 rather than negative parts.
    const long minutes = east < 0 ? -east : east;
    const QLatin1Char zero('0');
    return QString::fromLatin1("%1-%2-%3T%4:%5:%6.%7%8%9:%10")
        .arg(local.wYear, 4, 10, zero)
        .arg(local.wMonth, 2, 10, zero)
        .arg(local.wDay, 2, 10, zero)
        .arg(local.wHour, 2, 10, zero)
        .arg(local.wMinute, 2, 10, zero)
        .arg(local.wSecond, 2, 10, zero)
        .arg(local.wMilliseconds, 3, 10, zero)
        .arg(east < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(int(minutes / 60), 2, 10, zero)
        .arg(int(minutes % 60), 2, 10, zero);
}

} // namespace host
