/*
 * Loads the driver DLL, looks up its exports and finds the program's folder through the Win32 API.
 * The handle that open stores is the one symbol searches and the destructor frees, so open has to
 * succeed before symbol is used.
 */
#include "host/platform/library_loader.h"
#include "host/platform/windows_error.h"

#include <QtCore/QDir>

#include <windows.h>

namespace host {

LoadedLibrary::~LoadedLibrary()
{
    // Null when open was never called or failed, which leaves nothing to free.
    if (handle_)
        FreeLibrary(static_cast<HMODULE>(handle_));
}

QString LoadedLibrary::open(const QString &path, LoadAs as)
{
    if (as == LoadAs::OwnCopy)
        return QString::fromLatin1("a copy of its own per opening is not made on Windows");
    // The library's own folder is searched for the DLLs it needs (QtCore4.dll
    // beside it), as for a program.
    const QString native = QDir::toNativeSeparators(path);
    handle_ = LoadLibraryExW(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle_)
        return lastErrorText();
    return QString();
}

void *LoadedLibrary::symbol(const char *name) const
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

QString programDirectory()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH + 1);
    // A path that does not fit is cut and n is then the buffer's full size, MAX_PATH + 1, so it
    // falls back to the current directory as an error does.
    if (n == 0 || n > MAX_PATH)
        return QString::fromLatin1(".");
    const QString exe = QDir::fromNativeSeparators(
        QString::fromUtf16(reinterpret_cast<const ushort *>(buffer), int(n)));
    return exe.left(exe.lastIndexOf(QLatin1Char('/')));
}

} // namespace host
