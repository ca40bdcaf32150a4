// Fuzz target for the control connection's reply path, without a socket: whatever bytes a
// broken or hostile server sends, cut into reads of varying size, while a scripted sequence of
// commands goes out the way the client sends them (the next one as soon as the last one has
// its final reply, or only after the read that carried it, while more bytes may already wait).
// Any broken rule aborts, so libFuzzer keeps the input as a crash.
//
// Rules:
// - a reply whose first byte was read before its command went out is never taken in step;
// - a reply that began after its command went out, with nothing read before it, is;
// - once a handler drops the connection, no reply of the old bytes is handed on;
// - after a parser error nothing more is handed on;
// - the replies are those of the parser reading the bytes one at a time.

#include "net/ftpcontrolchannel.h"
#include "net/ftpreplyparser.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void violated(const char *rule, int line)
{
    std::fprintf(stderr, "fuzz_ftpcontrolchannel.cpp:%d: rule broken: %s\n", line, rule);
    std::abort();
}

#define FUZZ_CHECK(rule) ((rule) ? void() : violated(#rule, __LINE__))

// One reply as a parser reading byte by byte sees it: where its first pending byte was and
// where it ended (stream offsets just past the byte).
struct Span
{
    int code = 0;
    qsizetype start = 0;
    qsizetype end = 0;
};

struct Reference
{
    std::vector<Span> replies;
    // Offset just past the byte that broke the parser, or -1.
    qsizetype errorAt = -1;
};

Reference readByteByByte(QByteArrayView input)
{
    Reference ref;
    FtpReplyParser parser;
    qsizetype start = -1;
    for (qsizetype i = 0; i < input.size(); ++i) {
        const bool pendingBefore = parser.hasPendingInput();
        parser.feed(input.sliced(i, 1));
        if (parser.hasError()) {
            ref.errorAt = i + 1;
            break;
        }
        // A blank line between replies leaves nothing pending: the reply starts at the byte
        // after which input stays pending until it completes.
        if (!pendingBefore && parser.hasPendingInput())
            start = i;
        if (parser.hasReply()) {
            const FtpReply reply = parser.takeReply();
            FUZZ_CHECK(!parser.hasReply());
            ref.replies.push_back(Span{reply.code, start, i + 1});
            start = -1;
        } else if (!parser.hasPendingInput()) {
            start = -1;
        }
    }
    return ref;
}

constexpr int ScriptLength = 6;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses how commands go out, the next up to 8 the read sizes; the rest is
    // what the server sends.
    const uint8_t mode = data[0];
    const qsizetype scheduleLength = std::min<qsizetype>(qsizetype(size) - 1, 8);
    const QByteArrayView schedule(reinterpret_cast<const char *>(data) + 1, scheduleLength);
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);

    const Reference ref = readByteByByte(input);

    FtpControlChannel channel(nullptr);
    // Bit 0: the next command goes out only after the read that finished the last one, not
    // from inside its handler. Bit 1: it goes out while the next read already waits unread.
    const bool deferred = mode & 1;
    const bool unreadWaits = mode & 2;
    // The client drops the connection on an out-of-step reply unless bit 2 says to go on
    // reading regardless, which shows more replies to the rules.
    const bool dropOnOutOfStep = !(mode & 4);

    int written = 0;    // commands written so far (the first one before any byte)
    bool owed = false;  // a written command still waits for its final reply
    bool fresh = false; // no reply has come since the last write
    qsizetype fed = 0;  // bytes fed to the channel
    qsizetype writtenAt = 0;
    size_t taken = 0; // replies handed on
    bool dropped = false;
    bool errored = false;
    bool finishedInRead = false;

    auto write = [&](qsizetype bytesBefore, bool unread) {
        channel.wrote(unread);
        writtenAt = bytesBefore;
        ++written;
        owed = true;
        fresh = true;
    };
    write(0, false);

    const auto onReply = [&](const FtpReply &reply, bool outOfStep) {
        FUZZ_CHECK(!dropped && !errored);
        FUZZ_CHECK(taken < ref.replies.size());
        const Span &span = ref.replies[taken];
        FUZZ_CHECK(reply.code == span.code);
        const qsizetype previousEnd = taken > 0 ? ref.replies[taken - 1].end : 0;
        ++taken;
        if (!fresh) {
            // Only the first reply after a write can be out of step.
            FUZZ_CHECK(!outOfStep);
        } else {
            fresh = false;
            // Did it begin before the command went out?
            if (span.start < writtenAt)
                FUZZ_CHECK(outOfStep);
            if (writtenAt == previousEnd)
                FUZZ_CHECK(!outOfStep);
        }
        if (outOfStep && dropOnOutOfStep) {
            channel.drop();
            dropped = true;
            return;
        }
        if (!owed || reply.code < 200)
            return;
        owed = false;
        if (written >= ScriptLength)
            return;
        if (deferred)
            finishedInRead = true;
        else
            write(fed, false);
    };
    const auto onError = [&](const QString &why) {
        FUZZ_CHECK(!why.isEmpty());
        FUZZ_CHECK(!errored);
        errored = true;
    };

    // Bytes below 0x80 give short reads of 1-13 bytes, higher bytes long ones (up to 64 KiB).
    const auto readSize = [&](size_t i) -> qsizetype {
        const auto b = static_cast<uint8_t>(schedule[qsizetype(i % size_t(scheduleLength))]);
        return b < 0x80 ? 1 + b % 13 : 1 + qsizetype(b & 0x7f) * 512;
    };
    for (size_t i = 0; fed < input.size() && !dropped; ++i) {
        const qsizetype count = std::min<qsizetype>(readSize(i), input.size() - fed);
        const QByteArrayView piece = input.sliced(fed, count);
        // Everything of this read is in the parser before its first reply is handed on.
        fed += count;
        const bool more = channel.receive(piece, onReply, onError);
        FUZZ_CHECK(more == !errored);
        if (errored) {
            FUZZ_CHECK(ref.errorAt >= 0 && ref.errorAt <= fed);
            // Latched: nothing more is handed on.
            FUZZ_CHECK(!channel.receive("200 OK\r\n", onReply, onError));
            break;
        }
        if (finishedInRead && !dropped) {
            finishedInRead = false;
            // The next read may already wait in the transport when the command goes out.
            const qsizetype next = std::min<qsizetype>(readSize(i + 1), input.size() - fed);
            const bool unread = unreadWaits && next > 0;
            write(unread ? fed + next : fed, unread);
        }
    }

    if (!dropped && !errored) {
        // Every reply the bytes complete was handed on, and no error was missed.
        FUZZ_CHECK(taken == ref.replies.size());
        FUZZ_CHECK(ref.errorAt < 0);
    }
    if (dropped) {
        // A dropped connection starts clean.
        size_t after = 0;
        FUZZ_CHECK(channel.receive(
            "220 Ready\r\n",
            [&](const FtpReply &reply, bool outOfStep) {
                FUZZ_CHECK(reply.code == 220 && !outOfStep);
                ++after;
            },
            onError));
        FUZZ_CHECK(after == 1);
    }
    return 0;
}
