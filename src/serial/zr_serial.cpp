#include "zr_serial.h"

#include "zr_analysis.h"
#include "zr_line_settings.h"
#include "zr_port_link.h"
#include "zr_remote_line.h"
#include "zr_stopped_channels.h"

#include <QDateTime>
#include <QDebug>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>

namespace {
constexpr int reconnect_interval_ms = 5000;
// How long a new channel waits for the previous one under its name to let
// go of the port before it tries anyway.
constexpr int hand_over_timeout_ms = 3000;
// After a hot-plug the node may not be usable at once (a bind mount, udev
// still setting permissions): a few quick attempts before the timer's.
constexpr int quick_retries = 8;
constexpr int quick_retry_ms = 60;
// While reading is paused, Qt keeps at most this much; the kernel the rest.
constexpr qint64 paused_read_buffer = 1;
// Connecting and agreeing the line settings, below the reconnect period.
constexpr int remote_open_timeout_ms = 4000;

// Qt words some failures only as "Unknown error"; the system's own words,
// taken right after the failed call, say more (a pseudo-terminal has no
// modem lines: "Inappropriate ioctl for device").
QString refusal_reason(const QSerialPort* port, int saved_errno)
{
    const QString said = port->errorString();
    if (saved_errno != 0 && (said.isEmpty() || said == QLatin1String("Unknown error")))
        return QString::fromLocal8Bit(std::strerror(saved_errno));
    return said;
}

QString loss_reason(QSerialPort* port)
{
    const QString said = port->errorString();
    if (said.isEmpty() || said == QLatin1String("Unknown error") || said == QLatin1String("No error"))
        return QStringLiteral("the device hung up");
    return said;
}
} // namespace

zr_serial::zr_serial(const tagSerialParam& param)
    : zr_ISerial(param)
    , m_lease(param.com_name)
{
    m_port_thread = new QThread;
    moveToThread(m_port_thread);
    connect(m_port_thread, &QThread::started, this, &zr_serial::on_open);
    connect(m_port_thread, &QThread::finished, this, &QObject::deleteLater);

    if (m_param.raw_mode != 0) {
        // Emitted on the caller's thread, written on this channel's.
        connect(this, SIGNAL(signal_data_send(QSharedPointer<QByteArray>)),
                this, SLOT(on_send_data(QSharedPointer<QByteArray>)), Qt::QueuedConnection);
        return;
    }
    m_analysis = QSharedPointer<zr_analysis>::create();
    m_analysis->moveToThread(m_port_thread); // lives and dies with the channel
    // Encoded block: emitted on the sender's thread, written on the channel's.
    connect(m_analysis.data(), SIGNAL(signal_data_send(QSharedPointer<QByteArray>)),
            this, SLOT(on_send_data(QSharedPointer<QByteArray>)), Qt::QueuedConnection);
    // Received block: channel thread; the analyser scans a small one there, or queues it for its worker.
    connect(this, SIGNAL(signal_data_recv(QString,QSharedPointer<QByteArray>)),
            m_analysis.data(), SLOT(on_serial_data_recv(QString,QSharedPointer<QByteArray>)),
            Qt::DirectConnection);
    // Frame to send: encoded on the caller's thread before the emission returns.
    connect(this, SIGNAL(signal_data_send(QSharedPointer<ZrSerialFrame>)),
            m_analysis.data(), SLOT(on_data_send(QSharedPointer<ZrSerialFrame>)), Qt::DirectConnection);
    // Decoded frames of a channel used without a link: worker thread, relayed as they come.
    connect(m_analysis.data(), SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)),
            this, SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)), Qt::DirectConnection);
}

zr_serial::~zr_serial()
{
    if (m_link)
        m_link->set_resume(nullptr);
    if (m_reconn_timer) {
        m_reconn_timer->stop();
        m_reconn_timer->deleteLater();
        m_reconn_timer = nullptr;
    }
    if (m_port) {
        m_port->close();
        delete m_port;
        m_port = nullptr;
    }
    delete m_remote; // closes the connection before the next channel may connect
    m_remote = nullptr;
    m_lease.release();
    m_analysis.reset();
}

void zr_serial::start()
{
    if (m_port_thread)
        m_port_thread->start(QThread::InheritPriority);
}

