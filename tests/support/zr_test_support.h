// SPDX-License-Identifier: MIT
// Small fixtures shared by the library's tests: parameter records, the host
// recorders (zr_host_recorders.h), captured warnings, and device ends that
// write or read on a thread of their own while the test thread runs the
// event loop.
#ifndef ZR_TEST_SUPPORT_H
#define ZR_TEST_SUPPORT_H

#include "vport_rig.h"
#include "zr_host_recorders.h"
#include "zr_serial_manager.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>

namespace zr_test {

// Sanitizer builds run smaller loads and skip memory figures their allocators distort.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitized = true;
#else
constexpr bool thread_sanitized = false;
#endif
#else
constexpr bool thread_sanitized = false;
#endif

tagSerialParam make_param(const QString& name, int raw_mode = 1);

// Warnings written while it lives; everything else is passed on.
class warning_capture
{
public:
    warning_capture();
    ~warning_capture();
    QStringList texts() const;
    // Whether every captured message came without file, line or function.
    bool contexts_empty() const;

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString&);
};

// Writes a block to a device on a thread of its own.
class background_writer
{
public:
    background_writer(vport::device& device, QByteArray bytes);
    ~background_writer();
    bool finished() const { return m_done; }
    bool succeeded() const { return m_ok; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_ok{false};
    std::thread m_thread;
};

// Reads from a device on a thread of its own until stopped or `expected`
// bytes have arrived.
class background_reader
{
public:
    explicit background_reader(vport::device& device, qsizetype expected = -1);
    ~background_reader();
    QByteArray bytes() const;
    qsizetype size() const;

private:
    vport::device& m_device;
    qsizetype m_expected;
    mutable std::mutex m_mutex;
    QByteArray m_bytes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The 24 line bytes of a frame, put together by hand rather than by the
// library's codec: sync pattern, 20, ~20, checksum, user byte, then the
// words most significant byte first.
QByteArray frame_line(quint8 user_byte, const quint16 (&words)[8]);

// A frame record as a host hands it over: the user byte and the first
// word set, the other words 0.
QSharedPointer<ZrSerialFrame> frame_record(quint8 user_byte, quint16 first_word);
// The line bytes of frame_record(user_byte, first_word).
QByteArray frame_bytes(quint8 user_byte, quint16 first_word);

// Bytes 0..n-1 of a pattern that shows reordering, loss and duplication.
QByteArray pattern(qsizetype n, quint32 seed = 1);

// The CPU time of the whole process, in seconds.
double process_cpu_seconds();

} // namespace zr_test

// A helper's failed check ends the calling test function too.
#define CHECKED(call)                                                                    \
    do {                                                                                 \
        call;                                                                            \
        if (QTest::currentTestFailed())                                                  \
            return;                                                                      \
    } while (0)

#endif // ZR_TEST_SUPPORT_H
