// SPDX-License-Identifier: MIT
// zrserial-monitor as a child process of a test, its output collected as
// it comes. The child inherits the test's private /dev, so it sees the
// ports plugged there.
#ifndef MONITOR_PROCESS_H
#define MONITOR_PROCESS_H

#include <QProcess>
#include <QtTest>

namespace monitor_test {
constexpr int process_wait_ms = 20000; // generous: shared machines
}

// How the monitor is started beyond its arguments.
struct start_with
{
    QString locale;      // LC_ALL for the monitor; empty: as the test has it
    QString stdout_file; // standard output to this file instead of the test
};

// The monitor as a child process, its output collected as it comes.
class monitor_process
{
public:
    explicit monitor_process(const QStringList& args, const start_with& how = start_with())
    {
        m_process.setProgram(QStringLiteral(ZRSERIAL_MONITOR_PROGRAM));
        m_process.setArguments(args);
        if (!how.locale.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("LC_ALL"), how.locale);
            m_process.setProcessEnvironment(env);
        }
        if (!how.stdout_file.isEmpty())
            m_process.setStandardOutputFile(how.stdout_file);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_err += m_process.readAllStandardError(); });
        m_process.start();
    }
    ~monitor_process()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(monitor_test::process_wait_ms);
        }
    }

    bool wait_for_output(const QByteArray& text)
    {
        return QTest::qWaitFor([&] { return m_out.contains(text); }, monitor_test::process_wait_ms);
    }
    // Flushed at once: the test may block on the device next.
    void type(const QByteArray& line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(monitor_test::process_wait_ms);
    }
    void type_raw(const QByteArray& bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(monitor_test::process_wait_ms);
    }
    void end_input() { m_process.closeWriteChannel(); }
    void terminate() { m_process.terminate(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }

    // The exit code, or -1 if it did not end by itself in time.
    int finish()
    {
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, monitor_test::process_wait_ms))
            return -1;
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    const QByteArray& out() const { return m_out; }
    const QByteArray& err() const { return m_err; }
    QByteArray both() const { return "stdout:\n" + m_out + "\nstderr:\n" + m_err; }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

#endif // MONITOR_PROCESS_H
