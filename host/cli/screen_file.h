// A screen kept in a file, one item a line:
//   var ARG [NAME]      a screen variable, as --var takes it, with a label
//   write ARG           a device write, as --write takes it
//   read-once ARG       a one-shot read, as --read-once takes it
// '#' starts a comment; blank lines are ignored.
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
};

ScreenLine splitScreenLine(const QString &text);

// Hands each item line of the file to addItem; empty on success, else the
// first error, addItem's or the file's, as "FILE:LINE: why".
QString readScreenFile(const QString &path,
                       const std::function<QString(const ScreenLine &)> &addItem);

// Adds the file's items to *options after those given so far; empty on
// success, else the first error as "FILE:LINE: why".
QString loadScreen(const QString &path, Options *options);

} // namespace host

#endif
