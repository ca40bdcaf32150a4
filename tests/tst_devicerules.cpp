// The device's rules without any device: what each reply means to the command it answers, and
// the edges of a whole upload, a whole frame and a name the device can take.

#include "device/devicerules.h"
#include "device/firmwareproblem.h"
#include "device/frameimagefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

// Checks the decisions taken about a device's replies, uploads, frames, file names and error
// texts, with no connection open. A _data slot fills a table, and the slot it is named after runs
// once per row, calls one or two functions and compares the results. The declarations here let the
// project's own enums travel through those tables as QVariant; a new enum column needs one too.
// Only the link test touches the disk, in a temporary directory of its own.
Q_DECLARE_METATYPE(DeviceRules::Asked)
Q_DECLARE_METATYPE(DeviceRules::Meaning)
Q_DECLARE_METATYPE(DeviceRules::Upload)
Q_DECLARE_METATYPE(FrameImageFile::Links)
Q_DECLARE_METATYPE(FirmwareImage::Problem)
Q_DECLARE_METATYPE(FirmwareProblem::Voice)

class TestDeviceRules : public QObject
{
    Q_OBJECT

private slots:
    void replyMeaning_data();
    void replyMeaning();
    void upload_data();
    void upload();
    void upload_withoutTheDigestOfAPlan();
    void frame_data();
    void frame();
    void remoteName_data();
    void remoteName();
    void frameImageFile_linkPolicy_data();
    void frameImageFile_linkPolicy();
    void firmwareProblem_data();
    void firmwareProblem();
};

// Both tables hold the same eight codes, so each code is tried against both commands. A code has
// no meaning by itself: 214 refuses an upgrade request but reports success when it answers
// FWSTATUS.
void TestDeviceRules::replyMeaning_data()
{
    QTest::addColumn<DeviceRules::Asked>("asked");
    QTest::addColumn<int>("code");
    QTest::addColumn<DeviceRules::Meaning>("meaning");

    using A = DeviceRules::Asked;
    using M = DeviceRules::Meaning;
    // The exact code counts, not its class: 202 is a 2xx reply and still opens no upload. 150 is
    // preliminary, so the real answer is yet to come.
    const QList<std::pair<int, M>> toUpgrade{
        {150, M::Pending}, {200, M::UploadOpens}, {202, M::Refused}, {213, M::Refused},
        {214, M::Refused}, {421, M::Refused},     {550, M::Refused}, {0, M::Refused}};
    // Only 213 and 214 settle the matter. Even 200 and 550 say nothing of the image here, so they
    // must not be read as installed or rejected.
    const QList<std::pair<int, M>> toStatus{
        {150, M::Pending},   {200, M::NoVerdict}, {202, M::NoVerdict}, {213, M::NotInstalled},
        {214, M::Installed}, {421, M::NoVerdict}, {550, M::NoVerdict}, {0, M::NoVerdict}};
    // The code is part of the row name, so a failure shows at once which command and reply
    // disagreed.
    for (const auto &[code, meaning] : toUpgrade)
        QTest::addRow("PCFWUPGD %d", code) << A::Upgrade << code << meaning;
    for (const auto &[code, meaning] : toStatus)
        QTest::addRow("FWSTATUS %d", code) << A::Status << code << meaning;
}

void TestDeviceRules::replyMeaning()
{
    QFETCH(DeviceRules::Asked, asked);
    QFETCH(int, code);
    QFETCH(DeviceRules::Meaning, meaning);
    QCOMPARE(DeviceRules::replyMeaning(asked, code), meaning);
}

void TestDeviceRules::upload_data()
{
    QTest::addColumn<qint64>("measured");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<qint64>("plannedSize"); // -1: no plan
    QTest::addColumn<QByteArray>("planned"); // the bytes the plan's digest is of; null: none
    QTest::addColumn<bool>("fileAsPlanned"); // the file stayed as measured while it was read
    QTest::addColumn<DeviceRules::Upload>("result");

    using U = DeviceRules::Upload;
    const QByteArray image(1000, 'i');
    QByteArray other = image;
    // Only the last byte differs, so the sizes agree and nothing but the digest can tell the two
    // apart.
    other[999] = 'o';
    QTest::newRow("one byte short")
        << qint64(1000) << image.left(999) << qint64(-1) << QByteArray() << true << U::Short;
    QTest::newRow("exact") << qint64(1000) << image << qint64(-1) << QByteArray() << true
                           << U::Whole;
    // Short stands for any count other than the measured one, so 1001 bytes sent of 1000 gives it
    // as well.
    QTest::newRow("one over") << qint64(1000) << image + "x" << qint64(-1) << QByteArray() << true
                              << U::Short;
    QTest::newRow("exact, as planned")
        << qint64(1000) << image << qint64(1000) << image << true << U::Whole;
    // Sent and measured agree at 1000, so the transfer itself is complete; it is the plan's 1001
    // that does not fit.
    QTest::newRow("planned one byte longer")
        << qint64(1000) << image << qint64(1001) << QByteArray() << true << U::SizeMismatch;
    QTest::newRow("planned one byte shorter")
        << qint64(1000) << image << qint64(999) << QByteArray() << true << U::SizeMismatch;
    QTest::newRow("same size, other bytes")
        << qint64(1000) << other << qint64(1000) << image << true << U::DigestMismatch;
    // With no digest in the plan, an unchanged file is the only link between these bytes and the
    // ones planned, and that link is gone.
    QTest::newRow("file changed, no digest yet")
        << qint64(1000) << image << qint64(1000) << QByteArray() << false << U::Unvouched;
    // A matching digest proves the bytes sent, so a change to the file no longer matters.
    QTest::newRow("file changed, digest matches")
        << qint64(1000) << image << qint64(1000) << image << false << U::Whole;
    QTest::newRow("file changed, digest differs")
        << qint64(1000) << other << qint64(1000) << image << false << U::DigestMismatch;
}

