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

// A list of requests that owns separately allocated copies, so that an
// entry's address stays fixed until it leaves; index 0 is the head.
class RequestList
{
public:
    RequestList() = default;
    ~RequestList() { clear(); }

    int size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    VarRecord *at(int i) const { return entries_.at(i); }
    VarRecord *first() const { return entries_.first(); }
    VarRecord *last() const { return entries_.last(); }
    QList<VarRecord *>::const_iterator begin() const { return entries_.begin(); }
    QList<VarRecord *>::const_iterator end() const { return entries_.end(); }
    // The entries in list order, for a caller that orders them otherwise.
    const QList<VarRecord *> &entries() const { return entries_; }

    // Appends a copy of var; the new size.
    int append(const VarRecord &var);
    // Only on a non-empty list.
    void removeFirst();
    void rotateFirst(); // the head goes to the tail
    void removeStation(int station);
    void clear();

    // Whether an entry carries the tag.
    bool holdsTag(int tagId, int tagSub) const;
    // Whether an entry behind the head carries the head's tag: the head is
    // not the last piece of its one-shot read. Only on a non-empty list.
    bool headTagQueuedBehind() const;

private:
    RequestList(const RequestList &) = delete;
    RequestList &operator=(const RequestList &) = delete;

    QList<VarRecord *> entries_;
};

struct RequestLists
{
    RequestList cyclicList;
    RequestList writeList;
    RequestList onceList;
    // One-shot reads with a chunk that found onceList full, each with an
    // entry still queued; a tag leaves when its last entry leaves onceList.
    QList<OnceTag> onceLost;
};

// The list the request in flight was picked from.
enum RequestSource { SourceCyclic = 0, SourceWrite = 1, SourceOnce = 2, SourceNone = 100 };

// The lists and the mutex that guards them, as the list operations take them.
struct ListContext
{
    RequestLists &lists;
    QMutex &listMutex;
};

// Merging insertions stop at this many entries.
const int RequestListLimit = 1024;

int addListReadVar(ListContext &context, const VarRecord &var);
int addListWriteVar(ListContext &context, const VarRecord &var, int appendMode);
// The converting path rewrites the caller's record as it goes, and marks
// the read in onceLost when a chunk is dropped.
int addListOnceReadVar(ListContext &context, const ComInfo &com, VarRecord &var, int appendMode);

// Removes the tag's mark; whether there was one. For the last entry of a
// one-shot read leaving onceList.
bool takeOnceLost(QList<OnceTag> &onceLost, int tagId, int tagSub);
// Drops the marks of tags onceList no longer holds, after entries left it
// in bulk.
void pruneOnceLost(QList<OnceTag> &onceLost, const RequestList &onceList);

} // namespace brenlow

#endif
