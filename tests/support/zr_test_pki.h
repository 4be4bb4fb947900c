// SPDX-License-Identifier: MIT
// Certificates for the TLS tests, made with the openssl command in a
// temporary folder of the test's own: authorities, and certificates they
// sign with chosen names and dates. Keys are P-256, quick to make.
// A missing openssl skips the test, and fails it under CI.
#ifndef ZR_TEST_PKI_H
#define ZR_TEST_PKI_H

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zr_test {

class test_pki
{
public:
    test_pki();

    static bool installed();

    struct issued
    {
        QString cert_file;
        QString key_file;
    };

    // A self-signed authority named common_name; false with *why otherwise.
    bool make_authority(const QString& name, QString* why);
    // A certificate named common_name, with subject_alt_names (such as
    // "DNS:localhost", "IP:127.0.0.1"), signed by authority and valid from
    // not_before to not_after (openssl's YYYYMMDDHHMMSSZ; empty: from an
    // hour ago for 30 days).
    bool issue(const QString& name, const QString& authority, const QString& common_name,
               const QStringList& subject_alt_names, QString* why, const QString& not_before = QString(),
               const QString& not_after = QString());
    // A folder holding the authority's certificate and its hash link, as
    // ser2net's authdir wants it under NAME/allowed_certs/.
    bool make_auth_dir(const QString& authority, const QString& client_name, QString* dir, QString* why);

    QString cert(const QString& name) const;
    QString key(const QString& name) const;
    QString path(const QString& file) const { return m_dir.filePath(file); }

private:
    bool run(const QStringList& args, QString* why, QByteArray* out = nullptr);

    QTemporaryDir m_dir;
};

} // namespace zr_test

#define OPENSSL_REQUIRE()                                                                \
    do {                                                                                 \
        if (!zr_test::test_pki::installed()) {                                           \
            if (vport::under_ci())                                                       \
                QFAIL("openssl is not installed under CI");                             \
            QSKIP("openssl is not installed (apt-get install openssl)");                 \
        }                                                                                \
    } while (0)

#endif // ZR_TEST_PKI_H
