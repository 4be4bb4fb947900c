// SPDX-License-Identifier: MIT
#include "zr_receive_stage.h"

#include "zr_analysis.h"
#include "zr_framing.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <vector>

zr_receive_stage::zr_receive_stage(const QString& name, std::shared_ptr<zr_port_link> link)
    : m_name(name)
    , m_link(std::move(link))
{
}

zr_receive_stage::~zr_receive_stage() = default;

void zr_receive_stage::set_framing(const zr_framing&, const zr_line_settings&) {}

void zr_receive_stage::settings_changed(const zr_line_settings&) {}

void zr_receive_stage::move_to(QThread*) {}

void zr_receive_stage::post_state(SerialErrorType code)
{
    m_link->post_notice({zr_port_link::notice::state, code, QString()});
}

void zr_receive_stage::post_error(const QString& reason)
{
    m_link->set_last_error(reason);
    m_link->post_notice({zr_port_link::notice::error, SerialNoError, reason});
}

void zr_receive_stage::post(zr_port_link::notice n)
{
    m_link->post_notice(std::move(n));
}

void zr_receive_stage::count_received(qint64 bytes)
{
    m_link->count_received(bytes, QDateTime::currentMSecsSinceEpoch());
}

namespace {

// One turn on the thread cuts at most this much of a read into messages:
// the port's neighbours on the thread take their turns in between, and the
// receive limit is asked again before the next.
constexpr qsizetype turn_bytes = 16 * 1024;
constexpr std::size_t turn_messages = 64;
// Fed a slice at a time, so a turn of tiny messages ends near its count.
constexpr qsizetype slice_bytes = 64;

// Raw mode: blocks as read, or the messages a framing cuts them into.
class raw_stage final : public zr_receive_stage
{
public:
    raw_stage(zr_ISerial* channel, const QString& name, std::shared_ptr<zr_port_link> link, writer write)
        : zr_receive_stage(name, std::move(link))
        , m_channel(channel)
    {
        // Handed over on the caller's thread, written on the channel's.
        QObject::connect(channel, qOverload<QSharedPointer<QByteArray>>(&zr_ISerial::signal_data_send), channel,
                         std::move(write), Qt::QueuedConnection);
    }

    void take(QByteArray bytes) override
    {
        if (bytes.isEmpty())
            return;
        count_received(bytes.size());
        if (!m_decoder) {
            m_link->push_block(QSharedPointer<QByteArray>::create(std::move(bytes)));
            return;
        }
        take_rest(); // the channel reads no more before that is done; should it, order holds
        m_rest = std::move(bytes);
        m_rest_at = 0;
        take_more();
    }

    bool busy() const override { return m_rest_at < m_rest.size(); }

    void take_more() override
    {
        qsizetype taken = 0;
        while (busy() && taken < turn_bytes && m_decoded.size() < turn_messages) {
            const qsizetype size = std::min(slice_bytes, m_rest.size() - m_rest_at);
            feed(m_rest.constData() + m_rest_at, size);
            m_rest_at += size;
            taken += size;
        }
        hand_over();
        if (!busy()) {
            m_rest.clear();
            m_rest_at = 0;
        }
    }

    void end_stream() override
    {
        // What was read before the cut is cut into messages first.
        take_rest();
        if (m_gap_timer)
            m_gap_timer->stop();
        if (!m_decoder)
            return;
        m_decoder->end_stream();
        count_messages();
    }

    void opened() override { end_stream(); }

    void set_framing(const zr_framing& framing, const zr_line_settings& settings) override
    {
        // Bytes already read belong to the framing they were read under.
        take_rest();
        m_framing = framing;
        if (m_decoder) {
            // The new framing starts at the next byte read: the old one's
            // partial message is dropped, its bytes counted as skipped.
            m_decoder->end_stream();
            const zr_framers::counts& old = m_decoder->totals();
            m_replaced.messages += old.messages;
            m_replaced.dropped += old.dropped;
            m_replaced.skipped += old.skipped;
            m_replaced.message_bytes += old.message_bytes;
        }
        m_decoder = zr_framers::make_decoder(framing);
        if (m_gap_timer)
            m_gap_timer->stop();
        if (m_decoder && framing.kind == zr_framing_kind::idle_gap) {
            if (!m_gap_timer) {
                m_gap_timer = new QTimer(m_channel);
                m_gap_timer->setSingleShot(true);
                m_gap_timer->setTimerType(Qt::PreciseTimer);
                QObject::connect(m_gap_timer, &QTimer::timeout, m_channel, [this] { end_gap(); },
                                 Qt::DirectConnection);
            }
            time_gap(settings);
        }
        count_messages();
    }

    void settings_changed(const zr_line_settings& settings) override
    {
        if (m_gap_timer && m_decoder && m_framing.kind == zr_framing_kind::idle_gap)
            time_gap(settings);
    }

    void held_back() override { m_held_back = true; }

    void resumed() override
    {
        m_held_back = false;
        if (m_gap_timer && m_decoder && m_framing.kind == zr_framing_kind::idle_gap)
            m_gap_timer->start();
    }

private:
    void time_gap(const zr_line_settings& s)
    {
        const int gap_us = m_framing.gap_us > 0
            ? m_framing.gap_us
            : zr_framers::idle_gap_default_us(s.baud_rate, s.data_bits, s.parity, s.stop_bits);
        // Timers count whole milliseconds: a gap is never cut short.
        m_gap_timer->setInterval(std::max(1, int((qint64(gap_us) + 999) / 1000)));
    }

