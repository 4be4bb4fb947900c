// SPDX-License-Identifier: MIT
// Captures through the public API: loop:// ports and virtual ports this
// test plays the device of, read back by a small pcap reader of the test's
// own and, where installed, by tshark.
#include "zr_test_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

constexpr int wait_ms = 20000; // generous: shared machines

// Gives the bytes 0x00 to 0xff in order, so a byte that a layer on the way swallows, translates or
// takes as control shows up in a plain comparison.
QByteArray every_byte_value()
{
    // The buffer starts uninitialized, so the loop has to write all 256 places; its bound and this
    // size must stay equal.
    QByteArray out(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        out[i] = char(i);
    return out;
}

// One record as the file holds it.
struct record
{
    // Whole time in microseconds: seconds times 1000000 plus the microsecond part.
    qint64 usecs = 0;
    // One byte in the file, so the initial -1 equals no code read from a capture. The tests below
    // use 0x00 for a status change, 0x01 for sent data, 0x02 for received data, 0x05 for a gap,
    // 0x06 for the end and 0x09 for a break.
    int event = -1;
    // Bit mask of the line states at the time of the record. read_capture() rejects the top two
    // bits, so values stay within 0x00 to 0x3f.
    int lines = 0;
    // The bytes after the 12-byte inner header; empty when the record's length is exactly 12.
    QByteArray payload;
};

// Reads four bytes, lowest first: d4 c3 b2 a1 gives 0xa1b2c3d4. The caller must have checked that
// at + 3 lies inside the array.
quint32 le32(const QByteArray& b, int at)
{
    // The uchar cast keeps a byte of 0x80 or more from being sign-extended into the higher bits
    // where char is signed.
    return quint32(uchar(b[at])) | quint32(uchar(b[at + 1])) << 8 | quint32(uchar(b[at + 2])) << 16
           | quint32(uchar(b[at + 3])) << 24;
}

// The same with the highest byte first. The file's own headers are read with le32(), the time
// inside each record with this one.
quint32 be32(const QByteArray& b, int at)
{
    return quint32(uchar(b[at])) << 24 | quint32(uchar(b[at + 1])) << 16 | quint32(uchar(b[at + 2])) << 8
           | quint32(uchar(b[at + 3]));
}

// Reads a whole capture: the global header, then every record whole, both
// time stamps alike, the footer 0. Fails the test at the first fault.
QList<record> read_capture(const QString& path)
{
    // qFail() records the failure but does not leave the calling test, and the list returned then
    // is empty. Callers therefore follow each read with CHECKED() before they touch first() or
    // last(). A file of the 24-byte header alone passes and also gives an empty list.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(path + QStringLiteral(": ") + file.errorString()), __FILE__, __LINE__);
        return {};
    }
    const QByteArray b = file.readAll();
    QList<record> records;
    auto fail = [&](const QString& why) {
        QTest::qFail(qPrintable(why), __FILE__, __LINE__);
        return QList<record>();
    };
    // The size test has to come first, as the rest reads up to byte 23. The magic number read
    // lowest byte first also fixes the file's byte order and microsecond stamps; bytes 4 and 6 are
    // the low bytes of version 2.4.
    if (b.size() < 24 || le32(b, 0) != 0xa1b2c3d4 || b[4] != 2 || b[6] != 4 || le32(b, 20) != 250)
        return fail(QStringLiteral("not a pcap file of link type 250"));
    int at = 24;
    qint64 last = 0;
    while (at < b.size()) {
        // A record header takes 16 bytes. With fewer left, the reads of the two lengths below
        // would run past the end.
        if (b.size() - at < 16)
            return fail(QStringLiteral("record header cut at %1").arg(at));
        const quint32 length = le32(b, at + 8);
        // Captured and original length must agree, so no record was cut short. The lower bound of
        // 12 is the inner header: 8 bytes of time, the event, the lines and 2 footer bytes. Once
        // this passes, the reads up to at + 27 are in range.
        if (length != le32(b, at + 12) || length < 12 || quint32(b.size() - at - 16) < length)
            return fail(QStringLiteral("bad record length %1 at %2").arg(length).arg(at));
        record r;
        // Widened before the multiplication, since present-day seconds times 1000000 do not fit in
        // 32 bits.
        r.usecs = qint64(le32(b, at)) * 1000000 + le32(b, at + 4);
        const qint64 inner = qint64(be32(b, at + 16)) * 1000000 + be32(b, at + 20);
        // Comparing only the sums would let a badly split time through: 5 s and 1000000 us adds up
        // to the same as 6 s and 0 us. The limit on the microsecond part catches that.
        if (inner != r.usecs || le32(b, at + 4) >= 1000000)
            return fail(QStringLiteral("the two times differ at %1").arg(at));
        // Equal times are allowed, as two records can fall in the same microsecond; only a step
        // back fails.
        if (r.usecs < last)
            return fail(QStringLiteral("time goes back at %1").arg(at));
        last = r.usecs;
        r.event = uchar(b[at + 24]);
        r.lines = uchar(b[at + 25]);
        if (b[at + 26] != 0 || b[at + 27] != 0 || (r.lines & 0xc0) != 0)
            return fail(QStringLiteral("footer or vendor bit set at %1").arg(at));
        // A record carrying the single byte "x" has length 13: one byte of payload here, and the
        // next record starts 16 + 13 = 29 bytes further on.
        r.payload = b.mid(at + 28, int(length) - 12);
        records << r;
        at += 16 + int(length);
    }
    return records;
}

