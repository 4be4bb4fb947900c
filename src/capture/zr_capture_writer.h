// SPDX-License-Identifier: MIT
// Writes one capture file on a thread of its own, so that a slow or full
// disk never holds up a port. Records wait in a bounded queue (queue_records
// records or queue_bytes payload bytes, whichever comes first); one that
// finds it full is dropped and counted, and so is one the disk refuses.
// The next record written after a loss is preceded by a capture_lost
// record; the first loss is reported once through the report function.
// Each record is in the file, whole, once written; a write that fails half
// way is cut back to the last whole record.
//
// Thread contract: push() from any thread, never waiting for the disk;
// create() and finish() on one thread (the manager's).
#ifndef ZR_CAPTURE_WRITER_H
#define ZR_CAPTURE_WRITER_H

#include "zr_capture_file.h"
#include "zr_pcap.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class zr_capture_writer
{
public:
    static constexpr std::size_t queue_records = 65536;
    static constexpr qint64 queue_bytes = 8 << 20;

    // Called at most once, on whichever thread met the first loss.
    using report_function = std::function<void(const QString& reason)>;

    // The writer of a new file at path, or null and why not.
    static std::unique_ptr<zr_capture_writer> create(const QString& path, report_function report, QString* why);
    ~zr_capture_writer(); // finish()

    void push(qint64 usecs, zr_pcap::event what, quint8 lines, const QByteArray& payload = QByteArray());
    // Writes what waits, then capture_complete, and closes the file. Once.
    void finish();
    quint64 dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct entry
    {
        qint64 usecs;
        zr_pcap::event what;
        quint8 lines;
        QByteArray payload; // shared with the port's block
    };

    zr_capture_writer(const QString& path, report_function report);
    void run();
    void write_batch(std::deque<entry>& batch);
    void count_loss(quint64 records, const QString& reason);

    const QString m_path;
    const report_function m_report;
    zr_capture_file m_file;

    std::mutex m_mutex; // guards the queue and its flags
    std::condition_variable m_wake;
    std::deque<entry> m_queue;
    qint64 m_queued_bytes = 0;
    bool m_overflowed = false; // records dropped since the last one queued
    bool m_finishing = false;

    // Writer thread only.
    bool m_lost_pending = false; // a capture_lost record is owed before the next one
    qint64 m_last_usecs = 0;     // times in the file never go back
    QByteArray m_buffer;
    std::vector<qint64> m_ends; // where each record of m_buffer ends

    std::atomic<quint64> m_dropped{0};
    std::atomic<bool> m_reported{false};
    bool m_finished = false;
    std::thread m_thread;
};

#endif // ZR_CAPTURE_WRITER_H