void TestDeviceRules::upload()
{
    QFETCH(qint64, measured);
    QFETCH(QByteArray, sent);
    QFETCH(qint64, plannedSize);
    QFETCH(QByteArray, planned);
    QFETCH(bool, fileAsPlanned);
    QFETCH(DeviceRules::Upload, result);

    // Null must stay null, meaning no digest known. Hashing it would give the valid 32-byte digest
    // of no data, and the plan would seem to have one.
    const auto sha = [](const QByteArray &bytes) {
        return bytes.isNull() ? QByteArray()
                              : QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    };
    const DeviceRules::Upload got = DeviceRules::checkUpload(
        measured, sent.size(), sha(sent), plannedSize, sha(planned), fileAsPlanned);
    QCOMPARE(got, result);
    // The text is empty exactly when the upload is whole, so a result added to the enum needs
    // words of its own.
    QCOMPARE(DeviceRules::uploadProblemText(got, measured, sent.size(), plannedSize).isEmpty(),
             result == DeviceRules::Upload::Whole);
}

void TestDeviceRules::upload_withoutTheDigestOfAPlan()
{
    // The bytes went out, but the file could not be read again for their digest.
    const QByteArray planned = QCryptographicHash::hash("image", QCryptographicHash::Sha256);
    // The plan is tried with a digest and without. All sizes are 1000, so the missing digest of
    // the sent bytes is the one thing that can decide.
    for (const QByteArray &digest : {planned, QByteArray()}) {
        const DeviceRules::Upload got =
            DeviceRules::checkUpload(1000, 1000, QByteArray(), 1000, digest, true);
        QCOMPARE(got, DeviceRules::Upload::Unhashed);
        QVERIFY(!DeviceRules::uploadProblemText(got, 1000, 1000, 1000).isEmpty());
    }
    // Without a plan no digest is taken, and none is missed.
    QCOMPARE(DeviceRules::checkUpload(1000, 1000, QByteArray()), DeviceRules::Upload::Whole);
}

void TestDeviceRules::frame_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("whole");

    // 320 by 240 pixels at two bytes each, 153600 bytes; the message checked in frame() names the
    // same total.
    const qint64 frame = 320 * 240 * 2;
    QTest::newRow("nothing") << qint64(0) << false;
    QTest::newRow("one byte short") << frame - 1 << false;
    QTest::newRow("exact") << frame << true;
    // More than a frame is read and the rest dropped: still one whole frame.
    QTest::newRow("one over") << frame + 1 << true;
}

void TestDeviceRules::frame()
{
    QFETCH(qint64, bytes);
    QFETCH(bool, whole);
    QCOMPARE(DeviceRules::frameIsWhole(bytes), whole);
    // Does not depend on the row: it fixes the wording and the full size quoted in it.
    QCOMPARE(DeviceRules::incompleteFrameText(1000),
             QString("The captured image is incomplete: 1000 of 153600 bytes arrived."));
}

void TestDeviceRules::remoteName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("plain") << "/srv/fw/zelkor-2.4.bin"
                           << "zelkor-2.4.bin" << true;
    // The C++ literal holds one backslash. Only '/' separates folders here, so the backslash stays
    // in the name.
    QTest::newRow("backslash is a character") << "/srv/a\\b.bin"
                                              << "a\\b.bin" << true;
    QTest::newRow("CR") << "/srv/a\rb.bin"
                        << "a\rb.bin" << false;
    // FTP commands end at a line break, so sent as it stands this name would put "STOR b" on the
    // control connection as a command of its own.
    QTest::newRow("LF") << "/srv/a\nSTOR b"
                        << "a\nSTOR b" << false;
    // Joined from pieces because a plain literal would be cut at its first NUL, and the row would
    // then test only "/srv/a".
    QTest::newRow("NUL") << QString("/srv/a") + QChar(0) + "b" << QString("a") + QChar(0) + "b"
                         << false;
    QTest::newRow("folder only") << "/srv/fw/"
                                 << "" << false;
}

