// SPDX-License-Identifier: MIT
// Frame mode end to end: the test plays the device on virtual ports and the
// host side is the manager, as a host application sees it.
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QThread>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

using manager_singleton = zr_singleton<zr_serial_manager>;

namespace {

// The 24 line bytes of a frame and the host-order record a receiver gets
// for it, worked out here by hand rather than by the library's codec.
struct frame_sample
{
    QByteArray line;
    QByteArray record;
};

frame_sample make_sample(quint8 user_byte, quint16 first_word, quint16 last_word)
{
    const quint16 words[8] = {first_word, 0x0102, 0, 0xCA01, 0x0014, 0xFFFF, 0x8000, last_word};
    const QByteArray line = zr_test::frame_line(user_byte, words);
    // The record: header in host order, the line's checksum and user byte,
    // then each word low byte first.
    QByteArray record = QByteArray::fromHex("01CA140014EB") + line.mid(6, 2);
    for (quint16 word : words) {
        record += char(word & 0xFF);
        record += char(word >> 8);
    }
    return {line, record};
}

frame_sample numbered_sample(int n)
{
    return make_sample(quint8(n), quint16(n), quint16(0x5A00 | (n >> 8)));
}

QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

// A new record for sending, holding the sample's host-order record.
QSharedPointer<ZrSerialFrame> frame_of(const frame_sample& sample)
{
    auto frame = QSharedPointer<ZrSerialFrame>::create();
    std::memcpy(frame.data(), sample.record.constData(), sizeof(ZrSerialFrame));
    return frame;
}

// The record bytes of the frames a host got, in order.
QList<QByteArray> records_of(const zr_test::data_log& log)
{
    QList<QByteArray> out;
    for (const ZrSerialFrame& frame : log.frames())
        out.append(bytes_of(frame));
    return out;
}

// Writes the bytes in pieces of `piece` with a pause after each, so the
// host reads them in as many blocks; on a thread of its own, as the test
// thread has to run the event loop meanwhile.
class paced_writer
{
public:
    paced_writer(vport::device& device, QByteArray bytes, int piece, int pause_us)
        : m_thread([this, &device, bytes, piece, pause_us] {
            const int step = piece > 0 ? piece : bytes.size();
            bool ok = true;
            for (int at = 0; ok && at < bytes.size(); at += step) {
                ok = device.write(bytes.mid(at, step), 20000);
                if (pause_us)
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
            m_ok = ok;
        })
    {
    }
    ~paced_writer() { finish(); }
    bool finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_ok;
    }

private:
    std::atomic<bool> m_ok{false};
    std::thread m_thread;
};

} // namespace

class test_frame_mode : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void device_frames_arrive_data();
    void device_frames_arrive();
    void names_keep_ports_apart();
    void host_frames_leave_as_line_bytes();
    void other_sends_write_nothing_data();
    void other_sends_write_nothing();
    void callback_gets_byte_blocks_not_frames();

private:
    // Plugs a device and opens it in frame mode; false if it did not open.
    bool open_frame_port(const QString& name, const zr_serial_manager::data_callback* callback = nullptr);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<zr_test::state_log> m_states;
    std::unique_ptr<zr_test::data_log> m_received;
    std::map<QString, std::unique_ptr<vport::device>> m_devices;
};

void test_frame_mode::init()
{
    VPORT_REQUIRE();
    m_manager = manager_singleton::instance();
    m_states = std::make_unique<zr_test::state_log>(m_manager);
    m_received = std::make_unique<zr_test::data_log>(m_manager);
}

void test_frame_mode::cleanup()
{
    m_received.reset();
    m_states.reset();
    manager_singleton::uninstance();
    m_manager = nullptr;
    m_devices.clear();
}

bool test_frame_mode::open_frame_port(const QString& name, const zr_serial_manager::data_callback* callback)
{
    auto device = vport::plug(name);
    if (!device)
        return false;
    m_devices[name] = std::move(device);
    QString why;
    return zr_test::open_port(m_manager, zr_test::make_param(name, 0), &why, callback)
           && m_states->count(name, SerialNoError) == 1;
}

