// SPDX-License-Identifier: MIT
#include "zr_serial_manager.h"

#include "zr_capture_tap.h"
#include "zr_manager_state.h"
#include "zr_meta_types.h"
#include "zr_port_watch.h"
#include "zr_line_lookup.h"
#include "zr_line_settings.h"
#include "zr_serial.h"
#include "zr_stopped_channels.h"
#include "zr_thread_refusal.h"
#include "zr_trace.h"

#include <QDebug>
#include <QPointer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <algorithm>
#include <new>
#include <system_error>

namespace {

// Bounds how long releasing the manager waits for stopped channels.
constexpr int shutdown_timeout_ms = 10000;

// What an exception thrown while a port was being opened tells of what ran out.
QString resource_refusal(const std::exception& e)
{
    if (dynamic_cast<const std::system_error*>(&e))
        return QStringLiteral("cannot start a thread: ") + QString::fromLocal8Bit(e.what());
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return QStringLiteral("out of memory for the port");
    return QStringLiteral("cannot open: ") + QString::fromLocal8Bit(e.what());
}

} // namespace

// The host's calls belong on the manager's thread; a call from another
// thread would race the registry, so it is refused with a warning.
#define ZR_REQUIRE_MANAGER_THREAD(call, failure)                                                   \
    do {                                                                                           \
        if (!zr_on_manager_thread(this, call))                                                     \
            return failure;                                                                        \
    } while (0)

zr_serial_manager::zr_serial_manager()
    : QObject(nullptr)
    , m_state(new zr_manager_state(this))
{
    zr_register_meta_types();
}

zr_serial_manager::~zr_serial_manager()
{
    // Pending requests end first, while every port is still in place.
    zr_requests::run(m_state->requests->cancel_all(zr_reply_closed));
    // Captures end whole (capture-complete written) while their reports can still be made.
    for (const zr_port_options& kept : qAsConst(m_state->options)) {
        if (const std::unique_ptr<zr_capture_writer> writer = kept.capture ? kept.capture->detach() : nullptr)
            writer->finish();
    }
    for (auto it = m_serial_map.begin(); it != m_serial_map.end();) {
        m_state->forget(it.key());
        it.value()->stop();
        it = m_serial_map.erase(it);
    }
    m_callback_map.clear();
    // Let stopped channels finish before the host goes on to leave main().
    zr_stopped_channels::finish_all(shutdown_timeout_ms);
}

int zr_serial_manager::open(tagSerialParam& param)
{
    ZR_REQUIRE_MANAGER_THREAD("open", -1);
    return open_guarded(param, nullptr);
}

int zr_serial_manager::open(tagSerialParam& param, data_callback callback)
{
    ZR_REQUIRE_MANAGER_THREAD("open", -1);
    return open_guarded(param, &callback);
}

// No exception leaves the library: whatever an open could not have (memory,
// a thread) fails that open alone.
int zr_serial_manager::open_guarded(tagSerialParam& param, const data_callback* callback)
{
    try {
        return open_channel(param, callback);
    } catch (const std::exception& e) {
        return refuse_open(param.com_name, resource_refusal(e));
    } catch (...) {
        return refuse_open(param.com_name, QStringLiteral("cannot open: an unknown failure"));
    }
}

int zr_serial_manager::refuse_open(const QString& name, const QString& reason)
{
    QMessageLogger().warning() << "open failed:" << reason << " - " << "zr_serial_manager::open";
    m_callback_map.remove(name);
    const QPointer<zr_port_events> events = m_state->events;
    emit signal_state_changed(name, SerialOpenFailed);
    if (events)
        emit events->port_error(name, reason);
    return -1;
}

int zr_serial_manager::open(const tagSerialParam& param)
{
    ZR_REQUIRE_MANAGER_THREAD("open", -1);
    tagSerialParam copy = param;
    return open_channel(copy, nullptr);
}

int zr_serial_manager::open(const tagSerialParam& param, data_callback callback)
{
    ZR_REQUIRE_MANAGER_THREAD("open", -1);
    tagSerialParam copy = param;
    return open_channel(copy, &callback);
}

