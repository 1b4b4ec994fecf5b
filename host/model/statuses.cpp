#include "host/model/statuses.h"

namespace host {

namespace {

// The failure codes by their base, each followed by its tag offsets.
struct FailureKind
{
    int base;
    const char *text;
};

const FailureKind FailureKinds[] = {
    {StatusBadReply, "bad reply"},
    {StatusNoReply, "no reply"},
    {StatusBadLength, "bad length"},
    {StatusForwardBadReply, "bad reply (forwarded)"},
    {StatusForwardNoReply, "no reply (forwarded)"},
    {StatusForwardBadLength, "bad length (forwarded)"},
};

// "11-22": the codes of one kind.
QString codeRange(int base)
{
    return QString::fromLatin1("%1-%2").arg(base + 1).arg(base + TagsWithOffset);
}

} // namespace

bool isAcceptedStatus(int status)
{
    return status == StatusOk || status == StatusForwardOk;
}

bool isFailureStatus(int status)
{
    return status != StatusPending && !isAcceptedStatus(status);
}

int worseStatus(int current, int next)
{
    if (isFailureStatus(current))
        return current;
    if (isFailureStatus(next) || current == StatusPending)
        return next;
    return current;
}

QString statusMeaning(int status)
{
    if (status == StatusPending)
        return QString::fromLatin1("pending");
    if (status == StatusOk)
        return QString::fromLatin1("ok");
    if (status == StatusForwardOk)
        return QString::fromLatin1("ok (forwarded)");
    for (const FailureKind &k : FailureKinds) {
        if (status > k.base && status <= k.base + TagsWithOffset)
            return QLatin1String(k.text);
    }
    return QString::fromLatin1("unknown");
}

QString statusText(int status)
{
    if (status == StatusPending)
        return statusMeaning(status);
    return QString::fromLatin1("%1 %2").arg(status).arg(statusMeaning(status));
}

QString statusCodesHelp()
{
    return QString::fromLatin1(
               "Status codes (JSON \"status\" and \"statusText\"):\n"
               "  %1 ok, %2 ok (forwarded); failures carry 1 + the request's tag (1 to %3):\n"
               "  %4 bad reply, %5 no reply, %6 bad length, and %7, %8,\n"
               "  %9 the same for forwarded frames (a screen variable's is ")
               .arg(StatusOk)
               .arg(StatusForwardOk)
               .arg(TagsWithOffset)
               .arg(codeRange(StatusBadReply), codeRange(StatusNoReply), codeRange(StatusBadLength),
                    codeRange(StatusForwardBadReply), codeRange(StatusForwardNoReply),
                    codeRange(StatusForwardBadLength))
        + QString::fromLatin1(
              "%1, %2 or %3).\n"
              "  A variable never read shows \"-\" (\"never read\"), one whose last read failed\n"
              "  its last good values marked stale, all of them \"no link\" while the port is\n"
              "  gone; a write or one-shot read purged after a failure is \"dropped\".\n")
              .arg(StatusBadReply + 1)
              .arg(StatusNoReply + 1)
              .arg(StatusBadLength + 1);
}

} // namespace host