void test_frame_mode::device_frames_arrive_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("records");
    QTest::addColumn<int>("piece");    // bytes per device write; 0: all at once
    QTest::addColumn<int>("pause_us"); // after each write

    auto frames = [](int count, const QList<QByteArray>& gaps) {
        QByteArray stream;
        QList<QByteArray> records;
        for (int n = 0; n < count; ++n) {
            const frame_sample sample = numbered_sample(n);
            stream += gaps.isEmpty() ? QByteArray() : gaps[n % gaps.size()];
            stream += sample.line;
            records.append(sample.record);
        }
        return qMakePair(stream, records);
    };
    // Noise with stray sync bytes, some of them right before a frame.
    const QList<QByteArray> noise = {QByteArray::fromHex("CA"), QByteArray::fromHex("00FF1314CA02"),
                                     QByteArray::fromHex("CA01"), QByteArray(),
                                     QByteArray::fromHex("CA0100"), QByteArray::fromHex("CACA0113CA01CA")};

    const auto one = frames(1, {});
    QTest::newRow("one frame, one write") << one.first << one.second << 0 << 0;
    const auto several = frames(40, {});
    QTest::newRow("frames back to back, one write") << several.first << several.second << 0 << 0;
    const auto bytewise = frames(4, {});
    QTest::newRow("single-byte writes") << bytewise.first << bytewise.second << 1 << 500;
    const auto noisy = frames(60, noise);
    QTest::newRow("noise between frames, one write") << noisy.first << noisy.second << 0 << 0;
    const auto noisy_bytewise = frames(6, noise);
    QTest::newRow("noise between frames, single-byte writes")
        << noisy_bytewise.first << noisy_bytewise.second << 1 << 500;
    const auto many = frames(3000, noise);
    QTest::newRow("3000 frames with noise, writes of 1000") << many.first << many.second << 1000 << 0;
}

void test_frame_mode::device_frames_arrive()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, records);
    QFETCH(int, piece);
    QFETCH(int, pause_us);

    const QString name = QStringLiteral("ttyUSB0");
    QVERIFY(open_frame_port(name));

    paced_writer writer(*m_devices[name], stream, piece, pause_us);
    QTRY_VERIFY_WITH_TIMEOUT(m_received->frame_names().size() >= records.size(), 30000);
    QVERIFY(writer.finish());
    QTest::qWait(50); // a frame too many would show up by now

    QCOMPARE(m_received->null_handles(), 0);
    const QList<QByteArray> got = records_of(*m_received);
    const QStringList names = m_received->frame_names();
    QCOMPARE(got.size(), records.size());
    for (int n = 0; n < records.size(); ++n) {
        QVERIFY2(got[n] == records[n],
                 qPrintable(QStringLiteral("frame %1: %2").arg(n).arg(QString(got[n].toHex(' ')))));
        QCOMPARE(names[n], name);
    }
    QCOMPARE(m_received->off_thread(), 0);
    // A frame port without a callback never emits the byte-block form.
    QCOMPARE(m_received->block_names().size(), 0);
}

void test_frame_mode::names_keep_ports_apart()
{
    const QString first = QStringLiteral("ttyUSB0");
    const QString second = QStringLiteral("ttyACM1");
    QVERIFY(open_frame_port(first));
    QVERIFY(open_frame_port(second));

    // Frames 0..199 come from the first port, 1000..1199 from the second.
    QByteArray first_stream;
    QByteArray second_stream;
    for (int n = 0; n < 200; ++n) {
        first_stream += numbered_sample(n).line;
        second_stream += numbered_sample(1000 + n).line;
    }
    paced_writer first_writer(*m_devices[first], first_stream, 48, 100);
    paced_writer second_writer(*m_devices[second], second_stream, 48, 100);
    QTRY_VERIFY_WITH_TIMEOUT(m_received->frame_names().size() >= 400, 30000);
    QVERIFY(first_writer.finish());
    QVERIFY(second_writer.finish());

    QCOMPARE(m_received->null_handles(), 0);
    const QList<QByteArray> got = records_of(*m_received);
    const QStringList names = m_received->frame_names();
    QCOMPARE(got.size(), 400);
    int next[2] = {0, 1000};
    for (int i = 0; i < 400; ++i) {
        const int port = names[i] == first ? 0 : 1;
        if (port == 1)
            QCOMPARE(names[i], second);
        QCOMPARE(got[i], numbered_sample(next[port]).record);
        ++next[port];
    }
    QCOMPARE(m_received->block_names().size(), 0);
}

