#ifndef USERDIALOGS_H
#define USERDIALOGS_H

#include <QString>

class QWidget;

// The modal questions the window asks: an information box with one OK button, and the open and
// save file dialogs. The standard dialogs answer by default; tests put in a stand-in that
// answers by script and records every box.
class UserDialogs
{
public:
    virtual ~UserDialogs();

    virtual void information(QWidget *parent, const QString &title, const QString &text);
    virtual QString openFileName(QWidget *parent, const QString &caption);
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &directory,
                                 const QString &filter, QString *selectedFilter);
};

#endif // USERDIALOGS_H
