// The capture's local file: the target changes only by a whole, committed capture; links and
// odd targets are refused; the byte limit holds; a full disk fails the capture.

#include "device/capturefile.h"
#include "device/firmwareimage.h"
#include "support/smallfilesystem.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Returns a marker text when the file can't be opened, so a comparison tells a missing or
// unreadable target from an empty one, and a failed check shows which it was.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Puts the earlier content in place before a capture starts. QFile flushes and closes in its
// destructor, so the bytes can be read through another handle once this returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Lists whatever lies in a folder, sorted so that lists can be compared directly. Hidden takes in
// names with a leading dot, and System takes in fifos and dangling links, which QDir otherwise
// leaves out; without them a leftover temporary file or a replaced odd target could go unseen.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Drives CaptureFile through open, write and then commit, discard or destruction, and judges the
// result from the disk: what the target holds and which names remain beside it. QTest runs a slot
// once per row of the slot with the same name plus _data. The tests work in their own temporary
// folder, so an exact folder listing proves that no temporary file stayed behind. The last slot
// tests FirmwareImage instead.
class TestCaptureFile : public QObject
{
    Q_OBJECT

private slots:
    void commit_replacesTargetWithWholeCapture_data();
    void commit_replacesTargetWithWholeCapture();
    void unfinishedCapture_leavesTargetAndNoTemporaryFile_data();
    void unfinishedCapture_leavesTargetAndNoTemporaryFile();
    void oddTarget_isRefusedAtOpen_data();
    void oddTarget_isRefusedAtOpen();
    void limit_dropsOrFails_data();
    void limit_dropsOrFails();
    void fullDisk_failsAndKeepsEarlierFile();

    void frameAnswer_isBounded_data();
    void frameAnswer_isBounded();
    void movedFolder_getsTheCaptureOrNothing_data();
    void movedFolder_getsTheCaptureOrNothing();
    void firmware_noFileHandleLeftIsNoFaultOfTheFile();
};

void TestCaptureFile::commit_replacesTargetWithWholeCapture_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("new target") << false;
    QTest::newRow("earlier copy replaced") << true;
}

void TestCaptureFile::commit_replacesTargetWithWholeCapture()
{
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("zelkor_log.txt"));
    QFileDevice::Permissions earlierPermissions;
    if (targetExists) {
        writeFile(target, "earlier log\n");
        // Owner-only access differs from what a new file usually gets, so a commit that didn't
        // carry the earlier permissions over would show.
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
        // Read back rather than taken from the flags just set, because on Unix Qt also reports the
        // matching User flags for the current user.
        earlierPermissions = QFile::permissions(target);
    }

    CaptureFile capture(target);
    QVERIFY2(capture.open(QIODevice::WriteOnly), qPrintable(capture.errorString()));
    QVERIFY(!capture.temporaryPath().isEmpty());
    // The temporary file must share the target's folder: a rename can replace a file in one step
    // only within one filesystem.
    QCOMPARE(QFileInfo(capture.temporaryPath()).absolutePath(), QFileInfo(target).absolutePath());
    // 3000 times 10 bytes, then 9 more, makes 30009. The mixed \r\n and \n endings must come back
    // unchanged, so any line ending translation would fail the comparison.
    const QByteArray first = QByteArray("line one\r\n").repeated(3000);
    const QByteArray second("line two\n");
    QCOMPARE(capture.write(first), first.size());
    QCOMPARE(capture.write(second), second.size());

    // Until the commit the target holds what it held.
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists)
        QCOMPARE(readAll(target), QByteArray("earlier log\n"));

    QVERIFY2(capture.commit(), qPrintable(capture.errorString()));
    QCOMPARE(readAll(target), first + second);
    QCOMPARE(capture.bytesReceived(), first.size() + second.size());
    QCOMPARE(capture.bytesStored(), first.size() + second.size());
    // Checked while the capture object still lives, so the commit itself must have removed the
    // temporary name, not the destructor.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("zelkor_log.txt")});
    if (targetExists)
        QCOMPARE(QFile::permissions(target), earlierPermissions);
}

void TestCaptureFile::unfinishedCapture_leavesTargetAndNoTemporaryFile_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("discarded") << QStringLiteral("discard");
    QTest::newRow("destroyed without commit") << QStringLiteral("destroy");
    QTest::newRow("write failed, commit refused") << QStringLiteral("failed write");
}

