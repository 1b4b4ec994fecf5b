// The exported interface as a host sees it: each test loads the library
// afresh, so it starts from the state of a newly loaded driver.
#include "tests/support/driver_library.h"
#include "tests/support/loop_driver.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// Results the host's callback was given, by (tagId, tagSub).
std::map<std::pair<int, int>, std::vector<int>> onceResults;

int BRENLOW_CALL recordOnceResult(int, int tagId, int tagSub, int result)
{
    // Results are appended and not overwritten, so comparing with a one-element vector also proves
    // that the callback ran just once for that read.
    onceResults[std::make_pair(tagId, tagSub)].push_back(result);
    return 0;
}

class Exports : public ::testing::Test
{
protected:
    // A non-zero pattern makes any field the library clears or changes stand out. Tests that
    // exchange frames zero the struct first and then set the limits they need.
    Exports() { memset(&com, 0x5A, sizeof com); }

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls into a
    // library that did not load.
    void SetUp() override { ASSERT_TRUE(lib.loaded()) << lib.error(); }

    DriverLibrary lib;
    // The library works on this struct itself, not on a copy: tests change writeMode after
    // attaching and read retryCount back from here.
    ComInfo com;
};

TEST_F(Exports, QueryFinishFlagIsAlwaysOne)
{
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    lib.SetComInfo(&com);
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
}

