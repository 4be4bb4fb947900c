// SPDX-License-Identifier: MIT
// What every message decoder shares: the byte pump in (feed), whole
// messages out (a message_sink), and the counts that account for every byte.
// Decoders are pure: no threads, no QObject, no timers. One object is used
// from one thread at a time.
#ifndef ZR_DECODER_H
#define ZR_DECODER_H

#include "zr_message_sink.h"

#include <QtCore/QByteArray>
#include <QtCore/qglobal.h>

namespace zr_framers {

// The invariant every decoder keeps, at every call boundary:
//   bytes fed == message_bytes + skipped + pending()
// A message's wire bytes run from the first byte after the previous
// message (delivered or dropped) to its own closing delimiter, so delimiters
// that close nothing (SLIP's END END, COBS's 00 00) belong to the next one.
struct counts
{
    quint64 messages = 0;      // messages handed to the sink
    quint64 dropped = 0;       // messages dropped: too long, or a bad encoding or length
    quint64 skipped = 0;       // bytes in no message handed over (each kind's header says which)
    quint64 message_bytes = 0; // wire bytes of the messages handed over, delimiters included
};

class decoder
{
public:
    virtual ~decoder();

    // Cuts data into messages; each whole message goes to sink, in line
    // order, as soon as its last byte is fed. Any chunking gives the same
    // messages and counts.
    void feed(const char* data, qsizetype size, message_sink sink)
    {
        if (data && size > 0)
            take(data, data + size, sink);
    }
    // The line fell silent: ends the message being collected. Only idle_gap
    // cuts messages this way; the other kinds ignore it.
    virtual void end_message(message_sink sink);
    // The stream ended (device lost, port closed): the partial message is
    // dropped, its bytes counted as skipped, and the hunt starts afresh. The
    // counts are kept.
    void end_stream();

    const counts& totals() const { return m_totals; }
    // Wire bytes fed since the last message boundary that no count holds yet.
    qsizetype pending() const { return m_pending; }
    // Bytes held in memory for the next feed; never more than
    // max_message_bytes plus a small constant of the kind (see each kind).
    virtual qsizetype buffered() const = 0;

protected:
    // feed() with at least one byte, [p, end).
    virtual void take(const char* p, const char* end, message_sink sink) = 0;
    // Forgets the partial message; end_stream() has counted its bytes.
    virtual void restart() = 0;

    // Settles the pending wire bytes plus extra as one message handed over.
    void count_message(qsizetype extra)
    {
        ++m_totals.messages;
        m_totals.message_bytes += quint64(m_pending + extra);
        m_pending = 0;
    }
    // The rest of a dropped message: skips through its closing delimiter.
    // The byte behind that delimiter, or nullptr when it is not in view
    // (everything up to end is skipped then).
    const char* skip_through(char delimiter, const char* p, const char* end);
    // Settles the pending wire bytes plus extra as skipped.
    void count_skipped(qsizetype extra)
    {
        m_totals.skipped += quint64(m_pending + extra);
        m_pending = 0;
    }

    counts m_totals;
    qsizetype m_pending = 0;
};

} // namespace zr_framers

#endif // ZR_DECODER_H
