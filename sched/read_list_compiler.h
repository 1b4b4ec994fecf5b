// ReCreatReadVarList: the host's variables become merged cyclic reads.
#ifndef BRENLOW_READ_LIST_COMPILER_H
#define BRENLOW_READ_LIST_COMPILER_H

#include "driver/brenlow.h"
#include "sched/request_lists.h"

#include <QtCore/QList>
#include <QtCore/QMutex>

namespace brenlow {

struct CyclicContext
{
    ListContext requests;
    ComInfo &com; // maxUnitsPerFrame, forwardMode, localNode, defaultStation; cycleDone
    qint32 &cyclePos;
    quint32 &rebuildCount; // counted up by every rebuild, empty ones too
};

int reCreatReadVarList(CyclicContext &context, const QList<HostVarItem *> &items);

// The compiler's steps, exposed for tests.
void splitIntoChunks(int total, int chunk, VarRecord &templ, RequestList &work);
void sortByStart(QList<VarRecord *> &work);
// Appends the merged requests of one sorted area to cyclicList (no lock);
// returns the last AddListReadVar result, or `result` if none was made.
int mergeArea(int areaType, const QList<VarRecord *> &work, int maxUnitsPerFrame,
              RequestList &cyclicList, int result);

} // namespace brenlow

#endif
