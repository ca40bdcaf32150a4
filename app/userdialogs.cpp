#include "userdialogs.h"

#include <QFileDialog>
#include <QMessageBox>

UserDialogs::~UserDialogs() = default;

void UserDialogs::information(QWidget *parent, const QString &title, const QString &text)
{
    // Plain text: a box may quote a file name, which must never be read as markup.
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString UserDialogs::openFileName(QWidget *parent, const QString &caption)
{
    return QFileDialog::getOpenFileName(parent, caption, QString(), QString());
}

QString UserDialogs::saveFileName(QWidget *parent, const QString &caption, const QString &directory,
                                  const QString &filter, QString *selectedFilter)
{
    return QFileDialog::getSaveFileName(parent, caption, directory, filter, selectedFilter);
}
