// SPDX-License-Identifier: MIT
// The RFC 2217 session fed any server bytes in any chunking, against the
// naive telnet model: at every block boundary it must have handed over
// exactly the model's data bytes and COM-PORT-OPTION replies, be broken
// exactly when the model is, and hold no more than the bounds allow.
#include "fuzz_input.h"
#include "telnet_model.h"
#include "zr_outside_text.h"
#include "zr_rfc2217.h"

#include <cstring>
#include <string>

using namespace zr_rfc2217;

namespace {

fuzz_totals g_totals("fuzz_rfc2217_session", "replies");

[[noreturn]] void fail(const char* what, size_t at)
{
    g_totals.fail(what, at);
}

// Nothing a terminal would act on survives escaping.
bool shows_no_controls(const QString& text)
{
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            return false;
    }
    return true;
}

// The longest text one protocol error line can be: an escaped libtelnet
// message (4 characters a byte at worst) or one of the session's own.
constexpr int longest_error_line = 4 * int(zr_text::outside_text_limit) + 3;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_input input(data, size);
    ++g_totals.inputs;
    g_totals.bytes += input.stream_size;

    session s;
    s.start();
    (void)s.take_output();
    telnet_model model{size_t(telnet_filter::max_subnegotiation)};

    size_t data_seen = 0; // model data bytes already matched
    size_t replies_seen = 0; // model subnegotiations already matched
    size_t negotiations_seen = 0;
    bool model_agreed = false;
    input.for_each_block([&](size_t offset, size_t length) {
        const size_t at = offset + length;
        s.feed(reinterpret_cast<const char*>(input.stream + offset), qsizetype(length));
        model.push(input.stream + offset, length);

        // Only what is new since the last block: checking all again would
        // make long inputs in small blocks quadratic.
        const QByteArray got = s.take_data();
        if (model.data.size() != data_seen + size_t(got.size())
            || std::memcmp(model.data.data() + data_seen, got.constData(), size_t(got.size())) != 0)
            fail("the session handed over other data than the model", at);
        data_seen = model.data.size();
        if (s.broken() != model.broken)
            fail("the session and the model disagree on a broken stream", at);
        if (s.broken() && s.broken_reason().isEmpty())
            fail("broken without a reason", at);

        // Replies: the model's COM-PORT-OPTION subnegotiations from the server.
        const QList<reply> replies = s.take_replies();
        int next = 0;
        for (; replies_seen < model.subnegotiations.size(); ++replies_seen) {
            const auto& sub = model.subnegotiations[replies_seen];
            if (sub.first != com_port_option || sub.second.empty()
                || static_cast<unsigned char>(sub.second[0]) < server_offset)
                continue;
            if (next >= replies.size())
                fail("the session missed a reply", at);
            const reply& r = replies[next++];
            const std::string payload = sub.second.substr(1);
            if (r.command != static_cast<unsigned char>(sub.second[0]) - server_offset
                || r.payload != QByteArray(payload.data(), qsizetype(payload.size())))
                fail("the session handed over another reply", at);
            ++g_totals.frames;
        }
        if (next != replies.size())
            fail("the session handed over a reply the model does not have", at);

        // Held bytes: the unfinished body, and perhaps one IAC.
        const qsizetype held = s.held_bytes();
        if (held > telnet_filter::max_subnegotiation + 1 || (size_t(held) != model.held()
                                                             && size_t(held) != model.held() + 1))
            fail("the session holds more than the unfinished subnegotiation", at);

        // At most one 3-byte answer per negotiation received.
        size_t new_negotiations = 0;
        for (; negotiations_seen < model.negotiations.size(); ++negotiations_seen, ++new_negotiations)
            if (model.negotiations[negotiations_seen] == std::make_pair(253, int(com_port_option)))
                model_agreed = true;
        if (size_t(s.take_output().size()) > 3 * new_negotiations)
            fail("the session answered more than once per negotiation", at);
        if (s.com_port_agreed() && !model_agreed)
            fail("COM-PORT-OPTION agreed without the server's DO", at);

        const QString errors = s.take_protocol_errors();
        if (errors.size() > (session::max_protocol_errors + 1) * (longest_error_line + 1))
            fail("the protocol errors grew past their bound", at);
        for (const QString& error : errors.split(QLatin1Char('\n')))
            if (!shows_no_controls(error))
                fail("a protocol error carries a control character", at);
    });

    // The server's bytes as a reason: escaped, bounded.
    const QByteArray stream(reinterpret_cast<const char*>(input.stream), qsizetype(input.stream_size));
    const QString shown = zr_text::outside_text(stream);
    if (!shows_no_controls(shown) || shown.size() > longest_error_line)
        fail("outside_text let a control through or grew past its bound", 0);
    for (bool closed : {false, true}) {
        QString line;
        if (classify_refusal(stream, closed, &line) == refusal_state::refused
            && (!shows_no_controls(line) || line.size() > 4 * refusal_line_limit + 3))
            fail("a refusal line carries a control character or is too long", 0);
    }
    return 0;
}
