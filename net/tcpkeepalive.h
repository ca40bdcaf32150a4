#ifndef TCPKEEPALIVE_H
#define TCPKEEPALIVE_H

#include <QtGlobal>

// The system's own probing of a silent TCP connection, with intervals far shorter than its
// defaults (two hours before the first probe), so that a dead peer is noticed within minutes.
class TcpKeepAlive
{
public:
    // On a connected socket whose keepalive is switched on: probes after `idleSeconds` of
    // silence, every `intervalSeconds`, and the link counts as gone after `probes` unanswered
    // ones (where the system lets the count be chosen). False when the system refused.
    static bool shorten(qintptr socket, int idleSeconds, int intervalSeconds, int probes);
};

#endif // TCPKEEPALIVE_H
