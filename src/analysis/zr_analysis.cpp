#include "zr_analysis.h"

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
}

void zr_analysis::on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_ || data_ptr_->isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sn != sn)
            m_sn = sn;
        m_chunks.append(*data_ptr_); // shares the block's bytes
    }
    m_wake.notify_one();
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

bool zr_analysis::take_chunks(QVector<QByteArray>& out, QString& sn)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stop || !m_chunks.isEmpty(); });
    if (m_stop)
        return false;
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
    while (take_chunks(chunks, sn)) {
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
}
