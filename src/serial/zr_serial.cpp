#include "zr_serial.h"

#include "zr_analysis.h"
#include "zr_stopped_channels.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <poll.h>

namespace {
constexpr int reconnect_interval_ms = 5000;
// How long a new channel waits for the previous one under its name to let
// go of the port before it tries anyway.
constexpr int hand_over_timeout_ms = 3000;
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
        connect(this, SIGNAL(signal_data_send(QSharedPointer<QByteArray>)),
                this, SLOT(on_send_data(QSharedPointer<QByteArray>)));
        return;
    }
    // The analyser stays on the opening thread: a frame sent from there is
    // encoded (and the host's record converted) before the send returns.
    m_analysis = QSharedPointer<zr_analysis>(new zr_analysis, &zr_analysis::dispose);
    connect(m_analysis.data(), SIGNAL(signal_data_send(QSharedPointer<QByteArray>)),
            this, SLOT(on_send_data(QSharedPointer<QByteArray>)));
    connect(this, SIGNAL(signal_data_recv(QString,QSharedPointer<QByteArray>)),
            m_analysis.data(), SLOT(on_serial_data_recv(QString,QSharedPointer<QByteArray>)));
    connect(this, SIGNAL(signal_data_send(QSharedPointer<ZrSerialFrame>)),
            m_analysis.data(), SLOT(on_data_send(QSharedPointer<ZrSerialFrame>)));
    connect(m_analysis.data(), SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)),
            this, SIGNAL(signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)));
}

zr_serial::~zr_serial()
{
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

void zr_serial::on_open()
{
    m_reconn_timer = new QTimer(this);
    connect(m_reconn_timer, SIGNAL(timeout()), this, SLOT(on_auto_reconn()));

    m_port = new QSerialPort(m_port_name);
    connect(m_port, &QSerialPort::readyRead, this, &zr_serial::on_ready_read);
    connect(m_port, &QSerialPort::bytesWritten, this, &zr_serial::on_bytes_written);
    connect(m_port, SIGNAL(error(QSerialPort::SerialPortError)),
            this, SLOT(on_error(QSerialPort::SerialPortError)));

    m_port->setBaudRate(m_param.baud_rate, QSerialPort::AllDirections);
    m_port->setParity(QSerialPort::Parity(m_param.parity));
    m_port->setDataBits(QSerialPort::DataBits(m_param.data_bits));
    m_port->setStopBits(QSerialPort::StopBits(m_param.stop_bits));

    m_lease.wait_for_previous(hand_over_timeout_ms);
    const bool opened = m_port->open(QIODevice::ReadWrite);
    emit signal_state_changed(m_port_name, opened ? SerialNoError : SerialOpenFailed);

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
    QByteArray bytes = m_port->readAll();
    // readAll() leaves a read chunk's worth of spare room (up to 64 KiB) in
    // the block; a slow host may have thousands of blocks queued, so give it
    // back (a shrinking realloc, no copy).
    bytes.squeeze();
    auto block = QSharedPointer<QByteArray>::create(std::move(bytes));
    emit signal_data_recv(m_port_name, block);
}

void zr_serial::on_send_data(QSharedPointer<QByteArray> data_ptr_)
{
    if (m_port && m_port->isOpen() && data_ptr_)
        m_port->write(*data_ptr_);
}

void zr_serial::on_bytes_written(qint64)
{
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
    QMetaObject::invokeMethod(this, [this] { close_lost_port(); }, Qt::QueuedConnection);
}

void zr_serial::on_auto_reconn()
{
    if (!m_port || m_port->isOpen())
        return;
    if (!m_port->open(QIODevice::ReadWrite))
        QMessageLogger().warning() << "failed. - " << "zr_serial::on_auto_reconn";
}

bool zr_serial::line_hung_up() const
{
    pollfd pfd{int(m_port->handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void zr_serial::close_lost_port()
{
    m_lost_close_queued = false;
    if (m_port && m_port->isOpen()) {
        m_port->close();
        m_port->clearError();
    }
}
