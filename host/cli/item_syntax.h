// The items of a screen as the options and screen files take them:
// AREA:ADDRESS:COUNT[/FORMAT] for a variable or one-shot read,
// AREA:ADDRESS[/FORMAT]=V1,V2,... for a device write.
#ifndef BRENLOW_HOST_ITEM_SYNTAX_H
#define BRENLOW_HOST_ITEM_SYNTAX_H

#include "host/model/area_table.h"
#include "host/model/formats.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace host {

struct VarSpec
{
    Location location;
    int count = 0; // as the driver counts: bits, words, "CV32" words
    ValueFormat format = ValueFormat::Bits;
    QString name;  // the screen's label, or empty
    int order = 0; // a one-shot read's place among the writes and one-shot reads given
};

struct WriteSpec
{
    Location location;
    std::vector<uint32_t> values;           // one per unit: bit, word or counter
    ValueFormat format = ValueFormat::Bits; // how the values were typed
    QString name;                           // the screen's label, or empty
    int order = 0;                          // its place among the writes and one-shot reads given
};

// One item as its option takes it (option names it in the error): a
// variable or one-shot read, AREA:ADDRESS:COUNT[/FORMAT]; a write,
// AREA:ADDRESS[/FORMAT]=V1,V2,... Empty on success, else what is wrong.
QString parseVar(const QString &option, const QString &text, VarSpec *var);
QString parseWrite(const QString &option, const QString &text, WriteSpec *write);

} // namespace host

#endif
