// SPDX-License-Identifier: MIT
// open() past the process's descriptor and thread limits, for each kind of
// port: a failure that says what ran out, never an abort or an exception;
// the ports already open carry on, and the name opens once the limit is
// lifted. Each case runs in a child (zr_limits_child), whose limits the
// test's own process does not share.
#include <QProcess>
#include <QtTest>

class test_resource_limits : public QObject
{
    Q_OBJECT

private slots:
    void open_past_the_limit_data();
    void open_past_the_limit();
};

void test_resource_limits::open_past_the_limit_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("kind");
    for (const char* limit : {"descriptors", "threads"}) {
        for (const char* kind : {"loop", "raw", "frame", "tcp"})
            QTest::addRow("%s, %s", limit, kind) << limit << kind;
    }
}

void test_resource_limits::open_past_the_limit()
{
    QFETCH(QString, limit);
    QFETCH(QString, kind);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of address space up front, and need
    // descriptors of their own (UBSan's memory check opens a pipe, TSan its
    // symbolizer): out of them, they report faults that are not there.
    QSKIP("a sanitizer's runtime cannot run under these limits");
#endif
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(ZR_LIMITS_CHILD), {limit, kind});
    QVERIFY(child.waitForStarted());
    QVERIFY2(child.waitForFinished(120000), "the child still runs after 120 s");
    const QByteArray said = child.readAll();
    qInfo("%s", said.constData());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, "the child was ended by a signal (an abort?)");
    QCOMPARE(child.exitCode(), 0);
}

QTEST_GUILESS_MAIN(test_resource_limits)

#include "test_resource_limits.moc"
