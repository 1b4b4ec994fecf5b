// What the host makes of the driver's outcome codes (BrenlowStatus with its
// tag offset): which accept a request, which of two outcomes is kept, and
// the texts every output shows for them; the results of a one-shot read and
// the state of the port.
#ifndef BRENLOW_HOST_STATUSES_H
#define BRENLOW_HOST_STATUSES_H

#include "driver/brenlow.h"

#include <QtCore/QString>

namespace host {

// Not completed yet: the driver's StatusRetry, which the host never books.
const int StatusPending = StatusRetry;

// Failure codes carry 1 + tagId for tags below this, else 1: the host's own
// requests carry tags from here on.
const int TagsWithOffset = 12;

bool isAcceptedStatus(int status);
bool isFailureStatus(int status);

// A failure outlasts an acceptance, which outlasts nothing yet; the first
// failure stays.
int worseStatus(int current, int next);

// What an outcome code means: "ok", "no reply", ...
QString statusMeaning(int status);
// "1 ok", "41 no reply", ...: the outcome code and what it means.
QString statusText(int status);

// The paragraph of --help that lists the codes.
QString statusCodesHelp();

// A one-shot read as its callbacks tell it: the driver's results, and
// pending while not every part's callback came.
enum class OnceResult { Pending = 0, Done = OnceReadDone, Failed = OnceReadFailed };

// The serial port as the communication loop last found it: open, open but
// never quiet before the last frame was due (noisy), or gone.
enum class PortState { Open, Noisy, Gone };

} // namespace host

#endif
