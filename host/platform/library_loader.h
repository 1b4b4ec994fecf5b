// The driver library opened at run time and its exports found by name, and
// where the running program lies: dlopen on POSIX, LoadLibrary on Windows.
#ifndef BRENLOW_HOST_LIBRARY_LOADER_H
#define BRENLOW_HOST_LIBRARY_LOADER_H

#include <QtCore/QString>

namespace host {

// How a library is opened: the one copy every opening shares, or a copy of
// its own, with its own static state, for each opening (POSIX only: an
// in-memory copy of the file, which dlmopen's few namespaces would not
// allow for hundreds).
enum class LoadAs { Shared, OwnCopy };

class LoadedLibrary
{
public:
    LoadedLibrary() = default;
    ~LoadedLibrary(); // unloads it

    // Empty on success, else why the library cannot be loaded.
    QString open(const QString &path, LoadAs as = LoadAs::Shared);
    // The exported function of that name, or null.
    void *symbol(const char *name) const;

private:
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    void *handle_ = nullptr;
    int copyFd_ = -1; // the file of an own copy, where there is one
};

// The directory of the running program, with '/' separators.
QString programDirectory();

} // namespace host

#endif
