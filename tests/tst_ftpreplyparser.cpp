// The reply parser on its own: replies cut anywhere, hostile input bounded, passive answers.

#include "net/ftpreplyparser.h"

#include <QTest>

// Checks FTP reply parsing from outside, through tables of input and expected result. The stream
// tests go through parse(), which feeds the same bytes in several cuts to a fresh parser and
// collects codes, texts and the final error state, so a result that depends on read boundaries
// shows up as a mismatch. One test holds a parser itself to follow its error state across reset().
// The passive tests need no parser object: they hand reply text to static functions and compare
// the optional result.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// What one run over an input gave. Codes and texts grow together, so the same index in both
// belongs to the same reply.
struct Parsed
{
    QList<int> codes;
    QStringList texts;
    bool error = false;
};

// Feeds `input` in pieces of `step` bytes (0 = all at once) and collects every reply.
Parsed parse(const QByteArray &input, int step)
{
    FtpReplyParser parser;
    Parsed result;
    // Ten bytes at step 7 are fed as 7 and then 3, the last piece being trimmed by qMin. For an
    // empty input the piece is 1, but the loop does not run and feed() is not called.
    const int piece = step > 0 ? step : int(qMax<qsizetype>(input.size(), 1));
    for (qsizetype pos = 0; pos < input.size(); pos += piece) {
        parser.feed(
            QByteArrayView(input.constData() + pos, qMin<qsizetype>(piece, input.size() - pos)));
        // One feed can complete several replies, so the parser is drained before more bytes go in.
        // It is drained after an error too, which is how replies completed ahead of the bad bytes
        // still get counted.
        while (parser.hasReply()) {
            const FtpReply reply = parser.takeReply();
            result.codes.append(reply.code);
            result.texts.append(reply.text);
        }
    }
    // Asked once at the end, which relies on an error staying set through later feeds.
    result.error = parser.hasError();
    return result;
}

} // namespace

class TestFtpReplyParser : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the function ending in _data first and then calls the test of the same name
    // once per row.
    void replies_data();
    void replies();
    void malformedInput_isAnError_data();
    void malformedInput_isAnError();
    void errorLatches_untilReset();
    void passiveReply_data();
    void passiveReply();
    void extendedPassiveReply_data();
    void extendedPassiveReply();
};

void TestFtpReplyParser::replies_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("single line") << QByteArray("220 Ready\r\n") << QList<int>{220}
                                 << QStringList{"Ready"};
    QTest::newRow("bare LF") << QByteArray("200 OK\n") << QList<int>{200} << QStringList{"OK"};
    // A code with neither separator nor text is a full reply with an empty text.
    QTest::newRow("code alone") << QByteArray("200\r\n") << QList<int>{200} << QStringList{""};
    QTest::newRow("two replies in one read")
        << QByteArray("331 Password\r\n230 In\r\n") << QList<int>{331, 230}
        << QStringList{"Password", "In"};
    // The code and its hyphen or space are cut from the lines that carry them, while the inner
    // line keeps its leading space. The parts are joined with CRLF.
    QTest::newRow("multi-line") << QByteArray(
                                       "230-Welcome\r\n inner line\r\n230-more\r\n230 Done\r\n")
                                << QList<int>{230}
                                << QStringList{"Welcome\r\n inner line\r\nmore\r\nDone"};
    // Only "nnn " with the opening code ends a multi-line reply.
    QTest::newRow("multi-line with other codes inside")
        << QByteArray("214-Help\r\n200 not the end\r\n214-still\r\n214 End\r\n") << QList<int>{214}
        << QStringList{"Help\r\n200 not the end\r\nstill\r\nEnd"};
    // Neither a reply nor an error: the parser holds the bytes until the rest comes.
    QTest::newRow("incomplete line waits")
        << QByteArray("220 Rea") << QList<int>{} << QStringList{};
    QTest::newRow("incomplete multi-line waits")
        << QByteArray("220-Hello\r\n220-there\r\n") << QList<int>{} << QStringList{};
    // At step 1 the two bytes c3 bc of one character arrive in different feeds, so decoding each
    // piece by itself would spoil the text.
    QTest::newRow("utf-8 text") << QByteArray("257 \"/m\xc3\xbcnchen\"\r\n") << QList<int>{257}
                                << QStringList{QString::fromUtf8("\"/m\xc3\xbcnchen\"")};
    // The limit counts the code and the space but not the line end: 4 bytes of "200 " and
    // MaxLineLength - 4 of text make exactly MaxLineLength.
    const QByteArray longest(FtpReplyParser::MaxLineLength - 4, 'x');
    QTest::newRow("longest line allowed") << QByteArray("200 " + longest + "\r\n")
                                          << QList<int>{200} << QStringList{QString(longest)};
}

