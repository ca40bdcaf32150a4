/*
 * Hands out fonts of one family; the static initialiser registers the substitute once, before the
 * first font is built.
 */
#include "enigmaticfont.h"

QFont enigmaticFont(int pointSize, bool italic)
{
    static const bool substituted = [] {
        QFont::insertSubstitution(QStringLiteral("Enigmatic"), QStringLiteral("DejaVu Sans"));
        return true;
    }();
    Q_UNUSED(substituted);
    return QFont(QStringLiteral("Enigmatic"), pointSize, QFont::Normal, italic);
}