// Joins the payloads of one event in file order. The tests compare the result, so they do not
// depend on how the port split a transfer into records.
QByteArray payloads(const QList<record>& records, int event)
{
    QByteArray out;
    for (const record& r : records)
        if (r.event == event)
            out += r.payload;
    return out;
}

// Counts records rather than bytes, for events such as a break or a gap where the number of
// records is what matters.
int count(const QList<record>& records, int event)
{
    return int(std::count_if(records.begin(), records.end(), [event](const record& r) { return r.event == event; }));
}

// tshark, or an empty string (the test skips, or under CI fails).
QString tshark()
{
    // Searches the directories of PATH at each call.
    return QStandardPaths::findExecutable(QStringLiteral("tshark"));
}

// A macro because QFAIL and QSKIP return from the function they expand in, which must be the test
// itself. Nothing after it runs when tshark is absent, so the tests put it behind the checks made
// with read_capture().
#define TSHARK_REQUIRE()                                                                   \
    do {                                                                                   \
        if (tshark().isEmpty()) {                                                          \
            if (vport::under_ci())                                                         \
                QFAIL("tshark is missing under CI (scripts/install-deps installs it)");   \
            QSKIP("tshark is not installed (scripts/install-deps installs it)");          \
        }                                                                                  \
    } while (0)

