#include "monitor_session.h"

#include "dump_format.h"
#include "port_list.h"
#include "typed_line.h"

#include <QCoreApplication>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <QTime>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What is typed after the input ends may still draw a reply.
constexpr int linger_after_input_ms = 1000;

void complain(const QString& text)
{
    fprintf(stderr, "zrserial-monitor: %s\n", qPrintable(text));
    fflush(stderr);
}

QString parity_name(int parity)
{
    switch (parity) {
    case 0: return QStringLiteral("none");
    case 2: return QStringLiteral("even");
    case 3: return QStringLiteral("odd");
    case 4: return QStringLiteral("space");
    case 5: return QStringLiteral("mark");
    }
    return QString::number(parity);
}

QString stop_bits_name(int stop_bits)
{
    return stop_bits == 3 ? QStringLiteral("1.5") : QString::number(stop_bits);
}

} // namespace

monitor_session::monitor_session(const monitor_options& options, zr_serial_manager* manager)
    : m_options(options), m_manager(manager)
{
    // Connected before open(): an unknown name is reported from inside it.
    // The manager lives on this thread, so these connections are direct.
    connect(manager, &zr_serial_manager::signal_state_changed, this, &monitor_session::on_state);
    connect(manager, qOverload<const QString&, QSharedPointer<QByteArray>>(&zr_serial_manager::signal_data_recv),
            this, &monitor_session::on_block);
    connect(manager, qOverload<const QString&, QSharedPointer<ZrSerialFrame>>(&zr_serial_manager::signal_data_recv),
            this, &monitor_session::on_frame);
}

monitor_session::~monitor_session() = default;

int monitor_session::begin()
{
    tagSerialParam param;
    param.raw_mode = m_options.frame_mode ? 0 : 1;
    param.com_name = m_options.port;
    param.parity = m_options.parity;
    param.baud_rate = m_options.baud_rate;
    param.data_bits = m_options.data_bits;
    param.stop_bits = m_options.stop_bits;
    if (m_options.reconnect)
        m_manager->set_auto_reconnect(m_options.port, true);

    print(QStringLiteral("opening at %1 baud, %2 data bits, parity %3, %4 stop bits, %5 mode")
              .arg(m_options.baud_rate)
              .arg(m_options.data_bits)
              .arg(parity_name(m_options.parity), stop_bits_name(m_options.stop_bits),
                   m_options.frame_mode ? QStringLiteral("frame") : QStringLiteral("raw")));
    if (m_manager->open(param) == 0)
        return -1;
    const QStringList present = port_names();
    complain(QStringLiteral("the system lists no port named \"%1\"; %2")
                 .arg(m_options.port,
                      present.isEmpty() ? QStringLiteral("it lists none at all")
                                        : QStringLiteral("it lists ") + present.join(QStringLiteral(", "))));
    return exit_unknown_port;
}

void monitor_session::end()
{
    if (m_input)
        m_input->setEnabled(false);
    if (m_manager->getcomNames().contains(m_options.port))
        m_manager->close(m_options.port);
}

void monitor_session::print(const QString& what, const QStringList& more)
{
    QString text = QStringLiteral("%1 %2 %3\n").arg(time_stamp(QTime::currentTime()), m_options.port, what);
    for (const QString& line : more)
        text += line + QLatin1Char('\n');
    fputs(text.toLocal8Bit().constData(), stdout);
    fflush(stdout);
}

void monitor_session::on_state(const QString&, SerialErrorType err)
{
    print(QStringLiteral("state ") + state_text(err));
    if (err == SerialNoError && !m_open) {
        m_open = true;
        start_input();
    } else if (err == SerialOpenFailed) {
        complain(QStringLiteral("cannot open %1: %2").arg(m_options.port, open_failure_hint()));
        QCoreApplication::exit(exit_open_failed);
    }
}

void monitor_session::on_block(const QString&, QSharedPointer<QByteArray> block)
{
    m_bytes += block->size();
    print(QStringLiteral("recv %1 bytes").arg(block->size()), hex_dump(*block));
}

void monitor_session::on_frame(const QString&, QSharedPointer<ZrSerialFrame> frame)
{
    ++m_frames;
    print(QStringLiteral("frame ") + frame_text(*frame));
}

void monitor_session::start_input()
{
    auto input_ended = [this] {
        if (m_input)
            m_input->setEnabled(false);
        if (!m_pending.isEmpty())
            send_line(QString::fromUtf8(m_pending));
        m_pending.clear();
        if (m_options.duration_ms == 0)
            QTimer::singleShot(linger_after_input_ms, qApp, [] { QCoreApplication::exit(exit_ok); });
    };
    if (::fcntl(STDIN_FILENO, F_GETFL) < 0) { // no standard input at all
        input_ended();
        return;
    }
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, [this, input_ended] {
        char chunk[4096];
        // One read per wake-up never blocks; stdin stays as the shell left it.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            input_ended();
            return;
        }
        m_pending.append(chunk, int(n));
        for (int end; (end = m_pending.indexOf('\n')) >= 0;) {
            QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            send_line(QString::fromUtf8(line));
        }
    });
}

void monitor_session::send_line(const QString& text)
{
    const typed_line line = m_options.frame_mode ? parse_frame_line(text) : parse_raw_line(text);
    switch (line.what) {
    case typed_line::kind::nothing:
        return;
    case typed_line::kind::error:
        complain(QStringLiteral("not sent: ") + line.error);
        return;
    case typed_line::kind::bytes: {
        const auto block = QSharedPointer<QByteArray>::create(line.bytes);
        if (m_manager->on_data_send(m_options.port, block))
            print(QStringLiteral("sent %1 bytes").arg(line.bytes.size()), hex_dump(line.bytes));
        return;
    }
    case typed_line::kind::frame: {
        const auto frame = QSharedPointer<ZrSerialFrame>::create();
        frame->user_byte = line.user_byte;
        for (int i = 0; i < 8; ++i)
            frame->data[i] = line.words[size_t(i)];
        // The library encodes the record in place; show it as it was given.
        ZrSerialFrame shown = *frame;
        shown.check_sum = frame_sum(shown);
        if (m_manager->on_data_send(m_options.port, frame))
            print(QStringLiteral("sent frame ") + frame_text(shown));
        return;
    }
    }
}

QString monitor_session::open_failure_hint() const
{
    QString path = QSerialPortInfo(m_options.port).systemLocation();
    if (path.isEmpty())
        path = QStringLiteral("/dev/") + m_options.port;
    if (::access(path.toLocal8Bit().constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return QStringLiteral("no permission to use %1; add yourself to the group that owns it "
                              "(usually dialout: sudo usermod -aG dialout $USER) and log in again")
            .arg(path);
    return QStringLiteral("another program may hold it, a stale lock file LCK..%1 in /run/lock or "
                          "/var/lock may name it, or it refused the line settings")
        .arg(m_options.port);
}
