// SPDX-License-Identifier: MIT
#include "zr_capture_writer.h"

#include <algorithm>
#include <chrono>

namespace {

// Moves records from the pushing threads to the disk through a queue under m_mutex. push() adds to
// it or counts a loss; run() swaps the whole queue out and hands it to write_batch(), which
// encodes it into one buffer and appends that in one call. Losses at the queue (m_overflowed) and
// at the disk (m_lost_pending) are kept apart, because the second belongs to the writer thread
// alone. finish() sets m_finishing, on which the thread writes one last batch and ends.
constexpr int gather_ms = 2;

qint64 now_usecs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

std::unique_ptr<zr_capture_writer> zr_capture_writer::create(const QString& path, report_function report, QString* why)
{
    std::unique_ptr<zr_capture_writer> writer(new zr_capture_writer(path, std::move(report)));
    if (!writer->m_file.create(path, zr_pcap::file_header(), why))
        return nullptr;
    // The thread starts only once the file exists with its header; after a failed create the
    // destructor's finish() finds no thread to join.
    writer->m_thread = std::thread([w = writer.get()] { w->run(); });
    return writer;
}

zr_capture_writer::zr_capture_writer(const QString& path, report_function report)
    : m_path(path)
    , m_report(std::move(report))
{
}

zr_capture_writer::~zr_capture_writer()
{
    finish();
}

void zr_capture_writer::push(qint64 usecs, zr_pcap::event what, quint8 lines, const QByteArray& payload)
{
    bool wake = false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finishing)
            return;
        // The byte limit counts payloads only: with 8388000 bytes waiting, a block of 608 still
        // fits (8388608), one of 609 is dropped.
        if (m_queue.size() >= queue_records || m_queued_bytes + payload.size() > queue_bytes) {
            m_overflowed = true;
            dropped = true;
        } else {
            // The writer takes the whole queue: only the first record wakes it.
            wake = m_queue.empty();
            if (m_overflowed) {
                // Where the gap is: between what was queued before and this.
                m_queue.push_back({usecs, zr_pcap::capture_lost, lines, QByteArray()});
                m_overflowed = false;
            }
            m_queue.push_back({usecs, what, lines, payload});
            m_queued_bytes += payload.size();
        }
    }
    if (dropped)
        count_loss(1, QStringLiteral("capture to %1: records dropped, the disk does not keep up").arg(m_path));
    if (wake)
        m_wake.notify_one();
}

void zr_capture_writer::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    {
        // Set under the lock, so the thread cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    m_file.close();
}

void zr_capture_writer::run()
{
    std::deque<entry> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_finishing; });
            // A busy port's records are taken a few milliseconds' worth at a
            // time, not one wake-up per block.
            if (!m_finishing) {
                // push() must not wait out the pause, so the lock is let go; records arriving
                // meanwhile join this batch.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(gather_ms));
                lock.lock();
            }
            // batch is empty here, so the swap empties the queue, and the next push() sees its
            // record as the first and wakes the thread.
            batch.swap(m_queue);
            m_queued_bytes = 0;
            last = m_finishing;
            // push() takes nothing more once m_finishing is set, so a gap still unmarked is marked
            // here.
            if (last && m_overflowed) {
                batch.push_back({now_usecs(), zr_pcap::capture_lost, 0, QByteArray()});
                m_overflowed = false;
            }
        }
        if (last)
            batch.push_back({now_usecs(), zr_pcap::capture_complete, batch.empty() ? quint8(0) : batch.back().lines,
                             QByteArray()});
        write_batch(batch);
        batch.clear();
        if (last)
            return;
    }
}

void zr_capture_writer::write_batch(std::deque<entry>& batch)
{
    m_buffer.clear();
    m_ends.clear();
    auto add = [this](qint64 usecs, zr_pcap::event what, quint8 lines, const char* data, qint64 size) {
        // A stamp earlier than the last one written is raised to it: after 1000, 990 goes out as
        // 1000.
        usecs = std::max(usecs, m_last_usecs);
        m_last_usecs = usecs;
        const qint64 at = m_buffer.size();
        m_buffer.resize(int(at + zr_pcap::header_bytes + size));
        zr_pcap::write_record_header(m_buffer.data() + at, usecs, what, lines, quint32(size));
        if (size > 0)
            memcpy(m_buffer.data() + at + zr_pcap::header_bytes, data, size_t(size));
        m_ends.push_back(m_buffer.size());
    };
    // A batch that already opens with capture_lost marks the gap by itself.
    if (m_lost_pending && !batch.empty() && batch.front().what != zr_pcap::capture_lost)
        add(batch.front().usecs, zr_pcap::capture_lost, batch.front().lines, nullptr, 0);
    for (const entry& e : batch) {
        // A long block goes out as several records of the same time.
        qint64 at = 0;
        const qint64 size = e.payload.size();
        // The body runs once even for an empty payload, which still needs its header. A block of
        // 600000 bytes goes out as 262132, 262132 and 75736.
        do {
            const qint64 part = std::min(size - at, qint64(zr_pcap::max_payload_bytes));
            add(e.usecs, e.what, e.lines, e.payload.constData() + at, part);
            at += part;
        } while (at < size);
    }
    const qint64 base = m_file.size();
    QString why;
    const qint64 written = m_file.append(m_buffer.constData(), m_buffer.size(), &why);
    if (written == m_buffer.size()) {
        m_lost_pending = false;
        return;
    }
    // Keep the records that went in whole; the rest are lost.
    const auto whole = std::upper_bound(m_ends.begin(), m_ends.end(), written);
    const qint64 kept = whole == m_ends.begin() ? 0 : *(whole - 1);
    m_file.cut_to(base + kept);
    m_lost_pending = true;
    count_loss(quint64(m_ends.end() - whole),
               QStringLiteral("capture to %1: records dropped, writing failed: %2").arg(m_path, why));
}

void zr_capture_writer::count_loss(quint64 records, const QString& reason)
{
    m_dropped.fetch_add(records, std::memory_order_relaxed);
    if (!m_reported.exchange(true) && m_report)
        m_report(reason);
}