    void feed(const char* data, qsizetype size)
    {
        m_decoder->feed(data, size, [this](QByteArray&& message) {
            m_decoded.push_back(QSharedPointer<QByteArray>::create(std::move(message)));
        });
    }

    void hand_over()
    {
        if (!m_decoded.empty())
            m_link->push_blocks(m_decoded);
        count_messages();
        // Every byte restarts the silence, a dropped message's too.
        if (m_gap_timer && m_framing.kind == zr_framing_kind::idle_gap)
            m_gap_timer->start();
    }

    // All of the read at once, in turns' worth of messages.
    void take_rest()
    {
        while (busy())
            take_more();
        m_rest.clear();
        m_rest_at = 0;
    }

    void end_gap()
    {
        // Held back by the receive limit, the line is not silent: bytes wait
        // unread. resumed() times the silence afresh.
        if (!m_decoder || m_held_back)
            return;
        m_decoder->end_message([this](QByteArray&& message) {
            m_decoded.push_back(QSharedPointer<QByteArray>::create(std::move(message)));
        });
        if (!m_decoded.empty())
            m_link->push_blocks(m_decoded);
        count_messages();
    }

    void count_messages()
    {
        const zr_framers::counts current = m_decoder ? m_decoder->totals() : zr_framers::counts();
        m_link->count_message_totals(m_replaced.messages + current.messages, m_replaced.dropped + current.dropped,
                                     m_replaced.skipped + current.skipped);
    }

    zr_ISerial* const m_channel;
    // The framing as last set, its decoder (null: blocks as read), the
    // counts of decoders replaced since open, and the silence timer of idle_gap.
    zr_framing m_framing;
    std::unique_ptr<zr_framers::decoder> m_decoder;
    zr_framers::counts m_replaced;
    QTimer* m_gap_timer = nullptr;
    bool m_held_back = false;
    std::vector<QSharedPointer<QByteArray>> m_decoded; // on their way to the link
    QByteArray m_rest;      // the read being cut, from m_rest_at on
    qsizetype m_rest_at = 0;
};

// Frame mode: the analyser finds the frames; with a callback the host
// takes the blocks as read and the frames only count.
class frame_stage final : public zr_receive_stage
{
public:
    frame_stage(zr_ISerial* channel, const QString& name, std::shared_ptr<zr_port_link> link, writer write)
        : zr_receive_stage(name, std::move(link))
        , m_analysis(QSharedPointer<zr_analysis>::create())
        , m_frames_for_host(m_link->data_route() == zr_port_link::route::frame_signal)
    {
        // Encoded on the caller's thread before the emission returns, written on the channel's.
        QObject::connect(channel, qOverload<QSharedPointer<ZrSerialFrame>>(&zr_ISerial::signal_data_send),
                         m_analysis.data(), &zr_analysis::on_data_send, Qt::DirectConnection);
        QObject::connect(m_analysis.data(), &zr_analysis::signal_data_send, channel, std::move(write),
                         Qt::QueuedConnection);
        zr_port_link* raw_link = m_link.get();
        const bool frames_for_host = m_frames_for_host;
        m_analysis->set_frame_sink([raw_link, frames_for_host](const QString&, const std::vector<ZrSerialFrame>& frames,
                                                                qint64 scanned, const zr_frame::scanner::counts& totals) {
            raw_link->count_frames(totals);
            if (frames_for_host)
                raw_link->push_frames(frames.data(), frames.size(), scanned);
        });
    }

    ~frame_stage() override { m_analysis.reset(); }

    void take(QByteArray bytes) override
    {
        if (bytes.isEmpty())
            return;
        count_received(bytes.size());
        auto block = QSharedPointer<QByteArray>::create(std::move(bytes));
        if (m_frames_for_host)
            m_link->add_waiting(block->size()); // until the analyser has scanned it
        else
            m_link->push_block(block);
        m_analysis->on_serial_data_recv(m_name, std::move(block));
    }

    // A frame cut by a loss is not completed by the return.
    void end_stream() override { m_analysis->end_stream(); }
    void opened() override { end_stream(); }

    void set_framing(const zr_framing& framing, const zr_line_settings&) override
    {
        m_framing_asked = framing.kind != zr_framing_kind::none;
    }

    void move_to(QThread* thread) override { m_analysis->moveToThread(thread); }

    void announce() override
    {
        // Framing is for raw mode; said once.
        if (m_framing_asked && !m_framing_refusal_told) {
            m_framing_refusal_told = true;
            post_error(QStringLiteral("framing is not applied: the port is open in frame mode"));
        }
    }

private:
    QSharedPointer<zr_analysis> m_analysis;
    const bool m_frames_for_host;
    bool m_framing_asked = false;
    bool m_framing_refusal_told = false;
};

} // namespace

std::unique_ptr<zr_receive_stage> zr_make_receive_stage(zr_ISerial* channel, const tagSerialParam& param,
                                                        std::shared_ptr<zr_port_link> link,
                                                        zr_receive_stage::writer write)
{
    if (param.raw_mode != 0)
        return std::make_unique<raw_stage>(channel, param.com_name, std::move(link), std::move(write));
    return std::make_unique<frame_stage>(channel, param.com_name, std::move(link), std::move(write));
}
