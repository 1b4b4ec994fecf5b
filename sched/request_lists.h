// The three request lists and the operations that put requests on them.
#ifndef BRENLOW_REQUEST_LISTS_H
#define BRENLOW_REQUEST_LISTS_H

#include "driver/brenlow.h"

#include <QtCore/QList>
#include <QtCore/QMutex>

namespace brenlow {

// Each list owns separately allocated copies; index 0 is the head.
struct RequestLists
{
    RequestLists() = default;
    ~RequestLists();

    QList<VarRecord *> cyclicList;
    QList<VarRecord *> writeList;
    QList<VarRecord *> onceList;

private:
    RequestLists(const RequestLists &) = delete;
    RequestLists &operator=(const RequestLists &) = delete;
};

// Merging insertions stop at this many entries.
const int RequestListLimit = 1024;

// Deletes every entry and empties the list.
void clearList(QList<VarRecord *> &list);

// Append to cyclicList without locking (for a caller that holds listMutex).
int appendCyclic(QList<VarRecord *> &cyclicList, const VarRecord &var);

int addListReadVar(QList<VarRecord *> &cyclicList, QMutex &listMutex, const VarRecord &var);
int addListWriteVar(QList<VarRecord *> &writeList, QMutex &listMutex, const VarRecord &var,
                    int appendMode);
// The converting path rewrites the caller's record as it goes.
int addListOnceReadVar(QList<VarRecord *> &onceList, QMutex &listMutex, const ComInfo &com,
                       VarRecord &var, int appendMode);

} // namespace brenlow

#endif
