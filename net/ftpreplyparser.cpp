/*
 * Turns the bytes of an FTP control connection into complete replies, and reads the data port out
 * of the text of passive-mode replies. feed() cuts the stream into lines, holding an unfinished
 * one between calls, and passes each to processLine(), which queues a single-line reply at once
 * and gathers a multi-line one until its closing line. takeReply() hands replies out oldest first.
 * The first violation goes through fail() and stops feed() until reset(); replies completed before
 * it stay queued. The two passive-mode parsers use none of this state.
 */
#include "ftpreplyparser.h"

#include <cstring>

namespace {

// First digit 1-5, second 0-5, third 0-9 (RFC 959, 4.2.1).
bool isReplyCode(const char *p)
{
    return p[0] >= '1' && p[0] <= '5' && p[1] >= '0' && p[1] <= '5' && p[2] >= '0' && p[2] <= '9';
}

// Valid only for three bytes that passed isReplyCode(): "227" gives 2 * 100 + 2 * 10 + 7.
int replyCode(const char *p)
{
    return (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
}

bool isDigit(QChar c)
{
    // ASCII digits only: QChar::isDigit() also accepts other scripts' digits, which readNumber()
    // would turn into wrong values.
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads up to maxDigits decimal digits at text[pos]; nullopt when there is none or more follow.
std::optional<uint> readNumber(QStringView text, qsizetype &pos, int maxDigits)
{
    uint value = 0;
    int digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
        // Callers allow at most 5 digits, so the value stays within 99999 and cannot overflow.
        if (++digits > maxDigits)
            return std::nullopt;
        value = value * 10 + uint(text[pos].unicode() - '0');
        ++pos;
    }
    if (digits == 0)
        return std::nullopt;
    return value;
}

} // namespace

void FtpReplyParser::feed(QByteArrayView bytes)
{
    const char *p = bytes.data();
    const char *end = p + bytes.size();
    while (p < end && !hasError()) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *stop = newline ? newline : end;
        const qsizetype count = stop - p;
        if (std::memchr(p, '\0', size_t(count))) {
            fail(QStringLiteral("NUL byte in reply"));
            return;
        }
        // +1 leaves room for the CR of a CRLF split across reads.
        if (m_line.size() + count > MaxLineLength + 1) {
            fail(QStringLiteral("reply line too long"));
            return;
        }
        // The length was checked before this append, so a line that never ends cannot grow m_line
        // without bound.
        m_line.append(p, count);
        p = stop;
        if (!newline)
            return;
        ++p;
        // Tested on m_line, not on the new bytes, since the CR may have come with an earlier call.
        // A bare LF ends a line too.
        if (m_line.endsWith('\r'))
            m_line.chop(1);
        // Catches a line of MaxLineLength + 1 bytes whose last byte was no CR; the check above let
        // it through.
        if (m_line.size() > MaxLineLength) {
            fail(QStringLiteral("reply line too long"));
            return;
        }
        const QByteArray line = m_line;
        m_line.clear();
        processLine(line);
    }
}

void FtpReplyParser::processLine(const QByteArray &line)
{
    const char *s = line.constData();
    // "nnn" alone or "nnn<sep>..." with the code at the start.
    const bool coded = line.size() >= 3 && isReplyCode(s);
    // A bare "226" counts as "226 " with empty text, so it can also close a multi-line reply.
    const char sep = line.size() > 3 ? s[3] : ' ';

    if (!m_inMultiLine) {
        if (!coded || (sep != ' ' && sep != '-')) {
            fail(QStringLiteral("malformed reply line"));
            return;
        }
        const QString text = QString::fromUtf8(line.mid(4));
        if (sep == ' ') {
            m_replies.append(FtpReply{replyCode(s), text});
            return;
        }
        m_inMultiLine = true;
        m_multiLineCode = replyCode(s);
        m_multiLineText = text;
        m_multiLineBytes = line.size();
        return;
    }

    // Counts raw bytes with 2 for the line break: "211-Features" (12) and then " UTF8" (5 + 2)
    // make 19.
    m_multiLineBytes += line.size() + 2;
    if (m_multiLineBytes > MaxReplyLength) {
        fail(QStringLiteral("multi-line reply too long"));
        return;
    }
    // Inner lines may start with any code, even ours followed by '-': only "nnn " with the
    // opening code ends the reply.
    const bool sameCode = coded && replyCode(s) == m_multiLineCode;
    if (sameCode && sep == ' ') {
        m_multiLineText += QStringLiteral("\r\n") + QString::fromUtf8(line.mid(4));
        m_replies.append(FtpReply{m_multiLineCode, m_multiLineText});
        m_inMultiLine = false;
        m_multiLineText.clear();
        m_multiLineBytes = 0;
        return;
    }
    // Under an open 211, "211-SIZE" adds "SIZE", while "220 x" is kept whole.
    m_multiLineText +=
        QStringLiteral("\r\n") + QString::fromUtf8(sameCode && sep == '-' ? line.mid(4) : line);
}

