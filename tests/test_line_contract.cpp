// SPDX-License-Identifier: MIT
// The line's contract (zr_line.h), the same cases on every kind of line: a
// terminal of the rig, a network line to a TCP server of the test on
// 127.0.0.1, and a loopback. Each open ends in exactly one opened() or
// open_failed(); close() emits nothing; a line that dies emits lost() once;
// a refused change is said by signal.
#include "vport_rig.h"
#include "zr_line_factory.h"
#include "zr_test_support.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

constexpr int wait_ms = 20000; // generous: shared machines
constexpr int quiet_ms = 300;  // long enough for a late signal to show

// Every signal of a line that tells an outcome, in order.
class line_recorder : public QObject
{
public:
    explicit line_recorder(zr_line* line)
    {
        connect(line, &zr_line::opened, this, [this] { events << QStringLiteral("opened"); }, Qt::DirectConnection);
        connect(line, &zr_line::open_failed, this,
                [this](const QString& reason) { events << QStringLiteral("open_failed"); reasons << reason; },
                Qt::DirectConnection);
        connect(line, &zr_line::open_taken_back, this,
                [this](const QString& reason) { events << QStringLiteral("taken_back"); reasons << reason; },
                Qt::DirectConnection);
        connect(line, &zr_line::lost, this,
                [this](const QString& reason, qint64) { events << QStringLiteral("lost"); reasons << reason; },
                Qt::DirectConnection);
        connect(line, &zr_line::control_failed, this,
                [this](const QString& reason) { events << QStringLiteral("control_failed"); reasons << reason; },
                Qt::DirectConnection);
        connect(line, &zr_line::settings_changed, this,
                [this](bool applied) { events << (applied ? QStringLiteral("applied") : QStringLiteral("refused")); },
                Qt::DirectConnection);
    }
    int count(const QString& what) const { return int(events.count(what)); }

    QStringList events;
    QStringList reasons;
};

// The far end of one line: a device of the rig, a TCP server, or nothing.
class far_end
{
public:
    explicit far_end(const QString& kind)
        : m_kind(kind)
    {
    }

    // Ready to be opened; the name to open, empty with *why when not.
    QString start(QString* why)
    {
        if (m_kind == QLatin1String("local")) {
            m_device = vport::plug(QStringLiteral("ttyLC%1").arg(s_serial++), why);
            return m_device ? m_device->name() : QString();
        }
        if (m_kind == QLatin1String("network")) {
            if (!m_server.listen(QHostAddress::LocalHost, 0)) {
                *why = m_server.errorString();
                return QString();
            }
            QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
                while (QTcpSocket* s = m_server.nextPendingConnection()) {
                    s->setParent(&m_server);
                    m_client = s;
                }
            });
            return QStringLiteral("tcp://127.0.0.1:%1").arg(m_server.serverPort());
        }
        return QStringLiteral("loop://contract%1").arg(s_serial++);
    }

    // A name of this kind that cannot be opened; empty when every open succeeds.
    QString unopenable()
    {
        if (m_kind == QLatin1String("local"))
            return QStringLiteral("ttyLCNONE");
        if (m_kind == QLatin1String("network")) {
            // A port that was listened on a moment ago: nothing listens there now.
            QTcpServer gone;
            gone.listen(QHostAddress::LocalHost, 0);
            const quint16 port = gone.serverPort();
            gone.close();
            return QStringLiteral("tcp://127.0.0.1:%1").arg(port);
        }
        return QString();
    }

    // Whether the far end can take the line away.
    bool can_drop() const { return m_kind != QLatin1String("loop"); }

    // The device is unplugged, or the server hangs up.
    void drop()
    {
        if (m_device)
            m_device->unplug();
        if (m_client)
            m_client->disconnectFromHost();
    }

private:
    static int s_serial;
    QString m_kind;
    std::unique_ptr<vport::device> m_device;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
};

int far_end::s_serial = 0;

zr_line_settings settings()
{
    zr_line_settings s;
    s.baud_rate = 115200;
    return s;
}

} // namespace

class test_line_contract : public QObject
{
    Q_OBJECT
private slots:
    void open_ends_in_one_opened_data() { kinds(); }
    void open_ends_in_one_opened();
    void failed_open_ends_in_one_open_failed_data() { kinds(); }
    void failed_open_ends_in_one_open_failed();
    void close_emits_nothing_data() { kinds(); }
    void close_emits_nothing();
    void lost_once_data() { kinds(); }
    void lost_once();
    void refusals_come_by_signal_data() { kinds(); }
    void refusals_come_by_signal();

private:
    void kinds();
    // The far end started and a line made for it, not yet opened.
    void make(far_end** end, zr_line** line);

    std::unique_ptr<far_end> m_end;
    std::unique_ptr<zr_line> m_line;
};

