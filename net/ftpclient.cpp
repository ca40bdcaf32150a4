// Placeholder so the rest of the program links until the client lands.
#include "ftpclient.h"

FtpClient::FtpClient(QObject *parent) : QObject(parent) {}
FtpClient::~FtpClient() = default;
int FtpClient::connectToHost(const QString &, quint16) { return 0; }
int FtpClient::login(const QString &, const QString &) { return 0; }
int FtpClient::close() { return 0; }
int FtpClient::setTransferMode(TransferMode) { return 0; }
int FtpClient::put(QIODevice *, const QString &, TransferType) { return 0; }
int FtpClient::get(const QString &, QIODevice *, TransferType) { return 0; }
int FtpClient::rawCommand(const QString &) { return 0; }
int FtpClient::currentId() const { return 0; }
FtpClient::Command FtpClient::currentCommand() const { return None; }
FtpClient::State FtpClient::state() const { return Unconnected; }
FtpClient::Error FtpClient::error() const { return NoError; }
QString FtpClient::errorString() const { return {}; }
bool FtpClient::hasPendingCommands() const { return false; }
void FtpClient::setConnectTimeout(int) {}
void FtpClient::setReplyTimeout(int) {}
void FtpClient::abort() {}
