/*
 * Finds the serial ports by reading /dev and /sys below an optional root, and explains a refused
 * access from the file's mode and the group database. Paths keep the root while files are looked
 * up; it is cut off only when a name is handed out. One device can appear twice, under its by-id
 * link and under its own name.
 */
#include "host/platform/port_list.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// Where "/" of the device tree is: the real one, or a test's own.
QString deviceRoot()
{
    // Unset or empty gives an empty prefix, so the paths built from it start at the real "/".
    // cleanPath drops a trailing slash, which keeps the cut in shown right: with "/tmp/t/" the
    // root is "/tmp/t", and "/tmp/t/dev/ttyUSB0" is shown as "/dev/ttyUSB0".
    const QByteArray root = qgetenv("BRENLOW_DEVICE_ROOT");
    return root.isEmpty() ? QString() : QDir::cleanPath(QFile::decodeName(root));
}

// A path under the root as the system would name it.
QString shown(const QString &root, const QString &path)
{
    return root.isEmpty() ? path : path.mid(root.size());
}

QStringList devices(const QString &root, const char *pattern)
{
    QStringList paths;
    const QDir dev(root + QLatin1String("/dev"));
    // Device nodes are not regular files, so QDir::Files alone would miss them and System is
    // needed too. The order is by name as text: ttyUSB10 comes before ttyUSB2.
    for (const QString &name :
         dev.entryList(QStringList(QLatin1String(pattern)), QDir::System | QDir::Files, QDir::Name))
        paths << dev.filePath(name);
    return paths;
}

// A ttyS* that the kernel only reserved has no UART: its type is 0 (unknown).
bool hasUart(const QString &root, const QString &name)
{
    const QString sys = root + QLatin1String("/sys/class/tty/") + name;
    if (!QFileInfo(sys + QLatin1String("/device")).exists())
        return false;
    QFile type(sys + QLatin1String("/type"));
    // A type that cannot be read counts as a UART, so in doubt the port is listed.
    return !type.open(QIODevice::ReadOnly) || type.readAll().trimmed() != "0";
}

void addById(const QString &root, std::vector<PortName> *ports)
{
    const QDir byId(root + QLatin1String("/dev/serial/by-id"));
    for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files, QDir::Name)) {
        if (link.isSymLink())
            ports->push_back({shown(root, link.absoluteFilePath()),
                              shown(root, QDir::cleanPath(link.symLinkTarget()))});
    }
}

QString userName()
{
    const passwd *user = getpwuid(getuid());
    // Without a passwd entry the shell is left to fill in the name when the advised command is
    // pasted.
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::fromLatin1("$USER");
}

// Whether the group database lists the user in the group, though this
// process does not hold it (the membership came after the login).
bool listedInGroup(gid_t group)
{
    const passwd *user = getpwuid(getuid());
    if (!user)
        return false;
    gid_t groups[256];
    int count = 256;
    // A user in more than 256 groups fails here and counts as not listed, so the advice is then to
    // join the group.
    if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0)
        return false;
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group)
            return true;
    }
    return false;
}

} // namespace

std::vector<PortName> listPorts()
{
    const QString root = deviceRoot();
    std::vector<PortName> ports;
    addById(root, &ports);
    for (const char *pattern : {"ttyUSB*", "ttyACM*"}) {
        for (const QString &path : devices(root, pattern))
            ports.push_back({shown(root, path), QString()});
    }
    for (const QString &path : devices(root, "ttyS*")) {
        if (hasUart(root, QFileInfo(path).fileName()))
            ports.push_back({shown(root, path), QString()});
    }
    return ports;
}

QString permissionAdvice(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    struct stat st;
    // Only a denied access is explained: a port that can be read and written, or one that is
    // missing, gives an empty text. errno has to be tested before stat, which may change it.
    if (access(file.constData(), R_OK | W_OK) == 0 || errno != EACCES
        || stat(file.constData(), &st) != 0)
        return QString();
    const group *owner = getgrgid(st.st_gid);
    const QString name =
        owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(st.st_gid);
    // Joining the group helps only when it has both read and write. Mode 640 gives it read alone,
    // so the masked bits are 040 instead of 060 and the text names mode 640; the padding keeps
    // three digits, as in 040.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return QString::fromLatin1("the port's group %1 may not read and write it either "
                                   "(mode %2): ask whoever set up the device")
            .arg(name, QString::number(st.st_mode & 0777, 8).rightJustified(3, QLatin1Char('0')));
    // Access was refused above, so a membership found in the database is one this process did not
    // get at login.
    if (listedInGroup(st.st_gid))
        return QString::fromLatin1("the port belongs to group %1, which %2 joined after "
                                   "logging in: log out and in again (or run 'newgrp %1')")
            .arg(name, userName());
    return QString::fromLatin1("the port belongs to group %1: join it with 'sudo usermod -aG "
                               "%1 %2', then log out and in again")
        .arg(name, userName());
}

} // namespace host
