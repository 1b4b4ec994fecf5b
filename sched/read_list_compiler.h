// ReCreatReadVarList: the host's variables become merged cyclic reads.
#ifndef BRENLOW_READ_LIST_COMPILER_H
#define BRENLOW_READ_LIST_COMPILER_H

#include "driver/brenlow.h"
#include "sched/request_lists.h"

#include <QtCore/QList>
#include <QtCore/QMutex>

#include <vector>

namespace brenlow {

struct CyclicContext
{
    ListContext requests;
    ComInfo &com; // maxUnitsPerFrame, forwardMode, localNode, defaultStation; cycleDone
    qint32 &cyclePos;
    quint32 &rebuildCount; // counted up by every rebuild, empty ones too
};

int reCreatReadVarList(CyclicContext &context, const QList<HostVarItem *> &items);

// A variable's share of one request before merging: `count` VarRecord
// units from `start`, of the listed variable numbered `item`.
struct Piece
{
    qint32 start;
    qint32 count;
    qint32 item;
};

// What a request takes from the variable that opens it.
struct ListedItem
{
    const HostVarItem *item;
    qint32 station;
};

// The compiler's steps, exposed for tests.
// Appends the pieces of `total` units from `start` in one area, `chunk` a piece.
void splitIntoChunks(int areaType, int start, int total, int chunk, qint32 item,
                     std::vector<Piece> &pieces);
// The pieces ordered by start, stably; every start lies in [0, bound).
std::vector<Piece> sortByStart(const std::vector<Piece> &pieces, int bound);
// Appends the merged requests of one sorted area to cyclicList (no lock),
// each made from `templ` and the item of the piece that opens it; returns
// the last AddListReadVar result, or `result` if none was made.
int mergeArea(int areaType, const std::vector<Piece> &sorted, const std::vector<ListedItem> &items,
              VarRecord &templ, int maxUnitsPerFrame, RequestList &cyclicList, int result);

} // namespace brenlow

#endif
