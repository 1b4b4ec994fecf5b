// The driver library, loaded at run time and reached only by its exported names.
#ifndef BRENLOW_HOST_DRIVER_API_H
#define BRENLOW_HOST_DRIVER_API_H

#include "driver/brenlow.h"
#include "host/platform/library_loader.h"

#include "host/cli/options.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

class DriverApi
{
public:
    DriverApi() = default;

    // Loads the library and resolves all thirteen exports; empty on success,
    // else why not.
    QString load(const QString &path);
    QString path() const { return path_; }

    SetComInfoFn SetComInfo = nullptr;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    FlashLocalRegisterFn FlashLocalRegister = nullptr;
    QueryFinishFlagFn QueryFinishFlag = nullptr;
    PLCAddressChangeIntefFn PLCAddressChangeIntef = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;
    AddListReadVarFn AddListReadVar = nullptr;
    AddListWriteVarFn AddListWriteVar = nullptr;
    AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;

private:
    DriverApi(const DriverApi &) = delete;
    DriverApi &operator=(const DriverApi &) = delete;

    LoadedLibrary library_;
    QString path_;
};

// Where to look for the library when --lib is not given: the install layout
// beside the program first, then the build tree it was built in.
QStringList defaultLibraryPaths();

// The given path, or the first of the defaults that exists; else empty and
// *error names what was looked for and where.
QString locate(const QString &given, const QStringList &defaults, const char *what, QString *error);

// The driver must read every address as the host does before anything is
// queued; empty when it does, else the first that differs.
QString crossCheckAll(DriverApi &driver, const Options &options);

} // namespace host

#endif
