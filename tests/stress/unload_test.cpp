// Unloading the library while work is queued and a frame is in flight
// releases every record. The records share the host's strings and arrays, so
// those are shared while the driver holds them and unshared once it has let
// go; under asan, LeakSanitizer also fails the run for any record left.
#include "tests/support/driver_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Unload, ReleasesEveryQueuedRecord)
{
    const QString name = QString::fromLatin1("D");
    const QString address = QString::fromLatin1("100");
    const QByteArray data(4, '\x11');
    ASSERT_TRUE(name.isDetached() && address.isDetached() && data.isDetached());

    ComInfo com;
    std::memset(&com, 0, sizeof com);
    com.maxUnitsPerFrame = 8;
    com.defaultStation = 1;
    com.retryLimit = 2;
    com.writeMode = 2;
    {
        DriverLibrary lib;
        ASSERT_TRUE(lib.loaded()) << lib.error();
        lib.SetComInfo(&com);
        {
            VarRecord var;
            var.areaName = name;
            var.address = address;
            var.areaType = 7;
            var.start = 100;
            var.count = 2;
            var.data = data;
            HostVarItem item = {};
            item.areaType = 7;
            item.address = address;
            item.areaName = name;
            item.count = 20;
            QList<HostVarItem *> items;
            items.append(&item);

            ASSERT_GT(lib.ReCreatReadVarList(&items), 0);
            lib.AddListReadVar(&var);
            for (int i = 0; i < 6; ++i) {
                var.start = 100 + i % 3;
                lib.AddListWriteVar(&var, i % 2);
            }
            ASSERT_GT(lib.SetRegisterData(name, 7, address, 0, data, 2, 1, 2), 0);
            var.start = 100;
            lib.AddListOnceReadVar(&var, 1);
            VarRecord once = var;
            once.tagSub = 5;
            ASSERT_GT(lib.AddListOnceReadVar(&once, 0), 0);

            // One write completes, so lastDone holds its strings; the next
            // frame stays in flight.
            ASSERT_NE(lib.ComCommunication(), nullptr);
            const QByteArray ack(1, '\x06');
            ASSERT_EQ(lib.DataCom(&ack, 1)->status, 1);
            ASSERT_NE(lib.ComCommunication(), nullptr);
        }
        EXPECT_FALSE(name.isDetached()) << "the driver's records share the area name";
        EXPECT_FALSE(address.isDetached());
        EXPECT_FALSE(data.isDetached());
    }
    EXPECT_TRUE(name.isDetached()) << "a record still holds the area name";
    EXPECT_TRUE(address.isDetached()) << "a record still holds the address";
    EXPECT_TRUE(data.isDetached()) << "a record still holds the data";
}

} // namespace
