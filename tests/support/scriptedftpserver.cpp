/*
 * Plays the server side of FTP on the test's own event loop, one control connection at a time.
 * Incoming bytes are cut into lines, each line is recorded, and then either a test's handler or
 * the built-in answer for its verb runs. EPSV and PASV open a fresh data listener; STOR and RETR
 * wait until the client has connected to it and then move bytes between that socket and `files`.
 * Since everything runs on signals and timers, the test has to keep the event loop turning.
 */
#include "scriptedftpserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "rawsocketoption.h"

namespace {

// Piece i goes out i * 20 ms after the connect, so three pieces leave at 0, 20 and 40 ms.
constexpr int GreetingPieceMs = 20;

} // namespace

ScriptedFtpServer::ScriptedFtpServer(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ScriptedFtpServer::onNewConnection);
}

ScriptedFtpServer::~ScriptedFtpServer() = default;

bool ScriptedFtpServer::listen()
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 ScriptedFtpServer::port() const
{
    return m_server->serverPort();
}

bool ScriptedFtpServer::received(const QByteArray &verb) const
{
    for (const QByteArray &line : m_commands) {
        // The space keeps a verb from matching a longer word that begins with it. Lines are kept
        // as the client sent them, so unlike the dispatch in handleLine() this comparison is
        // case-sensitive.
        if (line == verb || line.startsWith(verb + ' '))
            return true;
    }
    return false;
}

void ScriptedFtpServer::reply(const QByteArray &bytes)
{
    if (m_control)
        m_control->write(bytes);
}

void ScriptedFtpServer::closeControl()
{
    if (m_data)
        m_data->abort();
    if (m_control)
        m_control->disconnectFromHost();
}

void ScriptedFtpServer::resetData()
{
    if (!m_data)
        return;
    // abort() drops what Qt still has buffered, so hand it to the system's socket first. The
    // linger option must also be set before abort(), while the descriptor still exists.
    m_data->flush();
    // A zero linger time makes the close a reset.
    const linger option{1, 0};
    if (!setRawSocketOption(m_data->socketDescriptor(), SOL_SOCKET, SO_LINGER, &option,
                            sizeof option))
        qWarning("scripted server: cannot set SO_LINGER");
    m_data->abort();
}

void ScriptedFtpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // One client at a time: a new connection replaces the old one.
        if (m_control) {
            m_control->abort();
            // Deletion waits for the event loop, as the old socket may be further up the call
            // stack.
            m_control->deleteLater();
        }
        m_control = socket;
        // Half a line from the old connection must not become the start of the new client's first
        // command.
        m_lineBuffer.clear();
        ++m_connections;
        connect(socket, &QIODevice::readyRead, this, &ScriptedFtpServer::onControlReadyRead);

        QPointer<QTcpSocket> guard(socket);
        for (int i = 0; i < greeting.size(); ++i) {
            const QByteArray piece = greeting.at(i);
            const bool last = i == greeting.size() - 1;
            // The socket is the timer's context, so pieces still due are dropped when it is
            // deleted. With an empty greeting no timer is set, and closeAfterGreeting has no
            // effect either.
            QTimer::singleShot(GreetingPieceMs * i, socket, [this, guard, piece, last] {
                if (!guard)
                    return;
                guard->write(piece);
                if (last && closeAfterGreeting)
                    guard->disconnectFromHost();
            });
        }
    }
}

void ScriptedFtpServer::onControlReadyRead()
{
    QPointer<QTcpSocket> socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket || socket != m_control)
        return;
    m_lineBuffer += socket->readAll();
    qsizetype newline;
    // Checked again for each line, because a handler may run the event loop and a new connection
    // may take over meanwhile. An unfinished line stays in the buffer until its line feed arrives.
    while (socket == m_control && (newline = m_lineBuffer.indexOf('\n')) >= 0) {
        QByteArray line = m_lineBuffer.left(newline);
        // Taken out before it is handled, so a nested read does not see the same command twice.
        m_lineBuffer.remove(0, newline + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        handleLine(line);
    }
}

