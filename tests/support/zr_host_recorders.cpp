// SPDX-License-Identifier: MIT
#include "zr_host_recorders.h"

#include "zr_test_support.h"

#include <QThread>

#include <algorithm>

namespace zr_test {

// The direct connection runs the lambda in the emitting thread, inside the emission, so an entry
// is there as soon as the manager call that caused it returns, with no event loop needed. Nothing
// here locks m_entries, so reads must not overlap an emission from another thread.
state_log::state_log(zr_serial_manager* manager)
{
    connect(manager, &zr_serial_manager::signal_state_changed, this,
            [this](const QString& sn, SerialErrorType err) { m_entries.append({sn, int(err)}); },
            Qt::DirectConnection);
}

int state_log::count(const QString& name, SerialErrorType code) const
{
    return int(std::count(m_entries.begin(), m_entries.end(), qMakePair(name, int(code))));
}

// Keeps emission order and repeats; a name never reported gives an empty list, so check that
// before taking last().
QList<int> state_log::codes(const QString& name) const
{
    QList<int> out;
    for (const auto& entry : m_entries) {
        if (entry.first == name)
            out.append(entry.second);
    }
    return out;
}

// State codes and port events all go through add() into one list over direct connections, so their
// order relative to each other is kept. The clock starts before the first connect, making each
// entry's time count from the log's creation.
event_log::event_log(zr_serial_manager* manager)
    : m_thread(manager->thread())
{
    m_clock.start();
    connect(manager, &zr_serial_manager::signal_state_changed, this,
            [this](const QString& sn, SerialErrorType err) {
                add(sn, QStringLiteral("state %1").arg(int(err)), QString());
            },
            Qt::DirectConnection);
    // Without an events object the log still works, but holds state codes only.
    zr_port_events* events = manager->events();
    if (!events)
        return;
    connect(events, &zr_port_events::port_added, this,
            [this](const QString& name) { add(name, QStringLiteral("added"), QString()); },
            Qt::DirectConnection);
    connect(events, &zr_port_events::port_removed, this,
            [this](const QString& name) { add(name, QStringLiteral("removed"), QString()); },
            Qt::DirectConnection);
    connect(events, &zr_port_events::port_lost, this,
            [this](const QString& name, const QString& reason) { add(name, QStringLiteral("lost"), reason); },
            Qt::DirectConnection);
    connect(events, &zr_port_events::port_restored, this,
            [this](const QString& name) { add(name, QStringLiteral("restored"), QString()); },
            Qt::DirectConnection);
    connect(events, &zr_port_events::port_error, this,
            [this](const QString& name, const QString& reason) { add(name, QStringLiteral("error"), reason); },
            Qt::DirectConnection);
}

QStringList event_log::trace(const QString& name, const QStringList& kinds) const
{
    QStringList out;
    for (const entry& e : m_entries) {
        if (e.name != name)
            continue;
        // The kind is the first word: "state 2" has the kind "state" and passes the filter
        // {"state"}, yet is returned whole with its number. An empty filter lets everything
        // through.
        const QString kind = e.what.section(QLatin1Char(' '), 0, 0);
        if (kinds.isEmpty() || kinds.contains(kind))
            out << e.what;
    }
    return out;
}

QStringList event_log::trace_all(const QStringList& kinds) const
{
    QStringList out;
    for (const entry& e : m_entries) {
        if (kinds.isEmpty() || kinds.contains(e.what.section(QLatin1Char(' '), 0, 0)))
            out << e.name + QLatin1Char(' ') + e.what;
    }
    return out;
}

// Compares the whole text, unlike the kind filters: "lost" matches, but a state entry needs its
// number too, as in "state 2". Each match adds one item, even when its reason is empty.
QStringList event_log::reasons(const QString& name, const QString& what) const
{
    QStringList out;
    for (const entry& e : m_entries) {
        if (e.name == name && e.what == what)
            out << e.reason;
    }
    return out;
}

// Also true for an empty log, so a test should check separately that something was recorded.
bool event_log::all_on_manager_thread() const
{
    return std::all_of(m_entries.begin(), m_entries.end(), [](const entry& e) { return e.on_manager_thread; });
}

qint64 event_log::last_at(const QString& name, const QStringList& kinds) const
{
    // Searches from the newest entry back, so the first match is the latest. Zero is a valid time;
    // only -1 means no match.
    for (auto e = m_entries.crbegin(); e != m_entries.crend(); ++e) {
        if (e->name == name && (kinds.isEmpty() || kinds.contains(e->what.section(QLatin1Char(' '), 0, 0))))
            return e->ms;
    }
    return -1;
}

void event_log::add(const QString& name, const QString& what, const QString& reason)
{
    m_entries.append({name, what, reason, QThread::currentThread() == m_thread, m_clock.elapsed()});
}

data_log::data_log(zr_serial_manager* manager)
{
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString& sn, QSharedPointer<QByteArray> block) { on_block(sn, block); },
            Qt::DirectConnection);
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString& sn, QSharedPointer<ZrSerialFrame> frame) { on_frame(sn, frame); },
            Qt::DirectConnection);
}

zr_serial_manager::data_callback data_log::callback()
{
    // The callback holds a bare pointer to this log, which must outlive it. A block delivered both
    // here and by the signal is recorded twice.
    return [this](const QString& sn, QSharedPointer<QByteArray> block) { on_block(sn, block); };
}

void data_log::clear()
{
    m_ports.clear();
    m_bytes.clear();
    m_blocks.clear();
    m_frames.clear();
    m_block_names.clear();
    m_frame_names.clear();
    m_null_handles = 0;
    m_off_thread = 0;
}

void data_log::on_block(const QString& name, const QSharedPointer<QByteArray>& block)
{
    note_thread();
    // The name is noted before the null check, so m_block_names can be longer than m_blocks by the
    // null handles received.
    m_block_names << name;
    if (!block) {
        ++m_null_handles;
        return;
    }
    // Each block is stored per port and overall: "ab" on one port, then "c" on another, gives
    // "abc" in m_bytes but "ab" for the first port.
    port& p = m_ports[name];
    p.bytes += *block;
    p.blocks << *block;
    m_bytes += *block;
    m_blocks << *block;
}

void data_log::on_frame(const QString& name, const QSharedPointer<ZrSerialFrame>& frame)
{
    note_thread();
    m_frame_names << name;
    if (!frame) {
        // Shares its counter with null blocks, so the total alone does not tell which kind
        // arrived.
        ++m_null_handles;
        return;
    }
    m_ports[name].frames << *frame;
    m_frames << *frame;
}

void data_log::note_thread()
{
    // thread() is the thread this log belongs to; the direct connections make currentThread() the
    // one that delivered the data.
    if (QThread::currentThread() != thread())
        ++m_off_thread;
}

QList<QPair<quint8, quint16>> heads_of(const QList<ZrSerialFrame>& frames)
{
    QList<QPair<quint8, quint16>> out;
    for (const ZrSerialFrame& frame : frames)
        out.append(qMakePair(frame.user_byte, frame.data[0]));
    return out;
}

QByteArray line_of(const ZrSerialFrame& frame)
{
    quint16 words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = frame.data[i];
    return frame_line(frame.user_byte, words);
}

QList<QByteArray> lines_of(const QList<ZrSerialFrame>& frames)
{
    QList<QByteArray> out;
    for (const ZrSerialFrame& frame : frames)
        out.append(line_of(frame));
    return out;
}

} // namespace zr_test
