/*
 * Turns the snapshot of a run into compact JSON, either as the whole report or as one object for a
 * variable, a write, a one-shot read or the link's figures. The report is put together from the
 * same functions that callers can use for a single item. Values and nested objects pass through
 * raw() as finished JSON, while plain strings go through text(), which escapes them. Fields come
 * out in the order of the calls, and the snapshot is only read.
 */
#include "host/output/json_report.h"

#include "host/output/json_writer.h"
#include "host/output/result_texts.h"

namespace host {

namespace {

// The items from valueJson are JSON already, so they are joined without more escaping. The area
// pointer is dereferenced and must not be null.
QString jsonValues(const VarSpec &asked, const std::vector<uint32_t> &units)
{
    return jsonArray(valueJson(*asked.location.area, asked.format, units));
}

// Where a request is and how its values are read: [name,] area, address,
// [count,] format.
JsonObject requestJson(const VarSpec &asked, bool withCount)
{
    JsonObject o;
    if (!asked.name.isEmpty())
        o.text("name", asked.name);
    o.text("area", QLatin1String(asked.location.area->name))
        .text("address", asked.location.address);
    // A write passes false here, because the VarSpec made for it never gets its count set.
    if (withCount)
        o.number("count", asked.count);
    o.text("format", formatName(asked.format));
    return o;
}

// values: the values as JSON, or empty for those read.
JsonObject varObject(const ScreenVarState &var, const Snapshot &s, bool stale,
                     const QString &values = QString())
{
    const VarSpec &asked = var.asked;
    JsonObject o;
    if (!asked.name.isEmpty())
        o.text("name", asked.name);
    // Values are chosen in a fixed order: null for a variable never read, even when the caller
    // gave values, then the caller's JSON, then the stored units. An empty string counts as
    // nothing given, so a caller with an empty list has to pass "[]".
    o.text("area", QLatin1String(asked.location.area->name))
        .text("address", asked.location.address)
        .number("count", asked.count)
        .text("format", formatName(asked.format))
        .raw("values",
             neverRead(var)         ? QString::fromLatin1("null")
                 : values.isEmpty() ? jsonValues(asked, var.values)
                                    : values)
        // With no link nothing was read: no outcome to give.
        .raw("status", linkGone(s) ? QString::fromLatin1("null") : QString::number(varStatus(var)))
        .text("statusText", varMeaning(var, s))
        .boolean("stale", stale)
        .boolean("pending", isPending(var))
        .number("failures", var.failures);
    return o;
}

// With settledAt, the object ends with it.
QString withSettledAt(JsonObject &o, const QString &settledAt)
{
    // The caller's own object is changed, so a second call with a time would write the field
    // twice.
    if (!settledAt.isEmpty())
        o.text("settledAt", settledAt);
    return o.toString();
}

} // namespace

QString statsJson(const Snapshot &s, const Options &options)
{
    // "paced" below compares the unrounded figure: a utilisation of 1.0000004 is printed as
    // 1.000000 and still gives false.
    const LinkFigures f = linkFigures(s, options);
    return JsonObject()
        .fixed("elapsedSeconds", s.link.elapsedSeconds, 6)
        .number("exchanges", f.exchanges)
        .fixed("exchangesPerSecond", f.exchangesPerSecond, 3)
        .number("readCycles", s.fullCycles)
        .fixed("readCyclesPerSecond", f.cyclesPerSecond, 3)
        .number("charsSent", s.link.charsSent)
        .number("charsReceived", s.link.charsReceived)
        .number("charsMoved", f.characters)
        .number("bitsPerChar", options.line.bitsPerCharacter())
        .number("baud", options.line.baud)
        .fixed("utilisation", f.utilisation, 6)
        .boolean("paced", f.utilisation <= 1.0)
        .toString();
}

QString writeJson(const WriteState &write, const QString &settledAt)
{
    // A write is copied into a VarSpec so that it can share requestJson and jsonValues with the
    // reads.
    VarSpec asked;
    asked.location = write.asked.location;
    asked.format = write.asked.format;
    asked.name = write.asked.name;
    JsonObject o = requestJson(asked, false);
    // These are the values asked to be written, not values read back. The status stays a number
    // for a write that was sent or is still open, and becomes null only for one that settled
    // unsent.
    o.raw("values", jsonValues(asked, write.asked.values))
        // Not sent: no outcome to give, the text says why.
        .raw("status",
             writeSent(write) || !isSettled(write) ? QString::number(write.status)
                                                   : QString::fromLatin1("null"))
        .text("statusText", writeMeaning(write))
        .boolean("dropped", write.dropped);
    return withSettledAt(o, settledAt);
}

QString onceReadJson(const OnceReadState &read, const QString &settledAt)
{
    const VarSpec &asked = read.asked;
    JsonObject o = requestJson(asked, true);
    // "result" is the enum's own number, so renumbering OnceResult changes the output. A dropped
    // read says so in statusText but keeps its number in "status".
    o.raw("values",
          onceValuesRead(read) ? jsonValues(asked, read.values) : QString::fromLatin1("null"))
        .number("result", int(read.result))
        .number("status", read.status)
        .text("statusText",
              read.dropped ? QString::fromLatin1("dropped") : statusMeaning(read.status))
        .boolean("dropped", read.dropped);
    return withSettledAt(o, settledAt);
}

QString readAtJson(const QString &readAt)
{
    // Empty has to be caught here, since jsonString would turn it into an empty string instead of
    // null.
    return readAt.isEmpty() ? QString::fromLatin1("null") : jsonString(readAt);
}

QString varJsonWithReadAt(const ScreenVarState &var, const Snapshot &s, const QString &readAt)
{
    // raw() returns a reference into the temporary from varObject, so toString() must follow in
    // the same expression.
    return varObject(var, s, staleValues(var, s)).raw("readAt", readAtJson(readAt)).toString();
}

QString varJson(const ScreenVarState &var, const Snapshot &s, bool stale, const QString &values)
{
    return varObject(var, s, stale, values).toString();
}

QByteArray jsonReport(const Snapshot &s, const WallAnchor &wall, const Options &options,
                      const QString &error)
{
    QStringList vars;
    for (const ScreenVarState &var : s.vars)
        vars << varJsonWithReadAt(var, s, readAtText(var, wall));
    QStringList writes;
    // No settledAt is passed for writes or one-shot reads, so their objects in the report lack
    // that field.
    for (const WriteState &write : s.writes)
        writes << writeJson(write);
    QStringList reads;
    for (const OnceReadState &read : s.onceReads)
        reads << onceReadJson(read);
    JsonObject report;
    // The three arrays are present even when empty, as "[]"; "stats" and "error" are added only
    // when there is something to say.
    report.raw("vars", jsonArray(vars))
        .raw("writes", jsonArray(writes))
        .raw("onceReads", jsonArray(reads))
        .number("frames", s.counters.frames)
        .number("retries", s.counters.retries)
        .number("failures", s.counters.failures)
        .number("cycles", s.fullCycles)
        .text("link", linkText(s))
        .number("noisy", s.noisySettles);
    if (options.stats)
        report.raw("stats", statsJson(s, options));
    if (!error.isEmpty())
        report.text("error", error);
    // Line breaks inside texts are escaped, so they cannot end the report's line early.
    return (report.toString() + QLatin1Char('\n')).toUtf8();
}

QByteArray jsonError(const QString &error)
{
    return (JsonObject().text("error", error).toString() + QLatin1Char('\n')).toUtf8();
}

} // namespace host
