// SPDX-License-Identifier: MIT
#include "zr_test_pki.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace zr_test {

namespace {

// Runs the openssl command as a child process to make keys, certificates and a client-certificate
// folder inside the object's temporary directory. Files are found by name alone: a name given to
// make_authority() or issue() becomes NAME.key and NAME.pem, and the same name is later passed as
// the authority to sign with. So make_authority() has to succeed before issue() or make_auth_dir()
// can use that authority. Each openssl call goes through run(), which blocks until the command
// ends. The -nodes option leaves keys without a passphrase, so no command stops to ask for one.
const QStringList ec_key = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// Converts to UTC first because the Z is only quoted text in the format: 14:30 at UTC+2 on 5 March
// 2024 has to come out as 20240305123000Z.
QString stamp(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyyMMddHHmmss'Z'")); }

bool write_file(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

test_pki::test_pki() = default;

bool test_pki::installed() { return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(); }

QString test_pki::cert(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".pem")); }
QString test_pki::key(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".key")); }

// Fills *out only on success and *why only on failure, so why must point to a string, while out
// may be null.
bool test_pki::run(const QStringList& args, QString* why, QByteArray* out)
{
    QProcess p;
    p.setWorkingDirectory(m_dir.path());
    p.start(QStringLiteral("openssl"), args);
    // A program that cannot be started also ends up here, since waitForFinished() then returns
    // false. A normal exit is checked apart from the code because the exit code means nothing
    // after a crash.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("openssl %1 failed: %2").arg(args.join(QLatin1Char(' ')),
                                                           QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

bool test_pki::make_authority(const QString& name, QString* why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    // With -x509, req writes a self-signed certificate instead of a signing request. The name
    // serves as both file stem and common name.
    return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key
                   + QStringList{QStringLiteral("-keyout"), key(name), QStringLiteral("-out"), cert(name),
                                 QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=%1").arg(name)},
               why);
}

// Works in two steps: a new key with a signing request, then openssl ca signing that request with
// the authority's key.
bool test_pki::issue(const QString& name, const QString& authority, const QString& common_name,
                     const QStringList& subject_alt_names, QString* why, const QString& not_before,
                     const QString& not_after)
{
    const QString csr = m_dir.filePath(name + QStringLiteral(".csr"));
    QStringList req = QStringList{QStringLiteral("req"), QStringLiteral("-new")} + ec_key
                      + QStringList{QStringLiteral("-keyout"), key(name), QStringLiteral("-out"), csr,
                                    QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(common_name)};
    // The names travel in the request and reach the certificate only because the config below sets
    // copy_extensions.
    if (!subject_alt_names.isEmpty())
        req << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + subject_alt_names.join(QLatin1Char(','));
    if (!run(req, why))
        return false;

    // openssl ca, for dates in the past or the future: a database of its own.
    const QString db = m_dir.filePath(authority + QStringLiteral(".db"));
    QDir().mkpath(db);
    const QString index = db + QStringLiteral("/index.txt");
    // openssl ca needs the index to exist, even if empty. It is created once per authority, so
    // records of earlier certificates stay.
    if (!QFile::exists(index) && !write_file(index, QByteArray()))
        return false;
    const QString config = db + QStringLiteral("/ca.cnf");
    // rand_serial avoids keeping a serial number file, unique_subject = no lets several
    // certificates share a common name, and the policy asks for nothing but a common name.
    const QByteArray text = QStringLiteral("[ca]\ndefault_ca = zr\n[zr]\ndatabase = %1\nnew_certs_dir = %2\n"
                                           "rand_serial = yes\ndefault_md = sha256\npolicy = any\n"
                                           "copy_extensions = copy\nunique_subject = no\n"
                                           "[any]\ncommonName = supplied\n")
                                .arg(index, db)
                                .toUtf8();
    if (!write_file(config, text)) {
        *why = QStringLiteral("cannot write ") + config;
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Without -batch, openssl ca would ask for confirmation. Issued at 12:00 with default dates, a
    // certificate is valid from 11:00 that day until 12:00 thirty days later.
    return run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-config"),
                config, QStringLiteral("-cert"), cert(authority), QStringLiteral("-keyfile"), key(authority),
                QStringLiteral("-in"), csr, QStringLiteral("-out"), cert(name), QStringLiteral("-startdate"),
                not_before.isEmpty() ? stamp(now.addSecs(-3600)) : not_before, QStringLiteral("-enddate"),
                not_after.isEmpty() ? stamp(now.addDays(30)) : not_after},
               why);
}

// Builds auth-AUTHORITY/CLIENT/allowed_certs, but *dir receives the top folder, since the client's
// name is looked up beneath it.
bool test_pki::make_auth_dir(const QString& authority, const QString& client_name, QString* dir, QString* why)
{
    const QString root = m_dir.filePath(QStringLiteral("auth-") + authority);
    const QString allowed = root + QLatin1Char('/') + client_name + QStringLiteral("/allowed_certs");
    QDir().mkpath(allowed);
    QByteArray hash;
    if (!run({QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"), QStringLiteral("-in"),
              cert(authority)},
             why, &hash))
        return false;
    const QString copy = allowed + QLatin1Char('/') + authority + QStringLiteral(".pem");
    // QFile::copy() refuses to overwrite, so an earlier copy has to go first.
    QFile::remove(copy);
    // OpenSSL finds an authority in a folder by its subject hash, in a file called HASH.0. The
    // link target is a bare file name, so it resolves to the copy beside it. The hash is trimmed
    // because the command's output ends in a newline.
    if (!QFile::copy(cert(authority), copy)
        || !QFile::link(authority + QStringLiteral(".pem"),
                        allowed + QLatin1Char('/') + QString::fromLatin1(hash.trimmed()) + QStringLiteral(".0"))) {
        *why = QStringLiteral("cannot fill ") + allowed;
        return false;
    }
    *dir = root;
    return true;
}

} // namespace zr_test
