#include "host/driver_api.h"

#include <QtCore/QFile>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace host {

namespace {

template <typename Fn>
bool resolve(void *handle, const char *name, Fn &fn, QStringList *missing)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn)
        missing->append(QLatin1String(name));
    return fn != nullptr;
}

} // namespace

DriverApi::~DriverApi()
{
    if (handle_)
        dlclose(handle_);
}

QString DriverApi::load(const QString &path)
{
    handle_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        return QString::fromLatin1("cannot load the driver %1: %2")
            .arg(path, QString::fromLocal8Bit(dlerror()));
    path_ = path;
    QStringList missing;
    resolve(handle_, "SetComInfo", SetComInfo, &missing);
    resolve(handle_, "RegistCallBackFuncIntf", RegistCallBackFuncIntf, &missing);
    resolve(handle_, "FlashLocalRegister", FlashLocalRegister, &missing);
    resolve(handle_, "QueryFinishFlag", QueryFinishFlag, &missing);
    resolve(handle_, "PLCAddressChangeIntef", PLCAddressChangeIntef, &missing);
    resolve(handle_, "GetRegisterData", GetRegisterData, &missing);
    resolve(handle_, "SetRegisterData", SetRegisterData, &missing);
    resolve(handle_, "AddListReadVar", AddListReadVar, &missing);
    resolve(handle_, "AddListWriteVar", AddListWriteVar, &missing);
    resolve(handle_, "AddListOnceReadVar", AddListOnceReadVar, &missing);
    resolve(handle_, "ReCreatReadVarList", ReCreatReadVarList, &missing);
    resolve(handle_, "ComCommunication", ComCommunication, &missing);
    resolve(handle_, "DataCom", DataCom, &missing);
    if (!missing.isEmpty())
        return QString::fromLatin1("the driver %1 lacks the exports %2")
            .arg(path, missing.join(QLatin1String(", ")));
    return QString();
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

QStringList defaultLibraryPaths()
{
    QStringList paths;
    paths << programDirectory() + QLatin1String("/" BRENLOW_HOST_INSTALLED_LIBRARY);
    paths << QString::fromLatin1(BRENLOW_HOST_BUILD_LIBRARY);
    return paths;
}

} // namespace host
