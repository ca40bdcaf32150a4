#ifndef VSFTPDSERVER_H
#define VSFTPDSERVER_H

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// A standalone vsftpd on 127.0.0.1 for one test: anonymous login, uploads allowed into
// uploadDir(), its own configuration in a temporary directory, a time limit so that it never
// outlives a crashed test. Needs root (vsftpd drops to the user "ftp" per session).
class VsftpdServer
{
public:
    VsftpdServer();
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer &) = delete;
    VsftpdServer &operator=(const VsftpdServer &) = delete;

    static QString executable();
    // True when vsftpd is installed and we may run it (root).
    static bool isAvailable();

    // Writes the configuration, starts the server and waits (event loop running) until it
    // accepts connections.
    [[nodiscard]] bool start();
    void stop();

    quint16 port() const { return m_port; }
    // The anonymous root, owned by root; uploads go to "upload/" below it.
    QString rootDir() const;
    QString uploadDir() const;
    // The path a client uses for a file in the upload directory.
    static QString remotePath(const QString &name) { return QStringLiteral("upload/") + name; }
    QByteArray uploadedBytes(const QString &name) const;
    QString errorOutput() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

#endif // VSFTPDSERVER_H
