// SPDX-License-Identifier: MIT
#include "zr_local_line.h"

#include "zr_driver_baud.h"
#include "zr_local_names.h"
#include "zr_local_os.h"
#include "zr_trace.h"

#include <QFileInfo>

namespace {
// While reading is paused, Qt keeps at most this much; the kernel the rest.
constexpr qint64 paused_read_buffer = 1;
} // namespace

// Runs a QSerialPort as one line: it opens the port, moves bytes both ways, changes settings and
// modem lines, and reports when the port is lost. Qt's data signals are forwarded directly, while
// losses and modem line changes are posted through the event loop and checked again on arrival.
// m_loss_queued lets lose() ignore a loss after the line was closed, and m_watch_generation does
// the same for line reports, so code that closes the port has to update both. Refused requests
// clear the port's error and are reported by signal.
zr_local_line::zr_local_line(const zr_line_name& name, QObject* parent)
    : zr_line(parent)
    , m_name(name)
    , m_port(name.text)
{
    m_break_timer.setSingleShot(true);
    // All on this object's thread.
    connect(&m_port, &QSerialPort::readyRead, this, &zr_line::ready_read, Qt::DirectConnection);
    connect(&m_port, &QSerialPort::bytesWritten, this, &zr_line::bytes_written, Qt::DirectConnection);
    connect(&m_port, &QSerialPort::errorOccurred, this, &zr_local_line::on_error, Qt::DirectConnection);
    connect(&m_break_timer, &QTimer::timeout, this, [this] {
        if (m_port.isOpen())
            m_port.setBreakEnabled(false);
    }, Qt::DirectConnection);
}

zr_local_line::~zr_local_line()
{
    // The break timer and the watch's callback both use this object, so they are stopped before
    // its members are destroyed.
    close();
}

QString zr_local_line::settings_refusal(const zr_line_settings& s) const
{
    if (s.stop_bits == QSerialPort::OneAndHalfStop)
        return QStringLiteral("1.5 stop bits are not supported on this system");
    return {};
}

void zr_local_line::open(const zr_line_settings& s)
{
    m_loss_queued = false;
    if (zr_needs_resolving(m_name)) {
        const QList<zr_listed_port> listing = m_name.kind == zr_line_kind::usb ? zr_listed_ports() : QList<zr_listed_port>();
        const zr_local_node node = zr_resolve_local_name(m_name, listing);
        if (!node.found) {
            emit open_failed(node.refusal.isEmpty() ? QStringLiteral("no port matches %1").arg(m_name.text) : node.refusal);
            return;
        }
        m_port.setPortName(node.node);
    }
    ZR_TRACE(zr_trace_line) << "opening device" << zr_trace::text(m_port.portName());
    m_port.setReadBufferSize(0);
    m_port.setBaudRate(s.baud_rate, QSerialPort::AllDirections);
    m_port.setParity(QSerialPort::Parity(s.parity));
    m_port.setDataBits(QSerialPort::DataBits(s.data_bits));
    m_port.setStopBits(QSerialPort::StopBits(s.stop_bits));
    m_port.setFlowControl(QSerialPort::FlowControl(s.flow_control));
    zr_local_os::clear_error();
    if (!m_port.open(QIODevice::ReadWrite)) {
        const QString reason = zr_local_os::open_refusal_reason(m_port);
        m_port.clearError();
        emit open_failed(reason);
        return;
    }
    emit opened();
    // Refusals once the open has been reported, as they follow it.
    const QString rate = rate_refusal(s.baud_rate);
    if (!rate.isEmpty())
        emit control_failed(rate);
    if (m_port.isOpen() && s.dtr >= 0)
        set_dtr(s.dtr != 0);
    if (m_port.isOpen() && s.rts >= 0)
        set_rts(s.rts != 0);
}

void zr_local_line::close()
{
    m_watch.stop();
    // Line reports already posted carry the older number and are ignored when they arrive.
    ++m_watch_generation;
    m_break_timer.stop();
    // Cancels a loss that on_error() has posted but lose() has not handled yet.
    m_loss_queued = false;
    if (m_port.isOpen())
        close_port();
    m_port.clearError();
}

