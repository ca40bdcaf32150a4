#ifndef FTPREPLYPARSER_H
#define FTPREPLYPARSER_H

// Splits the bytes of an FTP control connection into replies (RFC 959, section 4.2) and reads
// the addresses of passive-mode answers: 227 (RFC 959) and 229 (RFC 2428). No sockets here, so
// it can be tested and fuzzed on its own; it needs QtCore only.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

struct FtpReply
{
    int code = 0;
    // The text after the code; the lines of a multi-line reply are joined by CRLF, without
    // their "nnn-" prefixes.
    QString text;
};

class FtpReplyParser
{
public:
    // Longest line and longest multi-line reply accepted; anything longer is a protocol error,
    // so a hostile or broken server cannot make us buffer without end.
    static constexpr qsizetype MaxLineLength = 8 * 1024;
    static constexpr qsizetype MaxReplyLength = 64 * 1024;

    // Consumes every byte. Once an error has been seen, further bytes are ignored until reset().
    void feed(QByteArrayView bytes);

    [[nodiscard]] bool hasReply() const { return !m_replies.isEmpty(); }
    // The oldest complete reply; only valid when hasReply().
    [[nodiscard]] FtpReply takeReply();

    // Bytes fed but not yet taken as replies: queued replies or the start of one.
    [[nodiscard]] bool hasPendingInput() const
    {
        return hasReply() || !m_line.isEmpty() || m_inMultiLine;
    }

    [[nodiscard]] bool hasError() const { return !m_error.isEmpty(); }
    [[nodiscard]] QString errorString() const { return m_error; }

    // Forgets everything, for a new connection.
    void reset();

    struct PassiveAddress
    {
        quint32 ipv4 = 0;
        quint16 port = 0;
    };
    // Reads "h1,h2,h3,h4,p1,p2" from the text of a 227 reply, with or without parentheses
    // around it. Every number must be 0..255 and the port non-zero.
    [[nodiscard]] static std::optional<PassiveAddress> parsePassiveReply(QStringView text);
    // Reads the port from the text of a 229 reply: "(|||port|)", where '|' may be any printable
    // delimiter used consistently (RFC 2428); the port must be 1..65535.
    [[nodiscard]] static std::optional<quint16> parseExtendedPassiveReply(QStringView text);

private:
    void processLine(const QByteArray &line);
    void fail(const QString &why);

    QByteArray m_line;
    bool m_inMultiLine = false;
    int m_multiLineCode = 0;
    QString m_multiLineText;
    qsizetype m_multiLineBytes = 0;
    QList<FtpReply> m_replies;
    QString m_error;
};

#endif // FTPREPLYPARSER_H
