// host_loop: the smallest complete host of the brenlow driver, for vendors
// who drive the library from their own runtime. It uses only the public
// header brenlow.h (and QtCore, whose types the records carry).
//
//   host_loop LIBRARY PORT        e.g. host_loop ./brenlow.dll COM3
//                                      host_loop /usr/lib/i386-linux-gnu/libbrenlow.so /dev/ttyUSB0
//
// It loads the library, attaches its settings, registers the callback, hands
// over two screen variables (D100, two words; M0, sixteen bits) and runs the
// communication loop on the main thread. A screen thread reads the values
// from the register image, writes D200 through the driver to the controller
// and reads it back with a one-shot read.
//
// The rules it keeps (docs/integration.md):
// - ComCommunication and DataCom belong to one thread, one after the other.
// - A frame from ComCommunication and the record DataCom returns stay valid
//   until the next DataCom call; read them before it.
// - GetRegisterData, SetRegisterData and the list operations may run on any
//   other thread.
// - The callback runs inside DataCom with the driver's list lock held: it may
//   not call back into the driver's list operations; it only notes the event.
#include "brenlow.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// ---- The line: its settings and the reply timeout ----

// The programming port: 9600 baud, 7 data bits, even parity, 1 stop bit
// (forwarding frames, with ComInfo.forwardMode, go at 8N1). Either way a
// character is 10 bits on the wire: start, 7 or 8 data, parity or not, stop.
const int Baud = 9600;
const int BitsPerCharacter = 10;
// The controller's turnaround allowance: how long it may take to begin its
// reply once the frame has arrived.
const int TurnaroundMs = 1000;

// How long to wait for the reply to a frame: the wire time of the frame and
// of its reply, rounded up, plus the turnaround.
int replyTimeoutMs(const FrameRecord &frame)
{
    const int characters = frame.length + frame.replyLength;
    const int wireMs = (characters * BitsPerCharacter * 1000 + Baud - 1) / Baud;
    return wireMs + TurnaroundMs;
}

// ---- The platform: the library and the serial port, one function each ----

#ifdef _WIN32
typedef HMODULE Library;
typedef HANDLE Port;
const Port NoPort = INVALID_HANDLE_VALUE;

Library loadLibrary(const char *path)
{
    return LoadLibraryA(path);
}

void *symbol(Library library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}

// Baud, 7 data bits, even parity, 1 stop bit: the programming port.
Port openPort(const char *name)
{
    const std::string path = std::string("\\\\.\\") + name;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (h == INVALID_HANDLE_VALUE || !GetCommState(h, &dcb))
        return NoPort;
    dcb.BaudRate = Baud;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = TRUE;
    SetCommState(h, &dcb);
    return h;
}

bool sendFrame(Port port, const char *bytes, int length)
{
    PurgeComm(port, PURGE_RXCLEAR); // a late answer to an earlier frame
    DWORD written = 0;
    return WriteFile(port, bytes, DWORD(length), &written, nullptr) && int(written) == length;
}

// Up to `wanted` bytes, waiting at most timeoutMs for all of them.
QByteArray receiveReply(Port port, int wanted, int timeoutMs)
{
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadTotalTimeoutConstant = DWORD(timeoutMs);
    SetCommTimeouts(port, &timeouts);
    QByteArray reply(wanted, '\0');
    DWORD got = 0;
    if (!ReadFile(port, reply.data(), DWORD(wanted), &got, nullptr))
        got = 0;
    reply.resize(int(got));
    return reply;
}
#else
typedef void *Library;
typedef int Port;
const Port NoPort = -1;

Library loadLibrary(const char *path)
{
    return dlopen(path, RTLD_NOW);
}

void *symbol(Library library, const char *name)
{
    return dlsym(library, name);
}

// Baud, 7 data bits, even parity, 1 stop bit: the programming port.
Port openPort(const char *name)
{
    const int fd = open(name, O_RDWR | O_NOCTTY);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0)
        return NoPort;
    cfmakeraw(&tio);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARODD | CSTOPB)) | CS7 | PARENB | CREAD | CLOCAL;
    static_assert(Baud == 9600, "B9600 below");
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool sendFrame(Port port, const char *bytes, int length)
{
    tcflush(port, TCIFLUSH); // a late answer to an earlier frame
    return write(port, bytes, size_t(length)) == length;
}

// Up to `wanted` bytes, waiting at most timeoutMs for all of them.
QByteArray receiveReply(Port port, int wanted, int timeoutMs)
{
    QByteArray reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {port, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(port, buffer, size_t(wanted - reply.size()));
        if (n <= 0)
            break;
        reply.append(buffer, int(n));
    }
    return reply;
}
#endif

// ---- The driver's exports, resolved by name ----

struct Driver
{
    SetComInfoFn SetComInfo;
    RegistCallBackFuncIntfFn RegistCallBackFuncIntf;
    ReCreatReadVarListFn ReCreatReadVarList;
    ComCommunicationFn ComCommunication;
    DataComFn DataCom;
    GetRegisterDataFn GetRegisterData;
    SetRegisterDataFn SetRegisterData;
    AddListOnceReadVarFn AddListOnceReadVar;
};

template <typename Fn>
bool resolve(Library library, const char *name, Fn *fn)
{
    *fn = reinterpret_cast<Fn>(symbol(library, name));
    if (!*fn)
        std::fprintf(stderr, "host_loop: the library has no export %s\n", name);
    return *fn != nullptr;
}