void zr_local_line::close_port()
{
    // hold_if_draining() is given the port while it is still open, so it must come before close();
    // what it returns goes to close_held() afterwards.
    const int held = zr_local_os::hold_if_draining(m_port);
    m_port.close();
    zr_local_os::close_held(held);
}

qint64 zr_local_line::write(const QByteArray& data)
{
    // Qt buffers the data, so the count says what was accepted, not what has been sent;
    // bytes_written() reports progress later. On failure the negative count is returned as well as
    // the signal emitted.
    const qint64 taken = m_port.write(data);
    if (taken < 0) {
        const QString reason = QStringLiteral("write: ") + m_port.errorString();
        m_port.clearError();
        emit write_failed(reason);
    }
    return taken;
}

QByteArray zr_local_line::read_all()
{
    // Exactly what Qt holds, copied: readAll() would take Qt's read chunk
    // (a read chunk's worth of spare room, to be trimmed) and make Qt
    // allocate a new one for every block.
    QByteArray bytes(int(m_port.bytesAvailable()), Qt::Uninitialized);
    // read() gives -1 on failure; the lower bound of 0 turns that into an empty result.
    bytes.resize(int(std::max<qint64>(0, m_port.read(bytes.data(), bytes.size()))));
    return bytes;
}

void zr_local_line::set_reading_paused(bool paused)
{
    m_port.setReadBufferSize(paused ? paused_read_buffer : 0);
}

bool zr_local_line::refused(const QString& what)
{
    // Built before clearError(), as refusal_reason() is given the port with its error. The false
    // returned below lets a setter report and fail in one statement.
    const QString reason = what + zr_local_os::refusal_reason(m_port);
    m_port.clearError();
    emit control_failed(reason);
    return false;
}

bool zr_local_line::set_flow(int qt_flow)
{
    // Done before the request, so that a reason read after a refusal is not one left from an
    // earlier call. The other setters keep the same order.
    zr_local_os::clear_error();
    if (!m_port.setFlowControl(QSerialPort::FlowControl(qt_flow)))
        return refused(QStringLiteral("flow control: "));
    return true;
}

bool zr_local_line::set_dtr(bool on)
{
    zr_local_os::clear_error();
    if (!m_port.setDataTerminalReady(on))
        return refused(QStringLiteral("DTR: "));
    return true;
}

bool zr_local_line::set_rts(bool on)
{
    zr_local_os::clear_error();
    if (!m_port.setRequestToSend(on))
        return refused(QStringLiteral("RTS: "));
    return true;
}

bool zr_local_line::send_break(int ms)
{
    zr_local_os::clear_error();
    if (!m_port.setBreakEnabled(true))
        return refused(QStringLiteral("break: "));
    // The call returns at once and the timer ends the break. Another call while a break is running
    // restarts the timer, so the break then lasts ms from the later call.
    m_break_timer.start(ms);
    return true;
}

bool zr_local_line::change_settings(const zr_line_settings& s)
{
    if (!m_port.isOpen())
        return false;
    // Each setter; the first refusal puts back what was there before.
    const qint32 baud = m_port.baudRate();
    const QSerialPort::Parity parity = m_port.parity();
    const QSerialPort::DataBits bits = m_port.dataBits();
    const QSerialPort::StopBits stop = m_port.stopBits();
    zr_local_os::clear_error();
    QString failed, not_taken;
    if (!m_port.setBaudRate(s.baud_rate, QSerialPort::AllDirections))
        failed = QStringLiteral("baud rate %1: ").arg(s.baud_rate);
    else if (!(not_taken = rate_refusal(s.baud_rate)).isEmpty())
        failed = not_taken;
    else if (!m_port.setParity(QSerialPort::Parity(s.parity)))
        failed = QStringLiteral("parity %1: ").arg(s.parity);
    else if (!m_port.setDataBits(QSerialPort::DataBits(s.data_bits)))
        failed = QStringLiteral("data bits %1: ").arg(s.data_bits);
    else if (!m_port.setStopBits(QSerialPort::StopBits(s.stop_bits)))
        failed = QStringLiteral("stop bits %1: ").arg(s.stop_bits);
    if (failed.isEmpty()) {
        emit settings_changed(true);
        return true;
    }
    const QString reason = not_taken.isEmpty() ? failed + zr_local_os::refusal_reason(m_port) : not_taken;
    m_port.clearError();
    m_port.setBaudRate(baud, QSerialPort::AllDirections);
    m_port.setParity(parity);
    m_port.setDataBits(bits);
    m_port.setStopBits(stop);
    m_port.clearError();
    emit control_failed(reason);
    emit settings_changed(false);
    return false;
}

