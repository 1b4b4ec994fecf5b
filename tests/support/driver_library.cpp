#include "tests/support/driver_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

template <typename Fn>
void resolve(void *handle, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn)
        ADD_FAILURE() << "export " << name << " not found";
}

} // namespace

DriverLibrary::DriverLibrary()
{
    // RTLD_LOCAL and a matching dlclose give every instance its own load.
    handle = dlopen(BRENLOW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "cannot load " << BRENLOW_LIBRARY_PATH << ": " << dlerror();
        return;
    }
    resolve(handle, "SetComInfo", SetComInfo);
    resolve(handle, "RegistCallBackFuncIntf", RegistCallBackFuncIntf);
    resolve(handle, "FlashLocalRegister", FlashLocalRegister);
    resolve(handle, "QueryFinishFlag", QueryFinishFlag);
    resolve(handle, "PLCAddressChangeIntef", PLCAddressChangeIntef);
    resolve(handle, "GetRegisterData", GetRegisterData);
    resolve(handle, "SetRegisterData", SetRegisterData);
    resolve(handle, "AddListReadVar", AddListReadVar);
    resolve(handle, "AddListWriteVar", AddListWriteVar);
    resolve(handle, "AddListOnceReadVar", AddListOnceReadVar);
    resolve(handle, "ReCreatReadVarList", ReCreatReadVarList);
    resolve(handle, "ComCommunication", ComCommunication);
    resolve(handle, "DataCom", DataCom);
}

DriverLibrary::~DriverLibrary()
{
    if (handle)
        dlclose(handle);
}
