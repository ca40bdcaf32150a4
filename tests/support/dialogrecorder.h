#ifndef DIALOGRECORDER_H
#define DIALOGRECORDER_H

#include "app/userdialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Answers the window's modal questions by script and records every box it was shown.
class DialogRecorder : public UserDialogs
{
public:
    struct Box
    {
        QString title;
        QString text;
    };
    struct SaveAnswer
    {
        QString fileName;
        QString selectedFilter;
    };

    void information(QWidget *parent, const QString &title, const QString &text) override;
    QString openFileName(QWidget *parent, const QString &caption) override;
    QString saveFileName(QWidget *parent, const QString &caption, const QString &directory,
                         const QString &filter, QString *selectedFilter) override;

    // Shared state, so a test keeps a handle after the window has taken the recorder.
    struct Script
    {
        QList<Box> boxes;
        QStringList openAnswers;
        QList<SaveAnswer> saveAnswers;
        QStringList openCaptions;
        QStringList saveCaptions;
        QStringList saveFilters;
        QStringList saveDirectories;
        // Runs while a box is "open", as a modal box lets client signals through.
        std::function<void(const Box &)> whileBoxOpen;
    };
    explicit DialogRecorder(Script *script) : script(script) {}

private:
    Script *script;
};

#endif // DIALOGRECORDER_H