// tshark's standard output for a capture.
QString run_tshark(const QStringList& args)
{
    // A failure comes back as text in place of the output, so the caller's comparison fails and
    // prints the reason. A program that cannot start, runs over 60 seconds or exits with a code
    // other than 0 all take that path.
    QProcess p;
    p.start(tshark(), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("tshark failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// What tshark's "-e rtacser.eventtype -e data" shows for our records.
QString as_tshark_fields(const QList<record>& records)
{
    // One line per record: event 1 with payload "x" becomes "0x01", a tab, "78" and a newline. An
    // empty payload leaves nothing between the tab and the newline.
    QString out;
    for (const record& r : records)
        out += QStringLiteral("0x%1\t%2\n").arg(r.event, 2, 16, QLatin1Char('0')).arg(QString::fromLatin1(r.payload.toHex()));
    return out;
}

// Collects each port_error of the manager as "name: reason", in order of arrival. Create it before
// the step expected to fail, as earlier signals are not seen.
class port_errors : public QObject
{
public:
    explicit port_errors(zr_serial_manager* manager)
    {
        // Passing this as context ends the connection with the collector, so the lambda cannot
        // write to texts after a test's local object is gone.
        connect(manager->events(), &zr_port_events::port_error, this,
                [this](const QString& name, const QString& reason) { texts << name + QStringLiteral(": ") + reason; });
    }
    QStringList texts;
};

// A small file system with little room left, in this test's own mount namespace.
class small_filesystem
{
public:
    // Mounts a 256 KiB tmpfs on the temporary directory, fills it with one file, then shortens
    // that file by room bytes. If the mount fails, nothing is written and ready() stays false.
    explicit small_filesystem(int room)
    {
        if (!m_dir.isValid()
            || ::mount("tmpfs", m_dir.path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k")
                   != 0)
            return;
        m_mounted = true;
        QFile filler(filler_path());
        // Unbuffered, so that a write reports the full disk at once; a buffered one could accept
        // the block and fail only later, and the loop below relies on the returned size.
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
        filler.close();
        // The file is closed first and then resized by name, which gives the space back. qMax()
        // keeps the size from going negative when less than room was written.
        filler.resize(qMax<qint64>(0, filler.size() - room));
    }
    ~small_filesystem()
    {
        // Runs before m_dir is destroyed, so the directory is no longer a mount point when
        // QTemporaryDir removes it. MNT_DETACH lets this succeed even while a capture still holds
        // its file open, as after a test that failed early.
        if (m_mounted)
            ::umount2(m_dir.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool ready() const { return m_mounted; }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Frees nearly the whole file system; the filler is already closed, so removing its name
    // releases its blocks.
    void make_room() { QFile::remove(filler_path()); }

private:
    QString filler_path() const { return m_dir.filePath(QStringLiteral("filler")); }
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

} // namespace

// Qt Test calls init() and cleanup() around each test and each data row, so each one gets its
// manager through init() and starts with an empty m_received. A typical test opens a port, starts
// a capture, exchanges bytes and waits for them, ends the capture, and only then reads the file.
// The directory is shared by all tests, which is why their file names differ.
class test_capture : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loop_port_every_byte_value();
    void virtual_port_every_byte_value_both_ways();
    void modbus_request_and_reply_decoded();
    void across_a_loss_and_a_return();
    void full_disk_keeps_the_port_and_the_file();
    void refusals_data();
    void refusals();
    void file_is_new_and_private();
    void second_capture_replaces_the_first();
    void close_ends_the_capture_data();
    void close_ends_the_capture();
    void monitor_captures_its_session();

private:
    // Helpers, kept out of the slots so that Qt Test does not run them as tests. A failed check
    // inside returns only from the helper, so callers wrap them in CHECKED().
    void open_loop(const QString& name);
    void exchange_on_loop(const QString& name, const QByteArray& bytes);
    void check_tshark_reads(const QString& path, const QList<record>& records);

    // Not owned through this pointer; to be used only between init() and the call of uninstance().
    zr_serial_manager* m_manager = nullptr;
    QTemporaryDir m_dir;
    // Everything received since init(), from whichever port: the lambda in init() ignores the
    // name. Tests with one open port can compare it directly.
    QByteArray m_received;
    int m_blocks = 0;
};

void test_capture::init()
{
    QVERIFY(m_dir.isValid());
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_received.clear();
    m_blocks = 0;
    // QOverload picks the signal form that carries a shared byte array. With this as context the
    // lambda runs in the test's thread, so m_received needs no lock, but data signalled from
    // another thread arrives only while the event loop runs, as it does inside the QTRY macros.
    connect(m_manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString&, QSharedPointer<QByteArray> data) {
                m_received += *data;
                ++m_blocks;
            });
}

void test_capture::cleanup()
{
    // Called after a failed test too, so a port or capture left running by an early return does
    // not reach into the next test.
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
}

// Returns once the port has reported SerialNoError exactly once. open() returning 0 is not enough,
// as the state may arrive later; the log is therefore set up before the call.
void test_capture::open_loop(const QString& name)
{
    zr_test::state_log states(m_manager);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(name, SerialNoError), 1, wait_ms);
}

// Sends on a port that echoes and waits until as many bytes have come back. With 256 bytes already
// received, sending "x" waits for a size of 257. Only the size is checked here; the tests compare
// the contents through the capture.
void test_capture::exchange_on_loop(const QString& name, const QByteArray& bytes)
{
    const int before = m_received.size();
    QVERIFY(m_manager->on_data_send(name, QSharedPointer<QByteArray>::create(bytes)));
    QTRY_VERIFY_WITH_TIMEOUT(m_received.size() >= before + bytes.size(), wait_ms);
}

// Compares the whole output, so tshark must show the same records in the same order as
// read_capture(), including those without payload.
void test_capture::check_tshark_reads(const QString& path, const QList<record>& records)
{
    const QString shown = run_tshark({QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                                      QStringLiteral("-e"), QStringLiteral("rtacser.eventtype"),
                                      QStringLiteral("-e"), QStringLiteral("data")});
    QCOMPARE(shown, as_tshark_fields(records));
}

void test_capture::loop_port_every_byte_value()
{
    const QString name = QStringLiteral("loop://capture");
    const QString path = m_dir.filePath(QStringLiteral("loop.pcap"));
    CHECKED(open_loop(name));
    QVERIFY(m_manager->start_capture(name, path));
    const QByteArray bytes = every_byte_value();
    // The echo is complete before DTR changes, so these bytes are recorded with the old line
    // states.
    CHECKED(exchange_on_loop(name, bytes));
    // DTR off: a status change, and the lines of what follows show it.
    QVERIFY(m_manager->set_dtr(name, false));
    CHECKED(exchange_on_loop(name, "x"));
    QVERIFY(m_manager->stop_capture(name));
    // With the capture ended there is nothing left to stop, and the second call says so.
    QVERIFY(!m_manager->stop_capture(name));

    const QList<record> records = read_capture(path);
    CHECKED();
    // Also guards first() and last() below, which need a list that is not empty.
    QVERIFY(records.size() >= 4);
    QCOMPARE(records.first().event, 0x00); // the lines as the capture starts
    QCOMPARE(records.last().event, 0x06);
    QCOMPARE(payloads(records, 0x01), bytes + "x");
    QCOMPARE(payloads(records, 0x02), bytes + "x");
    // A loop:// port shows DTR driving DSR and DCD, RTS driving CTS.
    bool dtr_off = false;
    // Walks the records in file order. With all five lines on the mask is 0x1f; switching DTR off
    // takes away 0x16 and leaves 0x09. Data before that status change must carry 0x1f, data after
    // it 0x09, so a status record written too late fails the test.
    for (const record& r : records) {
        if (r.event == 0x00 && r.lines == (0x01 | 0x08))
            dtr_off = true;
        if (r.event == 0x01 || r.event == 0x02)
            QCOMPARE(r.lines, dtr_off ? 0x01 | 0x08 : 0x01 | 0x02 | 0x04 | 0x08 | 0x10);
    }
    QVERIFY(dtr_off);
    TSHARK_REQUIRE();
    check_tshark_reads(path, records);
}

void test_capture::virtual_port_every_byte_value_both_ways()
{
    VPORT_REQUIRE();
    auto device = vport::plug(QStringLiteral("ttyUSB0"));
    QVERIFY(device);
    zr_test::state_log states(m_manager);
    tagSerialParam param = zr_test::make_param(device->name());
    param.baud_rate = 115200;
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(device->name(), SerialNoError), 1, wait_ms);
    const QString path = m_dir.filePath(QStringLiteral("vport.pcap"));
    QVERIFY(m_manager->start_capture(device->name(), path));

    const QByteArray bytes = every_byte_value();
    // The two directions run one after the other: the device must have read everything before it
    // writes the same bytes back.
    QVERIFY(m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create(bytes)));
    QCOMPARE(device->read_exact(bytes.size(), wait_ms), bytes);
    QVERIFY(device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), bytes.size(), wait_ms);
    QCOMPARE(m_received, bytes);
    QVERIFY(m_manager->send_break(device->name(), 10));
    // The break is recorded once the port's thread has sent it.
    QTest::qWait(200);
    // Stopping before the file is read matters, as the end record is expected last.
    QVERIFY(m_manager->stop_capture(device->name()));

    const QList<record> records = read_capture(path);
    CHECKED();
    QCOMPARE(payloads(records, 0x01), bytes);
    QCOMPARE(payloads(records, 0x02), bytes);
    // The break has an event of its own and must not add a zero byte to the received data, which
    // the comparison above would show.
    QCOMPARE(count(records, 0x09), 1);
    QCOMPARE(records.last().event, 0x06);
    TSHARK_REQUIRE();
    check_tshark_reads(path, records);
}

