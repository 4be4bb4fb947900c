// SPDX-License-Identifier: MIT
#include "zr_tls_config.h"

#include "zr_tls_files.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// Turns the host's TLS file names into a QSslConfiguration and wraps it, with the peer name, in
// shared read-only options. The helpers here each read and parse one file; on failure they put a
// reason naming that file in *why and return false, which the callers pass straight up. The
// configuration is built in a local object and copied to the caller's only after every step has
// succeeded.
bool read_file(const QString& path, const char* what, QByteArray* out, QString* why)
{
    QString error;
    if (!zr_read_tls_file(path, out, &error)) {
        *why = QStringLiteral("%1 file %2: %3").arg(QLatin1String(what), path, error);
        return false;
    }
    return true;
}

bool read_certificates(const QString& path, const char* what, QList<QSslCertificate>* out, QString* why)
{
    QByteArray pem;
    if (!read_file(path, what, &pem, why))
        return false;
    *out = QSslCertificate::fromData(pem, QSsl::Pem);
    // fromData() reports input it cannot parse as an empty list, not as an error, so emptiness is
    // the sign of failure.
    if (out->isEmpty()) {
        *why = QStringLiteral("%1 file %2 holds no PEM certificate").arg(QLatin1String(what), path);
        return false;
    }
    return true;
}

bool read_key(const QString& path, QSslKey* out, QString* why)
{
    QByteArray pem;
    if (!read_file(path, "private key", &pem, why))
        return false;
    // The PEM header may not say the algorithm ("PRIVATE KEY"): try each.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull()) {
            *out = key;
            return true;
        }
    }
    *why = QStringLiteral("private key file %1 holds no PEM private key without a passphrase").arg(path);
    return false;
}

} // namespace

bool zr_tls_configuration(const zr_tls_settings& settings, QSslConfiguration* out, QString* why)
{
    // Both names or neither: the two results differ just when one is given. With only a key file,
    // true != false holds and the first message is chosen.
    if (settings.certificate_file.isEmpty() != settings.private_key_file.isEmpty()) {
        *why = settings.certificate_file.isEmpty()
                   ? QStringLiteral("a private key file without its certificate file")
                   : QStringLiteral("a certificate file without its private key file");
        return false;
    }
    // A copy of the process-wide default, so the changes below stay with this configuration.
    // Without an authority file its own authorities remain in force.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!settings.ca_file.isEmpty()) {
        QList<QSslCertificate> authorities;
        if (!read_certificates(settings.ca_file, "authority", &authorities, why))
            return false;
        // Only these: a server the host did not name is not trusted.
        config.setCaCertificates(authorities);
    }
    if (!settings.certificate_file.isEmpty()) {
        QList<QSslCertificate> chain;
        QSslKey key;
        if (!read_certificates(settings.certificate_file, "certificate", &chain, why)
            || !read_key(settings.private_key_file, &key, why))
            return false;
        // The first is the client's own, any others the authorities between.
        config.setLocalCertificateChain(chain);
        config.setPrivateKey(key);
    }
    *out = config;
    return true;
}

QString zr_tls_peer_name(const zr_tls_settings& settings, const QString& host)
{
    return settings.peer_name.isEmpty() ? host : settings.peer_name;
}

QString zr_tls_key_exposure(const zr_tls_settings& settings)
{
    if (settings.private_key_file.isEmpty())
        return QString();
    const QFileInfo info(settings.private_key_file);
    // Only the read bits for group and others count: mode 0640 has ReadGroup and gives the
    // warning, 0600 gives none.
    const QFile::Permissions others = QFile::ReadGroup | QFile::ReadOther;
    if (!(info.permissions() & others))
        return QString();
    return QStringLiteral("private key file %1 may be read by others than its owner (chmod 600 it)")
        .arg(settings.private_key_file);
}

std::shared_ptr<const zr_remote_options> zr_remote_options_of(const zr_tls_settings& settings, QString* why)
{
    auto options = std::make_shared<zr_remote_options>();
    if (!zr_tls_configuration(settings, &options->tls, why))
        return nullptr;
    // Reached only once the files were accepted; a failure above drops the half-filled options.
    options->tls_set = true;
    // Stored as given, even when empty; falling back to the host is left to zr_tls_peer_name,
    // since no host is known here.
    options->tls_peer_name = settings.peer_name;
    return options;
}
