// Hands the driver the screen's writes and one-shot reads as its lists have
// room for them, in the order they were given: a one-shot read once every
// write given before it has completed, a write once every one-shot read
// given before it is done, and a write request only while no queued one has
// its keys, so the driver merges none. Called with the session's lock held.
#ifndef BRENLOW_HOST_REQUEST_FEEDER_H
#define BRENLOW_HOST_REQUEST_FEEDER_H

#include "host/cli/options.h"
#include "host/run/request_ledger.h"

#include <QtCore/QString>

namespace host {

class DriverApi;

class RequestFeeder
{
public:
    RequestFeeder(DriverApi &driver, RequestLedger &ledger, const Options &options)
        : driver_(driver), ledger_(ledger), options_(options)
    {}

    // Books the request, to be fed. Empty, or why the driver cannot take it
    // ("busy" with as many writes waiting as writeList holds). *tagId, when
    // given, is the write's tag.
    QString queueWrite(const WriteSpec &asked, int *tagId = nullptr);
    QString queueOnceRead(const VarSpec &asked);

    // Hands over what the order and the lists' room allow; the first of the
    // driver's refusals it met, or empty.
    QString feed();

private:
    // False while the write or read must wait (no room left).
    bool feedWrite(size_t write);
    bool feedOnceRead(size_t read);

    DriverApi &driver_;
    RequestLedger &ledger_;
    const Options &options_;
    int nextTag_ = TagsWithOffset; // lower tags would shift the failure codes
};

} // namespace host

#endif