void test_capture::modbus_request_and_reply_decoded()
{
    VPORT_REQUIRE();
    auto device = vport::plug(QStringLiteral("ttyUSB1"));
    QVERIFY(device);
    zr_test::state_log states(m_manager);
    tagSerialParam param = zr_test::make_param(device->name());
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(device->name(), SerialNoError), 1, wait_ms);
    // The suite's sample capture, shown in the README.
    const QString path = QDir(QStringLiteral(ZR_CAPTURE_SAMPLE_DIR)).filePath(QStringLiteral("modbus.pcap"));
    QVERIFY(m_manager->start_capture(device->name(), path));

    // Read holding register 0 of unit 1; the device answers 42.
    const QByteArray request = QByteArray::fromHex("010300000001840a");
    // Unit 01, function 03, 2 bytes of data, 002a which is 42, then the checksum 39 9b. Without
    // valid checksums the frames would not be good Modbus RTU.
    const QByteArray reply = QByteArray::fromHex("010302002a399b");
    QVERIFY(m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create(request)));
    QCOMPARE(device->read_exact(request.size(), wait_ms), request);
    QVERIFY(device->write(reply));
    QTRY_COMPARE_WITH_TIMEOUT(m_received, reply, wait_ms);
    QVERIFY(m_manager->stop_capture(device->name()));

    TSHARK_REQUIRE();
    // The -d option has tshark decode the serial payload as Modbus RTU; the four fields come out
    // separated by tabs, one line per record.
    const QString decoded = run_tshark({QStringLiteral("-r"), path, QStringLiteral("-d"),
                                        QStringLiteral("rtacser.data,mbrtu"), QStringLiteral("-T"),
                                        QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("rtacser.eventtype"),
                                        QStringLiteral("-e"), QStringLiteral("mbrtu.unit_id"), QStringLiteral("-e"),
                                        QStringLiteral("modbus.func_code"), QStringLiteral("-e"),
                                        QStringLiteral("modbus.regval_uint16")});
    // A request carries no register value, so its last column is empty. contains() also matches
    // the tail of an event shown as 0x01.
    QVERIFY2(decoded.contains(QStringLiteral("1\t1\t3\t\n")), qPrintable(decoded));
    QVERIFY2(decoded.contains(QStringLiteral("2\t1\t3\t42\n")), qPrintable(decoded));
}

