// SPDX-License-Identifier: MIT
// Ports share a channel thread, and the host's thread takes every port's
// data: a port flooded with empty messages takes its share of both, and
// its neighbours are still answered while the flood is being handed over.
// Shown by order, not by time: each neighbour's echo must come while most
// of the flood is still to come.
#include "reliability_support.h"
#include "zr_test_support.h"

#include <QtTest>

#include <algorithm>
#include <map>

using namespace zr_reliability;

namespace {

constexpr int neighbour_count = 15; // and the flooded port: one thread's worth
constexpr int timeout_ms = 300000;  // the whole flood, under a sanitizer too
const QString flooded = QStringLiteral("loop://flooded");

QString neighbour(int i)
{
    return QStringLiteral("loop://neighbour%1").arg(i);
}

} // namespace

class test_shared_thread : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void neighbours_answered_during_a_flood_data();
    void neighbours_answered_during_a_flood();
};

void test_shared_thread::neighbours_answered_during_a_flood_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("unit"); // the wire bytes of one empty message
    QTest::newRow("lines, bare delimiters") << int(zr_framing_kind::lines) << QByteArray("\n");
    QTest::newRow("cobs, empty packets") << int(zr_framing_kind::cobs) << QByteArray("\x01\x00", 2);
}

void test_shared_thread::neighbours_answered_during_a_flood()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, unit);
    const qint64 messages = thread_sanitized ? 200000 : sanitized ? 1000000 : 4000000;

    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    QObject context;
    qint64 flood_got = 0;
    std::map<QString, qint64> answered_at; // flood messages in when the echo came
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString& sn, QSharedPointer<QByteArray>) {
                if (sn == flooded)
                    ++flood_got;
                else
                    answered_at.emplace(sn, flood_got);
            }, Qt::DirectConnection);

    zr_framing framing;
    framing.kind = zr_framing_kind(kind);
    QVERIFY(manager->set_framing(flooded, framing));
    QStringList names{flooded};
    for (int i = 0; i < neighbour_count; ++i)
        names << neighbour(i);
    for (const QString& name : names) {
        tagSerialParam param = zr_test::make_param(name, 1);
        QCOMPARE(manager->open(param), 0);
    }
    for (const QString& name : names)
        QTRY_COMPARE_WITH_TIMEOUT(log.codes(name), QList<int>{SerialNoError}, timeout_ms);

    // One read of the whole flood, then one ping each behind it.
    manager->on_data_send(flooded, QSharedPointer<QByteArray>::create(unit.repeated(int(messages))));
    for (int i = 0; i < neighbour_count; ++i)
        manager->on_data_send(neighbour(i), QSharedPointer<QByteArray>::create("ping"));

    QTRY_VERIFY_WITH_TIMEOUT(flood_got >= messages, timeout_ms);
    QTest::qWait(200);
    QCOMPARE(flood_got, messages);
    qint64 latest = 0;
    for (const auto& answer : answered_at)
        latest = std::max(latest, answer.second);
    qInfo("the last neighbour answered after %lld of %lld flood messages", latest, messages);
    for (int i = 0; i < neighbour_count; ++i) {
        const auto answer = answered_at.find(neighbour(i));
        QVERIFY2(answer != answered_at.end(), qPrintable(neighbour(i) + QStringLiteral(" never answered")));
        QVERIFY2(answer->second < messages / 2,
                 qPrintable(QStringLiteral("%1 answered after %2 of %3 flood messages")
                                .arg(neighbour(i)).arg(answer->second).arg(messages)));
    }
}

QTEST_GUILESS_MAIN(test_shared_thread)
#include "test_shared_thread.moc"
