#include "device/backgroundsha256.h"
#include "device/filerangereader.h"
#include "device/hashingreader.h"
#include "device/sha256.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <memory>
#include <vector>

namespace {

QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Through the pointer: indexing checks for a detach on every byte, which unoptimised
    // sanitizer builds spend seconds on for the large rows.
    char *out = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Qt's own implementation, an independent witness for ours.
QByteArray witness(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Writes `bytes` as the whole of `file` and opens it again for reading, at its start.
bool writeAndReopen(QFile &file, const QByteArray &bytes)
{
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return file.open(QIODevice::ReadOnly);
}

} // namespace

class TestSha256 : public QObject
{
    Q_OBJECT

private slots:
    void digest_matchesKnownValues_data();
    void digest_matchesKnownValues();
    void background_sameDigestWhateverThePieces_data();
    void background_sameDigestWhateverThePieces();
    void background_manyHashesShareThePool();
    void background_rangeNotReadWholeLeavesNoDigest_data();
    void background_rangeNotReadWholeLeavesNoDigest();
    void reader_hashesExactlyTheBytesHandedOut_data();
    void reader_hashesExactlyTheBytesHandedOut();
    void reader_withoutDigestOnlyCounts();
    void reader_hashesBytesSentFromTheFile();
};

void TestSha256::digest_matchesKnownValues_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("piece");

    QTest::newRow("empty") << QByteArray() << 1;
    QTest::newRow("abc") << QByteArray("abc") << 1;
    QTest::newRow("one block less a byte") << pattern(63) << 7;
    QTest::newRow("a block") << pattern(64) << 64;
    QTest::newRow("a block and a byte") << pattern(65) << 13;
    QTest::newRow("5 MiB in odd pieces") << pattern(5 * 1024 * 1024 + 3) << 65537;
}

void TestSha256::digest_matchesKnownValues()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, piece);

    QCOMPARE(Sha256::hash(bytes), witness(bytes));
    if (bytes == "abc")
        QCOMPARE(Sha256::hash(bytes).toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // Asking for the digest midway changes nothing of what follows.
    Sha256 sha;
    for (qint64 at = 0; at < bytes.size(); at += piece) {
        sha.addData(bytes.constData() + at, qMin<qint64>(piece, bytes.size() - at));
        QCOMPARE(sha.result(), witness(bytes.left(qMin<qint64>(at + piece, bytes.size()))));
        if (bytes.size() > 4096)
            break;
    }
    sha.reset();
    sha.addData(bytes);
    QCOMPARE(sha.result(), witness(bytes));
}

void TestSha256::background_sameDigestWhateverThePieces_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("piece");
    QTest::addColumn<qint64>("restFrom"); // from here on, everything left in one piece

    QTest::addColumn<bool>("fromFile"); // given as ranges of a file holding the bytes

    for (const bool fromFile : {false, true}) {
        const char *how = fromFile ? "file ranges" : "copied";
        QTest::addRow("%s: nothing", how) << qint64(0) << 1 << qint64(-1) << fromFile;
        QTest::addRow("%s: small pieces, never threaded", how)
            << qint64(100000) << 4096 << qint64(-1) << fromFile;
        // Hashed at once first, then on the thread: the order must hold across the switch.
        QTest::addRow("%s: small pieces, then a large one", how)
            << qint64(300000) << 1000 << qint64(200000) << fromFile;
        QTest::addRow("%s: one large piece", how)
            << qint64(1 << 20) << (1 << 20) << qint64(-1) << fromFile;
        // More than the queue holds: the one adding waits for the thread.
        QTest::addRow("%s: 40 MiB in 128 KiB pieces", how)
            << qint64(40 << 20) << (128 << 10) << qint64(-1) << fromFile;
        QTest::addRow("%s: 20 MiB in odd pieces", how)
            << qint64((20 << 20) + 7) << 65537 * 3 << qint64(-1) << fromFile;
    }
}

