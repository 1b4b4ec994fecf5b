// The exported interface as a host sees it: each test loads the library
// afresh, so it starts from the state of a newly loaded driver.
#include "tests/support/driver_library.h"

#include <gtest/gtest.h>

namespace {

class Exports : public ::testing::Test
{
protected:
    Exports() { memset(&com, 0x5A, sizeof com); }

    QString text(const char *s) { return QString::fromLatin1(s); }

    DriverLibrary lib;
    ComInfo com;
};

TEST_F(Exports, QueryFinishFlagIsAlwaysOne)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    lib.SetComInfo(&com);
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
}

TEST_F(Exports, OperationsThatNeedComInfoRefuseBeforeItIsAttached)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    VarRecord var;
    var.areaName = text("D");
    var.address = text("100");
    var.areaType = 7;
    var.count = 2;
    EXPECT_EQ(lib.AddListOnceReadVar(&var, 0), 0);
    EXPECT_EQ(lib.SetRegisterData(text("D"), 7, text("100"), 0, QByteArray(4, 'x'), 2, 0, 0), 0);
    QList<HostVarItem *> items;
    HostVarItem item = {};
    item.areaType = 7;
    item.address = text("100");
    item.areaName = text("D");
    item.count = 2;
    items.append(&item);
    EXPECT_EQ(lib.ReCreatReadVarList(&items), 0);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    VarRecord *done = lib.DataCom(nullptr, 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(lib.DataCom(nullptr, 0), done) << "always the same lastDone";
}

// A host that detaches its settings with a frame in flight (SetComInfo with
// null) gets no frame to send and no completion until it attaches them again.
TEST_F(Exports, DetachedSettingsHoldTheFrameInFlight)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    memset(&com, 0, sizeof com);
    com.maxUnitsPerFrame = 8;
    com.retryLimit = 2;
    lib.SetComInfo(&com);
    QList<HostVarItem *> items;
    HostVarItem item = {};
    item.areaType = 7;
    item.address = text("100");
    item.areaName = text("D");
    item.count = 1;
    items.append(&item);
    ASSERT_EQ(lib.ReCreatReadVarList(&items), 1);
    FrameRecord *frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    VarRecord *done = lib.DataCom(nullptr, 0);
    ASSERT_EQ(done->status, 0) << "first reply missing: sent again";
    const VarRecord before = *done;

    lib.SetComInfo(nullptr);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    // "D" 100 reads 0x1234; an empty reply, a correct one: neither is taken.
    const QByteArray replies[] = {QByteArray(),
                                  QByteArray("\x02"
                                             "3412\x03"
                                             "CD",
                                             8)};
    for (const QByteArray &reply : replies) {
        done = lib.DataCom(&reply, reply.size());
        EXPECT_EQ(done->status, 0) << "not finished: ask again";
        EXPECT_EQ(done->tagId, before.tagId);
        EXPECT_EQ(done->start, before.start);
        EXPECT_EQ(done->areaName, before.areaName);
    }
    EXPECT_EQ(com.retryCount, 1) << "the detached replies count no retry";
    QByteArray values;
    ASSERT_EQ(lib.GetRegisterData(QString(), 7, text("100"), 0, values, 1), 1);
    EXPECT_EQ(values, QByteArray(2, '\0')) << "nothing decoded";

    lib.SetComInfo(&com);
    EXPECT_EQ(lib.ComCommunication(), frame) << "the same frame resumes";
    done = lib.DataCom(&replies[1], replies[1].size());
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(done->start, 100);
    ASSERT_EQ(lib.GetRegisterData(QString(), 7, text("100"), 0, values, 1), 1);
    EXPECT_EQ(values, QByteArray("\x34\x12", 2));

    // Detached with nothing in flight: the last completion, status 1.
    lib.SetComInfo(nullptr);
    done = lib.DataCom(nullptr, 0);
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(done->start, 100);
}

TEST_F(Exports, SetComInfoClearsOnlyItsTwoFields)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    ComInfo before = com;
    lib.SetComInfo(&com);
    before.zeroOnAttachA = 0;
    before.zeroOnAttachB = 0;
    EXPECT_EQ(memcmp(&before, &com, sizeof com), 0);

    ComInfo second;
    memset(&second, 0x33, sizeof second);
    lib.SetComInfo(&second);
    EXPECT_EQ(second.zeroOnAttachA, 0);
    EXPECT_EQ(second.zeroOnAttachB, 0);
    EXPECT_EQ(second.retryLimit, 0x33333333);
}

TEST_F(Exports, RegisterImageStartsZeroAndIgnoresNameAndStation)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    QByteArray values;
    EXPECT_EQ(lib.GetRegisterData(QString(), 7, text("0"), 0, values, 4), 1);
    EXPECT_EQ(values, QByteArray(8, '\0'));

    lib.SetComInfo(&com);
    com.writeMode = 0;
    const char written[] = {1, 0, 2, 0};
    EXPECT_EQ(lib.SetRegisterData(text("D"), 7, text("100"), 0, QByteArray(written, 4), 2, 0, 0),
              1);
    QByteArray a, b;
    EXPECT_EQ(lib.GetRegisterData(text("D"), 7, text("100"), 0, a, 2), 1);
    EXPECT_EQ(lib.GetRegisterData(text("whatever"), 7, text("100"), 99, b, 2), 1);
    EXPECT_EQ(a, QByteArray(written, 4));
    EXPECT_EQ(a, b);
}

TEST_F(Exports, InvalidAddressLeavesTheHostArray)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    QByteArray values("keep");
    EXPECT_EQ(lib.GetRegisterData(text("SD"), 8, text("100"), 0, values, 2), 0);
    EXPECT_EQ(lib.GetRegisterData(text("CV32"), 11, text("150"), 0, values, 2), 0);
    EXPECT_EQ(values, QByteArray("keep"));
    EXPECT_EQ(lib.GetRegisterData(QString(), 12, text("5"), 0, values, 2), 1);
    EXPECT_EQ(values, QByteArray("keep"));
}

TEST_F(Exports, AddressConversionIsExported)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    EXPECT_EQ(lib.PLCAddressChangeIntef(0, text("17")), 15);
    EXPECT_EQ(lib.PLCAddressChangeIntef(11, text("255")), 55);
    EXPECT_EQ(lib.PLCAddressChangeIntef(3, text("7999")), -1);
}

TEST_F(Exports, FlashLocalRegisterHasNoVisibleEffect)
{
    ASSERT_TRUE(lib.loaded()) << lib.error();
    lib.FlashLocalRegister(1, 2, 3);
    QByteArray values;
    EXPECT_EQ(lib.GetRegisterData(QString(), 7, text("0"), 0, values, 1), 1);
    EXPECT_EQ(values, QByteArray(2, '\0'));
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
}

} // namespace
