/*
 * Expands the header's rate list into one array that both the check and the printed list walk, so
 * the two agree on the rates and their order.
 */
#include "host/platform/baud_table.h"

#include <QtCore/QStringList>

namespace host {

namespace {

#define BRENLOW_HOST_BAUD_ENTRY(rate) rate,
const int SupportedBauds[] = {BRENLOW_HOST_BAUD_RATES(BRENLOW_HOST_BAUD_ENTRY)};
#undef BRENLOW_HOST_BAUD_ENTRY

} // namespace

bool isSupportedBaud(qint64 baud)
{
    for (int b : SupportedBauds) {
        if (b == baud)
            return true;
    }
    return false;
}

QString supportedBaudList()
{
    QStringList bauds;
    for (int b : SupportedBauds)
        bauds << QString::number(b);
    return bauds.join(QLatin1String(", "));
}

} // namespace host