void zr_serial::stop()
{
    if (!m_port_thread)
        return;
    QThread* thread = m_port_thread;
    m_port_thread = nullptr;
    m_stopped = true;
    m_running = false;
    // Connected before quit(), so the thread cannot finish unobserved. Once
    // quit() is called the channel may be deleted on its thread at any
    // moment: nothing of this object may be touched after it.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    zr_stopped_channels::track(thread);
    thread->quit();
}

bool zr_serial::is_running()
{
    return m_running;
}

void zr_serial::set_auto_reconnect(bool on)
{
    // Runs on the channel's thread; before the thread has started it waits
    // in the queue until on_open has made the timer.
    QMetaObject::invokeMethod(this, [this, on] {
        m_auto_reconn = on;
        if (!m_reconn_timer)
            return;
        if (!on)
            m_reconn_timer->stop();
        else if (!m_reconn_timer->isActive())
            m_reconn_timer->start(reconnect_interval_ms);
    }, Qt::QueuedConnection);
}

void zr_serial::set_link(std::shared_ptr<zr_port_link> link)
{
    m_link = std::move(link);
    zr_port_link* raw_link = m_link.get();
    // The link calls it on the manager's thread; it is cleared before this
    // channel goes, under the link's lock.
    m_link->set_resume([this] {
        QMetaObject::invokeMethod(this, [this] { resume_reading(); }, Qt::QueuedConnection);
    });
    if (!m_analysis)
        return;
    const bool frames_for_host = m_link->data_route() == zr_port_link::route::frame_signal;
    m_analysis->set_frame_sink([raw_link, frames_for_host](const QString&, const std::vector<ZrSerialFrame>& frames,
                                                            qint64 scanned, const zr_frame::scanner::counts& totals) {
        auto& counts = raw_link->counts;
        counts.frames_received.store(totals.frames, std::memory_order_relaxed);
        counts.frames_bad_checksum.store(totals.bad_checksum, std::memory_order_relaxed);
        counts.bytes_skipped.store(totals.skipped, std::memory_order_relaxed);
        // With a callback the host takes the blocks; the frames only count.
        if (frames_for_host)
            raw_link->push_frames(frames.data(), frames.size(), scanned);
    });
}

void zr_serial::set_line_option(line_option option, int value)
{
    // Before start() the thread is not running yet: set directly, on_open applies it.
    if (m_port_thread && !m_port_thread->isRunning() && option != line_option::break_ms) {
        apply(option, value);
        return;
    }
    QMetaObject::invokeMethod(this, [this, option, value] { apply(option, value); }, Qt::QueuedConnection);
}

void zr_serial::apply(line_option option, int value)
{
    if (m_remote) {
        // Answers come later; a refusal or silence arrives as control_failed.
        switch (option) {
        case line_option::flow: m_flow = value; break;
        case line_option::dtr: m_dtr = value; break;
        case line_option::rts: m_rts = value; break;
        case line_option::break_ms: break;
        }
        if (!m_remote->is_open()) {
            if (option == line_option::break_ms)
                report_error(QStringLiteral("break: the port is not open"));
            return;
        }
        bool sent = true;
        switch (option) {
        case line_option::flow: sent = m_remote->set_flow(value); break;
        case line_option::dtr: sent = m_remote->set_dtr(value != 0); break;
        case line_option::rts: sent = m_flow == QSerialPort::HardwareControl || m_remote->set_rts(value != 0); break;
        case line_option::break_ms: sent = m_remote->send_break(value); break;
        }
        if (!sent)
            report_error(QStringLiteral("line control is not available on ") + m_remote->address());
        return;
    }
    const bool open = m_port && m_port->isOpen();
    switch (option) {
    case line_option::flow:
        m_flow = value;
        if (!m_port)
            return;
        errno = 0;
        if (!m_port->setFlowControl(QSerialPort::FlowControl(value)) && open)
            report_error(QStringLiteral("flow control: ") + refusal_reason(m_port, errno));
        else if (open && value != QSerialPort::HardwareControl && m_rts >= 0)
            apply(line_option::rts, m_rts);
        return;
    case line_option::dtr:
        m_dtr = value;
        errno = 0;
        if (open && !m_port->setDataTerminalReady(value != 0))
            report_error(QStringLiteral("DTR: ") + refusal_reason(m_port, errno));
        return;
    case line_option::rts:
        m_rts = value;
        // Hardware flow control drives RTS itself; the setting waits for it to end.
        errno = 0;
        if (open && m_flow != QSerialPort::HardwareControl && !m_port->setRequestToSend(value != 0))
            report_error(QStringLiteral("RTS: ") + refusal_reason(m_port, errno));
        return;
    case line_option::break_ms:
        if (!open) {
            report_error(QStringLiteral("break: the port is not open"));
            return;
        }
        errno = 0;
        if (!m_port->setBreakEnabled(true)) {
            report_error(QStringLiteral("break: ") + refusal_reason(m_port, errno));
            return;
        }
        QTimer::singleShot(value, this, [this] {
            if (m_port && m_port->isOpen())
                m_port->setBreakEnabled(false);
        });
        return;
    }
}

