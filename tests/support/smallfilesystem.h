#ifndef SMALLFILESYSTEM_H
#define SMALLFILESYSTEM_H

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

// A small tmpfs mounted for one test, so that a disk can be filled without touching a real one.
// Mounting needs root (CI runs as root); where it is not allowed, mount() fails and the test
// skips. The destructor unmounts it, lazily, so a process whose working directory lies on it
// does not keep it.
class SmallFilesystem
{
public:
    SmallFilesystem() = default;
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;
    ~SmallFilesystem()
    {
        if (!mountPoint.isEmpty())
            run({QStringLiteral("umount"), QStringLiteral("-l"), mountPoint});
    }

    [[nodiscard]] bool mount(const QString &where, const QString &size = QStringLiteral("64k"))
    {
        if (!run({QStringLiteral("mount"), QStringLiteral("-t"), QStringLiteral("tmpfs"),
                  QStringLiteral("-o"), QStringLiteral("size=") + size, QStringLiteral("tmpfs"),
                  where}))
            return false;
        mountPoint = where;
        return true;
    }

    // Fills what is left with a file of its own, so that the next write fails for want of
    // space.
    [[nodiscard]] bool fill()
    {
        QFile filler(mountPoint + QStringLiteral("/.filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(1024, 'f');
        qint64 written = 0;
        while (filler.write(block) == block.size())
            written += block.size();
        // A tmpfs may take a last partial block.
        while (filler.write(block.constData(), 1) == 1)
            ++written;
        return written > 0 || filler.error() != QFileDevice::NoError;
    }

    static const char *skipMessage()
    {
        return "Mounting a small tmpfs is not allowed here (needs root and mount rights): "
               "the full-disk case is not tested.";
    }

private:
    static bool run(const QStringList &command)
    {
        QProcess process;
        process.start(command.first(), command.mid(1));
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString mountPoint;
};

#endif // SMALLFILESYSTEM_H