void TestCaptureFile::unfinishedCapture_leavesTargetAndNoTemporaryFile()
{
    QFETCH(QString, ending);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("zelkor_image.raw"));
    writeFile(target, "last good frame");

    auto capture = std::make_unique<CaptureFile>(target);
    // With a limit of 10, the first write of 6 bytes fits, and the later one of 18 would bring the
    // total to 24 and must fail.
    capture->setLimit(10, CaptureFile::LimitPolicy::Fail);
    QVERIFY(capture->open(QIODevice::WriteOnly));
    QCOMPARE(capture->write("half a"), qint64(6));
    // The target and the temporary file. This proves there is something to clean up, so the single
    // entry expected at the end means something.
    QCOMPARE(entries(dir.path()).size(), 2);

    if (ending == QLatin1String("discard")) {
        capture->discard();
        // A discarded capture can't be revived: a later commit has to report failure and leave the
        // target alone.
        QVERIFY(!capture->commit());
    } else if (ending == QLatin1String("destroy")) {
        // Destruction without a commit counts as giving up; there is no object left to ask, so
        // only the folder can be checked.
        capture.reset();
    } else {
        QCOMPARE(capture->write("and more than fits"), qint64(-1));
        QVERIFY(capture->hasFailed());
        QVERIFY(!capture->commit());
        QVERIFY(!capture->errorString().isEmpty());
    }
    QCOMPARE(readAll(target), QByteArray("last good frame"));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("zelkor_image.raw")});
}

void TestCaptureFile::oddTarget_isRefusedAtOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symlink to a user's file") << QStringLiteral("symlink");
    QTest::newRow("dangling symlink") << QStringLiteral("dangling");
    QTest::newRow("directory") << QStringLiteral("directory");
    QTest::newRow("fifo") << QStringLiteral("fifo");
}

// Opening must fail before anything at the target's path is touched. The folder is listed before
// and after, and the file a link points to is read again, because a write through the link would
// damage that file and not the link.
void TestCaptureFile::oddTarget_isRefusedAtOpen()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("zelkor_log.txt"));
    // It exists in all rows, though only the symlink row points at it, so the final check of its
    // content holds for the other kinds too.
    const QString precious = dir.filePath(QStringLiteral("precious"));
    writeFile(precious, "the user's own file");

    if (kind == QLatin1String("symlink"))
        QVERIFY(QFile::link(precious, target));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), target));
    else if (kind == QLatin1String("directory"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("zelkor_log.txt")));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
    const QStringList before = entries(dir.path());

    {
        // The inner scope destroys the capture before the folder is listed again, so its
        // destructor is covered by the comparison as well.
        CaptureFile capture(target);
        QVERIFY(!capture.open(QIODevice::WriteOnly));
        const QString why = capture.errorString();
        QVERIFY(why.contains(target));
        // The refusal's reason stands; nothing is committed.
        QVERIFY(!capture.commit());
        // Committing after a refused open must not overwrite the message with a less useful one
        // about the commit.
        QCOMPARE(capture.errorString(), why);
    }
    QCOMPARE(entries(dir.path()), before);
    QCOMPARE(readAll(precious), QByteArray("the user's own file"));
    // Opening a dangling link for writing would normally create the file it names, so its absence
    // shows the link wasn't followed.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
}

void TestCaptureFile::limit_dropsOrFails_data()
{
    // The policy travels as an int and is cast back in the test, which spares registering the enum
    // with Qt's meta-type system.
    QTest::addColumn<int>("policy");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<qint64>("kept");

    const auto drop = int(CaptureFile::LimitPolicy::Drop);
    const auto fail = int(CaptureFile::LimitPolicy::Fail);
    const qint64 frame = DeviceProtocol::frameByteCount;
    QTest::newRow("frame: one frame exactly") << drop << frame << frame << true << frame;
    // A capture shorter than the limit is still a success: one byte sent, one byte kept.
    QTest::newRow("frame: the rest of a long answer dropped")
        << drop << frame << qint64(1) << true << qint64(1);
    QTest::newRow("frame: 4 MiB answer keeps one frame")
        << drop << frame << qint64(4) * 1024 * 1024 << true << frame;
    QTest::newRow("log: up to the cap")
        << fail << qint64(100000) << qint64(100000) << true << qint64(100000);
    // The kept value isn't read in a failing row; the test checks instead that the target still
    // holds its earlier content.
    QTest::newRow("log: one byte past the cap")
        << fail << qint64(100000) << qint64(100001) << false << qint64(0);
}