void test_capture::across_a_loss_and_a_return()
{
    VPORT_REQUIRE();
    const QString name = QStringLiteral("ttyUSB2");
    auto device = vport::plug(name);
    QVERIFY(device);
    zr_test::state_log states(m_manager);
    // Set before the port opens, so it is in force when the device goes away.
    m_manager->set_auto_reconnect(name, true);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(states.count(name, SerialNoError), 1, wait_ms);
    int lost = 0;
    int restored = 0;
    connect(m_manager->events(), &zr_port_events::port_lost, this, [&] { ++lost; });
    connect(m_manager->events(), &zr_port_events::port_restored, this, [&] { ++restored; });
    const QString path = m_dir.filePath(QStringLiteral("loss.pcap"));
    QVERIFY(m_manager->start_capture(name, path));

    QVERIFY(device->write("before"));
    // The bytes must have arrived before the unplugging, or they could be lost with the device.
    QTRY_COMPARE_WITH_TIMEOUT(m_received, QByteArray("before"), wait_ms);
    device->unplug();
    QTRY_COMPARE_WITH_TIMEOUT(lost, 1, wait_ms);
    // Destroys the old device before the same name is plugged again; in a plain assignment plug()
    // would run while the old one still existed.
    device.reset();
    device = vport::plug(name);
    QVERIFY(device);
    QTRY_COMPARE_WITH_TIMEOUT(restored, 1, wait_ms);
    QVERIFY(device->write("after"));
    QTRY_COMPARE_WITH_TIMEOUT(m_received, QByteArray("beforeafter"), wait_ms);
    QVERIFY(m_manager->stop_capture(name));

    const QList<record> records = read_capture(path);
    CHECKED();
    QCOMPARE(payloads(records, 0x02), QByteArray("beforeafter"));
    // Between the two blocks: the loss and the return, as status changes.
    int first = -1;
    int second = -1;
    for (int i = 0; i < records.size(); ++i) {
        if (records[i].event == 0x02 && first < 0)
            first = i;
        if (records[i].event == 0x02 && records[i].payload.endsWith("after"))
            second = i;
    }
    QVERIFY(first >= 0 && second > first);
    int status_changes = 0;
    // Adds 1 for each status change strictly between the two data records. At least two are
    // needed, one for the loss and one for the return.
    for (int i = first + 1; i < second; ++i)
        status_changes += records[i].event == 0x00;
    QVERIFY2(status_changes >= 2, qPrintable(QString::number(status_changes)));
    QCOMPARE(records.last().event, 0x06);
}