void TestSha256::background_sameDigestWhateverThePieces()
{
    QFETCH(qint64, size);
    QFETCH(int, piece);
    QFETCH(qint64, restFrom);
    QFETCH(bool, fromFile);

    const QByteArray bytes = pattern(size);
    QTemporaryDir dir;
    std::unique_ptr<FileRangeReader> ranges;
    if (fromFile) {
        QFile file(dir.filePath("fw.bin"));
        QVERIFY(writeAndReopen(file, bytes));
        ranges = FileRangeReader::duplicate(file.handle());
        QVERIFY(ranges);
    }
    BackgroundSha256 sha;
    for (qint64 at = 0; at < size;) {
        const qint64 length =
            restFrom >= 0 && at >= restFrom ? size - at : qMin<qint64>(piece, size - at);
        if (fromFile)
            sha.addFileRange(ranges.get(), at, length);
        else
            sha.addData(bytes.constData() + at, length);
        at += length;
        if (at == length && at < size)
            QCOMPARE(sha.result(), witness(bytes.left(at)));
    }
    QCOMPARE(sha.result(), witness(bytes));
    // Asked twice, the same answer; and the hash goes on from there.
    QCOMPARE(sha.result(), witness(bytes));
    sha.addData("x", 1);
    QCOMPARE(sha.result(), witness(bytes + "x"));
}

void TestSha256::background_manyHashesShareThePool()
{
    // Far more hashes than the pool has threads, fed in turns as uploads side by side are, and
    // some dropped half-way: each digest is its own stream's.
    constexpr int hashes = 24;
    constexpr int piece = 96 * 1024;
    QList<QByteArray> streams;
    std::vector<std::unique_ptr<BackgroundSha256>> shas;
    for (int i = 0; i < hashes; ++i) {
        streams << pattern((2 << 20) + i * 4099).mid(i);
        shas.push_back(std::make_unique<BackgroundSha256>());
    }
    for (qint64 at = 0;; at += piece) {
        bool any = false;
        for (int i = 0; i < hashes; ++i) {
            if (!shas[size_t(i)] || at >= streams.at(i).size())
                continue;
            any = true;
            shas[size_t(i)]->addData(streams.at(i).constData() + at,
                                     qMin<qint64>(piece, streams.at(i).size() - at));
            // Every fifth is dropped with work still queued.
            if (i % 5 == 4 && at >= (1 << 20))
                shas[size_t(i)].reset();
        }
        if (!any)
            break;
    }
    for (int i = 0; i < hashes; ++i)
        if (shas[size_t(i)])
            QCOMPARE(shas[size_t(i)]->result(), witness(streams.at(i)));
}

void TestSha256::background_rangeNotReadWholeLeavesNoDigest_data()
{
    QTest::addColumn<qint64>("pieces");    // 1 MiB pieces given before the file shrinks
    QTest::addColumn<qint64>("shrinkTo");  // the file's size then
    QTest::addColumn<bool>("copiedAfter"); // bytes added by copy once the range failed

    // Small: hashed at once in the caller's thread; large: behind, on the pool.
    QTest::newRow("a small range past the end") << qint64(0) << qint64(0) << false;
    QTest::newRow("queued ranges, the file cut short") << qint64(24) << qint64(3 << 20) << true;
    QTest::newRow("queued ranges, the file emptied") << qint64(24) << qint64(0) << false;
}

void TestSha256::background_rangeNotReadWholeLeavesNoDigest()
{
    QFETCH(qint64, pieces);
    QFETCH(qint64, shrinkTo);
    QFETCH(bool, copiedAfter);

    QTemporaryDir dir;
    const qint64 size = qMax<qint64>(pieces << 20, 4096);
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(pattern(size)), size);
    QVERIFY(file.flush());
    const std::unique_ptr<FileRangeReader> ranges = FileRangeReader::duplicate(file.handle());
    QVERIFY(ranges);

    BackgroundSha256 sha;
    if (pieces == 0) {
        QVERIFY(file.resize(shrinkTo));
        sha.addFileRange(ranges.get(), 0, size);
    } else {
        // The pool cannot have read them all before the file shrinks under it.
        for (qint64 i = 0; i < pieces; ++i)
            sha.addFileRange(ranges.get(), i << 20, 1 << 20);
        QVERIFY(file.resize(shrinkTo));
        sha.addFileRange(ranges.get(), size, 1);
    }
    if (copiedAfter)
        sha.addData(pattern(1 << 20).constData(), 1 << 20);
    QVERIFY(sha.result().isEmpty());
    QVERIFY(sha.failed());
}