void TestCaptureFile::limit_dropsOrFails()
{
    QFETCH(int, policy);
    QFETCH(qint64, limit);
    QFETCH(qint64, sent);
    QFETCH(bool, succeeds);
    QFETCH(qint64, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("capture"));
    writeFile(target, "before");

    CaptureFile capture(target);
    capture.setLimit(limit, CaptureFile::LimitPolicy(policy));
    QVERIFY(capture.open(QIODevice::WriteOnly));
    // Chunks of an odd size, as a socket delivers them, straddling the limit.
    QByteArray chunk(7001, '\0');
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 31);
    qint64 done = 0;
    bool writeFailed = false;
    while (done < sent && !writeFailed) {
        const qint64 n = qMin<qint64>(chunk.size(), sent - done);
        const qint64 written = capture.write(chunk.constData(), n);
        // Under Drop a write must report its full length even when part or all of it is thrown
        // away, otherwise the sender would take the limit for an error. Any other result ends the
        // loop.
        writeFailed = written != n;
        if (!writeFailed)
            done += n;
    }
    QCOMPARE(writeFailed, !succeeds);
    QCOMPARE(capture.commit(), succeeds);
    if (succeeds) {
        // Received counts what was sent, stored what was kept. In the 4 MiB row the first is
        // 4194304 and the second one frame.
        QCOMPARE(capture.bytesReceived(), sent);
        QCOMPARE(capture.bytesStored(), kept);
        QCOMPARE(QFileInfo(target).size(), kept);
    } else {
        // The message has to name the limit that was hit, here 100000.
        QVERIFY(capture.errorString().contains(QString::number(limit)));
        QCOMPARE(readAll(target), QByteArray("before"));
    }
    QCOMPARE(entries(dir.path()).size(), 1);
}

void TestCaptureFile::fullDisk_failsAndKeepsEarlierFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared after the folder and before the capture, so destruction runs in the order capture,
    // filesystem, folder.
    SmallFilesystem filesystem;
    if (!filesystem.mount(dir.path()))
        QSKIP(SmallFilesystem::skipMessage());

    const QString target = dir.filePath(QStringLiteral("zelkor_log.txt"));
    // Written after the mount, so the earlier log lies on the small filesystem together with the
    // temporary file.
    writeFile(target, "last good log\n");

    CaptureFile capture(target);
    capture.setLimit(DeviceRules::logByteLimit, CaptureFile::LimitPolicy::Fail);
    QVERIFY(capture.open(QIODevice::WriteOnly));
    const QByteArray chunk(4096, 'x');
    bool writeFailed = false;
    // At most 64 times 4096 bytes, or 256 KiB, are sent. The filesystem must run full before that,
    // or the next check fails; the bound keeps the loop from running on.
    for (int i = 0; i < 64 && !writeFailed; ++i)
        writeFailed = capture.write(chunk) != chunk.size();
    QVERIFY(writeFailed);
    QVERIFY(!capture.commit());
    QVERIFY(!capture.errorString().isEmpty());
    QCOMPARE(readAll(target), QByteArray("last good log\n"));
    // The capture is still alive here, so the failed write or the refused commit must already have
    // removed the partial file.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("zelkor_log.txt")});
}

void TestCaptureFile::frameAnswer_isBounded_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<bool>("succeeds");

    QTest::newRow("an answer up to the bound keeps one frame")
        << DeviceRules::frameAnswerLimit << true;
    QTest::newRow("one byte past the bound fails") << DeviceRules::frameAnswerLimit + 1 << false;
}

// Two bounds act at once. The limit set here decides how much is stored and drops the rest;
// frameAnswerLimit, which the test never passes in, decides how much may be received at all, and
// passing it fails the capture even under Drop.
void TestCaptureFile::frameAnswer_isBounded()
{
    QFETCH(qint64, sent);
    QFETCH(bool, succeeds);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("frame.raw"));
    CaptureFile capture(target);
    capture.setLimit(DeviceProtocol::frameByteCount, CaptureFile::LimitPolicy::Drop);
    QVERIFY(capture.open(QIODevice::WriteOnly));
    const QByteArray chunk(1 << 20, 'f');
    qint64 done = 0;
    bool writeFailed = false;
    while (done < sent && !writeFailed) {
        const qint64 n = qMin<qint64>(chunk.size(), sent - done);
        writeFailed = capture.write(chunk.constData(), n) != n;
        done += n;
    }
    QCOMPARE(writeFailed, !succeeds);
    QCOMPARE(capture.commit(), succeeds);
    if (succeeds)
        QCOMPARE(QFileInfo(target).size(), DeviceProtocol::frameByteCount);
    else
        QVERIFY2(capture.errorString().contains(QString::number(DeviceRules::frameAnswerLimit)),
                 qPrintable(capture.errorString()));
    // No earlier file exists in this test, so a failed capture must leave the folder empty rather
    // than a cut-off frame.
    QCOMPARE(entries(dir.path()),
             succeeds ? QStringList{QStringLiteral("frame.raw")} : QStringList());
}

