// The three request lists and the operations that put requests on them.
#ifndef BRENLOW_REQUEST_LISTS_H
#define BRENLOW_REQUEST_LISTS_H

#include "driver/brenlow.h"

#include <QtCore/QList>
#include <QtCore/QMutex>

namespace brenlow {

// The host's identifiers of a one-shot read.
struct OnceTag
{
    qint32 tagId;
    qint32 tagSub;
};

// Each list owns separately allocated copies; index 0 is the head.
struct RequestLists
{
    RequestLists() = default;
    ~RequestLists();

    QList<VarRecord *> cyclicList;
    QList<VarRecord *> writeList;
    QList<VarRecord *> onceList;
    // One-shot reads with a chunk that found onceList full, each with an
    // entry still queued; a tag leaves when its last entry leaves onceList.
    QList<OnceTag> onceLost;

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
// The converting path rewrites the caller's record as it goes, and marks
// the read in onceLost when a chunk is dropped.
int addListOnceReadVar(QList<VarRecord *> &onceList, QList<OnceTag> &onceLost, QMutex &listMutex,
                       const ComInfo &com, VarRecord &var, int appendMode);

// Whether an entry of onceList carries the tag.
bool holdsOnceTag(const QList<VarRecord *> &onceList, int tagId, int tagSub);
// Removes the tag's mark; whether there was one. For the last entry of a
// one-shot read leaving onceList.
bool takeOnceLost(QList<OnceTag> &onceLost, int tagId, int tagSub);
// Drops the marks of tags onceList no longer holds, after entries left it
// in bulk.
void pruneOnceLost(QList<OnceTag> &onceLost, const QList<VarRecord *> &onceList);

} // namespace brenlow

#endif
