// brenlow: serial-link controller driver for HMI runtimes.
//
// The one public header: the records shared with the host, byte for byte in
// the host's 32-bit layout, and the exported C functions. The host reaches
// the driver only through these exports.
#ifndef BRENLOW_H
#define BRENLOW_H

// The version of the driver this header belongs to (that of the library's
// version resource and of the build's project()).
#define BRENLOW_VERSION_MAJOR 0
#define BRENLOW_VERSION_MINOR 1
#define BRENLOW_VERSION_PATCH 0
#define BRENLOW_VERSION_STRING "0.1.0"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <stddef.h>

#if defined(_WIN32)
#define BRENLOW_CALL __cdecl
#if defined(BRENLOW_BUILDING)
#define BRENLOW_API __declspec(dllexport)
#else
#define BRENLOW_API __declspec(dllimport)
#endif
#else
#define BRENLOW_CALL
#define BRENLOW_API __attribute__((visibility("default")))
#endif

// The host's communication settings. The host owns and keeps it; the driver
// keeps a pointer and touches only the named fields. All fields are plain
// 32-bit integers; the reserved ones belong to the host.
struct ComInfo
{
    qint32 hostReserved0[4];
    qint32 maxUnitsPerFrame; // words (word areas) or bytes (bit areas) per request
    qint32 hostReserved1;
    qint32 defaultStation;
    qint32 retryLimit;
    qint32 retryCount;
    qint32 perVarStation;
    qint32 zeroOnAttachA;
    qint32 framesPerRequest;
    qint32 framesDone;
    qint32 zeroOnAttachB;
    qint32 forwardMode; // non-zero: binary forwarding frames
    qint32 localNode;
    qint32 writeMode; // WriteModeDevice: SetRegisterData writes to the device
    qint32 cycleDone;
    qint32 callbackContext;
};

// One variable or request: 60 bytes on the host's ABI.
struct VarRecord
{
    qint32 tagId = 0;
    qint32 tagSub = 0;
    qint32 isWrite = 0;
    qint32 forwardFlag = 0;
    qint32 nodeId = 0;
    qint32 status = 0;
    QString areaName;
    QString address;
    qint32 areaType = 0;
    qint32 start = 0;
    qint32 station = 0;
    qint32 count = 0;
    qint32 extA = 0;
    qint32 extB = 0;
    QByteArray data;
};

// One frame to transmit, read by the host in place: 92 bytes on the host's ABI.
struct FrameRecord
{
    QByteArray bytes;
    qint32 length = 0;
    qint32 replyLength = 0;
    qint32 dataOffset = 0;
    qint32 dataChars = 0;
    VarRecord var;
    qint32 reserved1 = 0;
    qint32 reserved2 = 0;
    qint32 reserved3 = 0;
};

// The host's variable item; the driver reads only the named fields.
struct HostVarItem
{
    quint8 hostReserved0;
    quint8 areaType;
    quint8 hostReserved1[6];
    QString address;
    QString areaName;
    qint32 count;
};

// Area codes, as VarRecord::areaType, HostVarItem::areaType and the areaType
// argument of the exports carry them.
enum BrenlowArea {
    AreaX = 0,
    AreaY = 1,
    AreaM = 2,
    AreaSM = 3,
    AreaS = 4,
    AreaT = 5,
    AreaC = 6,
    AreaD = 7,
    AreaSD = 8,
    AreaTV = 9,
    AreaCV = 10,
    AreaCV32 = 11
};

// ComInfo::writeMode that has SetRegisterData write to the device; any other
// value writes to the register image only.
enum BrenlowWriteMode { WriteModeDevice = 2 };

// The appendMode of AddListWriteVar and AddListOnceReadVar that appends the
// record as it is; any other value merges into the list.
enum BrenlowAppendMode { AppendModePlain = 1 };

// VarRecord::extA of a forwarded request whose first reply carries nothing
// to store.
enum BrenlowExtAMark { ExtAFirstReplyEmpty = -1 };

// The result a one-shot read's callback carries.
enum BrenlowOnceResult { OnceReadDone = 1, OnceReadFailed = 2 };

// Called with (ComInfo.callbackContext, tagId, tagSub, a BrenlowOnceResult)
// when a one-shot read completes.
typedef int(BRENLOW_CALL *HostCallback)(int context, int tagId, int tagSub, int result);

