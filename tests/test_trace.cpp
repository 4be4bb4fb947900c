// SPDX-License-Identifier: MIT
// The trace: silent unless turned on; when on, each layer says what it did
// and anything from outside (here a host's name with a control sequence in
// it) is shown escaped.
#include "zr_port_fixture.h"
#include "zr_test_support.h"
#include "zr_trace.h"

#include <QtTest>

#include <mutex>

namespace {

// Upper bound for the waits on port work; a wait that is satisfied sooner ends sooner.
constexpr int wait_ms = 20000; // generous: shared machines

// Every message of a zrserial.* category, from any thread, while it lives.
class trace_capture
{
public:
    // The captured state is static because a Qt message handler is a plain function pointer with
    // no object behind it. Use one capture at a time: a second one would clear the lines of the
    // first and save this class's own handler as the previous one.
    trace_capture()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(&trace_capture::handler);
    }
    // Puts the earlier handler back; the captured lines stay in s_lines until the next capture
    // clears them.
    ~trace_capture() { qInstallMessageHandler(s_previous); }

    // "category: text" lines.
    static QStringList lines()
    {
        // Channel messages can arrive from another thread while a test reads, so the caller gets a
        // copy made under the lock and can walk it freely.
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_lines;
    }
    // Plain substring match on the joined line, so a part may span category and text, as in
    // "zrserial.manager: open refused".
    static QStringList lines_with(const QString& part)
    {
        return lines().filter(part);
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        // Matching messages are swallowed here; others go on to the previous handler, so the
        // test's ordinary output stays visible during a capture.
        if (category.startsWith(QLatin1String("zrserial."))) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_lines << category + QStringLiteral(": ") + text;
            return;
        }
        if (s_previous)
            s_previous(type, context, text);
    }

    static std::mutex s_mutex;
    static QStringList s_lines;
    static QtMessageHandler s_previous;
};

std::mutex trace_capture::s_mutex;
QStringList trace_capture::s_lines;
QtMessageHandler trace_capture::s_previous = nullptr;

} // namespace

class test_trace : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void categories_are_off_by_default();
    void outside_text_is_escaped_data();
    void outside_text_is_escaped();
    void nothing_is_printed_when_off();
    void layers_trace_when_on();

private:
    // A loop port opened and closed, and a name refused for its control sequence.
    void open_and_refuse();
};

void test_trace::cleanup()
{
    // Filter rules are process-wide, so a rule set by one test would otherwise still hold in the
    // next.
    QLoggingCategory::setFilterRules(QString());
    zr_singleton<zr_serial_manager>::uninstance();
}

// The defaults have to be read before the rule below is set, because that rule changes the same
// category objects.
void test_trace::categories_are_off_by_default()
{
    for (const QLoggingCategory* c : {&zr_trace_manager(), &zr_trace_channel(), &zr_trace_link(), &zr_trace_line(),
                                      &zr_trace_remote()}) {
        QVERIFY2(QByteArray(c->categoryName()).startsWith("zrserial."), c->categoryName());
        QVERIFY2(!c->isDebugEnabled(), c->categoryName());
        QVERIFY2(!c->isInfoEnabled(), c->categoryName());
        QVERIFY2(c->isWarningEnabled(), c->categoryName());
    }
    // One wildcard rule reaches categories that already exist; a channel and a remote category
    // stand for the rest.
    QLoggingCategory::setFilterRules(QStringLiteral("zrserial.*.debug=true"));
    QVERIFY(zr_trace_channel().isDebugEnabled());
    QVERIFY(zr_trace_remote().isDebugEnabled());
}

void test_trace::outside_text_is_escaped_data()
{
    QTest::addColumn<QByteArray>("outside");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("loop://a") << QStringLiteral("\"loop://a\"");
    QTest::newRow("escape sequence") << QByteArray("a\x1b[2J") << QStringLiteral("\"a\\x1B[2J\"");
    QTest::newRow("bell, newline") << QByteArray("x\a\ny") << QStringLiteral("\"x\\x07\\x0Ay\"");
    // The literal is split because a hex escape takes in as many hex digits as follow: written in
    // one piece, the 3 and 1 after \x9b would become part of the same escape.
    QTest::newRow("raw C1") << QByteArray("\x9b" "31m") << QStringLiteral("\"\\x9B31m\"");
    // A doubled backslash keeps outside text that spells out \x1B distinguishable from an escaped
    // control byte.
    QTest::newRow("backslash") << QByteArray("a\\b") << QStringLiteral("\"a\\\\b\"");
}

void test_trace::outside_text_is_escaped()
{
    QFETCH(QByteArray, outside);
    QFETCH(QString, shown);
    QCOMPARE(zr_trace::text(outside), shown);
}

// Both the silent and the tracing test run this, so the same actions are measured with the
// categories off and on.
void test_trace::open_and_refuse()
{
    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    const QString name = QStringLiteral("loop://trace");
    tagSerialParam param = zr_test::make_param(name);
    // An empty string means the open succeeded; otherwise the comparison prints the reason.
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, wait_ms), QString());
    QCOMPARE(log.codes(name), QList<int>{SerialNoError});
    QCOMPARE(manager->close(name), 0);
    tagSerialParam bad = zr_test::make_param(QStringLiteral("loop://a\x1b]0;owned\x07"));
    // The name carries ESC and BEL, and the refusal has to come back from open itself as -1.
    QCOMPARE(manager->open(bad), -1);
}

void test_trace::nothing_is_printed_when_off()
{
    trace_capture capture;
    CHECKED(open_and_refuse());
    QTest::qWait(100); // a late line from the channel's thread would show here
    // Comparing with an empty list, not testing for emptiness, makes a failure show the stray
    // lines.
    QCOMPARE(capture.lines(), QStringList());
}

void test_trace::layers_trace_when_on()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zrserial.*.debug=true"));
    trace_capture capture;
    CHECKED(open_and_refuse());
    // The channel's line may arrive after open_and_refuse has returned, so it is polled for before
    // the snapshot below is taken.
    QTRY_VERIFY_WITH_TIMEOUT(!capture.lines_with(QStringLiteral("zrserial.channel: \"loop://trace\" opened")).isEmpty(),
                             wait_ms);
    const QStringList lines = capture.lines();
    QVERIFY2(!capture.lines_with(QStringLiteral("zrserial.manager: open \"loop://trace\"")).isEmpty(),
             qPrintable(lines.join('\n')));
    QVERIFY2(!capture.lines_with(QStringLiteral("zrserial.manager: close \"loop://trace\"")).isEmpty(),
             qPrintable(lines.join('\n')));
    const QStringList refused = capture.lines_with(QStringLiteral("zrserial.manager: open refused"));
    // Exactly one refusal is expected, which also makes refused[0] valid.
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused[0].contains(QLatin1String("\"loop://a\\x1B]0;owned\\x07\"")), qPrintable(refused[0]));
    // Checks the whole capture, not just the refusal: a raw ESC (0x1B) or newline (0x0A) falls
    // below 0x20 and fails, while its escaped form is printable text.
    for (const QString& line : lines) {
        for (const QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(test_trace)

#include "test_trace.moc"