void test_capture::full_disk_keeps_the_port_and_the_file()
{
    VPORT_REQUIRE(); // the rig's private mount namespace takes the small file system
    small_filesystem disk(16 * 1024);
    QVERIFY(disk.ready());
    port_errors errors(m_manager);
    const QString name = QStringLiteral("loop://full");
    const QString path = disk.path(QStringLiteral("full.pcap"));
    CHECKED(open_loop(name));
    QVERIFY(m_manager->start_capture(name, path));

    // Far more than the disk takes: every byte still comes back.
    const QByteArray block = zr_test::pattern(16 * 1024);
    // 64 blocks of 16 KiB make 1 MiB in each direction, against a file system of 256 KiB with
    // about 16 KiB free, so the capture is sure to run out of space.
    for (int i = 0; i < 64; ++i)
        QVERIFY(m_manager->on_data_send(name, QSharedPointer<QByteArray>::create(block)));
    QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 64 * block.size(), wait_ms);
    QTRY_COMPARE_WITH_TIMEOUT(errors.texts.size(), 1, wait_ms);
    QVERIFY2(errors.texts.first().contains(QStringLiteral("No space left")), qPrintable(errors.texts.first()));
    {
        // Readable as it is: whole records only.
        const QList<record> now = read_capture(path);
        CHECKED();
        QVERIFY(!now.isEmpty());
    }
    // Once there is room again, the gap is marked and the capture goes on.
    disk.make_room();
    // Waits for the echo, so the bytes sent after space was freed have passed through the port
    // before the capture stops.
    CHECKED(exchange_on_loop(name, "after"));
    QVERIFY(m_manager->stop_capture(name));
    const QList<record> records = read_capture(path);
    CHECKED();
    QVERIFY(count(records, 0x05) >= 1); // each gap marked
    // Only the end can be compared, since the data that met the full disk is missing from the
    // file.
    QVERIFY(payloads(records, 0x02).endsWith("after"));
    QCOMPARE(records.last().event, 0x06);
    QCOMPARE(errors.texts.size(), 1); // reported once
}

