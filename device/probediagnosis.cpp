/*
 * Turns the facts of one failed probe into a verdict: the kind of failure, a sentence for the user
 * and whether the link may be closed politely. The session's own time limit is applied first and
 * outranks whatever error the client gave. Login failures are settled next, so the switch after
 * them sees only failures from before the greeting. Errors the switch does not name fall through
 * to the end, where the TCP connection alone decides. No state is kept between calls.
 */
#include "probediagnosis.h"

ProbeDiagnosis::Verdict ProbeDiagnosis::diagnose(const Facts &facts)
{
    using Failure = DeviceSession::Failure;
    const QString &label = facts.device;
    // Dividing by 1000.0 keeps fractions: 2500 ms reads "2.5", 10000 ms reads "10".
    const QString seconds = QString::number(facts.timeoutMsecs / 1000.0);
    const FtpClient::Error error = facts.timedOut ? FtpClient::TimedOut : facts.error;
    // The client's words may span several lines; simplified() folds them into one that fits inside
    // the parentheses.
    const QString why = facts.timedOut ? DeviceSession::tr("no answer within %1 s").arg(seconds)
                                       : facts.detail.simplified();
    if (facts.loggingIn) {
        // A login still owed its answer leaves nothing to close politely.
        const bool polite = !facts.timedOut;
        if (error == FtpClient::TimedOut)
            return {Failure::TimedOut,
                    DeviceSession::tr("%1 greeted but did not answer the login (%2): the device "
                                      "may be busy; try again later")
                        .arg(label, why),
                    polite};
        // Both remaining login failures share one kind; the standing link only tells a refusal
        // from a hang-up in the text.
        if (facts.linkUp)
            return {Failure::LoginRefused,
                    DeviceSession::tr("%1 refused the anonymous login (%2): it may be serving "
                                      "another client; try again later")
                        .arg(label, why),
                    polite};
        return {Failure::LoginRefused,
                DeviceSession::tr("%1 hung up during the login (%2): it may be serving another "
                                  "client; try again later")
                    .arg(label, why),
                polite};
    }
    // The verdicts from here on name no third member, so closePolitely keeps its default, false.
    switch (error) {
    case FtpClient::ConnectionRefused:
        return {Failure::NothingListening,
                DeviceSession::tr("Nothing listens on %1 (%2): the device is not in service "
                                  "mode, or the port is wrong")
                    .arg(label, why)};
    case FtpClient::HostUnreachable:
        return {Failure::NoRoute,
                DeviceSession::tr("No route to %1 (%2): check the cable and the address")
                    .arg(label, why)};
    case FtpClient::HostNotFound:
        return {Failure::NoRoute,
                DeviceSession::tr("%1 has no address (%2): check the name").arg(label, why)};
    case FtpClient::TimedOut:
        // A timeout alone does not say which step stalled: with TCP up, the greeting is what was
        // missing.
        if (facts.tcpConnected)
            return {Failure::NoGreeting,
                    DeviceSession::tr("%1 took the connection but sent no greeting (%2): check "
                                      "the port, and restart the device if it is the right one")
                        .arg(label, why)};
        return {Failure::TimedOut,
                DeviceSession::tr("%1 did not answer the connection (%2): check the cable and "
                                  "the address; a firewall may drop it")
                    .arg(label, why)};
    case FtpClient::ServerRefused:
        return {Failure::NoGreeting,
                DeviceSession::tr("%1 refused the session in its greeting (%2): the device is "
                                  "busy or shutting down; try again later")
                    .arg(label, why)};
    default:
        break;
    }
    if (facts.tcpConnected)
        return {Failure::NoGreeting,
                DeviceSession::tr("%1 took the connection but did not greet (%2): check the "
                                  "port, and restart the device if it is the right one")
                    .arg(label, why)};
    // Refused on this machine (a local firewall, no socket left): nothing went out.
    return {Failure::NoRoute, DeviceSession::tr("Cannot reach %1 (%2)").arg(label, why)};
}
