#ifndef PROBEDIAGNOSIS_H
#define PROBEDIAGNOSIS_H

#include "device/devicesession.h"
#include "net/ftpclient.h"

#include <QString>

// Why a probe could not open a session with the device, told apart by the step that failed and
// what the client saw, with plain advice in the words a technician acts on. It decides only:
// nothing here talks to the device.
class ProbeDiagnosis
{
public:
    struct Facts
    {
        QString device;         // the device as people name it (DeviceEndpoint::label())
        bool loggingIn = false; // the greeting came; the login failed
        bool timedOut = false;  // the session's own limit on connecting and logging in passed
        int timeoutMsecs = 0;   // that limit
        FtpClient::Error error = FtpClient::NoError; // the client's, when it failed the step
        QString detail;            // the client's words for it, led by a refusal's code
        bool linkUp = false;       // the control connection still stands
        bool tcpConnected = false; // the TCP connection was made
    };

    struct Verdict
    {
        DeviceSession::Failure failure = DeviceSession::Failure::None;
        QString message;
        // QUIT may end the link: the device owes no answer to a command.
        bool closePolitely = false;
    };

    [[nodiscard]] static Verdict diagnose(const Facts &facts);
};

#endif // PROBEDIAGNOSIS_H
