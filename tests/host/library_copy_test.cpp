// Each opening of the driver as a copy of its own holds its own state: a
// read list given to one copy is not another's, as it is when they share
// (POSIX; Windows makes no such copy).
#include "host/run/driver_api.h"

#include <gtest/gtest.h>

#include <QtCore/QList>

namespace {

struct Opened
{
    host::DriverApi api;
    ComInfo com = ComInfo();
};

// The library loaded with its settings attached: empty, or why not.
QString open(Opened *d, host::LoadAs as)
{
    const QString error = d->api.load(QString::fromLatin1(BRENLOW_LIBRARY_PATH), as);
    if (!error.isEmpty())
        return error;
    d->com.maxUnitsPerFrame = 32;
    d->com.retryLimit = 1;
    d->com.writeMode = WriteModeDevice;
    d->api.SetComInfo(&d->com);
    return QString();
}

// Gives a one-variable read list to the first and asks each for a frame.
void frames(host::LoadAs as, bool *first, bool *second)
{
    Opened a, b;
    ASSERT_EQ(open(&a, as), QString());
    ASSERT_EQ(open(&b, as), QString());
    HostVarItem item = HostVarItem();
    item.areaType = AreaD;
    item.address = QString::fromLatin1("100");
    item.areaName = QString::fromLatin1("D");
    item.count = 1;
    QList<HostVarItem *> list;
    list.append(&item);
    ASSERT_GT(a.api.ReCreatReadVarList(&list), 0);
    const FrameRecord *fa = a.api.ComCommunication();
    const FrameRecord *fb = b.api.ComCommunication();
    *first = fa && fa->length > 0;
    *second = fb && fb->length > 0;
}

#if defined(_WIN32)
TEST(LibraryCopy, noCopyOfItsOwnOnWindows)
{
    host::DriverApi api;
    EXPECT_NE(api.load(QString::fromLatin1(BRENLOW_LIBRARY_PATH), host::LoadAs::OwnCopy),
              QString());
}
#else
TEST(LibraryCopy, eachCopyHoldsItsOwnReadList)
{
    bool first = false, second = true;
    frames(host::LoadAs::OwnCopy, &first, &second);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}
#endif

TEST(LibraryCopy, sharedOpeningsHoldOneReadList)
{
    bool first = false, second = false;
    frames(host::LoadAs::Shared, &first, &second);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

} // namespace