// An empty file stands for the directory itself, and an empty reason for a refusal that raises no
// port_error. The first row names a port that refusals() never opens.
void test_capture::refusals_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unregistered name") << QStringLiteral("loop://other") << QStringLiteral("x.pcap") << QString();
    QTest::newRow("no such folder") << QStringLiteral("loop://refuse") << QStringLiteral("missing/x.pcap")
                                    << QStringLiteral("No such file or directory");
    QTest::newRow("a folder") << QStringLiteral("loop://refuse") << QString() << QStringLiteral("cannot write");
}

void test_capture::refusals()
{
    QFETCH(QString, name);
    QFETCH(QString, file);
    QFETCH(QString, reason);
    port_errors errors(m_manager);
    CHECKED(open_loop(QStringLiteral("loop://refuse")));
    const QString path = file.isEmpty() ? m_dir.path() : m_dir.filePath(file);
    QVERIFY(!m_manager->start_capture(name, path));
    if (reason.isEmpty()) {
        QVERIFY(errors.texts.isEmpty());
        return;
    }
    // Compared without waiting, so the error must have been signalled by the time start_capture()
    // returns.
    QCOMPARE(errors.texts.size(), 1);
    QVERIFY2(errors.texts.first().contains(reason), qPrintable(errors.texts.first()));
    // A refused start must not leave a capture behind that could be stopped.
    QVERIFY(!m_manager->stop_capture(name));
}

