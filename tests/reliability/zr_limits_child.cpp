// SPDX-License-Identifier: MIT
// Runs out of descriptors or threads on purpose, in a process of its own
// (test_resource_limits starts it): opens ports of one kind until an open
// fails for want of what the limit withholds, checks that the failure says
// what ran out, that the ports already open still carry data, and that the
// failed name opens once the limit is lifted. Prints what it saw; exit 0
// when everything held, 1 when a check failed. An abort or a throw out of
// the library ends it with a signal instead.
//   zr_limits_child descriptors|threads loop|raw|frame|tcp
#include "zr_serial_manager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int g_failures = 0;

void check(bool ok, const QString& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", qPrintable(what));
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        spin(5);
    }
    return true;
}

// The far end of pseudo-terminal ports: echoes what the port writes.
class pty_far_end
{
public:
    bool make()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return false;
        m_name = QString::fromLocal8Bit(::ptsname(m_master));
        m_echo = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        QObject::connect(m_echo.get(), &QSocketNotifier::activated, [this] {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0 && ::write(m_master, buf, size_t(n)) < 0)
                std::perror("echo");
        });
        return true;
    }
    QString name() const { return m_name; }

private:
    int m_master = -1;
    QString m_name;
    std::unique_ptr<QSocketNotifier> m_echo;
};

// A raw serial server on loopback that echoes.
class echo_server : public QTcpServer
{
public:
    echo_server()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
        });
    }
};

int open_descriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

qint64 address_space_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// How a failed open was told.
struct outcome
{
    int result = 0;
    QString error; // the port_error for the name
    bool failed_state = false;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString limit = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    const QString kind = argc > 2 ? QString::fromLatin1(argv[2]) : QString();
    if ((limit != "descriptors" && limit != "threads")
        || (kind != "loop" && kind != "raw" && kind != "frame" && kind != "tcp")) {
        std::fprintf(stderr, "usage: zr_limits_child descriptors|threads loop|raw|frame|tcp\n");
        return 2;
    }
    constexpr int kept_ports = 3;
    // Past the first shared channel thread's ports, so a second is needed.
    constexpr int most_ports = 40;

    std::vector<std::unique_ptr<echo_server>> servers;
    std::vector<std::unique_ptr<pty_far_end>> ptys;
    QStringList names;
    for (int i = 0; i < most_ports; ++i) {
        if (kind == "loop") {
            names << QStringLiteral("loop://limits-%1").arg(i);
        } else if (kind == "tcp") {
            servers.push_back(std::make_unique<echo_server>());
            if (!servers.back()->listen(QHostAddress::LocalHost))
                return 2;
            names << QStringLiteral("tcp://127.0.0.1:%1").arg(servers.back()->serverPort());
        } else {
            ptys.push_back(std::make_unique<pty_far_end>());
            if (!ptys.back()->make())
                return 2;
            names << ptys.back()->name();
        }
    }

    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    QHash<QString, outcome> told;
    QObject::connect(manager, &zr_serial_manager::signal_state_changed, [&](const QString& name, SerialErrorType e) {
        if (e == SerialOpenFailed)
            told[name].failed_state = true;
    });
    QObject::connect(manager->events(), &zr_port_events::port_error, [&](const QString& name, const QString& why) {
        told[name].error = why;
    });
    const int raw_mode = kind == "frame" ? 0 : 1;
    auto open = [&](const QString& name) {
        tagSerialParam param;
        param.com_name = name;
        param.baud_rate = 115200;
        param.raw_mode = raw_mode;
        told.remove(name);
        return manager->open(param);
    };
    // Bytes sent come back (echoed by the far end): the port still works.
    auto carries = [&](const QString& name) {
        if (!wait_until([&] { return manager->stats(name).open; }))
            return false;
        if (raw_mode == 0)
            return true;
        const quint64 before = manager->stats(name).bytes_received;
        manager->on_data_send(name, QSharedPointer<QByteArray>::create("ping"));
        return wait_until([&] { return manager->stats(name).bytes_received >= before + 4; });
    };

    for (int i = 0; i < kept_ports; ++i) {
        check(open(names[i]) == 0, QStringLiteral("opened %1 before the limit").arg(names[i]));
        check(carries(names[i]), QStringLiteral("%1 carries data before the limit").arg(names[i]));
    }

    rlimit old{};
    const int resource = limit == "descriptors" ? RLIMIT_NOFILE : RLIMIT_AS;
    ::getrlimit(resource, &old);
    rlimit tight = old;
    // Not one descriptor to spare; or room for small allocations but no
    // thread's stack.
    tight.rlim_cur = limit == "descriptors" ? rlim_t(open_descriptors() - 1)
                                            : rlim_t(address_space_bytes() + 4 * 1024 * 1024);
    if (::setrlimit(resource, &tight) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    std::printf("limit set to %llu\n", static_cast<unsigned long long>(tight.rlim_cur));

    QString refused;
    for (int i = kept_ports; i < most_ports && refused.isEmpty(); ++i) {
        const int result = open(names[i]);
        if (result != 0) {
            refused = names[i];
            break;
        }
        // The port's own open may be what fails, reported from its channel.
        wait_until([&] { return told.value(names[i]).failed_state || manager->stats(names[i]).open; });
        if (told.value(names[i]).failed_state) {
            refused = names[i];
            wait_until([&] { return !told.value(names[i]).error.isEmpty(); }, 5000);
        }
    }
    check(!refused.isEmpty(), QStringLiteral("an open failed under the limit"));
    if (!refused.isEmpty()) {
        const outcome o = told.value(refused);
        std::printf("refused %s: open %s, port_error \"%s\"\n", qPrintable(refused),
                    o.failed_state ? "reported SerialOpenFailed" : "gave no SerialOpenFailed", qPrintable(o.error));
        check(o.failed_state, QStringLiteral("SerialOpenFailed for %1").arg(refused));
        const QString expected = limit == "descriptors"
            ? QStringLiteral("too many open files: the process limit is %1").arg(qulonglong(tight.rlim_cur))
            : QStringLiteral("cannot start a thread");
        check(o.error.contains(expected), QStringLiteral("port_error says what ran out (\"%1\")").arg(expected));
    }

    ::setrlimit(resource, &old);
    for (int i = 0; i < kept_ports; ++i)
        check(carries(names[i]), QStringLiteral("%1 still carries data").arg(names[i]));
    if (!refused.isEmpty()) {
        check(open(refused) == 0, QStringLiteral("%1 opens once the limit is lifted").arg(refused));
        check(carries(refused), QStringLiteral("%1 carries data once open").arg(refused));
    }
    zr_singleton<zr_serial_manager>::uninstance();
    std::printf("%s\n", g_failures == 0 ? "all held" : "some checks failed");
    return g_failures == 0 ? 0 : 1;
}