void TestCaptureFile::movedFolder_getsTheCaptureOrNothing_data()
{
    QTest::addColumn<bool>("commit");
    QTest::newRow("committed after the move") << true;
    QTest::newRow("discarded after the move") << false;
}

// The folder is renamed between two writes, so the path given to the constructor no longer leads
// anywhere. Commit and discard must still act on the folder that was opened, under its new name.
void TestCaptureFile::movedFolder_getsTheCaptureOrNothing()
{
    QFETCH(bool, commit);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("captures")));
    const QString target = dir.filePath(QStringLiteral("captures/zelkor_log.txt"));

    CaptureFile capture(target);
    QVERIFY(capture.open(QIODevice::WriteOnly));
    QCOMPARE(capture.write("first half, "), qint64(12));
    QVERIFY(QDir(dir.path()).rename(QStringLiteral("captures"), QStringLiteral("moved")));
    QCOMPARE(capture.write("second half"), qint64(11));
    if (commit)
        QVERIFY2(capture.commit(), qPrintable(capture.errorString()));
    else
        capture.discard();

    // Only the renamed folder may exist; a commit that recreated the old path would add a second
    // entry.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("moved")});
    const QString moved = dir.filePath(QStringLiteral("moved"));
    // After a discard the moved folder must be empty, so the temporary file has to be found and
    // removed there too.
    QCOMPARE(entries(moved),
             commit ? QStringList{QStringLiteral("zelkor_log.txt")} : QStringList());
    if (commit)
        QCOMPARE(readAll(moved + QStringLiteral("/zelkor_log.txt")),
                 QByteArray("first half, second half"));
}

void TestCaptureFile::firmware_noFileHandleLeftIsNoFaultOfTheFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    writeFile(path, "firmware");

    // Every file handle the process may have is taken, then the firmware is opened.
    rlimit saved = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Declared outside the block because the guard's closure refers to it and runs when the block
    // ends.
    QList<int> taken;
    FirmwareImage::Problem problem = FirmwareImage::Problem::None;
    bool outOfResources = false;
    {
        // Runs on leaving the block, also when a check returns early. Otherwise the tight limit
        // and the taken handles would outlast this test and could spoil the checks that follow.
        const auto restore = qScopeGuard([&] {
            for (const int fd : std::as_const(taken))
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        });
        // The kernel hands out the lowest free number, so the probe tells where the free handles
        // begin.
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(probe >= 0);
        taken << probe;
        rlimit low = saved;
        // The limit is one above the highest number allowed. If the probe is 5, the limit becomes
        // 13 and numbers up to 12 can be had, at most seven more. Only the soft limit is lowered,
        // so it can be raised again without privileges.
        low.rlim_cur = rlim_t(probe) + 8;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken << fd;
        // Must come straight after the loop, before another call can change errno. It confirms
        // that the loop ended for lack of handles and not for some other reason.
        QCOMPARE(errno, EMFILE);
        const std::unique_ptr<QFile> file = FirmwareImage::open(
            path, &problem, nullptr, FirmwareImage::Emptiness::Refuse, &outOfResources);
        QVERIFY(!file);
    }
    // The problem alone looks like a fault of the file; the separate flag tells the caller that
    // the process was short of handles.
    QCOMPARE(problem, FirmwareImage::Problem::Unreadable);
    QVERIFY(outOfResources);

    // With handles to spare the same file opens, and a missing one is no resource shortage.
    QVERIFY(FirmwareImage::open(path, &problem, nullptr, FirmwareImage::Emptiness::Refuse,
                                &outOfResources));
    // The flag was true from the call before, so this also shows that a successful open resets it.
    QVERIFY(!outOfResources);
    QVERIFY(!FirmwareImage::open(path + QStringLiteral(".gone"), &problem, nullptr,
                                 FirmwareImage::Emptiness::Refuse, &outOfResources));
    QCOMPARE(problem, FirmwareImage::Problem::Missing);
    QVERIFY(!outOfResources);
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// because a Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestCaptureFile)
#include "tst_capturefile.moc"
