// SPDX-License-Identifier: MIT
// A raw connection to a serial server as a byte pump (zr_rfc2217.h): the
// socket's bytes are the device's, both ways, and the server's own
// configuration sets the line, so no command is carried.
//
// Thread contract: distinct objects safe, a shared object unsafe.
#ifndef ZR_RAW_SESSION_H
#define ZR_RAW_SESSION_H

#include "zr_rfc2217.h"

#include <utility>

class zr_raw_session final : public zr_rfc2217::byte_pump
{
public:
    void start() override {}
    // Shared, not copied, when nothing is held.
    void feed(const QByteArray& bytes) override { m_data += bytes; }
    QByteArray take_data() override { return std::exchange(m_data, QByteArray()); }
    QList<zr_rfc2217::reply> take_replies() override { return {}; }
    QByteArray take_output() override { return std::exchange(m_out, QByteArray()); }
    bool has_output() const override { return !m_out.isEmpty(); }
    qsizetype send_data(const QByteArray& bytes) override
    {
        m_out += bytes;
        return bytes.size();
    }
    qsizetype send_command(quint8, quint32) override { return 0; }
    bool ready_for_commands() const override { return true; }
    QString line_control_refusal(carried what) const override;
    QString take_protocol_errors() override { return QString(); }
    bool broken() const override { return false; }
    QString broken_reason() const override { return QString(); }

private:
    QByteArray m_data;
    QByteArray m_out;
};

#endif // ZR_RAW_SESSION_H
