// A screen kept in a file, one item a line, each with an optional label
// (NAME, unique among the items of its kind):
//   var ARG [NAME]        a screen variable, as --var takes it
//   write ARG [NAME]      a device write, as --write takes it
//   read-once ARG [NAME]  a one-shot read, as --read-once takes it
// Item words in any case; '#' starts a comment; blank lines are ignored.
// The lines of --commands take the same syntax.
#ifndef BRENLOW_HOST_SCREEN_FILE_H
#define BRENLOW_HOST_SCREEN_FILE_H

#include "host/cli/options.h"

#include <QtCore/QString>

#include <functional>

namespace host {

// One line without its comment: the item's keyword, its argument, and the rest.
struct ScreenLine
{
    QString keyword;
    QString argument;
    QString rest;
    int number = 0; // its line in the file, counted from 1
};

ScreenLine splitScreenLine(const QString &text);

// Hands each item line of the file to addItem; empty on success, else the
// first error, addItem's or the file's, as "FILE:LINE: why".
QString readScreenFile(const QString &path,
                       const std::function<QString(const ScreenLine &)> &addItem);

enum class ItemKind { None, Var, Write, OnceRead };

// One line read as an item: kind None for a blank or comment line; the
// label is in the var's or the write's name.
struct ScreenItem
{
    ItemKind kind = ItemKind::None;
    VarSpec var; // a variable or one-shot read
    WriteSpec write;
};

// Reads one line; empty on success, else why it is no item.
QString parseItemLine(const QString &text, ScreenItem *item);

// Adds the file's items to *options after those given so far; empty on
// success, else the first error as "FILE:LINE: why" (or "FILE: why" for a
// file with no items).
QString loadScreen(const QString &path, Options *options);

} // namespace host

#endif
