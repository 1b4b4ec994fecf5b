/*
 * Reduces a screen variable's per-unit records to yes-or-no answers: one matching unit makes the
 * whole variable match, and empty vectors give false.
 */
#include "host/run/request_states.h"

#include <algorithm>

namespace host {

bool neverRead(const ScreenVarState &var)
{
    for (const Clock::time_point &t : var.lastGood) {
        // A default time point marks a unit without a good read.
        if (t == Clock::time_point())
            return true;
    }
    return false;
}

bool writeUnconfirmed(const ScreenVarState &var)
{
    return std::find(var.failedWrite.begin(), var.failedWrite.end(), true) != var.failedWrite.end();
}

bool isStale(const ScreenVarState &var)
{
    for (int status : var.lastStatus) {
        if (isFailureStatus(status))
            return true;
    }
    return writeUnconfirmed(var);
}

bool isPending(const ScreenVarState &var)
{
    for (int open : var.writesOpen) {
        if (open > 0)
            return true;
    }
    // With writesOpen {0, 0}, unreadWrite {false, true} still gives true.
    return std::find(var.unreadWrite.begin(), var.unreadWrite.end(), true) != var.unreadWrite.end();
}

} // namespace host
