// SPDX-License-Identifier: MIT
// Outside text made safe to show: what is escaped, what stays, and where
// the bound cuts.
#include "zr_outside_text.h"

#include <QtTest>

using zr_text::outside_text;

// Feeds byte strings with a length limit to outside_text() and compares the QString that comes
// back. Each row of escaping_data() holds an input, a limit and the expected text, and escaping()
// runs once per row. After the exact comparison it scans the result again, so a row whose expected
// text itself held a control character would fail too.
class test_outside_text : public QObject
{
    Q_OBJECT
private slots:
    void escaping_data();
    void escaping();
};

void test_outside_text::escaping_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QByteArray("Port already in use") << 256 << "Port already in use";
    QTest::newRow("empty") << QByteArray() << 256 << "";
    QTest::newRow("ESC and BEL") << QByteArray("a\x1b[2Jb\x07") << 256 << "a\\x1B[2Jb\\x07";
    // The explicit length 6 keeps the bytes after the NUL; without it QByteArray would stop at
    // "a".
    QTest::newRow("NUL, CR, LF, TAB") << QByteArray("a\0b\r\n\t", 6) << 256 << "a\\x00b\\x0D\\x0A\\x09";
    QTest::newRow("DEL") << QByteArray("a\x7f") << 256 << "a\\x7F";
    // The literal is split because a hex escape would otherwise swallow the digits of "31m".
    QTest::newRow("C1 raw") << QByteArray("a\x9b" "31m") << 256 << "a\\x9B31m";
    QTest::newRow("C1 as UTF-8") << QByteArray("a\xc2\x9b" "31m\xc2\x80") << 256 << "a\\xC2\\x9B31m\\xC2\\x80";
    QTest::newRow("printable UTF-8 stays") << QByteArray("Ger\xc3\xa4t \xc2\xa0\xe2\x82\xac \xf0\x9f\x94\x8c") << 256
                                           << QString::fromUtf8("Ger\xc3\xa4t \xc2\xa0\xe2\x82\xac \xf0\x9f\x94\x8c");
    // C3 announces a two-byte character but z cannot continue it, so C3 alone is escaped and z
    // stays.
    QTest::newRow("lone lead byte") << QByteArray("a\xc3z") << 256 << "a\\xC3z";
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << 256 << "\\xC0\\xAF";
    QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << 256 << "\\xE0\\x80\\xAF";
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << 256 << "\\xED\\xA0\\x80";
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 256 << "\\xF4\\x90\\x80\\x80";
    QTest::newRow("truncated at the end") << QByteArray("a\xe2\x82") << 256 << "a\\xE2\\x82";
    // The escape itself must read back unambiguously.
    QTest::newRow("backslash") << QByteArray("C:\\x1B") << 256 << "C:\\\\x1B";
    QTest::newRow("exactly the limit") << QByteArray("abcd") << 4 << "abcd";
    QTest::newRow("cut") << QByteArray("abcdef") << 4 << "abcd...";
    // The limit counts input bytes and never splits a character: abc takes 3, the euro sign would
    // need bytes 4 to 6, so the cut falls at 3.
    QTest::newRow("cut before a character") << QByteArray("abc\xe2\x82\xac") << 4 << "abc...";
    // Two input bytes fit the limit although their escapes fill eight characters.
    QTest::newRow("cut after escapes") << QByteArray("\x1b\x1b\x1b") << 2 << "\\x1B\\x1B...";
    QTest::newRow("zero limit") << QByteArray("abc") << 0 << "...";
}

void test_outside_text::escaping()
{
    QFETCH(QByteArray, input);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    const QString shown = outside_text(input, limit);
    QCOMPARE(shown, expected);
    for (QChar c : shown)
        QVERIFY2(c.unicode() >= 0x20 && !(c.unicode() >= 0x7F && c.unicode() <= 0x9F), qPrintable(shown));
}

QTEST_APPLESS_MAIN(test_outside_text)
#include "test_outside_text.moc"
