// SPDX-License-Identifier: MIT
#include "zr_analysis.h"

#include "zr_thread_list.h"

namespace {
// Blocks up to this size (a few milliseconds of a fast line) are scanned on
// the handing thread when the worker is idle. A larger one is a burst or a
// backlog read at once: the worker parses it while the channel reads on.
constexpr int inline_scan_limit = 512;
} // namespace

zr_analysis::zr_analysis()
    : QObject(nullptr)
{
    m_thread = new std::thread(&zr_analysis::work_loop, this);
}

zr_analysis::~zr_analysis()
{
    stop_worker();
}

void zr_analysis::set_frame_sink(frame_sink sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

void zr_analysis::stop_worker()
{
    if (!m_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread->join();
    delete m_thread;
    m_thread = nullptr;
    // A block being scanned on a handing thread finishes its pass first.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return !m_scanning; });
}

void zr_analysis::on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_ || data_ptr_->isEmpty())
        return;
    enum { scan, queue_and_wake, queue } step;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return;
        if (m_sink && !m_scanning && m_chunks.isEmpty() && data_ptr_->size() <= inline_scan_limit) {
            m_scanning = true;
            step = scan;
        } else {
            if (m_sn != sn)
                m_sn = sn;
            m_chunks.append(*data_ptr_); // shares the block's bytes
            // A busy scanner looks again before it lets go: no wake-up needed.
            step = m_scanning ? queue : queue_and_wake;
        }
    }
    if (step == scan)
        scan_here(sn, *data_ptr_);
    else if (step == queue_and_wake)
        m_wake.notify_one();
}

void zr_analysis::scan_here(const QString& sn, const QByteArray& block)
{
    m_scanner.feed(block.constData(), block.size(),
                   [this](const ZrSerialFrame& frame) { m_here_frames.push_back(frame); });
    m_sink(sn, m_here_frames, block.size(), m_scanner.totals());
    m_here_frames.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanning = false;
    // Blocks queued meanwhile (other handing threads), or a stop waiting for this pass.
    if (!m_chunks.isEmpty() || m_stop)
        m_wake.notify_all();
}

void zr_analysis::end_stream()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunks.append(QByteArray());
    }
    m_wake.notify_one();
}

void zr_analysis::on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr)
{
    if (!zr_data_ptr)
        return;
    auto block = QSharedPointer<QByteArray>::create(zr_frame::frame_size, Qt::Uninitialized);
    zr_frame::encode(*zr_data_ptr, block->data());
    emit signal_data_send(block);
}

bool zr_analysis::take_chunks(QVector<QByteArray>& out, QString& sn, bool done_pass)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (done_pass)
        m_scanning = false;
    m_wake.wait(lock, [this] { return m_stop || (!m_scanning && !m_chunks.isEmpty()); });
    if (m_stop)
        return false;
    m_scanning = true;
    out.swap(m_chunks);
    sn = m_sn;
    return true;
}

void zr_analysis::work_loop()
{
    QVector<QByteArray> chunks;
    QString sn;
    std::vector<ZrSerialFrame> frames; // one pass's worth, capacity kept between passes
    // Parsing happens outside the lock; bytes that arrive meanwhile are taken
    // by the next round without sleeping.
    bool done_pass = false;
    while (take_chunks(chunks, sn, done_pass)) {
        done_pass = true;
        qint64 scanned = 0;
        for (const QByteArray& chunk : chunks) {
            if (chunk.isNull()) {
                m_scanner.reset();
                continue;
            }
            scanned += chunk.size();
            m_scanner.feed(chunk.constData(), chunk.size(),
                           [&](const ZrSerialFrame& frame) { frames.push_back(frame); });
        }
        chunks.clear();
        // Set before the first block, whose take synchronised with it.
        if (m_sink) {
            m_sink(sn, frames, scanned, m_scanner.totals());
        } else {
            for (const ZrSerialFrame& frame : frames)
                emit signal_data_recv(sn, QSharedPointer<ZrSerialFrame>::create(frame));
        }
        frames.clear();
    }
    zr_thread_list::note_leaving(); // joined, but still listed until reaped
}
