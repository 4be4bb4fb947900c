// SPDX-License-Identifier: MIT
#include "zr_test_support.h"

#include <QDebug>

#include <cstring>
#include <ctime>

namespace zr_test {

// Gives tests their inputs and observers: port parameters, captured warnings, device ends on
// threads of their own, hand-built frames, repeatable byte patterns and a CPU clock. The warning
// list and the previous message handler are shared by the whole file, so one capture should live
// at a time. The background helpers start in their constructors and join in their destructors, so
// the device they refer to must outlive them.
tagSerialParam make_param(const QString& name, int raw_mode)
{
    tagSerialParam param;
    param.raw_mode = raw_mode;
    param.com_name = name;
    param.parity = 0;
    param.baud_rate = 115200;
    param.data_bits = 8;
    param.stop_bits = 1;
    param.user_flag = false;
    return param;
}

namespace {
struct captured
{
    QString text;
    bool empty_context;
};
std::mutex g_capture_mutex;
QList<captured> g_captured;
QtMessageHandler g_previous = nullptr;
} // namespace

warning_capture::warning_capture()
{
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_captured.clear();
    g_previous = qInstallMessageHandler(&warning_capture::handler);
}

warning_capture::~warning_capture()
{
    qInstallMessageHandler(g_previous);
}

// Runs on whichever thread logs, hence the lock. Warnings stop here; other types go on to the
// previous handler.
void warning_capture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg) {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_captured.append({text, !context.file && !context.line && !context.function});
        return;
    }
    if (g_previous)
        g_previous(type, context, text);
}

QStringList warning_capture::texts() const
{
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    QStringList out;
    for (const auto& entry : g_captured)
        out << entry.text;
    return out;
}

// Also true when nothing was captured, so check texts() as well.
bool warning_capture::contexts_empty() const
{
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    return std::all_of(g_captured.begin(), g_captured.end(),
                       [](const captured& entry) { return entry.empty_context; });
}

background_writer::background_writer(vport::device& device, QByteArray bytes)
    : m_thread([this, &device, bytes] {
        // The result is stored before the done flag, so once finished() is true succeeded() is
        // final.
        m_ok = device.write(bytes, 60000);
        m_done = true;
    })
{
}

background_writer::~background_writer()
{
    m_thread.join();
}

background_reader::background_reader(vport::device& device, qsizetype expected)
    : m_device(device)
    , m_expected(expected)
    , m_thread([this] {
        while (!m_stop) {
            // Reads outside the lock, so bytes() and size() need not wait for the device, and in
            // short turns, so m_stop is noticed.
            const QByteArray chunk = m_device.read(50);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes += chunk;
            if (m_expected >= 0 && m_bytes.size() >= m_expected)
                break;
        }
    })
{
}

background_reader::~background_reader()
{
    m_stop = true;
    m_thread.join();
}

QByteArray background_reader::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

qsizetype background_reader::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes.size();
}

QByteArray frame_line(quint8 user_byte, const quint16 (&words)[8])
{
    QByteArray line(24, Qt::Uninitialized);
    unsigned char* p = reinterpret_cast<unsigned char*>(line.data());
    p[0] = 0xCA;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x14;
    p[4] = 20;
    p[5] = quint8(~20);
    p[7] = user_byte;
    // Sums the user byte and the 16 word bytes, keeping the low 8 bits: user byte 1 and a first
    // word of 0x0203, the rest 0, give 6.
    unsigned sum = user_byte;
    for (int i = 0; i < 8; ++i) {
        p[8 + 2 * i] = quint8(words[i] >> 8);
        p[9 + 2 * i] = quint8(words[i]);
        sum += p[8 + 2 * i] + p[9 + 2 * i];
    }
    p[6] = quint8(sum);
    return line;
}

QSharedPointer<ZrSerialFrame> frame_record(quint8 user_byte, quint16 first_word)
{
    auto record = QSharedPointer<ZrSerialFrame>::create();
    std::memset(record.data(), 0, sizeof(ZrSerialFrame));
    record->user_byte = user_byte;
    record->data[0] = first_word;
    return record;
}

QByteArray frame_bytes(quint8 user_byte, quint16 first_word)
{
    const quint16 words[8] = {first_word, 0, 0, 0, 0, 0, 0, 0};
    return frame_line(user_byte, words);
}

// A xorshift generator: equal seeds give equal bytes, and a shorter pattern is the start of a
// longer one. Seed 0 starts from x = 1, which becomes 0x42021, so the first byte is 0x21.
QByteArray pattern(qsizetype n, quint32 seed)
{
    QByteArray out(int(n), Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[int(i)] = char(x);
    }
    return out;
}

// Counts all threads, the background helpers included; compare two readings to measure a stretch
// of work.
double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace zr_test