int zr_serial_manager::open_channel(tagSerialParam& param, const data_callback* callback)
{
    const QString name = param.com_name;
    ZR_TRACE(zr_trace_manager) << "open" << zr_trace::text(name);
    // The replaced channel's requests end as closed, their callbacks run on
    // the way out, when the registry holds the new channel (or none).
    struct run_on_return
    {
        zr_requests::ended_list ended;
        ~run_on_return() { zr_requests::run(ended); }
    } cancelled;
    const auto registered = m_serial_map.find(name);
    if (registered != m_serial_map.end()) {
        QMessageLogger().warning() << "COM already existed. - " << "zr_serial_manager::open";
        cancelled.ended = m_state->requests->cancel(name, zr_reply_closed);
        m_state->forget(name);
        registered.value()->stop();
        m_serial_map.erase(registered);
        if (callback)
            m_callback_map.remove(name);
    }

    // Whether the name can be opened now is the line layer's to say; a
    // port that is not there yet is opened by its channel later.
    zr_port_listing& listing = m_state->watch->listing();
    const zr_line_lookup found = zr_look_up_line(name, [&listing](const QString& n) { return listing.lists(n); });
    // With auto-reconnect on, a name that matches nothing yet waits for its port.
    const bool waits = !found.found && found.refusal.isEmpty() && found.may_appear
        && m_state->options.value(name).auto_reconnect;
    if (!found.found && !waits) {
        // A name no longer registered keeps no callback.
        m_callback_map.remove(name);
        ZR_TRACE(zr_trace_manager) << "open refused" << zr_trace::text(name) + QLatin1Char(':')
                                   << zr_trace::reason(found.refusal);
        const QPointer<zr_port_events> events = m_state->events;
        emit signal_state_changed(name, SerialNotFound);
        if (!found.refusal.isEmpty() && events)
            emit events->port_error(name, found.refusal);
        return -1;
    }

    using route = zr_port_link::route;
    const route data_route = callback ? route::callback : param.raw_mode != 0 ? route::raw_signal : route::frame_signal;
    zr_port_options& kept = m_state->options[name];
    if (!kept.capture)
        kept.capture = std::make_shared<zr_capture_tap>(); // a capture goes on across replacing opens
    auto link = std::make_shared<zr_port_link>(m_state->mailbox, m_state.get(), name, data_route, param.raw_mode == 0);
    const zr_port_options options = m_state->options.value(name);
    link->set_receive_limit(options.receive_limit);

    // The channel's receive stage puts its data and reports into the link,
    // which carries them to this thread (see zr_port_link.h).
    // Out of threads or memory the channel cannot be made: the open fails,
    // the other ports and the host run on.
    zr_serial* channel = nullptr;
    try {
        channel = new zr_serial(found.name, param, options, link);
    } catch (const std::exception& e) {
        return refuse_open(name, resource_refusal(e));
    }
    if (waits) {
        channel->start_waiting();
        link->set_last_error(QStringLiteral("waiting: no port matches ") + name);
    }
    // Started before it is registered: a channel that finds no thread to
    // run on leaves nothing behind, so the name can be opened again later.
    // Its open comes to this thread as mail, after this call.
    QString refusal;
    try {
        channel->start();
        refusal = channel->start_refusal();
    } catch (const std::exception& e) {
        refusal = resource_refusal(e);
    }
    if (!refusal.isEmpty()) {
        delete channel; // never ran: still this thread's
        return refuse_open(name, refusal);
    }
    if (callback)
        m_callback_map.insert(name, *callback);
    m_serial_map.insert(name, channel);
    m_state->links.insert(name, link);
    m_state->line_names.insert(name, found.name);
    if (waits) {
        // Last: a handler may close the name, or release the manager.
        emit signal_state_changed(name, SerialNotFound);
        return -1;
    }
    return 0;
}