// The library stays loaded to the end of the program.
bool loadDriver(const char *path, Driver *d)
{
    const Library library = loadLibrary(path);
    if (!library) {
        std::fprintf(stderr, "host_loop: cannot load %s\n", path);
        return false;
    }
    return resolve(library, "SetComInfo", &d->SetComInfo)
        && resolve(library, "RegistCallBackFuncIntf", &d->RegistCallBackFuncIntf)
        && resolve(library, "ReCreatReadVarList", &d->ReCreatReadVarList)
        && resolve(library, "ComCommunication", &d->ComCommunication)
        && resolve(library, "DataCom", &d->DataCom)
        && resolve(library, "GetRegisterData", &d->GetRegisterData)
        && resolve(library, "SetRegisterData", &d->SetRegisterData)
        && resolve(library, "AddListOnceReadVar", &d->AddListOnceReadVar);
}

// ---- The host ----

const int OnceReadTag = 7;

std::atomic<bool> stopping(false);
std::atomic<int> onceReadResult(0); // 0 until the one-shot read completes

// Runs inside DataCom, under the driver's list lock: only note the result.
int BRENLOW_CALL onOnceRead(int /*context*/, int tagId, int /*tagSub*/, int result)
{
    if (tagId == OnceReadTag)
        onceReadResult = result;
    return 0;
}

// The communication loop: ComCommunication -> send -> receive -> DataCom.
void communicationLoop(const Driver &d, Port port)
{
    while (!stopping) {
        FrameRecord *frame = d.ComCommunication();
        if (!frame) { // nothing to send now: the cycle is done
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!sendFrame(port, frame->bytes.constData(), frame->length)) {
            std::fprintf(stderr, "host_loop: the port refused the frame\n");
            return;
        }
        const QByteArray reply = receiveReply(port, frame->replyLength, replyTimeoutMs(*frame));
        // frame is the driver's and gone after this call; the record it
        // returns lasts until the next one.
        const VarRecord *done = d.DataCom(&reply, reply.size());
        if (done->status != StatusOk && done->status != StatusRetry)
            std::fprintf(stderr, "host_loop: request %s%s ended with status %d\n",
                         qPrintable(done->areaName), qPrintable(done->address), done->status);
    }
}

// Words of "D" from the register image, as the screen shows them.
bool readWords(const Driver &d, const char *address, int count, int *words)
{
    QByteArray values;
    if (d.GetRegisterData(QString(), AreaD, QLatin1String(address), 0, values, count) != 1)
        return false;
    for (int i = 0; i < count; ++i) // two bytes per word, low byte first
        words[i] = quint8(values[2 * i]) | quint8(values[2 * i + 1]) << 8;
    return true;
}

bool waitFor(const std::atomic<int> &flag, int seconds)
{
    for (int i = 0; i < seconds * 100 && flag == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag != 0;
}

// The screen thread: reads, a device write and a one-shot read back.
int screen(const Driver &d, const ComInfo &info)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a few cycles
    int words[2];
    QByteArray bits;
    if (!readWords(d, "100", 2, words)
        || d.GetRegisterData(QString(), AreaM, QLatin1String("0"), 0, bits, 16) != 1)
        return 1;
    std::printf("D100: %d %d\nM0-15:", words[0], words[1]);
    for (int i = 0; i < 16; ++i) // one byte per bit
        std::printf(" %d", int(bits[i]));
    std::printf("\n");

    // WriteModeDevice: the write goes to the controller, queued on writeList.
    QByteArray values;
    values.append(char(words[0] + 1)).append(char((words[0] + 1) >> 8));
    if (d.SetRegisterData(QLatin1String("D"), AreaD, QLatin1String("200"), info.defaultStation,
                          values, 1, 0, 0)
        == 0)
        return 1;

    VarRecord once;
    once.tagId = OnceReadTag;
    once.areaName = QLatin1String("D");
    once.address = QLatin1String("200");
    once.areaType = AreaD;
    once.station = info.defaultStation;
    once.count = 1;
    if (d.AddListOnceReadVar(&once, 0) == 0 || !waitFor(onceReadResult, 10)
        || onceReadResult != OnceReadDone || !readWords(d, "200", 1, words))
        return 1;
    std::printf("D200 written and read back: %d\n", words[0]);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: host_loop LIBRARY PORT\n");
        return 2;
    }
    Driver d;
    if (!loadDriver(argv[1], &d))
        return 2;
    const Port port = openPort(argv[2]);
    if (port == NoPort) {
        std::fprintf(stderr, "host_loop: cannot open %s as a serial port\n", argv[2]);
        return 2;
    }

    // The settings record is the host's and must outlive the driver's use.
    static ComInfo info = {};
    info.maxUnitsPerFrame = 32;
    info.defaultStation = 0;
    info.retryLimit = 2;
    info.writeMode = WriteModeDevice;
    d.SetComInfo(&info);
    d.RegistCallBackFuncIntf(&onOnceRead, 0);

    // The screen's variables; the driver reads them during the call only.
    HostVarItem items[2] = {};
    items[0].areaType = AreaD;
    items[0].areaName = QLatin1String("D");
    items[0].address = QLatin1String("100");
    items[0].count = 2; // words
    items[1].areaType = AreaM;
    items[1].areaName = QLatin1String("M");
    items[1].address = QLatin1String("0");
    items[1].count = 16; // bits
    QList<HostVarItem *> list;
    list << &items[0] << &items[1];
    if (d.ReCreatReadVarList(&list) <= 0)
        return 1;

    int status = 1;
    std::thread screenThread([&] {
        status = screen(d, info);
        stopping = true;
    });
    communicationLoop(d, port);
    stopping = true;
    screenThread.join();
    if (status != 0)
        std::fprintf(stderr, "host_loop: the screen's reads or writes failed\n");
    return status;
}
