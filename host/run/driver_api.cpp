/*
 * Loads the driver library at run time, fills one function pointer per export and checks that the
 * driver numbers addresses as the host does. load() has to succeed before either cross-check,
 * because both call through a pointer that is null until then. locate() settles on a library path
 * from a given one or a list of candidates such as defaultLibraryPaths() builds.
 */
#include "host/run/driver_api.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace host {

namespace {

template <typename Fn>
bool resolve(const LoadedLibrary &library, const char *name, Fn &fn, QStringList *missing)
{
    // Fn is deduced from the member passed in, so the cast takes the type declared for that
    // export.
    fn = reinterpret_cast<Fn>(library.symbol(name));
    if (!fn)
        missing->append(QLatin1String(name));
    return fn != nullptr;
}

} // namespace

QString DriverApi::load(const QString &path, LoadAs as)
{
    const QString error = library_.open(path, as);
    if (!error.isEmpty())
        return QString::fromLatin1("cannot load the driver %1: %2").arg(path, error);
    // Set before the exports are resolved, so path() names the library even when load() then fails
    // on a missing export.
    path_ = path;
    // Gathered over the whole export list instead of stopping at the first gap, so one message
    // names every missing export.
    QStringList missing;
#define BRENLOW_HOST_RESOLVE(name) resolve(library_, #name, name, &missing);
    BRENLOW_EXPORTS(BRENLOW_HOST_RESOLVE)
#undef BRENLOW_HOST_RESOLVE
    if (!missing.isEmpty())
        return QString::fromLatin1("the driver %1 lacks the exports %2")
            .arg(path, missing.join(QLatin1String(", ")));
    return QString();
}

QString crossCheck(DriverApi &driver, const Location &location)
{
    const int index = driver.PLCAddressChangeIntef(location.area->areaType, location.address);
    if (index == location.index)
        return QString();
    return QString::fromLatin1("the driver reads %1:%2 as unit %3, the host as unit %4")
        .arg(QLatin1String(location.area->name), location.address)
        .arg(index)
        .arg(location.index);
}

QString crossCheckAddresses(DriverApi &driver, const Options &options)
{
    QString error;
    // Once error is set, the loops run on without asking the driver again, so the first mismatch
    // is the one reported: cyclic reads, then writes, then one-shot reads.
    for (const VarSpec &var : options.vars) {
        if (error.isEmpty())
            error = crossCheck(driver, var.location);
    }
    for (const WriteSpec &write : options.writes) {
        if (error.isEmpty())
            error = crossCheck(driver, write.location);
    }
    for (const VarSpec &read : options.onceReads) {
        if (error.isEmpty())
            error = crossCheck(driver, read.location);
    }
    return error;
}

QStringList defaultLibraryPaths()
{
    QStringList paths;
    for (const char *relative : {BRENLOW_HOST_INSTALLED_LIBRARY, BRENLOW_HOST_OTHER_LIBRARY})
        paths << QDir::cleanPath(programDirectory() + QLatin1Char('/') + QLatin1String(relative));
    return paths;
}

QString locate(const QString &given, const QStringList &defaults, const char *what, QString *error)
{
    // A given path is returned without a look at the disk; if it is wrong, the failure shows up
    // when the library is opened.
    if (!given.isEmpty())
        return given;
    for (const QString &path : defaults) {
        if (QFileInfo(path).exists())
            return path;
    }
    *error = QString::fromLatin1("no %1 found (looked at %2); give its path")
                 .arg(QLatin1String(what), defaults.join(QLatin1String(", ")));
    return QString();
}

} // namespace host
