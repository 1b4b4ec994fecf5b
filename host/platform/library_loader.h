// The driver library opened at run time and its exports found by name, and
// where the running program lies: dlopen on POSIX, LoadLibrary on Windows.
#ifndef BRENLOW_HOST_LIBRARY_LOADER_H
#define BRENLOW_HOST_LIBRARY_LOADER_H

#include <QtCore/QString>

namespace host {

class LoadedLibrary
{
public:
    LoadedLibrary() = default;
    ~LoadedLibrary(); // unloads it

    // Empty on success, else why the library cannot be loaded.
    QString open(const QString &path);
    // The exported function of that name, or null.
    void *symbol(const char *name) const;

private:
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    void *handle_ = nullptr;
};

// The directory of the running program, with '/' separators.
QString programDirectory();

} // namespace host

#endif
