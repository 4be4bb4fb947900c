// SPDX-License-Identifier: MIT
#include "zr_port_link.h"

#include "zr_link_mailbox.h"
#include "zr_trace.h"

#include <iterator>

namespace {
// What a block held for the host costs besides its bytes: its shared
// holder, the array's header and its place in the batch. Counted against
// the receive limit, so a flood of tiny or empty messages is held back too.
constexpr qint64 held_overhead = 64;

// Carries received data from the channel's thread to the manager's, and the word to resume reading
// back the other way. A push charges m_waiting, appends under m_mutex to the open batch, which the
// mailbox already holds, and wakes the mailbox once the lock is let go. The mailbox later gives
// the batch to drain(), which seals it, hands it to the sink and takes its cost off m_waiting,
// resuming a paused channel. A detached link has no mailbox, so pushes and notices then go
// nowhere. The counters are atomics and need no lock.
qint64 held_cost(const QSharedPointer<QByteArray>& block)
{
    return block->size() + held_overhead;
}
} // namespace

zr_port_link::zr_port_link(std::shared_ptr<zr_link_mailbox> mailbox, consumer* sink, const QString& name,
                           route data_route, bool frame_mode)
    : m_name(name)
    , m_route(data_route)
    , m_frame_mode(frame_mode)
    , m_sink(sink)
    , m_mailbox(std::move(mailbox))
{
}

void zr_port_link::set_last_error(const QString& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last_error = reason;
}

zr_port_stats zr_port_link::snapshot() const
{
    // The counters are loaded one after another while other threads still count, so the result is
    // not a picture of one instant. Only m_last_error needs the lock.
    zr_port_stats s;
    s.open = m_counts.open.load();
    s.bytes_received = m_counts.bytes_received.load();
    s.bytes_sent = m_counts.bytes_sent.load();
    // Clamped before the cast: a count of -5 would otherwise turn into an enormous unsigned
    // number.
    s.bytes_queued = quint64(std::max<qint64>(0, m_counts.bytes_queued.load()));
    s.frames_received = m_counts.frames_received.load();
    s.frames_bad_checksum = m_counts.frames_bad_checksum.load();
    s.bytes_skipped = m_counts.bytes_skipped.load();
    s.sends_dropped = m_counts.sends_dropped.load();
    s.losses = m_counts.losses.load();
    s.reopens = m_counts.reopens.load();
    s.last_receive_ms = m_counts.last_receive_ms.load();
    std::lock_guard<std::mutex> lock(m_mutex);
    s.last_error = m_last_error;
    return s;
}

void zr_port_link::count_written(qint64 bytes)
{
    m_counts.bytes_sent.fetch_add(quint64(bytes), std::memory_order_relaxed);
    m_counts.bytes_queued.fetch_sub(bytes, std::memory_order_relaxed);
}

void zr_port_link::count_dropped(qint64 bytes)
{
    m_counts.sends_dropped.fetch_add(1, std::memory_order_relaxed);
    m_counts.bytes_queued.fetch_sub(bytes, std::memory_order_relaxed);
}

void zr_port_link::count_lost_writes(qint64 unwritten)
{
    // Zero or less is ignored, as subtracting a negative number would raise the queued count.
    if (unwritten > 0)
        m_counts.bytes_queued.fetch_sub(unwritten, std::memory_order_relaxed);
}

void zr_port_link::count_received(qint64 bytes, qint64 now_ms)
{
    m_counts.bytes_received.fetch_add(quint64(bytes), std::memory_order_relaxed);
    m_counts.last_receive_ms.store(now_ms, std::memory_order_relaxed);
}

void zr_port_link::count_frames(const zr_frame::scanner::counts& totals)
{
    // Stored, not added: the caller passes running totals, so giving the same ones twice changes
    // nothing.
    m_counts.frames_received.store(totals.frames, std::memory_order_relaxed);
    m_counts.frames_bad_checksum.store(totals.bad_checksum, std::memory_order_relaxed);
    m_counts.bytes_skipped.store(totals.skipped, std::memory_order_relaxed);
}

void zr_port_link::count_opened(bool restored)
{
    m_counts.open.store(true);
    if (restored)
        m_counts.reopens.fetch_add(1, std::memory_order_relaxed);
}

void zr_port_link::count_closed()
{
    m_counts.open.store(false);
}

void zr_port_link::count_lost()
{
    m_counts.losses.fetch_add(1, std::memory_order_relaxed);
}

