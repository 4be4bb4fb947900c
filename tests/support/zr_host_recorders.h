// SPDX-License-Identifier: MIT
// What a host sees of a manager, recorded for the tests: the state codes,
// the port events beside them, and the data. Each is connected directly, so
// it holds what came the moment the signal returns, and dropping it drops
// the connections.
#ifndef ZR_HOST_RECORDERS_H
#define ZR_HOST_RECORDERS_H

#include "zr_serial_manager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>

namespace zr_test {

// Every signal_state_changed of a manager, in order.
class state_log : public QObject
{
public:
    explicit state_log(zr_serial_manager* manager);
    QList<QPair<QString, int>> entries() const { return m_entries; }
    int count(const QString& name, SerialErrorType code) const;
    QList<int> codes(const QString& name) const;
    void clear() { m_entries.clear(); }

private:
    QList<QPair<QString, int>> m_entries;
};

// State codes and port events of one manager in the order they came, each
// marked with whether it came on the manager's thread and when.
class event_log : public QObject
{
public:
    struct entry
    {
        QString name;
        QString what; // "state 2", "lost", "restored", "error", "added", "removed"
        QString reason;
        bool on_manager_thread;
        qint64 ms; // since the log began or restart_clock()
    };

    explicit event_log(zr_serial_manager* manager);

    // What came for name, oldest first; only the kinds given, if any
    // ("state" stands for every state code).
    QStringList trace(const QString& name, const QStringList& kinds = {}) const;
    // The same over every name, each as "NAME what".
    QStringList trace_all(const QStringList& kinds = {}) const;
    int count(const QString& name, const QString& what) const { return int(trace(name).count(what)); }
    // The reasons of name's events of one kind, oldest first.
    QStringList reasons(const QString& name, const QString& what) const;
    QList<entry> entries() const { return m_entries; }
    bool all_on_manager_thread() const;
    // When name's last event of the kinds given (any, if none) came; -1: none came.
    qint64 last_at(const QString& name, const QStringList& kinds = {}) const;
    qint64 elapsed() const { return m_clock.elapsed(); }
    void restart_clock() { m_clock.restart(); }
    void clear() { m_entries.clear(); }

private:
    void add(const QString& name, const QString& what, const QString& reason);

    QThread* m_thread;
    QElapsedTimer m_clock;
    QList<entry> m_entries;
};

// The data a manager hands the host, raw blocks and frames, through the
// signals and through the callback() given to open(). Kept per name and in
// the order of arrival over all names.
class data_log : public QObject
{
public:
    explicit data_log(zr_serial_manager* manager);

    // Records the blocks of a port opened with it as they come by signal.
    zr_serial_manager::data_callback callback();

    // Every raw byte, over all names or of one.
    QByteArray bytes() const { return m_bytes; }
    QByteArray bytes(const QString& name) const { return m_ports.value(name).bytes; }
    // The raw blocks one by one, as the host got them.
    QList<QByteArray> blocks() const { return m_blocks; }
    QList<QByteArray> blocks(const QString& name) const { return m_ports.value(name).blocks; }
    // Every frame, whole, over all names or of one.
    QList<ZrSerialFrame> frames() const { return m_frames; }
    QList<ZrSerialFrame> frames(const QString& name) const { return m_ports.value(name).frames; }
    // The name of each block (raw) or each frame, in the order they came.
    QStringList block_names() const { return m_block_names; }
    QStringList frame_names() const { return m_frame_names; }
    // Deliveries that came with a null handle, and ones off this object's thread.
    int null_handles() const { return m_null_handles; }
    int off_thread() const { return m_off_thread; }

    void clear();

private:
    struct port
    {
        QByteArray bytes;
        QList<QByteArray> blocks;
        QList<ZrSerialFrame> frames;
    };
    void on_block(const QString& name, const QSharedPointer<QByteArray>& block);
    void on_frame(const QString& name, const QSharedPointer<ZrSerialFrame>& frame);
    void note_thread();

    QHash<QString, port> m_ports;
    QByteArray m_bytes;
    QList<QByteArray> m_blocks;
    QList<ZrSerialFrame> m_frames;
    QStringList m_block_names;
    QStringList m_frame_names;
    int m_null_handles = 0;
    int m_off_thread = 0;
};

// The user byte and the first word of each frame, for the tests whose
// frames differ in those alone.
QList<QPair<quint8, quint16>> heads_of(const QList<ZrSerialFrame>& frames);

// A received frame as its 24 line bytes (sync pattern, lengths, checksum,
// user byte, words most significant byte first), to compare with frame_line().
QByteArray line_of(const ZrSerialFrame& frame);
QList<QByteArray> lines_of(const QList<ZrSerialFrame>& frames);

} // namespace zr_test

#endif // ZR_HOST_RECORDERS_H
