// Loads the built libbrenlow by its exported names, as a host does. Every
// load constructs a fresh driver state object and the destructor unloads it
// again, so each test or benchmark starts from a driver just loaded.
#ifndef BRENLOW_TEST_DRIVER_LIBRARY_H
#define BRENLOW_TEST_DRIVER_LIBRARY_H

#include "driver/brenlow.h"
#include "tests/support/library_loading.h"

#include <string>

class DriverLibrary
{
public:
    DriverLibrary()
    {
        handle = loadLibrary(BRENLOW_LIBRARY_PATH, &error_);
        if (!handle)
            return;
        resolve("SetComInfo", SetComInfo);
        resolve("RegistCallBackFuncIntf", RegistCallBackFuncIntf);
        resolve("FlashLocalRegister", FlashLocalRegister);
        resolve("QueryFinishFlag", QueryFinishFlag);
        resolve("PLCAddressChangeIntef", PLCAddressChangeIntef);
        resolve("GetRegisterData", GetRegisterData);
        resolve("SetRegisterData", SetRegisterData);
        resolve("AddListReadVar", AddListReadVar);
        resolve("AddListWriteVar", AddListWriteVar);
        resolve("AddListOnceReadVar", AddListOnceReadVar);
        resolve("ReCreatReadVarList", ReCreatReadVarList);
        resolve("ComCommunication", ComCommunication);
        resolve("DataCom", DataCom);
    }

    ~DriverLibrary()
    {
        if (handle)
            unloadLibrary(handle);
    }

    // True when the library and every export were found; error() says why not.
    bool loaded() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    void *handle = nullptr;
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
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    template <typename Fn>
    void resolve(const char *name, Fn &fn)
    {
        fn = reinterpret_cast<Fn>(librarySymbol(handle, name));
        if (!fn && error_.empty())
            error_ = std::string("export ") + name + " not found in " BRENLOW_LIBRARY_PATH;
    }

    std::string error_;
};

#endif