void zr_serial::apply_modem_lines()
{
    if (m_dtr >= 0)
        apply(line_option::dtr, m_dtr);
    if (m_rts >= 0)
        apply(line_option::rts, m_rts);
}

void zr_serial::report_error(const QString& reason)
{
    if (m_port)
        m_port->clearError();
    if (!m_link)
        return;
    m_link->set_last_error(reason);
    m_link->post_notice({zr_port_link::notice::error, SerialNoError, reason});
}

void zr_serial::on_open()
{
    m_reconn_timer = new QTimer(this);
    connect(m_reconn_timer, SIGNAL(timeout()), this, SLOT(on_auto_reconn()));

    if (zr_rfc2217::looks_remote(m_port_name)) {
        open_remote();
        if (m_auto_reconn)
            m_reconn_timer->start(reconnect_interval_ms);
        m_running = true;
        if (m_stopped)
            m_running = false;
        return;
    }

    m_port = new QSerialPort(m_port_name);
    connect(m_port, &QSerialPort::readyRead, this, &zr_serial::on_ready_read);
    connect(m_port, &QSerialPort::bytesWritten, this, &zr_serial::on_bytes_written);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    connect(m_port, SIGNAL(errorOccurred(QSerialPort::SerialPortError)),
            this, SLOT(on_error(QSerialPort::SerialPortError)));
#else
    connect(m_port, SIGNAL(error(QSerialPort::SerialPortError)),
            this, SLOT(on_error(QSerialPort::SerialPortError)));
#endif

    m_port->setBaudRate(m_param.baud_rate, QSerialPort::AllDirections);
    m_port->setParity(QSerialPort::Parity(m_param.parity));
    m_port->setDataBits(QSerialPort::DataBits(m_param.data_bits));
    m_port->setStopBits(QSerialPort::StopBits(m_param.stop_bits));
    m_port->setFlowControl(QSerialPort::FlowControl(m_flow));

    const QString refusal = line_settings_refusal(m_param);
    m_settings_refused = !refusal.isEmpty();
    bool opened = false;
    QString failure;
    if (m_settings_refused) {
        failure = refusal;
    } else {
        m_lease.wait_for_previous(hand_over_timeout_ms);
        opened = m_port->open(QIODevice::ReadWrite);
        if (!opened)
            failure = m_port->errorString();
    }
    if (m_link)
        m_link->counts.open = opened;
    emit signal_state_changed(m_port_name, opened ? SerialNoError : SerialOpenFailed);
    if (!opened)
        report_error(failure);
    else
        apply_modem_lines();

    if (m_reconn_timer->isActive())
        m_reconn_timer->stop();
    if (m_auto_reconn)
        m_reconn_timer->start(reconnect_interval_ms);

    // A stop() that came first wins, whichever order the two stores land in.
    m_running = true;
    if (m_stopped)
        m_running = false;
}

