// SPDX-License-Identifier: MIT
#include "zr_analysis.h"

#include <QMetaObject>

#include <algorithm>

// Received blocks are either scanned at once or put in a queue that is worked off in turns, and
// frames gather in m_frames until hand_out passes them on. A waiting block keeps its place through
// m_offset, while the scanner carries a partial frame across blocks and turns. Sending shares none
// of this state: it encodes one record and emits the bytes.
zr_analysis::zr_analysis()
    : QObject(nullptr)
{
}

zr_analysis::~zr_analysis() = default;

void zr_analysis::set_frame_sink(frame_sink sink)
{
    m_sink = std::move(sink);
}

void zr_analysis::on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_ || data_ptr_->isEmpty())
        return;
    if (m_sn != sn)
        m_sn = sn;
    const QByteArray& block = *data_ptr_;
    // The usual case: nothing waits and the block fits a turn.
    if (m_waiting.empty() && block.size() <= turn_budget) {
        scan(block.constData(), block.size());
        hand_out(block.size());
        return;
    }
    m_waiting.push_back(block); // shares the bytes
    if (m_waiting.size() == 1)
        scan_turn(); // a first turn now, the rest later
    else
        queue_turn();
}

void zr_analysis::end_stream()
{
    // With bytes still waiting, the reset must queue behind them; received empty blocks are
    // refused, so a null entry can only mean a cut.
    if (m_waiting.empty())
        m_scanner.reset();
    else
        m_waiting.push_back(QByteArray());
}

void zr_analysis::scan_waiting()
{
    while (!m_waiting.empty())
        scan_turn();
}

void zr_analysis::scan_turn()
{
    qint64 scanned = 0;
    while (!m_waiting.empty() && scanned < turn_budget) {
        const QByteArray& block = m_waiting.front();
        if (block.isNull()) {
            // Frames found before the cut go out before the scanner forgets.
            hand_out(scanned);
            // These bytes are already reported; keeping the count would report them again in the
            // last hand_out.
            scanned = 0;
            m_scanner.reset();
            m_waiting.pop_front();
            continue;
        }
        // A lone 40000-byte block takes 16384, 16384 and then 7232 bytes over three turns.
        const int size = std::min(int(block.size()) - m_offset, int(turn_budget - scanned));
        scan(block.constData() + m_offset, size);
        scanned += size;
        m_offset += size;
        if (m_offset == block.size()) {
            m_waiting.pop_front();
            m_offset = 0;
        }
    }
    hand_out(scanned);
    if (!m_waiting.empty())
        queue_turn();
}

void zr_analysis::scan(const char* bytes, int size)
{
    m_scanner.feed(bytes, size, [this](const ZrSerialFrame& frame) { m_frames.push_back(frame); });
}

void zr_analysis::hand_out(qint64 scanned)
{
    if (m_sink) {
        // Bytes without a frame are reported too, so the sink's totals keep moving on noise.
        if (scanned > 0 || !m_frames.empty())
            m_sink(m_sn, m_frames, scanned, m_scanner.totals());
    } else {
        for (const ZrSerialFrame& frame : m_frames)
            emit signal_data_recv(m_sn, QSharedPointer<ZrSerialFrame>::create(frame));
    }
    m_frames.clear();
}

void zr_analysis::queue_turn()
{
    if (m_turn_queued)
        return;
    m_turn_queued = true;
    // Behind what the thread's other ports have ready; dropped with this object.
    QMetaObject::invokeMethod(this, [this] {
        // Cleared first, or scan_turn could not queue its successor.
        m_turn_queued = false;
        // scan_waiting may have emptied the queue meanwhile.
        if (!m_waiting.empty())
            scan_turn();
    }, Qt::QueuedConnection);
}

void zr_analysis::on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr)
{
    if (!zr_data_ptr)
        return;
    auto block = QSharedPointer<QByteArray>::create(zr_frame::frame_size, Qt::Uninitialized);
    // This swaps the caller's data words in place, so refill them before sending the same record
    // again.
    zr_frame::encode(*zr_data_ptr, block->data());
    emit signal_data_send(block);
}
