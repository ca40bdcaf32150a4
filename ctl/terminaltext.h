#ifndef TERMINALTEXT_H
#define TERMINALTEXT_H

#include <QString>

// Text from a device or a local file name, made safe to show to people: every character a
// terminal would act on instead of showing (C0 controls but tab, DEL, C1 controls, and the
// bidirectional controls that reorder what follows) becomes a visible escape, "\x1b" or
// "\u202e". Everything else passes unchanged. JSON output needs none of this; it escapes
// controls itself.
class TerminalText
{
public:
    [[nodiscard]] static QString escape(const QString &text);
};

#endif // TERMINALTEXT_H