void zr_serial::on_ready_read()
{
    if (m_read_paused)
        return;
    if (m_link && m_link->should_pause()) {
        // The kernel's buffer, and the line's flow control, hold the device back.
        m_read_paused = true;
        if (m_port)
            m_port->setReadBufferSize(paused_read_buffer);
        return;
    }
    QByteArray bytes = m_remote ? m_remote->read_all() : read_local();
    if (bytes.isEmpty() && m_link)
        return;
    if (m_link) {
        auto& counts = m_link->counts;
        counts.bytes_received.fetch_add(quint64(bytes.size()), std::memory_order_relaxed);
        counts.last_receive_ms.store(QDateTime::currentMSecsSinceEpoch(), std::memory_order_relaxed);
        if (m_link->data_route() == zr_port_link::route::frame_signal)
            m_link->add_waiting(bytes.size()); // until the analyser has scanned it
    }
    auto block = QSharedPointer<QByteArray>::create(std::move(bytes));
    emit signal_data_recv(m_port_name, block);
}

QByteArray zr_serial::read_local()
{
    // Exactly what Qt holds, copied: readAll() would take Qt's read chunk
    // (a read chunk's worth of spare room, to be trimmed) and make Qt
    // allocate a new one for every block.
    QByteArray bytes(int(m_port->bytesAvailable()), Qt::Uninitialized);
    bytes.resize(int(std::max<qint64>(0, m_port->read(bytes.data(), bytes.size()))));
    return bytes;
}

void zr_serial::resume_reading()
{
    if (!m_read_paused)
        return;
    m_read_paused = false;
    if (m_remote) {
        if (m_remote->bytes_available() > 0)
            on_ready_read();
        return;
    }
    if (!m_port)
        return;
    m_port->setReadBufferSize(0);
    if (m_port->bytesAvailable() > 0)
        on_ready_read();
}

void zr_serial::on_send_data(QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_)
        return;
    if (!line_open()) {
        if (m_link)
            m_link->count_dropped(data_ptr_->size());
        return;
    }
    if ((m_remote ? m_remote->write(*data_ptr_) : m_port->write(*data_ptr_)) < 0) {
        if (m_link)
            m_link->count_dropped(data_ptr_->size());
        if (m_port)
            report_error(QStringLiteral("write: ") + m_port->errorString());
    }
}

void zr_serial::on_bytes_written(qint64 bytes)
{
    if (m_link)
        m_link->count_written(bytes);
}

void zr_serial::on_error(QSerialPort::SerialPortError error)
{
    // A terminal that has hung up keeps reporting read errors while it stays
    // open; close it once, from the event loop rather than from inside the
    // port's own notification.
    if (error == QSerialPort::NoError || m_lost_close_queued || !m_port || !m_port->isOpen())
        return;
    if (error != QSerialPort::ResourceError && !line_hung_up())
        return;
    m_lost_close_queued = true;
    const QString reason = loss_reason(m_port);
    QMetaObject::invokeMethod(this, [this, reason] { lose_line(reason); }, Qt::QueuedConnection);
}

void zr_serial::lose_line(const QString& reason)
{
    close_lost_port();
    if (!m_link)
        return;
    m_link->counts.losses.fetch_add(1, std::memory_order_relaxed);
    m_link->set_last_error(reason);
    m_link->post_notice({zr_port_link::notice::lost, SerialNoError, reason});
}

bool zr_serial::line_open() const
{
    return m_remote ? m_remote->is_open() : m_port && m_port->isOpen();
}

void zr_serial::open_remote()
{
    if (!m_remote) {
        zr_rfc2217::kind kind;
        QString host;
        quint16 port = 0;
        QString why;
        const QString refusal = line_settings_refusal(m_param);
        if (!zr_rfc2217::parse_remote_name(m_port_name, &kind, &host, &port, &why) || !refusal.isEmpty()) {
            m_settings_refused = true;
            emit signal_state_changed(m_port_name, SerialOpenFailed);
            report_error(refusal.isEmpty() ? why : refusal);
            return;
        }
        m_remote = new zr_remote_line(kind, host, port, this);
        connect(m_remote, &zr_remote_line::ready_read, this, &zr_serial::on_ready_read);
        connect(m_remote, &zr_remote_line::bytes_written, this, &zr_serial::on_bytes_written);
        connect(m_remote, &zr_remote_line::opened, this, &zr_serial::remote_opened);
        connect(m_remote, &zr_remote_line::open_failed, this, &zr_serial::remote_open_failed);
        connect(m_remote, &zr_remote_line::lost, this, [this](const QString& reason) { lose_line(reason); });
        connect(m_remote, &zr_remote_line::control_failed, this, [this](const QString& reason) { report_error(reason); });
        m_lease.wait_for_previous(hand_over_timeout_ms);
    }
    zr_remote_line::settings settings;
    settings.baud_rate = m_param.baud_rate;
    settings.data_bits = m_param.data_bits;
    settings.parity = m_param.parity;
    settings.stop_bits = m_param.stop_bits;
    settings.flow_control = m_flow;
    settings.dtr = m_dtr;
    settings.rts = m_flow == QSerialPort::HardwareControl ? -1 : m_rts;
    m_remote->open(settings, remote_open_timeout_ms);
}

