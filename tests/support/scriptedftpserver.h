#ifndef SCRIPTEDFTPSERVER_H
#define SCRIPTEDFTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A small FTP server inside the test process, on 127.0.0.1, for the answers real servers never
// give: a greeting cut into pieces, 226 before the data connection closes, 227 in odd forms,
// endless lines, silence, a hang-up in the middle of a command. Out of the box it behaves
// like a plain anonymous server (USER/PASS, TYPE, SIZE, EPSV, PASV, ALLO, STOR, RETR, QUIT,
// ABOR, NOOP); a test changes one verb at a time through `handlers`.
class ScriptedFtpServer : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedFtpServer(QObject *parent = nullptr);
    ~ScriptedFtpServer() override;

    [[nodiscard]] bool listen();
    quint16 port() const;

    // Written on connect, one piece per 20 ms so that the client sees separate reads.
    QList<QByteArray> greeting{"220 Scripted server ready\r\n"};
    bool closeAfterGreeting = false;
    // Answers EPSV with 500 when false, so the client falls back to PASV.
    bool epsvSupported = true;
    // Builds the answer to PASV for the data port that is listening.
    std::function<QByteArray(quint16 port)> pasvReply;
    // RETR: send 226 first and close the data connection this many ms later (0: close first).
    int closeDataAfterFinalMs = 0;
    // The final reply of the default STOR and RETR.
    QByteArray transferFinal = "226 Transfer complete\r\n";
    // When set, the receive buffer of data connections (bytes), so a client's writes back up
    // soon when the data is not read.
    int dataReceiveBuffer = 0;

    // Replace the default for one verb; the argument is the rest of the line.
    QHash<QByteArray, std::function<void(const QByteArray &arg)>> handlers;

    // Files served by RETR and stored by STOR.
    QHash<QByteArray, QByteArray> files;

    // Every command line received on any connection, without CRLF.
    QList<QByteArray> commands() const { return m_commands; }
    bool received(const QByteArray &verb) const;
    int connectionCount() const { return m_connections; }

    // For handlers: talk on the current control connection.
    void reply(const QByteArray &bytes);
    void closeControl();
    // Ends the data connection with a reset instead of a close; what was written is flushed
    // first.
    void resetData();
    // The current control connection (else null).
    QTcpSocket *controlSocket() const { return m_control; }
    // The current data connection, once the client has connected it (else null).
    QTcpSocket *dataSocket() const { return m_data; }
    // Runs `then` once the client has opened the data connection (at once if it has).
    void whenDataConnected(std::function<void()> then);

private:
    void onNewConnection();
    void onControlReadyRead();
    void handleLine(const QByteArray &line);
    void openDataListener();
    void store(const QByteArray &name);
    void retrieve(const QByteArray &name);

    QTcpServer *m_server = nullptr;
    QTcpServer *m_dataServer = nullptr;
    QTcpSocket *m_control = nullptr;
    QTcpSocket *m_data = nullptr;
    std::function<void()> m_onData;
    QByteArray m_lineBuffer;
    QList<QByteArray> m_commands;
    int m_connections = 0;
};

#endif // SCRIPTEDFTPSERVER_H
