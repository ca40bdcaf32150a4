#ifndef DIALOGUELOG_H
#define DIALOGUELOG_H

#include <QObject>
#include <QString>

class FleetRunner;
class OutputWriter;

// Each device's FTP dialogue for people (--verbose), one line per command sent and per reply
// read, led by the device: "127.0.0.1:2100 -> USER anonymous", "127.0.0.1:2100 <- 230 OK".
// The device's words are escaped for the terminal; the password never appears (the client
// masks it).
class DialogueLog : public QObject
{
    Q_OBJECT

public:
    DialogueLog(const FleetRunner *runner, OutputWriter *out, QObject *parent = nullptr);

private:
    void write(const QString &device, const QString &text);

    OutputWriter *m_out;
};

#endif // DIALOGUELOG_H