QString zr_local_line::rate_refusal(qint32 asked) const
{
    const int running = zr_driver_baud_rate(int(m_port.handle()));
    if (running <= 0 || running == asked)
        return {};
    return QStringLiteral("baud rate %1: the driver cannot do it and runs at %2").arg(asked).arg(running);
}

void zr_local_line::on_error(QSerialPort::SerialPortError error)
{
    // A terminal that has hung up keeps reporting read errors while it stays
    // open; close it once, from the event loop rather than from inside the
    // port's own notification.
    if (error == QSerialPort::NoError || m_loss_queued || !m_port.isOpen())
        return;
    if (error != QSerialPort::ResourceError && !zr_local_os::hung_up(m_port))
        return;
    m_loss_queued = true;
    // A terminal the driver hung up (a USB adapter pulled out, a
    // pseudo-terminal's other end closed) ends reads with end of file,
    // which sets no error number: Qt's words would be those of some earlier
    // failed call. The hang-up itself is the reason.
    QString reason = zr_local_os::loss_reason(m_port);
    if (zr_local_os::hung_up(m_port)) {
        const QString node = m_port.portName().startsWith(QLatin1Char('/')) ? m_port.portName()
                                                                              : QStringLiteral("/dev/") + m_port.portName();
        reason = QFileInfo::exists(node) ? QStringLiteral("the device hung up") : QStringLiteral("the device was removed");
    }
    QMetaObject::invokeMethod(this, [this, reason] { lose(reason); }, Qt::QueuedConnection);
}

void zr_local_line::lose(const QString& reason)
{
    if (!m_loss_queued)
        return; // closed meanwhile
    m_loss_queued = false;
    // What the line still held goes with it.
    const qint64 unwritten = m_port.bytesToWrite();
    m_watch.stop();
    ++m_watch_generation;
    m_break_timer.stop();
    // The unwritten count had to be taken before this, as closing discards Qt's write buffer.
    close_port();
    m_port.clearError();
    // Emitted last, when the port is closed and the state reset, so a slot that reacts to it finds
    // the line closed.
    emit lost(reason, unwritten);
}

// Gives -1 for a closed port, which has no handle to read from.
int zr_local_line::lines() const
{
    return m_port.isOpen() ? zr_modem_watch::read_lines(int(m_port.handle()), nullptr) : -1;
}

// An empty text means no failure: it is also returned for switching off, for a closed port and for
// a watch that is already running. Otherwise the text is the reason start() gave.
QString zr_local_line::watch_lines(bool on)
{
    if (!on || !m_port.isOpen()) {
        m_watch.stop();
        ++m_watch_generation;
        return {};
    }
    if (m_watch.running())
        return {};
    // Captured by value below, so each report keeps the number that was current when its watch
    // began.
    const quint64 generation = m_watch_generation;
    QString why;
    // Reports come from the watch's thread; handled on this one.
    const bool started = m_watch.start(int(m_port.handle()), [this, generation](int lines) {
        QMetaObject::invokeMethod(this, [this, generation, lines] {
            // A report may still be queued when the watch stops: one posted under generation 4
            // finds 5 here and is not emitted.
            if (generation == m_watch_generation)
                emit lines_changed(lines);
        }, Qt::QueuedConnection);
    }, &why);
    return started ? QString() : why;
}