void ScriptedFtpServer::handleLine(const QByteArray &line)
{
    m_commands.append(line);
    const qsizetype space = line.indexOf(' ');
    // Only the first space splits: "stor a b" gives the verb "STOR" and the argument "a b". Keys
    // in `handlers` therefore have to be upper case.
    const QByteArray verb = (space < 0 ? line : line.left(space)).toUpper();
    const QByteArray arg = space < 0 ? QByteArray() : line.mid(space + 1);

    // A handler replaces the default answer entirely; one that does not reply leaves the client
    // waiting.
    if (const auto handler = handlers.constFind(verb); handler != handlers.constEnd()) {
        (*handler)(arg);
        return;
    }

    if (verb == "USER") {
        reply("331 Password please\r\n");
    } else if (verb == "PASS") {
        reply("230 Logged in\r\n");
    } else if (verb == "TYPE") {
        reply("200 Type set\r\n");
    } else if (verb == "SIZE") {
        if (files.contains(arg))
            reply("213 " + QByteArray::number(files.value(arg).size()) + "\r\n");
        else
            reply("550 No such file\r\n");
    } else if (verb == "EPSV") {
        if (!epsvSupported) {
            reply("500 EPSV not understood\r\n");
            return;
        }
        // The listener comes first, since the reply has to name its port.
        openDataListener();
        reply("229 Entering Extended Passive Mode (|||" +
              QByteArray::number(m_dataServer->serverPort()) + "|)\r\n");
    } else if (verb == "PASV") {
        openDataListener();
        const quint16 port = m_dataServer->serverPort();
        if (pasvReply) {
            reply(pasvReply(port));
        } else {
            // The port travels as two bytes, high one first: 50000 is sent as 195,80, because 195
            // * 256 + 80 = 50000.
            reply("227 Entering Passive Mode (127,0,0,1," + QByteArray::number(port / 256) + ',' +
                  QByteArray::number(port % 256) + ")\r\n");
        }
    } else if (verb == "ALLO") {
        reply("202 No storage allocation necessary\r\n");
    } else if (verb == "STOR") {
        whenDataConnected([this, arg] { store(arg); });
    } else if (verb == "RETR") {
        // A missing file is refused at once, without waiting for a data connection.
        if (!files.contains(arg)) {
            reply("550 No such file\r\n");
            return;
        }
        whenDataConnected([this, arg] { retrieve(arg); });
    } else if (verb == "QUIT") {
        reply("221 Bye\r\n");
        if (m_control)
            m_control->disconnectFromHost();
    } else if (verb == "ABOR") {
        // A single reply, as some servers do when no transfer is left to abort.
        reply("225 ABOR command successful\r\n");
    } else if (verb == "NOOP") {
        reply("200 OK\r\n");
    } else {
        reply("502 Command not implemented\r\n");
    }
}

void ScriptedFtpServer::openDataListener()
{
    // Accepted sockets are children of their listener, so this also deletes the previous data
    // connection. m_data is cleared for that reason, and a command still waiting for the old
    // listener is forgotten.
    delete m_dataServer;
    m_data = nullptr;
    m_onData = nullptr;
    m_dataServer = new QTcpServer(this);
    QTcpServer *server = m_dataServer;
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        // Just the first connection to the current listener is taken as the data connection.
        if (server != m_dataServer || m_data)
            return;
        m_data = server->nextPendingConnection();
        if (m_data && m_onData) {
            // Moved out and cleared before the call, so that a new action set while it runs is not
            // wiped afterwards.
            const std::function<void()> then = std::move(m_onData);
            m_onData = nullptr;
            then();
        }
    });
    if (!server->listen(QHostAddress::LocalHost, 0))
        qWarning("scripted server: no data port");
    // Accepted sockets inherit the listener's buffer, and the window is set before the accept.
    if (dataReceiveBuffer > 0) {
        const int size = dataReceiveBuffer;
        if (!setRawSocketOption(server->socketDescriptor(), SOL_SOCKET, SO_RCVBUF, &size,
                                sizeof size))
            qWarning("scripted server: cannot set the data receive buffer");
    }
}

void ScriptedFtpServer::whenDataConnected(std::function<void()> then)
{
    if (m_data) {
        then();
        return;
    }
    if (!m_dataServer) {
        reply("425 Use PASV first\r\n");
        return;
    }
    m_onData = std::move(then);
}

void ScriptedFtpServer::store(const QByteArray &name)
{
    QTcpSocket *data = m_data;
    // Replaces any earlier file of this name and picks up bytes that arrived before STOR was
    // handled. An empty upload still gets an entry.
    files[name] = data->readAll();
    reply("150 Ok to send data\r\n");
    connect(data, &QIODevice::readyRead, this,
            [this, data, name] { files[name] += data->readAll(); });
    connect(data, &QAbstractSocket::disconnected, this, [this, data, name] {
        files[name] += data->readAll();
        reply(transferFinal);
    });
    // A short upload may have been sent and closed before STOR was handled. Its disconnected()
    // signal has then already passed, so the final reply is sent from here.
    if (data->state() == QAbstractSocket::UnconnectedState) {
        files[name] += data->readAll();
        reply(transferFinal);
    }
}

void ScriptedFtpServer::retrieve(const QByteArray &name)
{
    QTcpSocket *data = m_data;
    const QByteArray bytes = files.value(name);
    reply("150 Opening data connection\r\n");
    if (closeDataAfterFinalMs > 0) {
        // The final reply first; the data follows later and only then does the connection end.
        reply(transferFinal);
        // A later EPSV or PASV may delete this socket during the delay.
        QPointer<QTcpSocket> guard(data);
        QTimer::singleShot(closeDataAfterFinalMs, this, [guard, bytes] {
            if (!guard)
                return;
            guard->write(bytes);
            guard->disconnectFromHost();
        });
        return;
    }
    // Connected before the close starts, as a close with nothing left to send can finish inside
    // disconnectFromHost(). Otherwise that call lets the written bytes go out first, so the final
    // reply follows the data.
    connect(data, &QAbstractSocket::disconnected, this, [this] { reply(transferFinal); });
    data->write(bytes);
    data->disconnectFromHost();
}
