#include "host/run/driver_api.h"

#include <QtCore/QDir>

namespace host {

namespace {

template <typename Fn>
bool resolve(const LoadedLibrary &library, const char *name, Fn &fn, QStringList *missing)
{
    fn = reinterpret_cast<Fn>(library.symbol(name));
    if (!fn)
        missing->append(QLatin1String(name));
    return fn != nullptr;
}

} // namespace

QString DriverApi::load(const QString &path)
{
    const QString error = library_.open(path);
    if (!error.isEmpty())
        return QString::fromLatin1("cannot load the driver %1: %2").arg(path, error);
    path_ = path;
    QStringList missing;
    resolve(library_, "SetComInfo", SetComInfo, &missing);
    resolve(library_, "RegistCallBackFuncIntf", RegistCallBackFuncIntf, &missing);
    resolve(library_, "FlashLocalRegister", FlashLocalRegister, &missing);
    resolve(library_, "QueryFinishFlag", QueryFinishFlag, &missing);
    resolve(library_, "PLCAddressChangeIntef", PLCAddressChangeIntef, &missing);
    resolve(library_, "GetRegisterData", GetRegisterData, &missing);
    resolve(library_, "SetRegisterData", SetRegisterData, &missing);
    resolve(library_, "AddListReadVar", AddListReadVar, &missing);
    resolve(library_, "AddListWriteVar", AddListWriteVar, &missing);
    resolve(library_, "AddListOnceReadVar", AddListOnceReadVar, &missing);
    resolve(library_, "ReCreatReadVarList", ReCreatReadVarList, &missing);
    resolve(library_, "ComCommunication", ComCommunication, &missing);
    resolve(library_, "DataCom", DataCom, &missing);
    if (!missing.isEmpty())
        return QString::fromLatin1("the driver %1 lacks the exports %2")
            .arg(path, missing.join(QLatin1String(", ")));
    return QString();
}

QStringList defaultLibraryPaths()
{
    QStringList paths;
    for (const char *relative : {BRENLOW_HOST_INSTALLED_LIBRARY, BRENLOW_HOST_OTHER_LIBRARY})
        paths << QDir::cleanPath(programDirectory() + QLatin1Char('/') + QLatin1String(relative));
    return paths;
}

} // namespace host