// On the host's 32-bit ABI every layout above is fixed byte for byte.
#define BRENLOW_ILP32_AT(Type, field, offset)                                                      \
    static_assert(sizeof(void *) != 4 || offsetof(Type, field) == (offset),                        \
                  #Type "::" #field " must sit at byte " #offset)
BRENLOW_ILP32_AT(ComInfo, maxUnitsPerFrame, 16);
BRENLOW_ILP32_AT(ComInfo, defaultStation, 24);
BRENLOW_ILP32_AT(ComInfo, retryLimit, 28);
BRENLOW_ILP32_AT(ComInfo, retryCount, 32);
BRENLOW_ILP32_AT(ComInfo, perVarStation, 36);
BRENLOW_ILP32_AT(ComInfo, zeroOnAttachA, 40);
BRENLOW_ILP32_AT(ComInfo, framesPerRequest, 44);
BRENLOW_ILP32_AT(ComInfo, framesDone, 48);
BRENLOW_ILP32_AT(ComInfo, zeroOnAttachB, 52);
BRENLOW_ILP32_AT(ComInfo, forwardMode, 56);
BRENLOW_ILP32_AT(ComInfo, localNode, 60);
BRENLOW_ILP32_AT(ComInfo, writeMode, 64);
BRENLOW_ILP32_AT(ComInfo, cycleDone, 68);
BRENLOW_ILP32_AT(ComInfo, callbackContext, 72);
BRENLOW_ILP32_AT(VarRecord, tagId, 0);
BRENLOW_ILP32_AT(VarRecord, tagSub, 4);
BRENLOW_ILP32_AT(VarRecord, isWrite, 8);
BRENLOW_ILP32_AT(VarRecord, forwardFlag, 12);
BRENLOW_ILP32_AT(VarRecord, nodeId, 16);
BRENLOW_ILP32_AT(VarRecord, status, 20);
BRENLOW_ILP32_AT(VarRecord, areaName, 24);
BRENLOW_ILP32_AT(VarRecord, address, 28);
BRENLOW_ILP32_AT(VarRecord, areaType, 32);
BRENLOW_ILP32_AT(VarRecord, start, 36);
BRENLOW_ILP32_AT(VarRecord, station, 40);
BRENLOW_ILP32_AT(VarRecord, count, 44);
BRENLOW_ILP32_AT(VarRecord, extA, 48);
BRENLOW_ILP32_AT(VarRecord, extB, 52);
BRENLOW_ILP32_AT(VarRecord, data, 56);
BRENLOW_ILP32_AT(FrameRecord, bytes, 0);
BRENLOW_ILP32_AT(FrameRecord, length, 4);
BRENLOW_ILP32_AT(FrameRecord, replyLength, 8);
BRENLOW_ILP32_AT(FrameRecord, dataOffset, 12);
BRENLOW_ILP32_AT(FrameRecord, dataChars, 16);
BRENLOW_ILP32_AT(FrameRecord, var, 20);
BRENLOW_ILP32_AT(FrameRecord, reserved1, 80);
BRENLOW_ILP32_AT(FrameRecord, reserved2, 84);
BRENLOW_ILP32_AT(FrameRecord, reserved3, 88);
BRENLOW_ILP32_AT(HostVarItem, areaType, 1);
BRENLOW_ILP32_AT(HostVarItem, address, 8);
BRENLOW_ILP32_AT(HostVarItem, areaName, 12);
BRENLOW_ILP32_AT(HostVarItem, count, 16);
static_assert(sizeof(void *) != 4 || sizeof(VarRecord) == 60, "VarRecord must be 60 bytes");
static_assert(sizeof(void *) != 4 || sizeof(FrameRecord) == 92, "FrameRecord must be 92 bytes");
static_assert(sizeof(ComInfo) == 76, "ComInfo must be 76 bytes");
#undef BRENLOW_ILP32_AT

extern "C" {

BRENLOW_API void BRENLOW_CALL SetComInfo(ComInfo *info);
BRENLOW_API void BRENLOW_CALL RegistCallBackFuncIntf(HostCallback callback, int userValue);
BRENLOW_API void BRENLOW_CALL FlashLocalRegister(int first, int second, int third);
BRENLOW_API int BRENLOW_CALL QueryFinishFlag();
BRENLOW_API int BRENLOW_CALL PLCAddressChangeIntef(int areaType, const QString &address);
BRENLOW_API int BRENLOW_CALL GetRegisterData(const QString &areaName, int areaType,
                                             const QString &address, int station,
                                             QByteArray &values, int count);
BRENLOW_API int BRENLOW_CALL SetRegisterData(const QString &areaName, int areaType,
                                             const QString &address, int station,
                                             const QByteArray &values, int count, int tagId,
                                             int tagSub);
BRENLOW_API int BRENLOW_CALL AddListReadVar(VarRecord *var);
BRENLOW_API int BRENLOW_CALL AddListWriteVar(VarRecord *var, int appendMode);
BRENLOW_API int BRENLOW_CALL AddListOnceReadVar(VarRecord *var, int appendMode);
BRENLOW_API int BRENLOW_CALL ReCreatReadVarList(const QList<HostVarItem *> *items);
BRENLOW_API FrameRecord *BRENLOW_CALL ComCommunication();
BRENLOW_API VarRecord *BRENLOW_CALL DataCom(const QByteArray *reply, int length);

} // extern "C"

// The exports by name, each as X(name), for hosts that resolve them at run
// time.
#define BRENLOW_EXPORTS(X)                                                                         \
    X(SetComInfo)                                                                                  \
    X(RegistCallBackFuncIntf)                                                                      \
    X(FlashLocalRegister)                                                                          \
    X(QueryFinishFlag)                                                                             \
    X(PLCAddressChangeIntef)                                                                       \
    X(GetRegisterData)                                                                             \
    X(SetRegisterData)                                                                             \
    X(AddListReadVar)                                                                              \
    X(AddListWriteVar)                                                                             \
    X(AddListOnceReadVar)                                                                          \
    X(ReCreatReadVarList)                                                                          \
    X(ComCommunication)                                                                            \
    X(DataCom)

// Pointer types of the exports: SetComInfoFn, ...
#define BRENLOW_EXPORT_TYPE(name) typedef decltype(&name) name##Fn;
BRENLOW_EXPORTS(BRENLOW_EXPORT_TYPE)
#undef BRENLOW_EXPORT_TYPE

// Outcome codes carried in VarRecord::status. Failure codes get a tag offset
// added: 1 + tagId for tagId 0 to 11, otherwise 1.
enum BrenlowStatus {
    StatusRetry = 0,
    StatusOk = 1,
    StatusBadReply = 10,
    StatusNoReply = 40,
    StatusBadLength = 70,
    StatusForwardOk = 100,
    StatusForwardBadReply = 110,
    StatusForwardNoReply = 140,
    StatusForwardBadLength = 170
};

#endif // BRENLOW_H