void test_line_contract::kinds()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"local", "network", "loop"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void test_line_contract::make(far_end** end, zr_line** line)
{
    QFETCH(QString, kind);
    m_line.reset();
    if (kind == QLatin1String("local"))
        VPORT_REQUIRE();
    m_end = std::make_unique<far_end>(kind);
    QString why;
    const QString name = m_end->start(&why);
    QVERIFY2(!name.isEmpty(), qPrintable(why));
    m_line.reset(zr_make_line(zr_parse_line_name(name), nullptr));
    QVERIFY2(m_line, qPrintable(name));
    *end = m_end.get();
    *line = m_line.get();
}

// Twice over, as a channel reopens a line: one opened() each time, nothing else.
void test_line_contract::open_ends_in_one_opened()
{
    far_end* end = nullptr;
    zr_line* line = nullptr;
    CHECKED(make(&end, &line));
    line_recorder rec(line);
    for (int round = 1; round <= 2; ++round) {
        line->open(settings());
        QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("opened")), round, wait_ms);
        QTest::qWait(quiet_ms);
        QCOMPARE(rec.events.size(), round);
        QVERIFY(line->is_open());
        line->close();
        QVERIFY(!line->is_open());
    }
}

void test_line_contract::failed_open_ends_in_one_open_failed()
{
    QFETCH(QString, kind);
    far_end end(kind);
    const QString name = end.unopenable();
    if (name.isEmpty())
        QSKIP("every open of this kind succeeds");
    std::unique_ptr<zr_line> line(zr_make_line(zr_parse_line_name(name), nullptr));
    QVERIFY(line);
    line_recorder rec(line.get());
    line->open(settings());
    QTRY_COMPARE_WITH_TIMEOUT(rec.events.size(), 1, wait_ms);
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events, QStringList{QStringLiteral("open_failed")});
    QVERIFY(!rec.reasons.first().isEmpty());
    QVERIFY(!line->is_open());
    line->close();
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events.size(), 1);
}

// Whether closed at once, before the outcome, or once open.
void test_line_contract::close_emits_nothing()
{
    far_end* end = nullptr;
    zr_line* line = nullptr;
    CHECKED(make(&end, &line));
    line_recorder rec(line);
    line->open(settings());
    const int before = rec.events.size(); // a line may tell its outcome within open()
    line->close();
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events.size(), before);

    line->open(settings());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("opened")), before + 1, wait_ms);
    const int opened = rec.events.size();
    QVERIFY(line->write(QByteArray(64, 'x')) >= 0);
    line->close();
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events.size(), opened);
    QCOMPARE(line->write(QByteArray("late")), qint64(-1));
}

void test_line_contract::lost_once()
{
    far_end* end = nullptr;
    zr_line* line = nullptr;
    CHECKED(make(&end, &line));
    if (!end->can_drop())
        QSKIP("nothing takes this kind of line away");
    line_recorder rec(line);
    line->open(settings());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("opened")), 1, wait_ms);
    QTRY_VERIFY_WITH_TIMEOUT(!line->open_unsure(), wait_ms); // a hang-up before is a refused open
    end->drop();
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("lost")), 1, wait_ms);
    QVERIFY(!line->is_open());
    QVERIFY(!rec.reasons.last().isEmpty());
    // A write to the dead line is refused, not a second loss.
    QCOMPARE(line->write(QByteArray("after")), qint64(-1));
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events, (QStringList{QStringLiteral("opened"), QStringLiteral("lost")}));
    line->close();
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events.size(), 2);
}

// Settings changed while open end in one settings_changed(), a refusal said
// first by control_failed(); closed, the change is refused at once, silently.
void test_line_contract::refusals_come_by_signal()
{
    far_end* end = nullptr;
    zr_line* line = nullptr;
    CHECKED(make(&end, &line));
    line_recorder rec(line);
    zr_line_settings changed = settings();
    changed.baud_rate = 9600;
    QVERIFY(!line->change_settings(changed));
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.events, QStringList());

    line->open(settings());
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("opened")), 1, wait_ms);
    line->change_settings(changed);
    QTRY_COMPARE_WITH_TIMEOUT(rec.count(QStringLiteral("applied")) + rec.count(QStringLiteral("refused")), 1,
                              wait_ms);
    QTest::qWait(quiet_ms);
    QCOMPARE(rec.count(QStringLiteral("applied")) + rec.count(QStringLiteral("refused")), 1);
    if (rec.count(QStringLiteral("refused")) == 1) {
        const int at = int(rec.events.indexOf(QStringLiteral("refused")));
        QVERIFY2(at > 0 && rec.events[at - 1] == QLatin1String("control_failed"), qPrintable(rec.events.join(' ')));
        QVERIFY(!rec.reasons.last().isEmpty());
    } else {
        QCOMPARE(rec.count(QStringLiteral("control_failed")), 0);
    }
    QVERIFY(line->is_open()); // a refusal leaves the line as it was
    line->close();
}

VPORT_TEST_MAIN(test_line_contract)

#include "test_line_contract.moc"
