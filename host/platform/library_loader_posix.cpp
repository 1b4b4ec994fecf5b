#include "host/platform/library_loader.h"

#include <QtCore/QFile>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace host {

LoadedLibrary::~LoadedLibrary()
{
    if (handle_)
        dlclose(handle_);
}

QString LoadedLibrary::open(const QString &path)
{
    handle_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        return QString::fromLocal8Bit(dlerror());
    return QString();
}

void *LoadedLibrary::symbol(const char *name) const
{
    return dlsym(handle_, name);
}

QString programDirectory()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return QString::fromLatin1(".");
    const QString exe = QFile::decodeName(QByteArray(buffer, int(n)));
    return exe.left(exe.lastIndexOf(QLatin1Char('/')));
}

} // namespace host
