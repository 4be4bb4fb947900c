// SPDX-License-Identifier: MIT
// What a line typed on the monitor's standard input asks to send.
#ifndef TYPED_LINE_H
#define TYPED_LINE_H

#include <QByteArray>
#include <QString>

#include <array>

struct typed_line
{
    enum class kind { nothing, bytes, frame, error };

    kind what = kind::nothing;
    QByteArray bytes;                // kind::bytes
    quint8 user_byte = 0;            // kind::frame
    std::array<quint16, 8> words{};  // kind::frame, host order
    QString error;                   // kind::error
};

// Raw mode: text with C escapes (\r \n \t \0 \\ \xHH), or "hex:" and bytes.
typed_line parse_raw_line(const QString& line);
// Frame mode: the user byte and up to eight data words, decimal or 0x hex,
// separated by blanks or commas.
typed_line parse_frame_line(const QString& line);

#endif // TYPED_LINE_H