int zr_serial_manager::close(const QString& name)
{
    ZR_REQUIRE_MANAGER_THREAD("close", -1);
    const auto registered = m_serial_map.find(name);
    if (registered == m_serial_map.end()) {
        m_callback_map.remove(name);
        emit signal_state_changed(name, SerialNotExisted);
        QMessageLogger().warning() << "com:" << name << " not existed. - " << "zr_serial_manager::close";
        return -1;
    }
    ZR_TRACE(zr_trace_manager) << "close" << zr_trace::text(name);
    m_state->forget(name);
    stop_capture(name);
    registered.value()->stop();
    m_serial_map.erase(registered);
    m_callback_map.remove(name);
    const zr_requests::ended_list ended = m_state->requests->cancel(name, zr_reply_closed);
    // Last: a handler may reopen the name, or release the manager.
    emit signal_state_changed(name, SerialClosed);
    zr_requests::run(ended); // touches nothing of the manager's
    return 0;
}

QStringList zr_serial_manager::getcomNames() const
{
    ZR_REQUIRE_MANAGER_THREAD("getcomNames", QStringList());
    return m_serial_map.keys();
}

void zr_serial_manager::set_auto_reconnect(const QString& name, bool on)
{
    ZR_REQUIRE_MANAGER_THREAD("set_auto_reconnect", );
    m_state->options[name].auto_reconnect = on;
    const auto registered = m_serial_map.constFind(name);
    if (registered != m_serial_map.constEnd())
        registered.value()->set_auto_reconnect(on);
}

bool zr_serial_manager::on_data_send(const QString& sn, QSharedPointer<QByteArray> data_ptr)
{
    if (QThread::currentThread() != thread()) {
        // Hosts send from worker threads: the registry is looked at on its own thread.
        QMetaObject::invokeMethod(this, [this, sn, data_ptr] { on_data_send(sn, data_ptr); }, Qt::QueuedConnection);
        return true;
    }
    return m_state->queue_block(sn, std::move(data_ptr)) >= 0;
}

bool zr_serial_manager::on_data_send(const QString& sn, QSharedPointer<ZrSerialFrame> data_ptr_)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, sn, data_ptr_] { on_data_send(sn, data_ptr_); }, Qt::QueuedConnection);
        return true;
    }
    const auto registered = m_serial_map.constFind(sn);
    if (registered == m_serial_map.constEnd())
        return false;
    zr_port_link& link = *m_state->links.value(sn);
    if (!data_ptr_ || !link.frame_mode() || link.over_send_limit(m_state->options.value(sn).send_limit)) {
        link.count_dropped(0);
        return true;
    }
    link.count_queued(qint64(sizeof(ZrSerialFrame)));
    registered.value()->send(data_ptr_);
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

zr_port_events* zr_serial_manager::events() const
{
    return m_state->events;
}

QList<zr_port_info> zr_serial_manager::available_ports() const
{
    // Read afresh, as a host asking wants; on the manager's thread the opens
    // after it use the same reading (the listing is that thread's alone).
    QList<QSerialPortInfo> listed;
    if (QThread::currentThread() == thread()) {
        zr_port_listing& listing = m_state->watch->listing();
        listing.refresh();
        listed = listing.listing();
    } else {
        listed = QSerialPortInfo::availablePorts();
    }
    QList<zr_port_info> ports;
    for (const QSerialPortInfo& info : qAsConst(listed)) {
        zr_port_info port;
        port.name = info.portName();
        port.system_location = info.systemLocation();
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.serial_number = info.serialNumber();
        port.has_ids = info.hasVendorIdentifier() && info.hasProductIdentifier();
        port.vendor_id = info.vendorIdentifier();
        port.product_id = info.productIdentifier();
        zr_complete_port_info(&port);
        ports << port;
    }
    std::sort(ports.begin(), ports.end(), [](const zr_port_info& a, const zr_port_info& b) { return a.name < b.name; });
    return ports;
}

zr_port_stats zr_serial_manager::stats(const QString& name) const
{
    ZR_REQUIRE_MANAGER_THREAD("stats", zr_port_stats());
    const auto link = m_state->links.constFind(name);
    return link == m_state->links.constEnd() ? zr_port_stats() : (*link)->snapshot();
}

namespace {

bool set_line_option(const QMap<QString, zr_ISerial*>& channels, const QString& name,
                     zr_ISerial::line_option option, int value)
{
    const auto registered = channels.constFind(name);
    if (registered != channels.constEnd())
        registered.value()->set_line_option(option, value);
    return true;
}

} // namespace

