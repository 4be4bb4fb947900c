// SPDX-License-Identifier: MIT
// What a channel shares with the manager entry that registered it.
//
// The channel's thread counts into the
// counters and put what the host must see into the manager's mailbox (one
// for all its links, zr_link_mailbox.h), drained on the manager's thread.
// A link's data is delivered in the order it was put in, and a notice (a
// state code or an event) seals the batch before it, so data never
// overtakes a notice nor a notice data. A batch that holds a turn's worth
// is sealed too: the links take turns on the manager's thread a batch at
// a time, so a flooded port cannot hold its neighbours' data back.
//
// Once the manager detaches the link (close, a replacing open, its own
// destruction), nothing more is posted, and whatever was posted before is
// dropped when it arrives: a host never hears from a channel that is gone.
//
// Thread contract: counters and push_*/post_notice from any thread;
// detach(), attached() and the drain run on the manager's thread only.
#ifndef ZR_PORT_LINK_H
#define ZR_PORT_LINK_H

#include "zr_frame_codec.h"
#include "zr_serial_manager.h"

#include <QSharedPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class zr_link_mailbox;

class zr_port_link : public std::enable_shared_from_this<zr_port_link>
{
public:
    // Where decoded data goes on the manager's side.
    enum class route { raw_signal, frame_signal, callback };

    struct notice
    {
        enum kind { state, lost, restored, error, lines_changed } what;
        SerialErrorType code = SerialNoError; // for state
        QString reason;                       // for lost and error
        int lines = -1;                       // for lines_changed
    };

    // One drain's worth, in line order. A channel fills only one of the two.
    struct batch
    {
        std::vector<QSharedPointer<QByteArray>> blocks;
        std::deque<ZrSerialFrame> frames; // 512-byte nodes: about 1.05 bytes kept per line byte
        qint64 waiting_bytes = 0;        // counted against the receive limit
        std::size_t next = 0;            // the first one not yet handed out (manager's thread)
    };

    // Runs on the manager's thread for each drained batch and notice. A
    // batch is handed out from data.next on, advancing it, as a handler
    // that runs an event loop may have the rest handed out inside it.
    class consumer
    {
    public:
        virtual ~consumer() = default;
        virtual void deliver(zr_port_link& link, batch& data) = 0;
        virtual void deliver(zr_port_link& link, const notice& n) = 0;
    };

    zr_port_link(std::shared_ptr<zr_link_mailbox> mailbox, consumer* sink, const QString& name, route data_route,
                 bool frame_mode);
    zr_port_link(const zr_port_link&) = delete;
    zr_port_link& operator=(const zr_port_link&) = delete;

    const QString& name() const { return m_name; }
    route data_route() const { return m_route; }
    bool frame_mode() const { return m_frame_mode; }

    void set_last_error(const QString& reason);
    zr_port_stats snapshot() const;
    // Bytes handed over for sending and not yet written, dropped or lost.
    qint64 bytes_queued() const { return m_counts.bytes_queued.load(std::memory_order_relaxed); }
    // The send limit (0: none) is reached: the next payload is dropped.
    bool over_send_limit(qint64 limit) const { return limit > 0 && bytes_queued() > limit; }

    // Counters, named for what happened; any thread.
    // A payload handed over for sending, and its end: written or dropped.
    void count_queued(qint64 bytes) { m_counts.bytes_queued.fetch_add(bytes, std::memory_order_relaxed); }
    void count_written(qint64 bytes);
    void count_dropped(qint64 bytes);
    // The bytes a dead line still held: never written, no longer queued.
    void count_lost_writes(qint64 unwritten);
    void count_received(qint64 bytes, qint64 now_ms);
    void count_frames(const zr_frame::scanner::counts& totals);
    void count_opened(bool restored);
    void count_closed();
    void count_lost();

    // Channel side.
    void push_block(QSharedPointer<QByteArray> block);
    // The messages of one read, as push_block each, under one lock; empties blocks.
    void push_blocks(std::vector<QSharedPointer<QByteArray>>& blocks);
    // Frames of one analyser pass; scanned is the line bytes the pass took.
    void push_frames(const ZrSerialFrame* frames, std::size_t count, qint64 scanned);
    void add_waiting(qint64 bytes) { m_waiting.fetch_add(bytes, std::memory_order_relaxed); }
    void post_notice(notice n);

    // Receive limit: the channel pauses reading while more than limit bytes
    // wait for the manager's thread; the drain that brings them under it
    // calls resume (set by the channel, on any thread). A block or message
    // counts what holding it costs, its bytes and a fixed overhead.
    void set_receive_limit(qint64 bytes) { m_receive_limit.store(bytes, std::memory_order_relaxed); }
    bool should_pause();
    void set_resume(std::function<void()> resume);

