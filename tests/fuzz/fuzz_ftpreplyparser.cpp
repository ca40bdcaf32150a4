// Fuzz target for the FTP reply parser: whatever bytes a broken or hostile server could put on
// the control connection, cut into reads of varying size, and the passive-mode answers (227,
// 229) read from them. Any broken rule aborts, so libFuzzer keeps the input as a crash.

#include "net/ftpreplyparser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZELKOR_FUZZ_HEAP_PROBE 1
#endif
#endif

namespace {

[[noreturn]] void violated(const char *rule, int line)
{
    std::fprintf(stderr, "fuzz_ftpreplyparser.cpp:%d: rule broken: %s\n", line, rule);
    std::abort();
}

#define FUZZ_CHECK(rule) ((rule) ? void() : violated(#rule, __LINE__))

// An unterminated line may hold one byte more than the limit: the CR of a CRLF cut between
// two reads.
constexpr qsizetype MaxPendingLine = FtpReplyParser::MaxLineLength + 1;
// The complete lines of one reply, as read: its counted length (lines joined by two bytes) plus
// the first line's CRLF.
constexpr qsizetype MaxReplyBytes = FtpReplyParser::MaxReplyLength + 2;

struct Outcome
{
    std::vector<std::pair<int, QString>> replies;
    bool error = false;

    bool operator==(const Outcome &other) const
    {
        return error == other.error && replies == other.replies;
    }
};

// The numbers written in the text, in order: every maximal run of ASCII digits, saturated so
// that long runs stay distinguishable from bytes and ports.
std::vector<quint32> numbersIn(QStringView text)
{
    std::vector<quint32> numbers;
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) {
            ++i;
            continue;
        }
        quint32 value = 0;
        for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i)
            value = std::min<quint32>(value * 10 + (text[i].unicode() - '0'), 1000000);
        numbers.push_back(value);
    }
    return numbers;
}

