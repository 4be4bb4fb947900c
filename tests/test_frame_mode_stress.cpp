// SPDX-License-Identifier: MIT
// Frame-mode ports opened, replaced and closed over and over while their
// devices stream frames and the host sends frames. Each channel brings an
// analyser that lives on the host's thread, runs a worker of its own and is
// released from the channel's thread; run under AddressSanitizer this shows
// whether anything reaches an analyser, a channel or a frame after its end.
#include "zr_test_support.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using manager_singleton = zr_singleton<zr_serial_manager>;

namespace {

// A frame that carries a sequence number and can tell whether it is one of
// ours: a frame cut short on the line and completed from the next one may
// pass its checksum by chance, but not this check.
void fill_numbered(ZrSerialFrame& record, quint32 seq, quint8 tag)
{
    std::memset(&record, 0, sizeof record);
    record.user_byte = tag;
    record.data[0] = quint16(seq);
    record.data[1] = quint16(seq >> 16);
    for (int i = 2; i < 6; ++i)
        record.data[i] = quint16((seq * 2654435761u) >> (4 * i));
    record.data[6] = quint16(~record.data[0]);
    record.data[7] = quint16(~record.data[1]);
}

bool read_numbered(const ZrSerialFrame& record, quint8 tag, quint32* seq)
{
    const quint32 n = quint32(record.data[0]) | (quint32(record.data[1]) << 16);
    ZrSerialFrame expected;
    fill_numbered(expected, n, tag);
    if (std::memcmp(record.data, expected.data, sizeof record.data) != 0 || record.user_byte != tag)
        return false;
    *seq = n;
    return true;
}

// The line bytes of a numbered frame, put together here rather than by the library.
QByteArray numbered_line(quint32 seq, quint8 tag)
{
    ZrSerialFrame record;
    fill_numbered(record, seq, tag);
    quint16 words[8];
    std::memcpy(words, record.data, sizeof words); // the record is packed
    return zr_test::frame_line(record.user_byte, words);
}

constexpr quint8 device_tag = 0xD5;
constexpr quint8 host_tag = 0x4B;

// The device end of one port: a thread that streams numbered frames (in
// uneven writes, with stray sync bytes now and then) whether or not the host
// has the port open, and a thread that collects what the host sends.
class streaming_device
{
public:
    explicit streaming_device(std::unique_ptr<vport::device> device)
        : m_device(std::move(device))
    {
        m_writer = std::thread([this] { stream(); });
        m_reader = std::thread([this] {
            while (!m_stop) {
                const QByteArray chunk = m_device->read(20);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received += chunk;
            }
        });
    }
    ~streaming_device()
    {
        m_stop = true;
        m_writer.join();
        m_reader.join();
    }

