#include "gateway/line_run.h"

#include "host/output/messages.h"
#include "host/platform/platform_names.h"
#include "host/platform/port_lock.h"

namespace gateway {

namespace {

// How often a pump looks at writes held while the link is down, and at a
// port awaited. Otherwise it waits for the session's news, a write
// submitted or a link note held back.
const int PumpMs = 20;
// The wait's bound when nothing is due.
const int IdlePumpMs = 60000;

// A port missing or held by another program at the start is awaited as a
// lost one is; any other trouble with it is a usage error. The session's
// first attempt to open it again names the holder of a port in use.
bool awaitedPort(const host::SerialPort &port, const QString &error)
{
    if (port.exists())
        return error == host::PortLock::inUse(port.path());
    host::logMessage(QString::fromLatin1("port %1 is not there; waiting for it").arg(port.path()),
                     host::LogLevel::Warning);
    return true;
}

} // namespace

LineRun::LineRun(const GatewayLine &line, const QString &label)
    : line_(line),
      label_(label),
      port_(line_.host.portPath, line_.host.line),
      session_(driver_, port_, line_.host),
      queue_(session_),
      view_(session_),
      linkNotes_(std::chrono::seconds(LinkNoteIntervalS))
{
    // The link's lines are the gateway's own, held on a flaky line.
    session_.leaveSilenceUntold();
    // The view follows the session from its first screen on.
    session_.follow(&view_);
}

LineRun::~LineRun()
{
    stopClients();
}

QString LineRun::load(const QString &path, host::LoadAs as)
{
    const QString error = driver_.load(path, as);
    return error.isEmpty() ? host::crossCheckAddresses(driver_, line_.host) : error;
}

QString LineRun::start()
{
    QString error = port_.open();
    portSeen_ = error.isEmpty();
    if (!portSeen_ && !awaitedPort(port_, error))
        return error;
    error = session_.start();
    if (error.isEmpty())
        error = session_.screenReady();
    if (!error.isEmpty())
        return error;
    host::logMessage(QString::fromLatin1("%1polling %2 on %3")
                         .arg(label_, line_.screenPath, line_.host.portPath));
    return QString();
}

QString LineRun::startMqtt(const MqttSettings &common, const ModbusServer *modbus)
{
    MqttSettings settings = common;
    settings.prefix = line_.mqttPrefix;
    mqtt_.reset(new MqttLink(settings, line_.screen, line_.host.portPath, view_, queue_, modbus));
    // The link's copy is then the password's only one, which it wipes once
    // the client holds its own.
    settings.password.fill('\0');
    const QString error = mqtt_->start();
    // A completed read that changed what a point shows wakes the client's
    // thread at once.
    MqttLink *link = mqtt_.get();
    if (error.isEmpty())
        session_.setChangeNotice([link] { link->wake(); });
    return error;
}

void LineRun::wakeMqtt()
{
    if (mqtt_)
        mqtt_->wake();
}

void LineRun::startPump()
{
    pump_ = std::thread(&LineRun::pump, this);
}

ServedLine LineRun::served()
{
    return ServedLine{line_.unit, &line_.screen, &view_, &queue_, stopWaitMs(line_.host)};
}

int LineRun::waitMs()
{
    if (queue_.holding() || !portSeen_)
        return PumpMs;
    return linkNotes_.holding() ? host::millisecondsUntil(linkNotes_.dueAt()) + 1 : IdlePumpMs;
}

void LineRun::turn()
{
    session_.waitForChange(waitMs(), false);
    const bool up = view_.linkUp();
    const QString note = linkNotes_.note(up, host::Clock::now());
    if (!note.isEmpty())
        host::logMessage(label_ + note);
    queue_.pump(up);
    if (!view_.portGone())
        portSeen_ = true;
}

void LineRun::pump()
{
    while (!stopping_)
        turn();
}

void LineRun::stopClients()
{
    stopping_ = true;
    session_.nudge();
    if (pump_.joinable())
        pump_.join();
    queue_.abandon();
    if (mqtt_) {
        session_.setChangeNotice(std::function<void()>());
        mqtt_->stop();
    }
}

} // namespace gateway