void test_capture::file_is_new_and_private()
{
    const QString name = QStringLiteral("loop://private");
    CHECKED(open_loop(name));
    // An existing file others may read, and a link: both replaced, neither followed.
    const QString path = m_dir.filePath(QStringLiteral("old.pcap"));
    // Never created, so the link below dangles. If the capture wrote through the link, this file
    // would come into being, which the last check rules out.
    const QString target = m_dir.filePath(QStringLiteral("target"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents that are longer than a pcap header");
    }
    // Readable by others at first; the mode of 0600 expected below shows that the old permissions
    // were not kept.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    QVERIFY(QFile::link(target, m_dir.filePath(QStringLiteral("link.pcap"))));
    for (const QString& p : {path, m_dir.filePath(QStringLiteral("link.pcap"))}) {
        QVERIFY(m_manager->start_capture(name, p));
        QVERIFY(m_manager->stop_capture(name));
        struct stat st = {};
        // lstat() looks at the name itself. stat() would follow a remaining link, and the check
        // for a regular file would prove nothing.
        QCOMPARE(::lstat(p.toLocal8Bit().constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // The mask leaves only the permission bits, dropping the file type that st_mode also
        // holds.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        const QList<record> records = read_capture(p);
        CHECKED();
        QCOMPARE(records.last().event, 0x06);
    }
    QVERIFY(!QFile::exists(target));
}

void test_capture::second_capture_replaces_the_first()
{
    const QString name = QStringLiteral("loop://twice");
    CHECKED(open_loop(name));
    const QString first = m_dir.filePath(QStringLiteral("first.pcap"));
    const QString second = m_dir.filePath(QStringLiteral("second.pcap"));
    QVERIFY(m_manager->start_capture(name, first));
    CHECKED(exchange_on_loop(name, "one"));
    // Started without a stop in between. "one" has already come back, so it belongs wholly to the
    // first file, which must still get its end record.
    QVERIFY(m_manager->start_capture(name, second));
    CHECKED(exchange_on_loop(name, "two"));
    // A failed start leaves the running capture alone.
    QVERIFY(!m_manager->start_capture(name, m_dir.filePath(QStringLiteral("missing/x.pcap"))));
    CHECKED(exchange_on_loop(name, "three"));
    QVERIFY(m_manager->stop_capture(name));

    const QList<record> a = read_capture(first);
    CHECKED();
    const QList<record> b = read_capture(second);
    CHECKED();
    QCOMPARE(payloads(a, 0x01), QByteArray("one"));
    QCOMPARE(a.last().event, 0x06);
    // "three" was sent after the failed start and still lands in the second file, so that capture
    // went on unbroken.
    QCOMPARE(payloads(b, 0x01), QByteArray("twothree"));
    QCOMPARE(b.last().event, 0x06);
}

void test_capture::close_ends_the_capture_data()
{
    QTest::addColumn<bool>("manager_ends");
    QTest::newRow("close()") << false;
    QTest::newRow("the manager's end") << true;
}

// The file is read without stop_capture(), so it must be complete, end record included, once
// close() or uninstance() has returned.
void test_capture::close_ends_the_capture()
{
    QFETCH(bool, manager_ends);
    const QString name = QStringLiteral("loop://closed");
    CHECKED(open_loop(name));
    const QString path = m_dir.filePath(QStringLiteral("closed.pcap"));
    QVERIFY(m_manager->start_capture(name, path));
    CHECKED(exchange_on_loop(name, "bytes"));
    if (manager_ends)
        zr_singleton<zr_serial_manager>::uninstance();
    else
        QCOMPARE(m_manager->close(name), 0);
    const QList<record> records = read_capture(path);
    CHECKED();
    QCOMPARE(payloads(records, 0x02), QByteArray("bytes"));
    QCOMPARE(records.last().event, 0x06);
    // m_manager may not be used any more in this row; cleanup() only calls uninstance() again and
    // clears the pointer.
    if (manager_ends)
        return;
    QVERIFY(!m_manager->stop_capture(name));
    // Reopened, the name is not captured until asked again.
    CHECKED(open_loop(name));
    QVERIFY(!m_manager->stop_capture(name));
}

void test_capture::monitor_captures_its_session()
{
#ifndef ZRSERIAL_MONITOR_PROGRAM
    QSKIP("built without the examples");
#else
    VPORT_REQUIRE(); // the monitor inherits this test's private /dev
    auto device = vport::plug(QStringLiteral("ttyUSB3"));
    QVERIFY(device);
    const QString path = m_dir.filePath(QStringLiteral("monitor.pcap"));
    QProcess monitor;
    monitor.start(QStringLiteral(ZRSERIAL_MONITOR_PROGRAM), {QStringLiteral("ttyUSB3"), QStringLiteral("--capture"), path});
    QByteArray out;
    // Gathers output in out across calls and searches all of it, so a text split over two reads is
    // still found. qWaitFor() keeps the event loop running meanwhile.
    auto wait_for = [&](const QByteArray& text) {
        return QTest::qWaitFor([&] {
            out += monitor.readAllStandardOutput();
            return out.contains(text);
        }, wait_ms);
    };
    // The device may write only once the monitor has opened the port, or "ping" could arrive
    // before anyone reads.
    QVERIFY2(wait_for("ttyUSB3 state SerialNoError"), out.constData());
    QVERIFY(device->write("ping"));
    QVERIFY2(wait_for("recv 4 bytes"), out.constData());
    monitor.write("pong\n");
    QVERIFY(monitor.waitForBytesWritten(wait_ms)); // before this thread blocks on the device
    QCOMPARE(device->read_exact(5, wait_ms), QByteArray("pong\n"));
    monitor.closeWriteChannel(); // the end of input ends the session
    // The monitor must have ended before the file is read, since leaving is what completes the
    // capture.
    QVERIFY(monitor.waitForFinished(wait_ms));
    QCOMPARE(monitor.exitCode(), 0);

    const QList<record> records = read_capture(path);
    CHECKED();
    QCOMPARE(payloads(records, 0x02), QByteArray("ping"));
    QCOMPARE(payloads(records, 0x01), QByteArray("pong\n"));
    QCOMPARE(records.last().event, 0x06);
#endif
}

// The moc file is included below because a class with Q_OBJECT is defined in this source file
// rather than in a header.
VPORT_TEST_MAIN(test_capture)
#include "test_capture.moc"
