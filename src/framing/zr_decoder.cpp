/*
 * Ending a message here hands the sink nothing; ending a stream restarts the decoder.
 */
#include "zr_decoder.h"

namespace zr_framers {

decoder::~decoder() = default;

void decoder::end_message(message_sink) {}

void decoder::end_stream()
{
    count_skipped(0);
    restart();
}

} // namespace zr_framers
