// SPDX-License-Identifier: MIT
// The file a capture writes: created afresh with mode 0600 (a capture holds
// whatever the device said) and put in place of any file at the path, so
// that an existing file's mode or links never apply. Unbuffered: what
// append() took is in the file, readable at once.
#ifndef ZR_CAPTURE_FILE_H
#define ZR_CAPTURE_FILE_H

#include <QByteArray>
#include <QString>

class zr_capture_file
{
public:
    zr_capture_file() = default;
    ~zr_capture_file();
    zr_capture_file(const zr_capture_file&) = delete;
    zr_capture_file& operator=(const zr_capture_file&) = delete;

    // Replaces path with a new file holding first (the file header), or
    // gives false and why not.
    bool create(const QString& path, const QByteArray& first, QString* why);
    // Appends size bytes; returns how many went in, and why the rest did not.
    qint64 append(const char* data, qint64 size, QString* why);
    // Cuts the file back to size bytes (a record cut by a failed write).
    void cut_to(qint64 size);
    qint64 size() const { return m_size; }
    void close();

private:
    int m_fd = -1;
    qint64 m_size = 0;
};

#endif // ZR_CAPTURE_FILE_H
