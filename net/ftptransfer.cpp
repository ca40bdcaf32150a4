#include "ftptransfer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QIODevice>

namespace {

// Progress goes to a window that repaints on every signal: report at most every 64 KiB and
// every 30 ms, plus the first and the last value.
constexpr qint64 ProgressBytes = 64 * 1024;
constexpr qint64 ProgressMsecs = 30;

QString trClient(const char *text)
{
    return QCoreApplication::translate("FtpClient", text);
}

} // namespace

FtpTransfer::FtpTransfer(QObject *parent) : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this,
            [this] { emit timedOut(trClient("Connection timed out")); });
    connect(&m_rateTimer, &QTimer::timeout, this, &FtpTransfer::checkRate);
}

FtpTransfer::~FtpTransfer()
{
    teardown();
}

void FtpTransfer::reset()
{
    teardown();
    m_device.clear();
    m_done = 0;
    m_total = 0;
    m_sizeKnown = false;
    m_preliminarySeen = false;
    m_sourceFinished = false;
    m_dataClosed = false;
    m_haveFinal = false;
    m_finalCode = 0;
    m_finalText.clear();
    m_localError.clear();
    m_lastReported = -1;
    m_sinceReport.invalidate();
    m_rateSamples.clear();
}

void FtpTransfer::start(Direction direction, QIODevice *device)
{
    reset();
    m_direction = direction;
    m_device = device;
    if (!isUpload() || !device)
        return;
    if (device->isSequential())
        watchSource(device);
    else
        setTotal(device->size() - device->pos());
}

void FtpTransfer::setTotal(qint64 total)
{
    m_total = total;
    m_sizeKnown = true;
}

void FtpTransfer::openData(const QHostAddress &address, quint16 port, int limitMsecs)
{
    Q_ASSERT(!m_data);
    m_data = new FtpDataConnection(m_direction, m_device, isUpload() && m_sizeKnown ? m_total : -1,
                                   this);
    // The connection's signals stop at teardown(): when one arrives, this transfer runs.
    connect(m_data, &FtpDataConnection::connected, this, [this] {
        m_connectTimer.stop();
        emit dataOpened();
    });
    connect(m_data, &FtpDataConnection::connectFailed, this, &FtpTransfer::dataOpenFailed);
    connect(m_data, &FtpDataConnection::progressed, this, [this] {
        updateDone();
        emit dataMoved();
    });
    connect(m_data, &FtpDataConnection::closed, this, [this] {
        dataEnded(QString());
        emit dataFinished(false);
    });
    connect(m_data, &FtpDataConnection::failed, this, [this](const QString &reason) {
        dataEnded(reason);
        emit dataFinished(true);
    });
    // A source may finish before the data connection is open.
    if (m_sourceFinished)
        m_data->sourceFinished();
    if (limitMsecs > 0)
        m_connectTimer.start(limitMsecs);
    m_data->connectToHost(address, port);
}

void FtpTransfer::teardown()
{
    m_connectTimer.stop();
    m_rateTimer.stop();
    QObject::disconnect(m_sourceReadyRead);
    QObject::disconnect(m_sourceFinishedWatch);
    if (!m_data)
        return;
    FtpDataConnection *connection = m_data;
    m_data = nullptr;
    connection->disconnect();
    connection->close();
    // We may be inside one of its own signals.
    connection->deleteLater();
}

void FtpTransfer::watchSource(QIODevice *device)
{
    m_sourceReadyRead = connect(device, &QIODevice::readyRead, this, [this] {
        if (m_data)
            m_data->sourceReadable();
    });
    m_sourceFinishedWatch = connect(device, &QIODevice::readChannelFinished, this, [this] {
        m_sourceFinished = true;
        if (m_data)
            m_data->sourceFinished();
    });
}

void FtpTransfer::serverReady()
{
    if (!m_preliminarySeen) {
        m_preliminarySeen = true;
        startRateWatch();
    }
    if (isUpload() && m_data)
        m_data->startSending();
}

void FtpTransfer::setFinalReply(int code, const QString &text)
{
    m_haveFinal = true;
    m_finalCode = code;
    m_finalText = text;
}

