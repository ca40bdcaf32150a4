#ifndef ENIGMATICFONT_H
#define ENIGMATICFONT_H

#include <QFont>

// Every text of the window asks for the family "Enigmatic". No such font ships with the
// program, so the first call maps the family to one that Debian's fonts-dejavu-core provides,
// which keeps what is drawn the same on every machine.
QFont enigmaticFont(int pointSize, bool italic = false);

#endif // ENIGMATICFONT_H
