/*
 * Answers message boxes and file dialogs from a script: each call records its request there, and
 * file dialogs take the next queued answer, or a null string once none are left.
 */
#include "dialogrecorder.h"

void DialogRecorder::information(QWidget *, const QString &title, const QString &text)
{
    script->boxes.append({title, text});
    // Runs after the box is recorded, so the callback already finds it in the script.
    if (script->whileBoxOpen)
        script->whileBoxOpen(script->boxes.last());
}

QString DialogRecorder::openFileName(QWidget *, const QString &caption)
{
    script->openCaptions.append(caption);
    return script->openAnswers.isEmpty() ? QString() : script->openAnswers.takeFirst();
}

QString DialogRecorder::saveFileName(QWidget *, const QString &caption, const QString &directory,
                                     const QString &filter, QString *selectedFilter)
{
    script->saveCaptions.append(caption);
    script->saveDirectories.append(directory);
    script->saveFilters.append(filter);
    // Leaves *selectedFilter untouched.
    if (script->saveAnswers.isEmpty())
        return QString();
    const SaveAnswer answer = script->saveAnswers.takeFirst();
    if (selectedFilter)
        *selectedFilter = answer.selectedFilter;
    return answer.fileName;
}
