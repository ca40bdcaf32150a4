#ifndef FIRMWAREPROBLEM_H
#define FIRMWAREPROBLEM_H

#include "device/firmwareimage.h"

#include <QCoreApplication>
#include <QString>

// The one place where a firmware file's problem (FirmwareImage::Problem) becomes words. Each
// front end keeps its own voice: the window says one sentence whatever the problem and names
// the file by its bare name; the session names the path and the system's reason; the console
// tool leads with the option's path and never translates.
class FirmwareProblem
{
    Q_DECLARE_TR_FUNCTIONS(FirmwareProblem)

public:
    enum class Voice { Window, Session, Console };

    // The window's sentence whatever the problem; else empty for Problem::None. `systemError` is
    // the system's words for Missing and Unreadable.
    [[nodiscard]] static QString text(FirmwareImage::Problem problem, Voice voice,
                                      const QString &file, const QString &systemError = QString());
};

#endif // FIRMWAREPROBLEM_H