void zr_port_link::push_block(QSharedPointer<QByteArray> block)
{
    const qint64 size = held_cost(block);
    // Charged before the block can be drained; the other way round a quick drain could subtract
    // the cost before it was added. A block of 36 bytes costs 100, so under a limit of 1000 ten
    // such blocks still fit and the eleventh goes over.
    m_waiting.fetch_add(size, std::memory_order_relaxed);
    std::shared_ptr<zr_link_mailbox> to_wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (batch* open = open_batch_locked(&to_wake)) {
            // Counted under the same lock as the append, so a block's number matches its place in
            // the queue. The release pairs with the acquire in await_reply() and discard_pushed().
            m_blocks_pushed.fetch_add(1, std::memory_order_release);
            open->blocks.push_back(std::move(block));
            open->waiting_bytes += size;
        }
    }
    if (to_wake)
        to_wake->wake();
}

void zr_port_link::push_blocks(std::vector<QSharedPointer<QByteArray>>& blocks)
{
    qint64 size = 0;
    for (const QSharedPointer<QByteArray>& block : blocks)
        size += held_cost(block);
    m_waiting.fetch_add(size, std::memory_order_relaxed);
    std::shared_ptr<zr_link_mailbox> to_wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (batch* open = open_batch_locked(&to_wake)) {
            // The whole group is numbered in one step: with 10 blocks pushed before, a group of
            // three becomes 11 to 13.
            m_blocks_pushed.fetch_add(blocks.size(), std::memory_order_release);
            open->blocks.insert(open->blocks.end(), std::make_move_iterator(blocks.begin()),
                                std::make_move_iterator(blocks.end()));
            open->waiting_bytes += size;
        }
    }
    // The elements moved from are still in the vector, and on a detached link the blocks
    // themselves are; both go here, so the caller can fill it again.
    blocks.clear();
    if (to_wake)
        to_wake->wake();
}

zr_port_link::batch* zr_port_link::open_batch_locked(std::shared_ptr<zr_link_mailbox>* to_wake)
{
    if (!m_mailbox)
        return nullptr;
    // A batch is one turn on the manager's thread: past turn_items the next
    // one opens, and the port's other ports take their turns in between.
    constexpr std::size_t turn_items = 64;
    // Tested before the caller appends, so one push can take a batch past the mark: at 63 blocks a
    // push of 100 makes 163, and only the push after that opens a new batch. The reset drops just
    // this link's reference; the posted entry keeps the batch.
    if (m_open_batch && m_open_batch->blocks.size() + m_open_batch->frames.size() >= turn_items)
        m_open_batch.reset();
    if (!m_open_batch) {
        // Moving from m_spare leaves it null, which lets keep_as_spare() store the next drained
        // batch.
        m_open_batch = m_spare ? std::move(m_spare) : std::make_shared<batch>();
        // A batch is posted once, while still empty. Later pushes reach it through the shared
        // pointer without another post, which is why it must be sealed before it is drained.
        if (m_mailbox->post(shared_from_this(), m_open_batch))
            *to_wake = m_mailbox;
    }
    return m_open_batch.get();
}

void zr_port_link::push_frames(const ZrSerialFrame* frames, std::size_t count, qint64 scanned)
{
    const qint64 frame_bytes = qint64(count) * qint64(sizeof(ZrSerialFrame));
    if (count > 0) {
        // The frames are charged before the line bytes they came from are released. Releasing
        // first could bring the total under the limit for a moment and resume a channel that
        // should stay paused.
        m_waiting.fetch_add(frame_bytes, std::memory_order_relaxed);
        std::shared_ptr<zr_link_mailbox> to_wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (batch* open = open_batch_locked(&to_wake)) {
                open->frames.insert(open->frames.end(), frames, frames + count);
                open->waiting_bytes += frame_bytes;
            }
        }
        if (to_wake)
            to_wake->wake();
    }
    // The scanned line bytes no longer wait; what they became is counted above.
    delivered(scanned);
}

void zr_port_link::post_notice(notice n)
{
    std::shared_ptr<zr_link_mailbox> to_wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_mailbox)
            return;
        // Data put in after this notice goes into a batch of its own, behind it.
        m_open_batch.reset();
        if (m_mailbox->post(shared_from_this(), std::move(n)))
            to_wake = m_mailbox;
    }
    if (to_wake)
        to_wake->wake();
}

bool zr_port_link::over_limit() const
{
    const qint64 limit = m_receive_limit.load(std::memory_order_relaxed);
    // A limit of zero or less turns the check off, and a total equal to the limit is not over it.
    return limit > 0 && m_waiting.load(std::memory_order_relaxed) > limit;
}

bool zr_port_link::should_pause()
{
    if (!over_limit())
        return false;
    m_paused.store(true, std::memory_order_seq_cst);
    // A drain may have come under the limit between the test and the store;
    // whoever clears the flag first resumes.
    if (!over_limit() && m_paused.exchange(false))
        return false;
    ZR_TRACE(zr_trace_link) << zr_trace::text(m_name) << "reading paused: over the receive limit";
    return true;
}