void FtpTransfer::updateDone()
{
    if (m_data)
        m_done = m_data->bytesDone();
}

void FtpTransfer::dataEnded(const QString &reason)
{
    const bool upload = isUpload();
    if (!reason.isEmpty()) {
        m_localError = reason;
    } else {
        if (upload && m_data && !m_data->sentAll())
            m_localError = trClient("The server closed the data connection early");
        updateDone();
        // A reset may have cut the stream anywhere: it is believed only once the size the server
        // named has arrived. Without a size nothing tells a whole file from a cut one.
        if (!upload && m_data && m_data->endedInReset() && !(m_sizeKnown && m_done >= m_total))
            m_localError = trClient("The server reset the data connection");
    }
    teardown();
    m_dataClosed = true;
}

FtpTransfer::Outcome FtpTransfer::outcome() const
{
    // Until the final reply is in, the server still owes it.
    if (!m_haveFinal)
        return Outcome::AwaitingReply;
    if (m_finalCode < 200 || m_finalCode >= 300)
        return Outcome::Refused;
    if (!m_localError.isEmpty())
        return Outcome::Failed;
    // 226 may arrive before the data connection has closed: finish only when both have
    // happened, or the last bytes would be cut off.
    if (!m_dataClosed)
        return Outcome::AwaitingData;
    // A file may grow after its SIZE (a log does), but one that stops short of it was cut,
    // whatever the final reply says.
    if (!isUpload() && m_sizeKnown && m_done < m_total)
        return Outcome::Short;
    return Outcome::Succeeded;
}

QString FtpTransfer::shortText() const
{
    return trClient("The server sent %1 of the %2 bytes it announced").arg(m_done).arg(m_total);
}

bool FtpTransfer::takeProgress(bool last)
{
    const bool first = m_lastReported < 0;
    if (!first && m_done == m_lastReported)
        return false;
    if (!first && !last &&
        (m_done - m_lastReported < ProgressBytes || m_sinceReport.elapsed() < ProgressMsecs))
        return false;
    m_lastReported = m_done;
    m_sinceReport.start();
    return true;
}

void FtpTransfer::setMinimumRate(qint64 bytesPerSecond, int periodMsecs)
{
    m_minRate = qMax<qint64>(0, bytesPerSecond);
    m_ratePeriod = qMax(0, periodMsecs);
}

void FtpTransfer::startRateWatch()
{
    if (m_ratePeriod <= 0 || !m_data)
        return;
    m_rateClock.start();
    m_rateSamples = {RateSample{0, m_data->bytesDone()}};
    // A few looks per period tell a stall from a burst at its end.
    m_rateTimer.start(qBound(10, m_ratePeriod / 8, 1000));
}

void FtpTransfer::checkRate()
{
    if (const std::optional<QString> why = rateShortfall())
        emit timedOut(*why);
}

std::optional<QString> FtpTransfer::rateShortfall()
{
    if (!m_data)
        return std::nullopt;
    const qint64 now = m_rateClock.elapsed();
    const qint64 bytes = m_data->bytesDone();
    m_rateSamples.append(RateSample{now, bytes});
    // Keep the newest sample that is at least one period old: the average runs from there.
    while (m_rateSamples.size() > 1 && now - m_rateSamples.at(1).msecs >= m_ratePeriod)
        m_rateSamples.removeFirst();
    const RateSample &from = m_rateSamples.constFirst();
    const qint64 span = now - from.msecs;
    if (span < m_ratePeriod)
        return std::nullopt;
    const qint64 moved = bytes - from.bytes;
    if (moved * 1000 >= m_minRate * span) {
        // Without a rate asked, a transfer that moved nothing for the whole span has stalled.
        if (moved > 0)
            return std::nullopt;
        return QCoreApplication::translate("FtpClient", "The transfer moved no byte in %1 s")
            .arg(double(span) / 1000.0, 0, 'f', 1);
    }
    return QCoreApplication::translate(
               "FtpClient", "The transfer moved %1 bytes in %2 s, below the minimum of %3 bytes/s")
        .arg(moved)
        .arg(double(span) / 1000.0, 0, 'f', 1)
        .arg(m_minRate);
}
