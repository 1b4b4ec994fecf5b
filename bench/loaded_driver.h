// The built driver library, loaded by its exported names as a host loads it.
// Every load constructs a fresh driver state object; the destructor unloads
// it again, so each benchmark starts from a driver just loaded.
#ifndef BRENLOW_BENCH_LOADED_DRIVER_H
#define BRENLOW_BENCH_LOADED_DRIVER_H

#include "driver/brenlow.h"

#include <dlfcn.h>

#include <string>

namespace bench {

class LoadedDriver
{
public:
    LoadedDriver() : m_handle(dlopen(BRENLOW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_handle) {
            m_error = dlerror();
            return;
        }
        resolve("SetComInfo", SetComInfo);
        resolve("RegistCallBackFuncIntf", RegistCallBackFuncIntf);
        resolve("GetRegisterData", GetRegisterData);
        resolve("SetRegisterData", SetRegisterData);
        resolve("AddListReadVar", AddListReadVar);
        resolve("AddListWriteVar", AddListWriteVar);
        resolve("AddListOnceReadVar", AddListOnceReadVar);
        resolve("ReCreatReadVarList", ReCreatReadVarList);
        resolve("ComCommunication", ComCommunication);
        resolve("DataCom", DataCom);
    }

    ~LoadedDriver()
    {
        if (m_handle)
            dlclose(m_handle);
    }

    // Empty when the library and every export were found.
    const std::string &error() const { return m_error; }

    SetComInfoFn SetComInfo = nullptr;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    GetRegisterDataFn GetRegisterData = nullptr;
    SetRegisterDataFn SetRegisterData = nullptr;
    AddListReadVarFn AddListReadVar = nullptr;
    AddListWriteVarFn AddListWriteVar = nullptr;
    AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    ComCommunicationFn ComCommunication = nullptr;
    DataComFn DataCom = nullptr;

private:
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    template <typename Fn>
    void resolve(const char *name, Fn &fn)
    {
        fn = reinterpret_cast<Fn>(dlsym(m_handle, name));
        if (!fn && m_error.empty())
            m_error = std::string("export ") + name + " not found in " BRENLOW_LIBRARY_PATH;
    }

    void *m_handle;
    std::string m_error;
};

} // namespace bench

#endif