bool containsInOrder(const std::vector<quint32> &haystack, const std::vector<quint32> &needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Runs the text through both passive-mode readers. The view is built over a buffer of exactly
// the text's size, so a read past its end is seen by AddressSanitizer (a QString would hide it
// behind its terminating NUL).
void checkPassiveReaders(QStringView source)
{
    const std::vector<char16_t> exact(source.utf16(), source.utf16() + source.size());
    const QStringView text(exact.data(), qsizetype(exact.size()));

    if (const auto address = FtpReplyParser::parsePassiveReply(text)) {
        FUZZ_CHECK(address->port >= 1);
        // Six numbers need five commas between them.
        FUZZ_CHECK(text.count(QLatin1Char(',')) >= 5);
        const quint32 ip = address->ipv4;
        const quint16 port = address->port;
        // The four address bytes and the two port bytes are six numbers the server wrote, one
        // after the other; written back in the plainest form they read the same.
        const std::vector<quint32> written{ip >> 24,  (ip >> 16) & 0xff,  (ip >> 8) & 0xff,
                                           ip & 0xff, quint32(port >> 8), quint32(port & 0xff)};
        FUZZ_CHECK(containsInOrder(numbersIn(text), written));
        QStringList fields;
        for (const quint32 n : written)
            fields.append(QString::number(n));
        const auto again = FtpReplyParser::parsePassiveReply(QLatin1Char('(') + fields.join(u',') +
                                                             QLatin1Char(')'));
        FUZZ_CHECK(again && again->ipv4 == ip && again->port == address->port);
    }

    if (const auto port = FtpReplyParser::parseExtendedPassiveReply(text)) {
        FUZZ_CHECK(*port >= 1);
        FUZZ_CHECK(containsInOrder(numbersIn(text), {quint32(*port)}));
        FUZZ_CHECK(text.contains(QLatin1Char('(')) && text.contains(QLatin1Char(')')));
        const auto again =
            FtpReplyParser::parseExtendedPassiveReply(QStringLiteral("(|||%1|)").arg(*port));
        FUZZ_CHECK(again && *again == *port);
    }
}

void checkReply(const FtpReply &reply)
{
    FUZZ_CHECK(reply.code >= 100 && reply.code <= 599);
    // Every byte of the text came from the counted lines, and no UTF-8 sequence decodes to
    // more UTF-16 units than it has bytes.
    FUZZ_CHECK(reply.text.size() <= FtpReplyParser::MaxReplyLength);
    FUZZ_CHECK(!reply.text.contains(QChar(u'\0')));
    checkPassiveReaders(reply.text);
}

// After an error the parser must hold on to it and ignore what follows, without buffering it.
void checkErrorLatches(FtpReplyParser &parser)
{
    static const QByteArray more = QByteArray(64 * 1024, 'a') + "\r\n200 OK\r\n";
    const QString error = parser.errorString();
#ifdef ZELKOR_FUZZ_HEAP_PROBE
    const size_t heapBefore = __sanitizer_get_current_allocated_bytes();
#endif
    for (qsizetype pos = 0; pos < more.size(); pos += 4096)
        parser.feed(QByteArrayView(more).sliced(pos, std::min<qsizetype>(4096, more.size() - pos)));
#ifdef ZELKOR_FUZZ_HEAP_PROBE
    const size_t heapAfter = __sanitizer_get_current_allocated_bytes();
    FUZZ_CHECK(heapAfter <= heapBefore + 4096);
#endif
    FUZZ_CHECK(parser.hasError());
    FUZZ_CHECK(parser.errorString() == error);
    FUZZ_CHECK(!parser.hasReply());
}

// Feeds the input in pieces of pieceLength(i) bytes, collecting replies after every read and
// checking the bounds against what has been fed so far.
template <typename PieceLength> Outcome feedInPieces(QByteArrayView input, PieceLength pieceLength)
{
    FtpReplyParser parser;
    Outcome outcome;
    QString firstError;
    // Stream offsets, just past an LF. Within one read the exact LF that ends a reply is not
    // known, so each is taken at the end that makes the bound checks below the weakest: they
    // never fire on a correct parser, and with short reads they are nearly exact.
    qsizetype lineStart = 0;  // the last LF fed
    qsizetype replyStart = 0; // the last LF that may have ended the last reply given out
    qsizetype pos = 0;

    for (size_t i = 0; pos < input.size(); ++i) {
        const qsizetype count = std::min<qsizetype>(pieceLength(i), input.size() - pos);
        const QByteArrayView piece = input.sliced(pos, count);
        const bool failedBefore = parser.hasError();
        const size_t repliesBefore = outcome.replies.size();

        parser.feed(piece);
        pos += count;
        while (parser.hasReply()) {
            const FtpReply reply = parser.takeReply();
            checkReply(reply);
            outcome.replies.emplace_back(reply.code, reply.text);
        }

        if (failedBefore) {
            FUZZ_CHECK(parser.hasError());
            FUZZ_CHECK(parser.errorString() == firstError);
            FUZZ_CHECK(outcome.replies.size() == repliesBefore);
            continue;
        }
        if (parser.hasError()) {
            firstError = parser.errorString();
            FUZZ_CHECK(!firstError.isEmpty());
            continue;
        }

        qsizetype firstLf = -1;
        qsizetype lastLf = -1;
        for (qsizetype k = 0; k < count; ++k) {
            if (piece[k] == '\n') {
                if (firstLf < 0)
                    firstLf = pos - count + k + 1;
                lastLf = pos - count + k + 1;
            }
        }
        // No line and no reply held beyond its limit: the bytes of complete lines not yet given
        // out, of the first reply given out in this read, and of the unterminated line.
        if (lastLf >= 0)
            lineStart = lastLf;
        if (outcome.replies.size() > repliesBefore) {
            FUZZ_CHECK(firstLf - replyStart <= MaxReplyBytes);
            replyStart = lineStart;
        }
        FUZZ_CHECK(lineStart - replyStart <= MaxReplyBytes);
        FUZZ_CHECK(pos - lineStart <= MaxPendingLine);
    }

    outcome.error = parser.hasError();
    if (outcome.error)
        checkErrorLatches(parser);

    // Whatever was half read, a reset parser starts clean.
    parser.reset();
    FUZZ_CHECK(!parser.hasError() && !parser.hasReply());
    parser.feed("200 OK\r\n");
    FUZZ_CHECK(parser.hasReply());
    const FtpReply fresh = parser.takeReply();
    FUZZ_CHECK(fresh.code == 200 && fresh.text == QLatin1String("OK"));
    FUZZ_CHECK(!parser.hasReply() && !parser.hasError());
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    const Outcome whole =
        feedInPieces(input, [&](size_t) { return qMax<qsizetype>(input.size(), 1); });

    // The first bytes of the input choose the cuts, so the fuzzer steers them while the seeds
    // stay plain text. Bytes below 0x80 give short reads of 1-13 bytes, which split every CRLF
    // somewhere; higher bytes give long reads (up to about 64 KiB) that land on half-filled
    // lines and cross the length limits in one step.
    const qsizetype scheduleLength = std::min<qsizetype>(input.size(), 8);
    const Outcome cut = feedInPieces(input, [&](size_t i) -> qsizetype {
        const auto b = static_cast<uint8_t>(input[qsizetype(i % size_t(scheduleLength))]);
        return b < 0x80 ? 1 + b % 13 : 1 + qsizetype(b & 0x7f) * 512;
    });
    FUZZ_CHECK(cut == whole);

    if (size <= 1024) {
        const Outcome bytewise = feedInPieces(input, [](size_t) { return qsizetype(1); });
        FUZZ_CHECK(bytewise == whole);
    }

    checkPassiveReaders(QString::fromLatin1(input.data(), input.size()));
    checkPassiveReaders(QString::fromUtf8(input));
    return 0;
}