void zr_serial::remote_opened()
{
    if (m_analysis)
        m_analysis->end_stream();
    if (m_link)
        m_link->counts.open = true;
    if (!m_remote_reopening) {
        emit signal_state_changed(m_port_name, SerialNoError);
        return;
    }
    m_remote_reopening = false;
    if (m_link) {
        m_link->counts.reopens.fetch_add(1, std::memory_order_relaxed);
        m_link->post_notice({zr_port_link::notice::restored, SerialNoError, QString()});
    }
}

void zr_serial::remote_open_failed(const QString& reason)
{
    if (m_remote_reopening) {
        m_remote_reopening = false;
        if (m_link)
            m_link->set_last_error(reason);
        QMessageLogger().warning() << "failed. - " << "zr_serial::on_auto_reconn";
        return;
    }
    emit signal_state_changed(m_port_name, SerialOpenFailed);
    report_error(reason);
}

void zr_serial::on_auto_reconn()
{
    if (m_remote) {
        if (!m_remote->is_open() && !m_settings_refused && !m_remote_reopening) {
            m_remote_reopening = true;
            open_remote();
        }
        return;
    }
    if (!m_port || m_port->isOpen() || m_settings_refused)
        return;
    if (!reopen(false))
        QMessageLogger().warning() << "failed. - " << "zr_serial::on_auto_reconn";
}

bool zr_serial::reopen(bool quiet)
{
    if (!m_port->open(QIODevice::ReadWrite)) {
        if (m_link && !quiet)
            m_link->set_last_error(m_port->errorString());
        m_port->clearError();
        return false;
    }
    m_quick_retries = 0;
    m_read_paused = false;
    m_port->setReadBufferSize(0);
    if (m_analysis)
        m_analysis->end_stream(); // a frame cut by the loss is not completed by the return
    if (m_link) {
        m_link->counts.open = true;
        m_link->counts.reopens.fetch_add(1, std::memory_order_relaxed);
        m_link->post_notice({zr_port_link::notice::restored, SerialNoError, QString()});
    }
    apply_modem_lines();
    return true;
}

void zr_serial::port_listed_again()
{
    QMetaObject::invokeMethod(this, [this] {
        m_quick_retries = quick_retries;
        quick_reconnect();
    }, Qt::QueuedConnection);
}

void zr_serial::quick_reconnect()
{
    if (!m_auto_reconn || !m_port || m_settings_refused || m_quick_retries <= 0)
        return; // a remote port's return is not listed: the timer reconnects it
    --m_quick_retries;
    // Still open: the loss may not have been handled yet; look again shortly.
    if (m_port->isOpen() || !reopen(true))
        QTimer::singleShot(quick_retry_ms, this, [this] { quick_reconnect(); });
}

bool zr_serial::line_hung_up() const
{
    pollfd pfd{int(m_port->handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void zr_serial::close_lost_port()
{
    m_lost_close_queued = false;
    if (m_remote) {
        count_lost_writes(m_remote->bytes_to_write());
        m_remote->close();
    }
    if (m_port && m_port->isOpen()) {
        count_lost_writes(m_port->bytesToWrite());
        m_port->close();
        m_port->clearError();
    }
    if (m_analysis)
        m_analysis->end_stream();
    if (m_link)
        m_link->counts.open = false;
}

void zr_serial::count_lost_writes(qint64 unwritten)
{
    // What the line still held goes with it.
    if (m_link && unwritten > 0)
        m_link->counts.bytes_queued.fetch_sub(unwritten, std::memory_order_relaxed);
}