void zr_port_link::set_resume(std::function<void()> resume)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resume = std::move(resume);
}

void zr_port_link::delivered(qint64 bytes)
{
    m_waiting.fetch_sub(bytes, std::memory_order_relaxed);
    // The exchange comes last, so only a caller that is under the limit clears the flag, and only
    // the one that clears it resumes: one resume for each pause.
    if (!m_paused.load(std::memory_order_seq_cst) || over_limit() || !m_paused.exchange(false))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called with m_mutex held, so once set_resume() returns, the function it replaced is neither
    // running nor called again. In turn the function must not call anything here that takes
    // m_mutex, as the mutex is not recursive.
    if (m_resume)
        m_resume();
}

void zr_port_link::set_refresh(std::function<void()> refresh)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refresh = std::move(refresh);
}

void zr_port_link::refresh_lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runs under m_mutex like the resume function, with the same ban on calling back into locking
    // methods.
    if (m_refresh)
        m_refresh();
}

void zr_port_link::detach()
{
    // Batches and notices already in the mailbox stay there; drain() and deliver_notice() test
    // this flag and skip the sink.
    m_attached = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mailbox.reset();
    m_open_batch.reset();
    m_spare.reset();
    m_delivering.reset();
}

void zr_port_link::drain(const std::shared_ptr<batch>& taken)
{
    {
        // Pushes append under this lock, so once it is released none is halfway through writing to
        // the batch. If the batch was sealed earlier, the open one is a newer batch and stays
        // open.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open_batch == taken)
            m_open_batch.reset();
    }
    // Nothing appends to a batch once it is no longer the open one.
    const qint64 bytes = taken->waiting_bytes;
    finish_interrupted();
    if (m_attached) {
        // Lets a drain nested in the sink's handler find this batch and finish it first. The test
        // afterwards is needed because that nested drain, or a detach(), may have changed
        // m_delivering meanwhile.
        m_delivering = taken;
        m_sink->deliver(*this, *taken);
        if (m_delivering == taken)
            m_delivering.reset();
    }
    // Done for a detached link too, so the batch's cost is released whether or not it was handed
    // out.
    delivered(bytes);
    keep_as_spare(taken);
}

void zr_port_link::keep_as_spare(const std::shared_ptr<batch>& drained)
{
    // Only a batch nothing else holds (a handler's nested loop may still be
    // handing one out), and not one a burst left large.
    constexpr std::size_t kept_capacity = 256;
    // A count of one means that only the caller's own reference is left, so no other holder can
    // see the batch being emptied.
    if (drained.use_count() != 1 || drained->blocks.capacity() > kept_capacity)
        return;
    drained->blocks.clear();
    drained->frames.clear(); // keeps one node
    drained->waiting_bytes = 0;
    // Left as it was, the next use of the batch would start its hand-out past the first blocks.
    drained->next = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // After detach() nothing would use a spare, and at most one is kept; any other batch is freed
    // with its last reference.
    if (m_mailbox && !m_spare)
        m_spare = drained;
}

void zr_port_link::deliver_notice(const notice& n)
{
    finish_interrupted();
    if (m_attached)
        m_sink->deliver(*this, n);
}

void zr_port_link::finish_interrupted()
{
    if (!m_delivering)
        return;
    // The interrupted drain sees the batch handed out when its handler returns.
    const std::shared_ptr<batch> interrupted = m_delivering;
    if (m_attached)
        m_sink->deliver(*this, *interrupted);
    if (m_delivering == interrupted)
        m_delivering.reset();
}

void zr_port_link::count_message_totals(quint64 received, quint64 dropped, quint64 skipped)
{
    m_messages.received.store(received, std::memory_order_relaxed);
    m_messages.dropped.store(dropped, std::memory_order_relaxed);
    m_messages.skipped.store(skipped, std::memory_order_relaxed);
}

void zr_port_link::count_request(bool answered)
{
    (answered ? m_messages.completed : m_messages.timed_out).fetch_add(1, std::memory_order_relaxed);
}

zr_message_stats zr_port_link::message_snapshot() const
{
    zr_message_stats s;
    s.messages_received = m_messages.received.load(std::memory_order_relaxed);
    s.messages_sent = m_messages.sent.load(std::memory_order_relaxed);
    s.messages_dropped = m_messages.dropped.load(std::memory_order_relaxed);
    s.bytes_skipped = m_messages.skipped.load(std::memory_order_relaxed);
    s.requests_completed = m_messages.completed.load(std::memory_order_relaxed);
    s.requests_timed_out = m_messages.timed_out.load(std::memory_order_relaxed);
    return s;
}
