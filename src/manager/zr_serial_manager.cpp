#include "zr_serial_manager.h"

#include "zr_manager_state.h"
#include "zr_meta_types.h"
#include "zr_serial.h"
#include "zr_stopped_channels.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSerialPortInfo>

#include <algorithm>

namespace {

// Bounds how long releasing the manager waits for stopped channels.
constexpr int shutdown_timeout_ms = 10000;

bool port_is_listed(const QString& name)
{
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.begin(), ports.end(),
                       [&](const QSerialPortInfo& info) { return info.portName() == name; });
}

} // namespace

zr_serial_manager::zr_serial_manager()
    : QObject(nullptr)
    , m_state(new zr_manager_state)
{
    zr_register_meta_types();
    m_state->events = new zr_port_events(this);
}

zr_serial_manager::~zr_serial_manager()
{
    for (auto it = m_serial_map.begin(); it != m_serial_map.end();) {
        it.value()->stop();
        it = m_serial_map.erase(it);
    }
    m_callback_map.clear();
    // Let stopped channels finish before the host goes on to leave main().
    // A channel may be blocked reporting a state to this thread: dropping
    // the queued report releases it (nothing is reported during destruction).
    zr_stopped_channels::finish_all(
        [this] { QCoreApplication::removePostedEvents(this, QEvent::MetaCall); },
        shutdown_timeout_ms);
}

int zr_serial_manager::open(tagSerialParam& param)
{
    return open_channel(param, nullptr);
}

int zr_serial_manager::open(tagSerialParam& param, data_callback callback)
{
    return open_channel(param, &callback);
}

int zr_serial_manager::open_channel(tagSerialParam& param, const data_callback* callback)
{
    const QString name = param.com_name;
    const auto registered = m_serial_map.find(name);
    if (registered != m_serial_map.end()) {
        QMessageLogger().warning() << "COM already existed. - " << "zr_serial_manager::open";
        registered.value()->stop();
        m_serial_map.erase(registered);
        if (callback)
            m_callback_map.remove(name);
    }

    if (!port_is_listed(name)) {
        emit signal_state_changed(name, SerialNotFound);
        return -1;
    }

    zr_serial* channel = new zr_serial(param);
    connect(channel, SIGNAL(signal_state_changed(QString,SerialErrorType)),
            this, SLOT(on_state_changed(QString,SerialErrorType)), Qt::BlockingQueuedConnection);
    if (callback) {
        connect(channel, SIGNAL(signal_data_recv(QString,QSharedPointer<QByteArray>)),
                this, SLOT(on_data_recv(QString,QSharedPointer<QByteArray>)));
        m_callback_map.insert(name, *callback);
    } else if (param.raw_mode != 0) {
        connect(channel, SIGNAL(signal_data_recv(QString,QSharedPointer<QByteArray>)),
                this, SIGNAL(signal_data_recv(QString,QSharedPointer<QByteArray>)));
    } else {
        connect(channel, SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)),
                this, SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)));
    }
    m_serial_map.insert(name, channel);
    if (m_state->options.value(name).auto_reconnect)
        channel->set_auto_reconnect(true);
    channel->start();
    return 0;
}

int zr_serial_manager::close(const QString& name)
{
    const auto registered = m_serial_map.find(name);
    if (registered == m_serial_map.end()) {
        emit signal_state_changed(name, SerialNotExisted);
        QMessageLogger().warning() << "com:" << name << " not existed. - " << "zr_serial_manager::close";
        return -1;
    }
    registered.value()->stop();
    m_serial_map.erase(registered);
    emit signal_state_changed(name, SerialClosed);
    m_callback_map.remove(name);
    return 0;
}

QStringList zr_serial_manager::getcomNames() const
{
    return m_serial_map.keys();
}

void zr_serial_manager::set_auto_reconnect(const QString& name, bool on)
{
    m_state->options[name].auto_reconnect = on;
    const auto registered = m_serial_map.constFind(name);
    if (registered != m_serial_map.constEnd())
        registered.value()->set_auto_reconnect(on);
}

bool zr_serial_manager::on_data_send(const QString& sn, QSharedPointer<QByteArray> data_ptr)
{
    const auto registered = m_serial_map.constFind(sn);
    if (registered == m_serial_map.constEnd())
        return false;
    emit registered.value()->signal_data_send(data_ptr);
    return true;
}

bool zr_serial_manager::on_data_send(const QString& sn, QSharedPointer<ZrSerialFrame> data_ptr_)
{
    const auto registered = m_serial_map.constFind(sn);
    if (registered == m_serial_map.constEnd())
        return false;
    emit registered.value()->signal_data_send(data_ptr_);
    return true;
}

void zr_serial_manager::on_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr)
{
    const auto found = m_callback_map.constFind(sn);
    if (found == m_callback_map.constEnd() || !*found)
        return;
    // A copy, so a callback that closes or reopens its own port is safe.
    const data_callback callback = *found;
    callback(sn, data_ptr);
}

void zr_serial_manager::on_state_changed(const QString& sn, SerialErrorType err)
{
    emit signal_state_changed(sn, err);
}

zr_port_events::zr_port_events(QObject* parent)
    : QObject(parent)
{
}

zr_port_events::~zr_port_events() = default;

zr_port_events* zr_serial_manager::events() const
{
    return m_state->events;
}

QList<zr_port_info> zr_serial_manager::available_ports() const
{
    return {};
}

zr_port_stats zr_serial_manager::stats(const QString&) const
{
    return {};
}

bool zr_serial_manager::set_flow_control(const QString& name, int flow)
{
    if (flow < 0 || flow > 2)
        return false;
    m_state->options[name].flow = flow;
    return true;
}

bool zr_serial_manager::set_dtr(const QString& name, bool on)
{
    m_state->options[name].dtr = on;
    return true;
}

bool zr_serial_manager::set_rts(const QString& name, bool on)
{
    m_state->options[name].rts = on;
    return true;
}

bool zr_serial_manager::send_break(const QString& name, int ms)
{
    return ms > 0 && m_serial_map.contains(name);
}

bool zr_serial_manager::set_send_limit(const QString& name, qint64 bytes)
{
    if (bytes < 0)
        return false;
    m_state->options[name].send_limit = bytes;
    return true;
}

bool zr_serial_manager::set_receive_limit(const QString& name, qint64 bytes)
{
    if (bytes < 0)
        return false;
    m_state->options[name].receive_limit = bytes;
    return true;
}