void TestFtpReplyParser::replies()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<int>, codes);
    QFETCH(QStringList, texts);

    // Every cut of the stream must give the same replies: whole, byte by byte, and odd pieces
    // that split the CRLF pairs.
    for (int step : {0, 1, 2, 3, 7}) {
        const Parsed parsed = parse(input, step);
        QVERIFY2(!parsed.error, qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(parsed.codes, codes);
        QCOMPARE(parsed.texts, texts);
    }
}

void TestFtpReplyParser::malformedInput_isAnError_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("repliesBefore");

    // The length is given because the constructor would otherwise stop at the NUL: 7 bytes before
    // it, the NUL itself and 4 after it make 12.
    QTest::newRow("NUL in a line") << QByteArray("220 Rea\0dy\r\n", 12) << 0;
    // No line end follows the NUL, so the error must come without waiting for one.
    QTest::newRow("NUL after a good reply") << QByteArray("200 OK\r\n2\0", 10) << 1;
    QTest::newRow("text instead of a code") << QByteArray("hello\r\n") << 0;
    QTest::newRow("empty line") << QByteArray("\r\n") << 0;
    QTest::newRow("first digit out of range") << QByteArray("620 x\r\n") << 0;
    // The first digit is fine here, so it is the 6 in second place that must be caught.
    QTest::newRow("second digit out of range") << QByteArray("260 x\r\n") << 0;
    QTest::newRow("short code") << QByteArray("22\r\n") << 0;
    QTest::newRow("bad separator") << QByteArray("220xReady\r\n") << 0;
    QTest::newRow("garbage after a good reply") << QByteArray("200 OK\r\n\xff\xfe\r\n") << 1;
    // There is no line end at all, so the limit has to act on an unfinished line. A check made on
    // complete lines alone would let the buffer grow without bound.
    QTest::newRow("endless line") << QByteArray("220 " +
                                                QByteArray(FtpReplyParser::MaxLineLength * 4, 'a'))
                                  << 0;
    // 4 + (MaxLineLength - 3) is MaxLineLength + 1, the smallest length that must fail.
    QTest::newRow("line one byte too long")
        << QByteArray("200 " + QByteArray(FtpReplyParser::MaxLineLength - 3, 'a') + "\r\n") << 0;
    // Each line starts with "220-", so none of them closes the reply, and the total grows until it
    // passes MaxReplyLength.
    QByteArray endless("220-start\r\n");
    while (endless.size() <= FtpReplyParser::MaxReplyLength)
        endless += "220-another line of a reply that never ends\r\n";
    QTest::newRow("endless multi-line reply") << endless << 0;
}

