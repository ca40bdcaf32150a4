#ifndef TERMINALTEXT_H
#define TERMINALTEXT_H

#include <QString>

// Text from a device or a local file name, made safe to show to people: every character a
// terminal would act on instead of showing (C0 controls but tab, DEL, C1 controls, and the
// bidirectional controls that reorder what follows) becomes a visible escape, "\x1b" or
// "\u202e". Everything else passes unchanged.
class TerminalText
{
public:
    [[nodiscard]] static QString escape(const QString &text);
    // DEL, the C1 controls and the bidirectional controls: characters JSON lets through raw
    // that a terminal showing the text would still act on.
    [[nodiscard]] static bool isHiddenControl(char16_t c);
};

#endif // TERMINALTEXT_H
