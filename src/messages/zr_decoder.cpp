// SPDX-License-Identifier: MIT
#include "zr_decoder.h"

#include <cstring>

namespace zr_framers {

// Gives the decoders their default for a silent line and the byte accounting for dropped or
// unfinished messages.
decoder::~decoder() = default;

void decoder::end_message(message_sink) {}

const char* decoder::skip_through(char delimiter, const char* p, const char* end)
{
    const char* hit = static_cast<const char*>(std::memchr(p, delimiter, size_t(end - p)));
    const char* const stop = hit ? hit + 1 : end;
    // Goes straight to skipped, bypassing m_pending, and includes the delimiter when found.
    m_totals.skipped += quint64(stop - p);
    return hit ? stop : nullptr;
}

void decoder::end_stream()
{
    count_skipped(0);
    restart();
}

} // namespace zr_framers