    // The port's modem lines as last known (QSerialPort::PinoutSignals), -1
    // when not open or the line cannot tell; set by the channel, read
    // anywhere without waiting on it.
    void set_lines(int lines) { m_lines.store(lines, std::memory_order_relaxed); }
    int lines() const { return m_lines.load(std::memory_order_relaxed); }
    // The channel reads the lines again on its own thread (set by the
    // channel; a line_signals() call on an unwatched port asks for it).
    void set_refresh(std::function<void()> refresh);
    void refresh_lines();

    // Manager side.
    void detach();
    bool attached() const { return m_attached; }

    // Messages. The channel counts what its framing decoded (totals since
    // open, any framing changes included) and every message it sent; the
    // manager counts requests. Any thread.
    void count_message_totals(quint64 received, quint64 dropped, quint64 skipped);
    void count_message_sent() { m_messages.sent.fetch_add(1, std::memory_order_relaxed); }
    void count_request(bool answered);
    zr_message_stats message_snapshot() const;

    // Requests, manager's thread only. Every block pushed has a number from
    // 1 up in push order; the drain hands them over in the same order.
    // While a request waits, only blocks pushed after it went out answer it.
    quint64 next_handed_block() { return ++m_blocks_handed; }
    void await_reply() { m_reply_from = m_blocks_pushed.load(std::memory_order_acquire) + 1; }
    void stop_awaiting() { m_reply_from = 0; }
    bool answers_request(quint64 block_number) const { return m_reply_from != 0 && block_number >= m_reply_from; }
    // discard_input(): the blocks pushed so far are not handed over.
    void discard_pushed() { m_discard_to = m_blocks_pushed.load(std::memory_order_acquire); }
    bool discarded(quint64 block_number) const { return block_number <= m_discard_to; }
    // What the requests met (zr_request_stats), manager's thread only.
    zr_request_stats& request_counts() { return m_request_counts; }

private:
    friend class zr_link_mailbox; // drains on the manager's thread

    // Counted since open(); the host reads them through stats().
    struct counters
    {
        std::atomic<bool> open{false};
        std::atomic<quint64> bytes_received{0}, bytes_sent{0};
        std::atomic<qint64> bytes_queued{0};
        std::atomic<quint64> frames_received{0}, frames_bad_checksum{0}, bytes_skipped{0};
        std::atomic<quint64> sends_dropped{0};
        std::atomic<quint32> losses{0}, reopens{0};
        std::atomic<qint64> last_receive_ms{0};
    } m_counts;

    // The batch new data joins, already in the mailbox; null once detached.
    // Under m_mutex; sets to_wake when the mailbox is to be woken once the
    // lock is let go.
    batch* open_batch_locked(std::shared_ptr<zr_link_mailbox>* to_wake);
    void drain(const std::shared_ptr<batch>& taken);
    void deliver_notice(const notice& n);
    // Hands out the rest of a batch whose handler ran an event loop that
    // reached this link's next mail, so the port's order holds.
    void finish_interrupted();
    bool over_limit() const;
    void delivered(qint64 bytes);
    void keep_as_spare(const std::shared_ptr<batch>& drained);

    const QString m_name;
    const route m_route;
    const bool m_frame_mode;
    consumer* const m_sink;
    bool m_attached = true; // manager's thread only
    std::shared_ptr<batch> m_delivering; // manager's thread only: being handed out

    // The mailbox's side, manager's thread only: what it took for this link
    // and has not handed out yet, oldest first, and whether the link waits
    // for its turn.
    struct mail
    {
        std::shared_ptr<batch> data; // null for a notice
        notice n;
    };
    std::deque<mail> m_mail;
    bool m_in_turns = false;

    mutable std::mutex m_mutex;          // guards what follows
    std::shared_ptr<zr_link_mailbox> m_mailbox; // null once detached
    std::shared_ptr<batch> m_open_batch;        // the batch in the mailbox still taking data
    // A drained batch, emptied, kept for the next one: its storage was
    // made on the channel's thread and stays in use there rather than
    // being freed on the manager's and made again.
    std::shared_ptr<batch> m_spare;
    QString m_last_error;
    std::function<void()> m_resume;

    struct message_counters
    {
        std::atomic<quint64> received{0}, sent{0}, dropped{0}, skipped{0};
        std::atomic<quint64> completed{0}, timed_out{0};
    } m_messages;
    std::atomic<quint64> m_blocks_pushed{0}; // under m_mutex when written
    quint64 m_blocks_handed = 0;             // manager's thread
    quint64 m_reply_from = 0;                // manager's thread; 0: no request waits
    quint64 m_discard_to = 0;                // manager's thread
    zr_request_stats m_request_counts;       // manager's thread

    std::atomic<qint64> m_waiting{0};
    std::atomic<qint64> m_receive_limit{0};
    std::atomic<bool> m_paused{false};
    std::atomic<int> m_lines{-1};
    std::function<void()> m_refresh; // under m_mutex
};

#endif // ZR_PORT_LINK_H