TEST_F(Exports, OperationsThatNeedComInfoRefuseBeforeItIsAttached)
{
    VarRecord var;
    var.areaName = text("D");
    var.address = text("100");
    var.areaType = AreaD;
    var.count = 2;
    EXPECT_EQ(lib.AddListOnceReadVar(&var, 0), 0);
    EXPECT_EQ(lib.SetRegisterData(text("D"), AreaD, text("100"), 0, QByteArray(4, 'x'), 2, 0, 0),
              0);
    QList<HostVarItem *> items;
    HostVarItem d100 = item(AreaD, 100, 2);
    items.append(&d100);
    EXPECT_EQ(lib.ReCreatReadVarList(&items), 0);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    // Unlike the calls above, DataCom has an answer even without settings: a record with status 1,
    // not null.
    VarRecord *done = lib.DataCom(nullptr, 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(lib.DataCom(nullptr, 0), done) << "always the same lastDone";
}

// A host that detaches its settings with a frame in flight (SetComInfo with
// null) gets no frame to send and no completion until it attaches them again.
TEST_F(Exports, DetachedSettingsHoldTheFrameInFlight)
{
    memset(&com, 0, sizeof com);
    com.maxUnitsPerFrame = 8;
    com.retryLimit = 2;
    lib.SetComInfo(&com);
    QList<HostVarItem *> items;
    HostVarItem d100 = item(AreaD, 100, 1);
    items.append(&d100);
    ASSERT_EQ(lib.ReCreatReadVarList(&items), 1);
    FrameRecord *frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    VarRecord *done = lib.DataCom(nullptr, 0);
    ASSERT_EQ(done->status, 0) << "first reply missing: sent again";
    // Copied by value, because DataCom hands out the same record each time and a later call could
    // change what done points to.
    const VarRecord before = *done;

    lib.SetComInfo(nullptr);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    // "D" 100 reads 0x1234; an empty reply, a correct one: neither is taken.
    const QByteArray replies[] = {QByteArray(),
                                  QByteArray("\x02"
                                             "3412\x03"
                                             "CD",
                                             8)};
    // The second reply's check digits are the byte sum of "3412" and ETX: 0x33 + 0x34 + 0x31 +
    // 0x32 + 0x03 = 0xCD. Its literal is split because a hex escape would otherwise swallow the
    // digits that follow it.
    for (const QByteArray &reply : replies) {
        done = lib.DataCom(&reply, reply.size());
        EXPECT_EQ(done->status, 0) << "not finished: ask again";
        EXPECT_EQ(done->tagId, before.tagId);
        EXPECT_EQ(done->start, before.start);
        EXPECT_EQ(done->areaName, before.areaName);
    }
    EXPECT_EQ(com.retryCount, 1) << "the detached replies count no retry";
    QByteArray values;
    // Reading the image needs no attached settings, so it can show here that the correct reply was
    // not stored.
    ASSERT_EQ(lib.GetRegisterData(QString(), AreaD, text("100"), 0, values, 1), 1);
    EXPECT_EQ(values, QByteArray(2, '\0')) << "nothing decoded";

    lib.SetComInfo(&com);
    EXPECT_EQ(lib.ComCommunication(), frame) << "the same frame resumes";
    // The same bytes that were ignored while detached are now decoded; the word 0x1234 reaches the
    // host low byte first.
    done = lib.DataCom(&replies[1], replies[1].size());
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(done->start, 100);
    ASSERT_EQ(lib.GetRegisterData(QString(), AreaD, text("100"), 0, values, 1), 1);
    EXPECT_EQ(values, QByteArray("\x34\x12", 2));

    // Detached with nothing in flight: the last completion, status 1.
    lib.SetComInfo(nullptr);
    done = lib.DataCom(nullptr, 0);
    EXPECT_EQ(done->status, 1);
    EXPECT_EQ(done->start, 100);
}

// A one-shot read of which the full onceList took only some chunks is told
// as failed when its last queued chunk completes; the others as usual.
TEST_F(Exports, OneShotReadThatLostChunksIsReportedFailed)
{
    memset(&com, 0, sizeof com);
    // With one unit per frame each unit takes a list entry of its own, so a read of four needs
    // four places.
    com.maxUnitsPerFrame = 1;
    lib.SetComInfo(&com);
    // The map is global and outlives the freshly loaded library, so results of an earlier test
    // must go first.
    onceResults.clear();
    lib.RegistCallBackFuncIntf(recordOnceResult, 0);
    auto read = [this](int address, int count, int tagId) {
        VarRecord var;
        var.tagId = tagId;
        var.areaName = text("D");
        var.address = QString::number(address);
        var.areaType = AreaD;
        var.count = count;
        return lib.AddListOnceReadVar(&var, 0);
    };
    // These fill 1022 of 1024 places. The read of four then gets two chunks in, and the last read
    // none. Both return 1024, so the result tells the list's length and not whether the read was
    // taken.
    for (int i = 0; i < 1022; ++i)
        read(i, 1, 100 + i);
    EXPECT_EQ(read(2000, 4, 6), 1024) << "two chunks of four queued";
    EXPECT_EQ(read(3000, 1, 7), 1024) << "nothing queued";

    // After five one-shot reads in a row one call builds nothing.
    int exchanges = 0;
    // A single null frame may only be the pause after five one-shot reads; two in a row mean the
    // list is empty.
    for (int idle = 0; idle < 2;) {
        FrameRecord *frame = lib.ComCommunication();
        idle = frame ? 0 : idle + 1;
        if (!frame)
            continue;
        ASSERT_LT(++exchanges, 2000);
        const QByteArray reply = answerTo(*frame);
        ASSERT_EQ(lib.DataCom(&reply, reply.size())->status, 1);
    }
    EXPECT_EQ(exchanges, 1024);
    EXPECT_EQ(onceResults[std::make_pair(6, 0)], std::vector<int>{2});
    // Looked up with count, because operator[] would add an entry for tag 7 and spoil the size
    // check below.
    EXPECT_EQ(onceResults.count(std::make_pair(7, 0)), 0u) << "a read never queued is not told";
    EXPECT_EQ(onceResults[std::make_pair(100, 0)], std::vector<int>{1});
    EXPECT_EQ(onceResults[std::make_pair(1121, 0)], std::vector<int>{1});
    // The 1022 single reads and the shortened one with tag 6.
    EXPECT_EQ(onceResults.size(), 1023u);
}

TEST_F(Exports, SetComInfoClearsOnlyItsTwoFields)
{
    ComInfo before = com;
    lib.SetComInfo(&com);
    // Clearing the two fields in the earlier copy lets one memcmp cover the whole struct: a change
    // to any other byte fails it.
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
    QByteArray values;
    EXPECT_EQ(lib.GetRegisterData(QString(), AreaD, text("0"), 0, values, 4), 1);
    EXPECT_EQ(values, QByteArray(8, '\0'));

    lib.SetComInfo(&com);
    // Set after attaching and still effective. Mode 0 writes to the image only, so no controller
    // is needed to read the values back.
    com.writeMode = 0;
    const char written[] = {1, 0, 2, 0};
    EXPECT_EQ(
        lib.SetRegisterData(text("D"), AreaD, text("100"), 0, QByteArray(written, 4), 2, 0, 0), 1);
    QByteArray a, b;
    EXPECT_EQ(lib.GetRegisterData(text("D"), AreaD, text("100"), 0, a, 2), 1);
    EXPECT_EQ(lib.GetRegisterData(text("whatever"), AreaD, text("100"), 99, b, 2), 1);
    EXPECT_EQ(a, QByteArray(written, 4));
    EXPECT_EQ(a, b);
}

TEST_F(Exports, InvalidAddressLeavesTheHostArray)
{
    QByteArray values("keep");
    EXPECT_EQ(lib.GetRegisterData(text("SD"), AreaSD, text("100"), 0, values, 2), 0);
    EXPECT_EQ(lib.GetRegisterData(text("CV32"), AreaCV32, text("150"), 0, values, 2), 0);
    EXPECT_EQ(values, QByteArray("keep"));
    // Area 12 has no base, so "5" converts and the call returns 1, yet there is no store to copy
    // from. A result of 1 therefore does not prove that the array was filled.
    EXPECT_EQ(lib.GetRegisterData(QString(), 12, text("5"), 0, values, 2), 1);
    EXPECT_EQ(values, QByteArray("keep"));
}

TEST_F(Exports, AddressConversionIsExported)
{
    // Codes 0, 11 and 3 are X, CV32 and SM: octal 17 is 15, 255 - 200 is 55, and 7999 lies below
    // SM's base of 8000.
    EXPECT_EQ(lib.PLCAddressChangeIntef(0, text("17")), 15);
    EXPECT_EQ(lib.PLCAddressChangeIntef(11, text("255")), 55);
    EXPECT_EQ(lib.PLCAddressChangeIntef(3, text("7999")), -1);
}

// FlashLocalRegister only records its arguments: whatever they are, the
// settings, the image and the lists stay as they were.
TEST_F(Exports, FlashLocalRegisterLeavesSettingsImageAndListsAlone)
{
    memset(&com, 0, sizeof com);
    com.maxUnitsPerFrame = 8;
    com.retryLimit = 2;
    lib.SetComInfo(&com);
    // writeMode 0: the image only.
    ASSERT_EQ(lib.SetRegisterData(text("D"), AreaD, text("100"), 0, bytes({0x34, 0x12}), 1, 0, 0),
              1);
    ASSERT_EQ(lib.SetRegisterData(text("M"), AreaM, text("5"), 0, bytes({1}), 1, 0, 0), 1);
    QList<HostVarItem *> items;
    HostVarItem d100 = item(AreaD, 100, 1);
    items.append(&d100);
    ASSERT_EQ(lib.ReCreatReadVarList(&items), 1);
    // Taken after the setup calls, so that only changes made by FlashLocalRegister can show.
    const ComInfo settings = com;

    lib.FlashLocalRegister(AreaD, 100, 1);
    lib.FlashLocalRegister(-1, INT_MIN, INT_MAX);

    EXPECT_EQ(memcmp(&com, &settings, sizeof com), 0);
    QByteArray values;
    EXPECT_EQ(lib.GetRegisterData(text("D"), AreaD, text("100"), 0, values, 1), 1);
    EXPECT_EQ(values, bytes({0x34, 0x12}));
    // Bits are returned one byte each, so M5 is the sixth byte; reading its neighbours as well
    // would reveal a stray write.
    EXPECT_EQ(lib.GetRegisterData(text("M"), AreaM, text("0"), 0, values, 8), 1);
    EXPECT_EQ(values, bytes({0, 0, 0, 0, 0, 1, 0, 0}));
    const FrameRecord *frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr) << "the cyclic read is still queued";
    EXPECT_EQ(frame->var.areaType, AreaD);
    EXPECT_EQ(frame->var.start, 100);
    EXPECT_EQ(frame->var.count, 1);
}

} // namespace