void TestFtpReplyParser::malformedInput_isAnError()
{
    QFETCH(QByteArray, input);
    QFETCH(int, repliesBefore);

    // Step 0 puts a good reply and the bad bytes after it into one feed, step 1 into separate
    // ones. The number of replies delivered must be the same.
    for (int step : {0, 1, 5}) {
        const Parsed parsed = parse(input, step);
        QVERIFY2(parsed.error, qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(parsed.codes.size(), repliesBefore);
    }
}

void TestFtpReplyParser::errorLatches_untilReset()
{
    FtpReplyParser parser;
    parser.feed("junk\r\n");
    QVERIFY(parser.hasError());
    QVERIFY(!parser.errorString().isEmpty());
    // Good bytes after an error do not make the stream trustworthy again.
    parser.feed("200 OK\r\n");
    QVERIFY(!parser.hasReply());

    parser.reset();
    QVERIFY(!parser.hasError());
    // The same bytes that gave no reply above give one now, so nothing of the junk line may linger
    // after reset().
    parser.feed("200 OK\r\n");
    QVERIFY(parser.hasReply());
    QCOMPARE(parser.takeReply().code, 200);
}

// The last two numbers are the high and low byte of the port: 4,1 is 4 * 256 + 1 = 1025 and 195,80
// is 49920 + 80 = 50000. The address is packed with its first number in the top byte, so 127,0,0,1
// becomes 0x7f000001.
void TestFtpReplyParser::passiveReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("ipv4");
    QTest::addColumn<int>("port");

    QTest::newRow("parentheses") << "Entering Passive Mode (127,0,0,1,4,1)." << true << 0x7f000001u
                                 << 1025;
    QTest::newRow("no parentheses")
        << "Entering Passive Mode 127,0,0,1,195,80" << true << 0x7f000001u << 50000;
    QTest::newRow("equals sign") << "Entering Passive Mode =127,0,0,2,0,21" << true << 0x7f000002u
                                 << 21;
    QTest::newRow("spaces after commas")
        << "Passive (127, 0, 0, 1, 255, 255)" << true << 0x7f000001u << 65535;
    QTest::newRow("number above 255")
        << "Entering Passive Mode (127,0,0,256,4,1)" << false << 0u << 0;
    QTest::newRow("port byte above 255")
        << "Entering Passive Mode (127,0,0,1,4,300)" << false << 0u << 0;
    // The value 127 would be in range; the number is refused for its length.
    QTest::newRow("four digits") << "Entering Passive Mode (0127,0,0,1,4,1)" << false << 0u << 0;
    QTest::newRow("port zero") << "Entering Passive Mode (127,0,0,1,0,0)" << false << 0u << 0;
    QTest::newRow("five numbers") << "Entering Passive Mode (127,0,0,1,4)" << false << 0u << 0;
    // Must not pass as six good numbers with something left over.
    QTest::newRow("seven numbers") << "Entering Passive Mode 127,0,0,1,4,1,9" << false << 0u << 0;
    QTest::newRow("unclosed parenthesis")
        << "Entering Passive Mode (127,0,0,1,4,1" << false << 0u << 0;
    QTest::newRow("no numbers") << "Entering Passive Mode" << false << 0u << 0;
    QTest::newRow("empty") << "" << false << 0u << 0;
    QTest::newRow("negative") << "Entering Passive Mode (127,0,0,1,-4,1)" << false << 0u << 0;
}

void TestFtpReplyParser::passiveReply()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    const auto address = FtpReplyParser::parsePassiveReply(text);
    QCOMPARE(address.has_value(), valid);
    if (valid) {
        // Refused rows carry 0 in these columns as a filler, so they are compared for valid rows
        // alone.
        QFETCH(quint32, ipv4);
        QFETCH(int, port);
        QCOMPARE(address->ipv4, ipv4);
        QCOMPARE(int(address->port), port);
    }
}

void TestFtpReplyParser::extendedPassiveReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // 0: must be refused

    QTest::newRow("usual form") << "Entering Extended Passive Mode (|||6446|)" << 6446;
    QTest::newRow("other delimiter") << "Entering Extended Passive Mode (!!!21!)" << 21;
    QTest::newRow("highest port") << "(|||65535|)" << 65535;
    QTest::newRow("port zero") << "(|||0|)" << 0;
    // Cut to 16 bits, 65536 would become 0 and the 100000 of the next row would pass as 34464, so
    // the range has to be checked on the full number.
    QTest::newRow("port too big") << "(|||65536|)" << 0;
    QTest::newRow("six digits") << "(|||100000|)" << 0;
    QTest::newRow("mixed delimiters") << "(|!|6446|)" << 0;
    // The first two fields must be empty; filled in, they are refused even when well formed.
    QTest::newRow("address given") << "(|1|127.0.0.1|6446|)" << 0;
    QTest::newRow("no closing delimiter") << "(|||6446)" << 0;
    QTest::newRow("no closing parenthesis") << "(|||6446|" << 0;
    QTest::newRow("digit as delimiter") << "(111222)" << 0;
    QTest::newRow("no port") << "(||||)" << 0;
    QTest::newRow("no parenthesis") << "Entering Extended Passive Mode |||6446|" << 0;
    QTest::newRow("truncated") << "(||" << 0;
}

void TestFtpReplyParser::extendedPassiveReply()
{
    QFETCH(QString, text);
    QFETCH(int, port);

    const auto parsed = FtpReplyParser::parseExtendedPassiveReply(text);
    // Zero can stand for refusal in the table because port zero is itself refused.
    QCOMPARE(parsed.has_value(), port != 0);
    if (parsed)
        QCOMPARE(int(*parsed), port);
}

QTEST_GUILESS_MAIN(TestFtpReplyParser)
#include "tst_ftpreplyparser.moc"