void test_frame_mode::host_frames_leave_as_line_bytes()
{
    const QString name = QStringLiteral("ttyS4");
    QVERIFY(open_frame_port(name));

    QByteArray expected;
    for (int n = 0; n < 50; ++n) {
        const frame_sample sample = numbered_sample(n);
        const QSharedPointer<ZrSerialFrame> frame = frame_of(sample);
        frame->check_sum = 0; // the library's to set, as are the header fields
        frame->head = 0;
        QVERIFY(m_manager->on_data_send(name, frame));
        // Converted in place before the call returns.
        QCOMPARE(bytes_of(*frame), sample.line);
        expected += sample.line;
    }
    QCOMPARE(m_devices[name]->read_exact(expected.size(), 20000), expected);
    QCOMPARE(m_devices[name]->read(100), QByteArray());
}

void test_frame_mode::other_sends_write_nothing_data()
{
    QTest::addColumn<QString>("what");

    QTest::newRow("byte block") << QStringLiteral("block");
    QTest::newRow("empty byte block") << QStringLiteral("empty block");
    QTest::newRow("null byte block") << QStringLiteral("null block");
    QTest::newRow("null frame") << QStringLiteral("null frame");
}

void test_frame_mode::other_sends_write_nothing()
{
    QFETCH(QString, what);

    const QString name = QStringLiteral("ttyUSB2");
    QVERIFY(open_frame_port(name));

    bool handed_over = false;
    if (what == QLatin1String("block"))
        handed_over = m_manager->on_data_send(name, QSharedPointer<QByteArray>::create("not a frame"));
    else if (what == QLatin1String("empty block"))
        handed_over = m_manager->on_data_send(name, QSharedPointer<QByteArray>::create());
    else if (what == QLatin1String("null block"))
        handed_over = m_manager->on_data_send(name, QSharedPointer<QByteArray>());
    else
        handed_over = m_manager->on_data_send(name, QSharedPointer<ZrSerialFrame>());
    QVERIFY(handed_over); // handed to the channel, which drops it

    // A marker frame sent afterwards is the only thing on the line.
    const frame_sample marker = numbered_sample(77);
    QVERIFY(m_manager->on_data_send(name, frame_of(marker)));
    QCOMPARE(m_devices[name]->read_exact(marker.line.size(), 20000), marker.line);
    QCOMPARE(m_devices[name]->read(200), QByteArray());
}

void test_frame_mode::callback_gets_byte_blocks_not_frames()
{
    const QString name = QStringLiteral("ttyUSB1");
    QByteArray got;
    QStringList names;
    const zr_serial_manager::data_callback callback = [&](const QString& sn, QSharedPointer<QByteArray> block) {
        names.append(sn);
        if (block)
            got += *block;
    };
    QVERIFY(open_frame_port(name, &callback));

    QByteArray stream = QByteArray::fromHex("CA00");
    for (int n = 0; n < 30; ++n)
        stream += numbered_sample(n).line;
    paced_writer writer(*m_devices[name], stream, 24, 300);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), stream.size(), 30000);
    QVERIFY(writer.finish());
    QCOMPARE(got, stream);
    QVERIFY(!names.isEmpty());
    QCOMPARE(names.count(name), names.size());

    // The analyser still runs; whatever it finds goes nowhere.
    QTest::qWait(200);
    QCOMPARE(m_received->frame_names().size(), 0);
    QCOMPARE(m_received->block_names().size(), 0);

    // Sending frames works as on any frame port.
    const frame_sample sample = numbered_sample(5);
    QVERIFY(m_manager->on_data_send(name, frame_of(sample)));
    QCOMPARE(m_devices[name]->read_exact(sample.line.size(), 20000), sample.line);
}

VPORT_TEST_MAIN(test_frame_mode)
#include "test_frame_mode.moc"
