// The driver library, loaded at run time and reached only by its exported names.
#ifndef BRENLOW_HOST_DRIVER_API_H
#define BRENLOW_HOST_DRIVER_API_H

#include "driver/brenlow.h"
#include "host/cli/options.h"
#include "host/platform/library_loader.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

class DriverApi
{
public:
    DriverApi() = default;

    // Loads the library (a copy of its own, with its own state, if asked)
    // and resolves every export; empty on success, else why not.
    QString load(const QString &path, LoadAs as = LoadAs::Shared);
    QString path() const { return path_; }

    // One pointer per export, named as the export.
#define BRENLOW_HOST_EXPORT_POINTER(name) name##Fn name = nullptr;
    BRENLOW_EXPORTS(BRENLOW_HOST_EXPORT_POINTER)
#undef BRENLOW_HOST_EXPORT_POINTER

private:
    DriverApi(const DriverApi &) = delete;
    DriverApi &operator=(const DriverApi &) = delete;

    LoadedLibrary library_;
    QString path_;
};

// The driver must read every address as the host does before anything is
// queued: empty, or what it reads otherwise; for one place and for those
// of the command line.
QString crossCheck(DriverApi &driver, const Location &location);
// The first place of the command line the driver reads otherwise.
QString crossCheckAddresses(DriverApi &driver, const Options &options);

// Where to look for the library when --lib is not given, relative to the
// program: the install layout first, then on Windows the folder above (a
// package's tools\), elsewhere the build tree it was built in.
QStringList defaultLibraryPaths();

// The given path, or the first of the defaults that exists; else empty and
// *error names what was looked for and where.
QString locate(const QString &given, const QStringList &defaults, const char *what, QString *error);

} // namespace host

#endif