FtpReply FtpReplyParser::takeReply()
{
    if (m_replies.isEmpty())
        return {};
    return m_replies.takeFirst();
}

void FtpReplyParser::reset()
{
    m_line.clear();
    m_inMultiLine = false;
    m_multiLineCode = 0;
    m_multiLineText.clear();
    m_multiLineBytes = 0;
    m_replies.clear();
    m_error.clear();
}

void FtpReplyParser::fail(const QString &why)
{
    // The stream cannot be trusted past this point; drop what is half read.
    m_error = why;
    m_line.clear();
    m_line.squeeze();
    m_multiLineText.clear();
    m_inMultiLine = false;
}

std::optional<FtpReplyParser::PassiveAddress> FtpReplyParser::parsePassiveReply(QStringView text)
{
    // Servers write "Entering Passive Mode (h1,h2,h3,h4,p1,p2)" or leave the parentheses out,
    // so the numbers start at the first digit of the text.
    qsizetype pos = 0;
    while (pos < text.size() && !isDigit(text[pos]))
        ++pos;
    if (pos == text.size())
        return std::nullopt;
    const bool parenthesised = pos > 0 && text[pos - 1] == QLatin1Char('(');

    uint numbers[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != QLatin1Char(','))
                return std::nullopt;
            ++pos;
            // Spaces are accepted after a comma, not before one.
            while (pos < text.size() && text[pos] == QLatin1Char(' '))
                ++pos;
        }
        const std::optional<uint> n = readNumber(text, pos, 3);
        if (!n || *n > 255)
            return std::nullopt;
        numbers[i] = *n;
    }
    if (parenthesised && (pos >= text.size() || text[pos] != QLatin1Char(')')))
        return std::nullopt;
    // A seventh number means this was not an address and port.
    if (!parenthesised && pos < text.size() && text[pos] == QLatin1Char(','))
        return std::nullopt;

    PassiveAddress address;
    address.ipv4 = (numbers[0] << 24) | (numbers[1] << 16) | (numbers[2] << 8) | numbers[3];
    // Both parts are at most 255, so the result fits 16 bits: 19,137 gives 19 * 256 + 137 = 5001.
    address.port = quint16(numbers[4] * 256 + numbers[5]);
    if (address.port == 0)
        return std::nullopt;
    return address;
}

// Takes the port from text such as "(|||50021|)"; whatever follows the closing parenthesis is
// ignored.
std::optional<quint16> FtpReplyParser::parseExtendedPassiveReply(QStringView text)
{
    const qsizetype open = text.indexOf(QLatin1Char('('));
    if (open < 0)
        return std::nullopt;
    qsizetype pos = open + 1;
    // "(<d><d><d>port<d>)": network protocol and address are left empty by RFC 2428.
    if (pos + 3 > text.size())
        return std::nullopt;
    const QChar delimiter = text[pos];
    // A digit as delimiter could not be told from the port's own digits.
    if (delimiter.unicode() < 33 || delimiter.unicode() > 126 || isDigit(delimiter))
        return std::nullopt;
    for (int i = 0; i < 3; ++i, ++pos) {
        if (text[pos] != delimiter)
            return std::nullopt;
    }
    const std::optional<uint> port = readNumber(text, pos, 5);
    // Five digits reach 99999, so the range must be checked before the cast to quint16 cuts the
    // value.
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    if (pos + 1 >= text.size() || text[pos] != delimiter || text[pos + 1] != QLatin1Char(')'))
        return std::nullopt;
    return quint16(*port);
}
