/*
 * Picks the sentence by voice first and by problem second. The window's answer returns before the
 * problem is looked at, so that voice gets a failure sentence even for Problem::None, where the
 * others get an empty string.
 */
#include "firmwareproblem.h"

QString FirmwareProblem::text(FirmwareImage::Problem problem, Voice voice, const QString &file,
                              const QString &systemError)
{
    using Problem = FirmwareImage::Problem;
    // The window's user chose the file a moment ago: which file it is matters, not why.
    if (voice == Voice::Window)
        return tr("Can't open file '%1' for reading.").arg(file);
    if (problem == Problem::None)
        return QString();
    const bool console = voice == Voice::Console;
    // Without a default branch the compiler can warn when a new Problem has no case here.
    switch (problem) {
    case Problem::None:
        break;
    case Problem::Missing:
        if (console)
            return QStringLiteral("firmware '%1': no such file").arg(file);
        // Both values go into one arg() call, so a '%2' inside the file name is not replaced by
        // the system's words.
        return tr("Can't open '%1' for reading: %2").arg(file, systemError);
    case Problem::Unreadable:
        if (console)
            return QStringLiteral("firmware '%1': cannot read it: %2").arg(file, systemError);
        return tr("Can't open '%1' for reading: %2").arg(file, systemError);
    case Problem::NotRegular:
        if (console)
            return QStringLiteral("firmware '%1': not a regular file").arg(file);
        return tr("'%1' is not a regular file").arg(file);
    case Problem::Empty:
        if (console)
            return QStringLiteral("firmware '%1': the file is empty").arg(file);
        return tr("'%1' is empty").arg(file);
    }
    return QString();
}
