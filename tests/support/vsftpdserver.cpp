/*
 * Runs a real vsftpd as a child process on a loopback port picked for each start. start() prepares
 * the directories and their owners, writes the configuration, launches the server under a time
 * limit and polls the port until a connection succeeds. stop() ends the process but leaves the
 * temporary directory, so uploaded files can still be read afterwards; the directory goes with the
 * object. Check isAvailable() before start(), which relies on root rights and the "ftp" user.
 */
#include "vsftpdserver.h"

#include "processstop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int StartTimeoutMs = 10000;
// Applies twice in stopProcess(), after the request to stop and again after the kill, so stopping
// can take up to 10 seconds.
constexpr int StopTimeoutMs = 5000;
// Upper bound of a server's life, in seconds, should the test never stop it.
constexpr int TimeLimitSecs = 300;

// Lets the system choose a port and gives it up again on return, so that vsftpd can bind it. 0
// means none was found.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Kept short because start() calls this repeatedly while it polls.
    const bool ok = socket.waitForConnected(200);
    socket.abort();
    return ok;
}

} // namespace

// Defined here and not in the header, where QProcess is only declared: the unique_ptr needs the
// complete type to delete it.
VsftpdServer::VsftpdServer() = default;

VsftpdServer::~VsftpdServer()
{
    stop();
}

QString VsftpdServer::executable()
{
    return QStringLiteral("/usr/sbin/vsftpd");
}

bool VsftpdServer::isAvailable()
{
    return QFileInfo(executable()).isExecutable() && ::geteuid() == 0 && ::getpwnam("ftp");
}

QString VsftpdServer::rootDir() const
{
    return m_dir.filePath(QStringLiteral("root"));
}

QString VsftpdServer::uploadDir() const
{
    return m_dir.filePath(QStringLiteral("root/upload"));
}

QByteArray VsftpdServer::uploadedBytes(const QString &name) const
{
    // A missing file and an empty one both give an empty result; a test that must tell them apart
    // has to look in uploadDir().
    QFile file(QDir(uploadDir()).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString VsftpdServer::errorOutput() const
{
    // Reading takes the text out of the process's buffer, so a second call returns just what came
    // since. After stop() there is no process and the result is empty.
    return m_process ? QString::fromLocal8Bit(m_process->readAllStandardError()) : QString();
}

bool VsftpdServer::start()
{
    stop();
    const struct passwd *ftpUser = ::getpwnam("ftp");
    if (!m_dir.isValid() || !ftpUser)
        return false;

    // vsftpd refuses an anonymous root that its session user could write to; uploads go into a
    // directory below it that belongs to that user.
    QDir().mkpath(QStringLiteral("/var/run/vsftpd/empty"));
    // Creates the root directory on the way, as the upload directory lies inside it.
    QDir().mkpath(uploadDir());
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(rootDir()).constData(), 0755);
    // Mode 0755 lets only the owner write, so uploads work only if the directory belongs to the
    // "ftp" user.
    if (::chown(QFile::encodeName(uploadDir()).constData(), ftpUser->pw_uid, ftpUser->pw_gid) !=
            0 ||
        ::chmod(QFile::encodeName(uploadDir()).constData(), 0755) != 0)
        return false;

    m_port = freePort();
    if (m_port == 0)
        return false;
    const QString config = m_dir.filePath(QStringLiteral("vsftpd.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // background=NO matters to start() and stop(): a server that detached itself would look like
    // one that had exited, and could not be stopped through m_process.
    const QByteArray text = "listen=YES\n"
                            "listen_ipv6=NO\n"
                            "listen_address=127.0.0.1\n"
                            "listen_port=" +
                            QByteArray::number(m_port) +
                            "\n"
                            "background=NO\n"
                            "anonymous_enable=YES\n"
                            "local_enable=NO\n"
                            "write_enable=YES\n"
                            "anon_upload_enable=YES\n"
                            "anon_mkdir_write_enable=NO\n"
                            "anon_other_write_enable=YES\n"
                            "anon_umask=022\n"
                            "anon_root=" +
                            QFile::encodeName(rootDir()) +
                            "\n"
                            "no_anon_password=YES\n"
                            "pasv_enable=YES\n"
                            "pasv_address=127.0.0.1\n"
                            "connect_from_port_20=NO\n"
                            "seccomp_sandbox=NO\n"
                            "xferlog_enable=NO\n"
                            "dirmessage_enable=NO\n"
                            "max_per_ip=0\n"
                            "idle_session_timeout=120\n"
                            "data_connection_timeout=60\n";
    file.write(text);
    // Closing writes the buffered text out before vsftpd reads the file.
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // timeout(1) bounds the server's life and passes our SIGTERM on to it.
    m_process->start(QStringLiteral("timeout"),
                     {QString::number(TimeLimitSecs), executable(), config});
    // This shows only that timeout(1) was launched; whether vsftpd listens is found out by the
    // polling below.
    if (!m_process->waitForStarted(StartTimeoutMs))
        return false;
    const bool up = QTest::qWaitFor(
        [this] { return m_process->state() != QProcess::Running || accepts(m_port); },
        StartTimeoutMs);
    // The wait also ends when the process exits, so the state decides between a running server and
    // one that gave up early.
    if (!up || m_process->state() != QProcess::Running) {
        qWarning().noquote() << "vsftpd did not start:" << errorOutput();
        return false;
    }
    return true;
}

void VsftpdServer::stop()
{
    if (!m_process)
        return;
    stopProcess(*m_process, StopTimeoutMs);
    // With the pointer cleared, a further stop() does nothing, as when the destructor follows an
    // explicit call.
    m_process.reset();
}
