/*
 * Takes one moment on both clocks and uses it to date other steady moments in UTC.
 */
#include "host/platform/wall_clock.h"

#include <QtCore/QDateTime>

namespace host {

WallAnchor wallAnchorNow()
{
    WallAnchor wall;
    wall.steady = Clock::now();
    wall.utcMs = QDateTime::currentMSecsSinceEpoch();
    return wall;
}

QString utcText(Clock::time_point at, const WallAnchor &wall)
{
    // Negative for a moment after the anchor, which the subtraction below then adds.
    const qint64 agoMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.steady - at).count();
    QDateTime time;
    time.setTimeSpec(Qt::UTC);
    time.setMSecsSinceEpoch(wall.utcMs - agoMs);
    return time.toString(QLatin1String("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

} // namespace host
