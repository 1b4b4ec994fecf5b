#include "host/output/hints.h"

#include "host/cli/options.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"
#include "host/run/session.h"

namespace host {

QStringList failureLines(const Snapshot &s)
{
    QStringList lines;
    for (const ScreenVarState &var : s.vars) {
        if (var.failures > 0)
            lines << QString::fromLatin1("variable %1 had %2, last status %3")
                         .arg(varTitle(var.asked),
                              counted(var.failures, "failed read", "failed reads"),
                              statusText(varStatus(var)));
    }
    for (const WriteState &write : s.writes) {
        if (write.dropped || isFailureStatus(write.status))
            lines << QString::fromLatin1("write %1: %2")
                         .arg(locationName(write.asked.location), writeStatusText(write));
    }
    for (const OnceReadState &read : s.onceReads) {
        if (read.dropped || read.result == OnceResult::Failed)
            lines << QString::fromLatin1("one-shot read %1:%2: %3")
                         .arg(locationName(read.asked.location))
                         .arg(read.asked.count)
                         .arg(read.dropped ? onceResultText(read) : statusText(read.status));
    }
    if (s.noisySettles > 0)
        lines << QString::fromLatin1("the line was noisy: %1 before the next frame was due")
                     .arg(counted(s.noisySettles, "settle did not fall quiet",
                                  "settles did not fall quiet"));
    if (s.heldBursts > 0)
        lines << QString::fromLatin1("the controller answered in %1 after it was not answering: "
                                     "answers to frames it held, discarded")
                     .arg(counted(s.heldBursts, "burst", "bursts"));
    if (s.counters.unexpected > 0)
        lines << QString::fromLatin1("%1 matched no queued request")
                     .arg(counted(s.counters.unexpected, "completion or callback",
                                  "completions or callbacks"));
    return lines;
}

QString lateReplyHint(const Snapshot &s, const Options &options)
{
    // Answers found at the port's opening were to frames of no known time.
    const int timed = s.lateReplies - s.openReplies;
    if (timed == 0)
        return QString();
    // Answers in a burst after a silence are a controller that was stopped
    // and resumed: a longer timeout would not have got them.
    if (s.heldBursts > 0)
        return QString::fromLatin1("hint: the controller was not answering, then answered frames "
                                   "it had held (%1 discarded, the latest %2 ms after its frame): "
                                   "it was stopped and resumed, not slow; --timeout-ms %3 needs "
                                   "no change")
            .arg(counted(s.lateReplies, "late reply", "late replies"))
            .arg(s.latestLateMs)
            .arg(options.line.timeoutMs);
    return QString::fromLatin1("hint: answers came after their reply timeout, the latest %2 ms "
                               "after its frame; --timeout-ms is %3, raise it above %2 (%1 "
                               "discarded)")
        .arg(counted(timed, "late reply", "late replies"))
        .arg(s.latestLateMs)
        .arg(options.line.timeoutMs);
}

QString nothingAnsweredHint(const Snapshot &s, const Options &options, const QString &port)
{
    if (s.counters.frames == 0 || s.counters.accepted > 0 || s.lateReplies > s.openReplies)
        return QString();
    QStringList checks;
    checks << QString::fromLatin1("the cable")
           << QString::fromLatin1("the line settings (now %1 baud %2)")
                  .arg(options.line.baud)
                  .arg(framing(options.line))
           << QString::fromLatin1("--forward (frames now %1)")
                  .arg(QLatin1String(options.forward ? "forwarded" : "not forwarded"));
    // Only a forwarding frame carries the station.
    if (options.forward)
        checks << QString::fromLatin1("the station (now %1)").arg(options.station);
    checks << QString::fromLatin1("that no other program uses %1").arg(port);
    QString hint = QString::fromLatin1("hint: nothing answered; check %1")
                       .arg(checks.join(QLatin1String(", ")));
    if (!options.trace && options.traceFile.isEmpty())
        hint += QString::fromLatin1("; --trace shows every byte sent and received");
    return hint;
}

QString waitingLine(const Options &options, const QString &port)
{
    return QString::fromLatin1("waiting for the controller on %1 (%2 %3)...")
        .arg(port, QString::number(options.line.baud), framing(options.line));
}

} // namespace host