bool zr_serial_manager::set_flow_control(const QString& name, int flow)
{
    ZR_REQUIRE_MANAGER_THREAD("set_flow_control", false);
    if (flow != QSerialPort::NoFlowControl && flow != QSerialPort::HardwareControl
        && flow != QSerialPort::SoftwareControl)
        return false;
    m_state->options[name].flow = flow;
    return set_line_option(m_serial_map, name, zr_ISerial::line_option::flow, flow);
}

bool zr_serial_manager::set_dtr(const QString& name, bool on)
{
    ZR_REQUIRE_MANAGER_THREAD("set_dtr", false);
    m_state->options[name].dtr = on;
    return set_line_option(m_serial_map, name, zr_ISerial::line_option::dtr, on);
}

bool zr_serial_manager::set_rts(const QString& name, bool on)
{
    ZR_REQUIRE_MANAGER_THREAD("set_rts", false);
    m_state->options[name].rts = on;
    return set_line_option(m_serial_map, name, zr_ISerial::line_option::rts, on);
}

bool zr_serial_manager::send_break(const QString& name, int ms)
{
    ZR_REQUIRE_MANAGER_THREAD("send_break", false);
    if (ms <= 0 || !m_serial_map.contains(name))
        return false;
    return set_line_option(m_serial_map, name, zr_ISerial::line_option::break_ms, ms);
}

bool zr_serial_manager::set_line_settings(const tagSerialParam& param)
{
    ZR_REQUIRE_MANAGER_THREAD("set_line_settings", false);
    if (!zr_invalid_line_settings(zr_line_settings_of(param)).isEmpty())
        return false;
    const auto registered = m_serial_map.constFind(param.com_name);
    if (registered == m_serial_map.constEnd())
        return false;
    registered.value()->set_line_settings(param);
    return true;
}

bool zr_serial_manager::set_send_limit(const QString& name, qint64 bytes)
{
    ZR_REQUIRE_MANAGER_THREAD("set_send_limit", false);
    if (bytes < 0)
        return false;
    m_state->options[name].send_limit = bytes;
    return true;
}

bool zr_serial_manager::set_receive_limit(const QString& name, qint64 bytes)
{
    ZR_REQUIRE_MANAGER_THREAD("set_receive_limit", false);
    if (bytes < 0)
        return false;
    m_state->options[name].receive_limit = bytes;
    if (const auto link = m_state->links.value(name))
        link->set_receive_limit(bytes);
    return true;
}

int zr_serial_manager::line_signals(const QString& name) const
{
    ZR_REQUIRE_MANAGER_THREAD("line_signals", -1);
    const auto link = m_state->links.value(name);
    if (!link)
        return -1;
    // The channel reads them again for the next call; a watch keeps them current.
    if (!m_state->options.value(name).watch_lines)
        link->refresh_lines();
    return link->lines();
}

bool zr_serial_manager::set_line_watch(const QString& name, bool on)
{
    ZR_REQUIRE_MANAGER_THREAD("set_line_watch", false);
    m_state->options[name].watch_lines = on;
    const auto registered = m_serial_map.constFind(name);
    if (registered != m_serial_map.constEnd())
        registered.value()->set_line_watch(on);
    return true;
}

bool zr_serial_manager::set_tls(const QString& name, const zr_tls_settings& settings)
{
    ZR_REQUIRE_MANAGER_THREAD("set_tls", false);
    // Read and checked here, on the host's thread, once: no connection
    // reads a file on a channel's thread, which its neighbours share.
    QString why;
    const std::shared_ptr<const zr_remote_options> remote = zr_line_tls_options(name, settings, &why);
    if (!remote)
        return false;
    zr_port_options& options = m_state->options[name];
    options.remote = remote;
    const auto registered = m_serial_map.constFind(name);
    if (registered != m_serial_map.constEnd())
        registered.value()->set_options(options);
    // Last: a handler may call back into the manager.
    const QString exposure = zr_line_tls_warning(settings);
    const QPointer<zr_port_events> events = m_state->events;
    if (!exposure.isEmpty() && events)
        emit events->port_error(name, exposure);
    return true;
}

zr_port_events::zr_port_events(QObject* parent)
    : QObject(parent)
{
}

zr_port_events::~zr_port_events() = default;