    QString name() const { return m_device->name(); }
    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void stream()
    {
        std::mt19937 rng(qHash(m_device->name()));
        quint32 seq = 0;
        QByteArray pending;
        while (!m_stop) {
            const int frames = 1 + int(rng() % 6);
            for (int i = 0; i < frames; ++i)
                pending += numbered_line(seq++, device_tag);
            if (rng() % 8 == 0)
                pending += QByteArray::fromHex("CA01");
            // Cut anywhere: the host reads whatever pieces arrive.
            while (!pending.isEmpty() && !m_stop) {
                const int piece = int(std::min<qsizetype>(pending.size(), 1 + int(rng() % 64)));
                // While nobody reads, the line fills and the rest of the
                // piece is dropped, as a device's bytes would be.
                m_device->write(pending.left(piece), 20);
                pending.remove(0, piece);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    std::unique_ptr<vport::device> m_device;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::thread m_writer;
    std::thread m_reader;
};

// The numbered frames found in what a device received, in order.
struct scan_result
{
    int frames = 0;
    bool in_order = true;
};

scan_result scan_host_frames(const QByteArray& bytes)
{
    static const QByteArray sync = QByteArray::fromHex("CA010014");
    scan_result result;
    qint64 last = -1;
    int at = bytes.indexOf(sync);
    while (at >= 0 && at + 24 <= bytes.size()) {
        ZrSerialFrame record;
        std::memcpy(&record, bytes.constData() + at, sizeof record);
        quint8 sum = 0;
        for (int i = 7; i < 24; ++i)
            sum = quint8(sum + quint8(bytes[at + i]));
        for (quint16& word : record.data)
            word = quint16((word << 8) | (word >> 8));
        quint32 seq = 0;
        if (sum == record.check_sum && read_numbered(record, host_tag, &seq)) {
            ++result.frames;
            if (qint64(seq) <= last)
                result.in_order = false;
            last = seq;
            at = bytes.indexOf(sync, at + 24);
        } else {
            at = bytes.indexOf(sync, at + 1);
        }
    }
    return result;
}

} // namespace

class test_frame_mode_stress : public QObject
{
    Q_OBJECT

private slots:
    void open_close_while_frames_flow();
};

void test_frame_mode_stress::open_close_while_frames_flow()
{
    VPORT_REQUIRE();

    int cycles = 600;
    if (qEnvironmentVariableIsSet("ZR_STRESS_CYCLES"))
        cycles = qEnvironmentVariableIntValue("ZR_STRESS_CYCLES");
    // A slow machine does fewer cycles rather than running for ever.
    const qint64 budget_ms = 75000;

    std::vector<std::unique_ptr<streaming_device>> devices;
    for (const char* name : {"ttyUSB0", "ttyACM0"}) {
        auto device = vport::plug(QString::fromLatin1(name));
        QVERIFY(device);
        devices.push_back(std::make_unique<streaming_device>(std::move(device)));
    }

    // Across all managers and channels: per port, the last sequence number
    // the host got and the next one it sends.
    QMap<QString, qint64> last_received;
    QMap<QString, quint32> next_sent;
    int frames_received = 0;
    int foreign_frames = 0;
    int out_of_order = 0;
    int frames_sent = 0;
    qint64 callback_bytes = 0;

    zr_serial_manager* manager = nullptr;
    std::unique_ptr<zr_test::state_log> states;
    auto make_manager = [&] {
        manager = manager_singleton::instance();
        states = std::make_unique<zr_test::state_log>(manager);
        connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(
                             &zr_serial_manager::signal_data_recv),
                manager, [&](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                    quint32 seq = 0;
                    if (!frame || !read_numbered(*frame, device_tag, &seq)) {
                        ++foreign_frames;
                        return;
                    }
                    ++frames_received;
                    if (qint64(seq) <= last_received.value(sn, -1))
                        ++out_of_order;
                    last_received[sn] = seq;
                });
    };
    auto send_frames = [&](const QString& name, int count) {
        for (int i = 0; i < count; ++i) {
            auto frame = QSharedPointer<ZrSerialFrame>::create();
            fill_numbered(*frame, next_sent[name]++, host_tag);
            if (manager->on_data_send(name, frame))
                ++frames_sent;
        }
    };
    auto wait_opened = [&](const QString& name, int opened_before) {
        return QTest::qWaitFor([&] { return states->count(name, SerialNoError) > opened_before; }, 20000);
    };
    const zr_serial_manager::data_callback callback = [&](const QString&, QSharedPointer<QByteArray> block) {
        if (block)
            callback_bytes += block->size();
    };

    make_manager();
    std::mt19937 rng(20240611);
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    for (; done < cycles && clock.elapsed() < budget_ms; ++done) {
        for (const auto& device : devices) {
            const QString name = device->name();
            tagSerialParam param = zr_test::make_param(name, 0);
            const int opened_before = states->count(name, SerialNoError);
            switch (done % 5) {
            case 0: // open, let frames flow both ways, close
                QCOMPARE(manager->open(param), 0);
                QVERIFY(wait_opened(name, opened_before));
                send_frames(name, 4);
                QTest::qWait(int(rng() % 12));
                send_frames(name, 4);
                QCOMPARE(manager->close(name), 0);
                break;
            case 1: // closed before the channel's thread has opened the port
                QCOMPARE(manager->open(param), 0);
                send_frames(name, 2);
                QCOMPARE(manager->close(name), 0);
                break;
            case 2: // frames handed over while the port is still opening
                QCOMPARE(manager->open(param), 0);
                send_frames(name, 3);
                QVERIFY(wait_opened(name, opened_before));
                QTest::qWait(int(rng() % 6));
                send_frames(name, 3);
                QCOMPARE(manager->close(name), 0);
                break;
            case 3: { // replaced by a new channel while open and busy
                QCOMPARE(manager->open(param), 0);
                QVERIFY(wait_opened(name, opened_before));
                send_frames(name, 4);
                QTest::qWait(int(rng() % 6));
                QTest::ignoreMessage(QtWarningMsg, "COM already existed. -  zr_serial_manager::open");
                QCOMPARE(manager->open(param), 0);
                send_frames(name, 4);
                QVERIFY(wait_opened(name, opened_before + 1));
                QTest::qWait(int(rng() % 6));
                QCOMPARE(manager->close(name), 0);
                break;
            }
            case 4: // a callback takes the byte blocks
                QCOMPARE(manager->open(param, callback), 0);
                QVERIFY(wait_opened(name, opened_before));
                send_frames(name, 4);
                QTest::qWait(int(rng() % 8));
                QCOMPARE(manager->close(name), 0);
                break;
            }
        }
        // Now and then the manager goes while both ports are open and busy.
        if (done % 37 == 36) {
            for (const auto& device : devices) {
                tagSerialParam param = zr_test::make_param(device->name(), 0);
                QCOMPARE(manager->open(param), 0);
                send_frames(device->name(), 4);
            }
            QTest::qWait(int(rng() % 10));
            states.reset();
            manager_singleton::uninstance();
            make_manager();
        }
    }
    const qint64 elapsed_ms = clock.elapsed();
    states.reset();
    manager_singleton::uninstance();

    qInfo("%d cycles of 2 frame-mode ports in %lld ms; host got %d frames (%d not ours), "
          "sent %d; callbacks got %lld bytes",
          done, elapsed_ms, frames_received, foreign_frames, frames_sent, callback_bytes);
    QCOMPARE(out_of_order, 0);
    // Guards the stress itself: it must have had frames flowing both ways.
    QVERIFY(frames_received > 0);
    QVERIFY(callback_bytes > 0);
    for (const auto& device : devices) {
        const scan_result sent = scan_host_frames(device->received());
        qInfo("%s received %d of the host's frames", qPrintable(device->name()), sent.frames);
        QVERIFY(sent.in_order);
        QVERIFY(sent.frames > 0);
    }
}

VPORT_TEST_MAIN(test_frame_mode_stress)
#include "test_frame_mode_stress.moc"
