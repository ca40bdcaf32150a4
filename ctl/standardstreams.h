#ifndef STANDARDSTREAMS_H
#define STANDARDSTREAMS_H

#include <QSize>
#include <QString>

// The tool's standard streams (descriptors 0, 1 and 2) as the system has them.
class StandardStreams
{
public:
    // A standard descriptor that is closed would be handed to the next file opened (a firmware
    // image, a capture), and output meant for people would land in it. The null device takes
    // its place; true when fd was closed.
    static bool reopenIfClosed(int fd);
    // A reader of stdout that goes away must not end the run while devices are flashing; the
    // failed write says so instead.
    static void keepRunningWhenReaderLeaves();
    // A terminal that shows what is written to fd.
    static bool isTerminal(int fd);
    // Readies the terminal on fd for the escape sequences that move the cursor and erase;
    // false when it cannot take them.
    static bool enableCursorControl(int fd);
    // The terminal's width and height in characters; invalid when fd shows on none.
    static QSize terminalSize(int fd);
    // A copy of fd above the standard three, not inherited by programs started later; -1 with
    // the system's words in `why`.
    static int duplicate(int fd, QString *why);
};

#endif // STANDARDSTREAMS_H
