// SPDX-License-Identifier: MIT
// The first pass over what a telnet server sends: every subnegotiation
// (IAC SB option ... IAC SE) is taken out here, with a bounded body, and
// everything else (data, IAC IAC, commands, negotiations) passes on
// unchanged, for libtelnet to unescape and negotiate.
//
// libtelnet must never see a subnegotiation: it buffers one up to 16 KiB
// and then reads the rest of its body as data, and it starts decompressing
// the stream on a COMPRESS2 subnegotiation nobody agreed to.
//
// Invariant: the bytes passed on, over all feeds, are the input with every
// subnegotiation removed, in order; an IAC whose next byte has not arrived
// is held back (never IAC SB passed on), so libtelnet's state always equals
// this filter's outside subnegotiations. A body longer than
// max_subnegotiation breaks the filter for good: nothing after the IAC SB
// is passed on or reported.
//
// Plain code, no threads: one object per connection.
#ifndef ZR_TELNET_FILTER_H
#define ZR_TELNET_FILTER_H

#include <QByteArray>

namespace zr_rfc2217 {

class telnet_filter
{
public:
    // Body bytes (IAC IAC counted once). A COM-PORT-OPTION message is a few
    // bytes and a signature a short text; a body this long is a broken or
    // hostile server, and no end it may have can be trusted.
    static constexpr qsizetype max_subnegotiation = 4096;

    class sink
    {
    public:
        virtual void pass(const char* bytes, qsizetype size) = 0;
        virtual void subnegotiation(quint8 option, const QByteArray& body) = 0;
        // IAC and a byte other than SE or IAC inside a subnegotiation: the
        // subnegotiation ends there (reported before this), and the byte
        // is read as the command after an IAC, as libtelnet did.
        virtual void stray_command(quint8 option, quint8 command) = 0;
        virtual void overlong(quint8 option) = 0;

    protected:
        ~sink() = default;
    };

    void feed(const char* bytes, qsizetype size, sink& out);

    bool broken() const { return m_state == state::broken; }
    // Bytes held between feeds: a body not yet ended and a held IAC.
    qsizetype held() const { return m_body.size() + (m_state == state::iac_held ? 1 : 0); }

private:
    enum class state {
        data,
        iac_in_run,  // the IAC is the last byte of the run being collected
        iac_held,    // the IAC is not in any run: passed on once its next byte is known
        negotiation, // IAC WILL/WONT/DO/DONT: the next byte is the option
        sb_option,
        sb_body,
        sb_iac,
        broken,
    };
    bool append_body(const char* bytes, qsizetype size, sink& out);

    state m_state = state::data;
    quint8 m_option = 0;
    QByteArray m_body;
};

} // namespace zr_rfc2217

#endif // ZR_TELNET_FILTER_H
