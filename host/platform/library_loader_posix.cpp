#include "host/platform/library_loader.h"

#include <QtCore/QFile>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// The library's bytes in an anonymous in-memory file: its descriptor, or -1
// and *error. dlopen takes a file of another identity for another library,
// so each copy gets its own static state. The descriptor stays open while
// the copy is loaded: dlopen knows a library by its name too, and a number
// closed and given again would name the copy loaded already.
int memoryCopy(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return -1;
    }
    const QByteArray bytes = file.readAll();
    const int fd = memfd_create("brenlow-driver", MFD_CLOEXEC);
    qint64 written = 0;
    while (fd >= 0 && written < bytes.size()) {
        const ssize_t n = write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    if (fd >= 0 && written == bytes.size())
        return fd;
    *error = QString::fromLatin1("cannot copy it into memory: %1")
                 .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

LoadedLibrary::~LoadedLibrary()
{
    if (handle_)
        dlclose(handle_);
    if (copyFd_ >= 0)
        close(copyFd_);
}

QString LoadedLibrary::open(const QString &path, LoadAs as)
{
    if (as == LoadAs::Shared) {
        handle_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        return handle_ ? QString() : QString::fromLocal8Bit(dlerror());
    }
    QString error;
    const int fd = memoryCopy(path, &error);
    if (fd < 0)
        return error;
    const QByteArray copy = "/proc/self/fd/" + QByteArray::number(fd);
    handle_ = dlopen(copy.constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) {
        copyFd_ = fd;
        return QString();
    }
    close(fd);
    return QString::fromLocal8Bit(dlerror());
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