void TestDeviceRules::remoteName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(bool, allowed);
    QCOMPARE(DeviceRules::remoteName(path), name);
    // Asked of the expected name, which the line above has just shown equal to the one taken from
    // the path.
    QCOMPARE(DeviceRules::remoteNameAllowed(name), allowed);
}

void TestDeviceRules::frameImageFile_linkPolicy_data()
{
    QTest::addColumn<FrameImageFile::Links>("links");
    QTest::addColumn<bool>("saved");

    QTest::newRow("the user's dialog: followed") << FrameImageFile::Links::Follow << true;
    QTest::newRow("an unattended run: refused") << FrameImageFile::Links::Refuse << false;
}

void TestDeviceRules::frameImageFile_linkPolicy()
{
    QFETCH(FrameImageFile::Links, links);
    QFETCH(bool, saved);
    // QFile::link makes a shortcut there, an ordinary file to everything but the shell.
    if (QSysInfo::productType() == QLatin1String("windows"))
        QSKIP("no symbolic links to make on Windows");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pointedAt = dir.filePath("pointed-at.png");
    const QString link = dir.filePath("frame.png");
    {
        // The inner scope closes the file, so its bytes are on disk before the link is made and
        // the image saved.
        QFile file(pointedAt);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("earlier") == 7);
    }
    // The first argument is the existing file, the second the link to create.
    QVERIFY(QFile::link(pointedAt, link));
    QImage frame(320, 240, QImage::Format_RGB16);
    frame.fill(Qt::red);

    QString why;
    QCOMPARE(FrameImageFile::save(frame, link, "PNG", links, &why), saved);
    QCOMPARE(why.isEmpty(), saved);
    // The link must outlast both policies: following it means writing through to its target, not
    // putting a new file in its place.
    QVERIFY(QFileInfo(link).isSymLink());
    QFile target(pointedAt);
    QVERIFY(target.open(QIODevice::ReadOnly));
    // PNG data begins with byte 0x89 and the letters PNG. The target starts that way only if the
    // save went through the link; when refused it must not.
    QCOMPARE(target.readAll().startsWith("\x89PNG"), saved);
    // An unknown format writes nothing under either policy.
    QVERIFY(!FrameImageFile::save(frame, dir.filePath("frame.xyz"), "XYZ", links));
    // Catches a save that opens the file before finding that it cannot write the format, which
    // would leave an empty one behind.
    QVERIFY(!QFileInfo::exists(dir.filePath("frame.xyz")));
}

void TestDeviceRules::firmwareProblem_data()
{
    QTest::addColumn<FirmwareImage::Problem>("problem");
    QTest::addColumn<FirmwareProblem::Voice>("voice");
    QTest::addColumn<QString>("text");

    using P = FirmwareImage::Problem;
    using V = FirmwareProblem::Voice;
    // The window names the file, never the cause.
    QTest::newRow("window, missing")
        << P::Missing << V::Window << "Can't open file 'f' for reading.";
    QTest::newRow("window, not regular")
        << P::NotRegular << V::Window << "Can't open file 'f' for reading.";
    // The session adds the system's reason when opening fails; for an irregular or empty file its
    // own words already say everything.
    QTest::newRow("session, missing")
        << P::Missing << V::Session << "Can't open 'f' for reading: why";
    QTest::newRow("session, unreadable")
        << P::Unreadable << V::Session << "Can't open 'f' for reading: why";
    QTest::newRow("session, not regular")
        << P::NotRegular << V::Session << "'f' is not a regular file";
    QTest::newRow("session, empty") << P::Empty << V::Session << "'f' is empty";
    // The console tells a missing file from an unreadable one, and only the unreadable one carries
    // the reason.
    QTest::newRow("console, missing") << P::Missing << V::Console << "firmware 'f': no such file";
    QTest::newRow("console, unreadable")
        << P::Unreadable << V::Console << "firmware 'f': cannot read it: why";
    QTest::newRow("console, not regular")
        << P::NotRegular << V::Console << "firmware 'f': not a regular file";
    QTest::newRow("console, empty") << P::Empty << V::Console << "firmware 'f': the file is empty";
    QTest::newRow("console, none") << P::None << V::Console << QString();
}

void TestDeviceRules::firmwareProblem()
{
    QFETCH(FirmwareImage::Problem, problem);
    QFETCH(FirmwareProblem::Voice, voice);
    QFETCH(QString, text);
    // The reason is passed for every row, so the texts without "why" also prove that it is left
    // out there.
    QCOMPARE(FirmwareProblem::text(problem, voice, QStringLiteral("f"), QStringLiteral("why")),
             text);
}

// QImage works without a GUI application, so the frame test needs no display either.
QTEST_GUILESS_MAIN(TestDeviceRules)
#include "tst_devicerules.moc"
