// Loads the built libbrenlow by its exported names, as a host does, so each
// test gets a freshly constructed driver.
#ifndef BRENLOW_TEST_DRIVER_LIBRARY_H
#define BRENLOW_TEST_DRIVER_LIBRARY_H

#include "driver/brenlow.h"

struct DriverLibrary
{
    DriverLibrary();   // loads BRENLOW_LIBRARY_PATH; fails the test if it cannot
    ~DriverLibrary();  // unloads, destroying the driver's state object

    bool loaded() const { return handle != nullptr; }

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
};

#endif