void TestSha256::reader_hashesBytesSentFromTheFile()
{
    // Bytes the upload reads and bytes it sends straight from the file, in turns: the digest is
    // of all of them in order, and the reader stands after them.
    QTemporaryDir dir;
    const qint64 size = 5 * 1024 * 1024 + 17;
    const QByteArray bytes = pattern(size);
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(writeAndReopen(file, bytes));

    HashingReader reader(&file);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QVERIFY(reader.zeroCopyHandle() >= 0);
    qint64 at = 0;
    for (bool send = false; at < size; send = !send) {
        const qint64 step = qMin<qint64>(send ? 700 * 1024 + 3 : 4099, size - at);
        QCOMPARE(reader.zeroCopyOffset(), at);
        if (send) {
            QVERIFY(reader.zeroCopySent(step));
        } else {
            QByteArray chunk(step, Qt::Uninitialized);
            QCOMPARE(reader.read(chunk.data(), step), step);
            QCOMPARE(chunk, bytes.mid(at, step));
        }
        at += step;
    }
    char more = 0;
    QCOMPARE(reader.read(&more, 1), qint64(0));
    QCOMPARE(reader.bytesRead(), size);
    QCOMPARE(reader.sha256(), witness(bytes));
}

void TestSha256::reader_withoutDigestOnlyCounts()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(writeAndReopen(file, pattern(300000)));
    HashingReader reader(&file, HashingReader::Digest::None);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QCOMPARE(reader.readAll(), pattern(300000));
    QCOMPARE(reader.bytesRead(), qint64(300000));
    QVERIFY(reader.sha256().isEmpty());
}

void TestSha256::reader_hashesExactlyTheBytesHandedOut_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("startAt");
    QTest::addColumn<qint64>("readUpTo");

    QTest::newRow("whole file") << qint64(300000) << qint64(0) << qint64(300000);
    QTest::newRow("from its position") << qint64(300000) << qint64(1000) << qint64(299000);
    QTest::newRow("stopped midway") << qint64(300000) << qint64(0) << qint64(12345);
    QTest::newRow("empty file") << qint64(0) << qint64(0) << qint64(0);
}

void TestSha256::reader_hashesExactlyTheBytesHandedOut()
{
    QFETCH(qint64, size);
    QFETCH(qint64, startAt);
    QFETCH(qint64, readUpTo);

    QTemporaryDir dir;
    const QByteArray bytes = pattern(size);
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(writeAndReopen(file, bytes));
    QVERIFY(file.seek(startAt));

    HashingReader reader(&file);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    QVERIFY(!reader.isSequential());
    QCOMPARE(reader.size(), size - startAt);

    QByteArray handedOut;
    char chunk[7919];
    while (handedOut.size() < readUpTo) {
        const qint64 n =
            reader.read(chunk, qMin<qint64>(sizeof chunk, readUpTo - handedOut.size()));
        QVERIFY(n > 0);
        handedOut.append(chunk, n);
    }
    if (readUpTo == size - startAt) {
        QCOMPARE(reader.read(chunk, sizeof chunk), qint64(0));
        QVERIFY(reader.atEnd());
    }
    QCOMPARE(handedOut, bytes.mid(startAt, readUpTo));
    QCOMPARE(reader.bytesRead(), readUpTo);
    QCOMPARE(reader.sha256(), witness(handedOut));
}

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
