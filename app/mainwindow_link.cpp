#include "mainwindow.h"

void MainWindow::connect_disconnect() {}
void MainWindow::startUpgrade() {}
void MainWindow::selectFile() {}
void MainWindow::stopUpgrade() {}
void MainWindow::ftpstateChanged(int) {}
void MainWindow::ftpCommandFinished(int, bool) {}
void MainWindow::updateDataTransferProgress(qint64, qint64) {}
void MainWindow::ftpRawCommandReply(int, const QString &) {}
void MainWindow::setStatusHtml(const QString &) {}
void MainWindow::setSelectedFileHtml(const QString &) {}
void MainWindow::retireUploadFile() {}
void MainWindow::releaseRetiredUploadFiles() {}
void MainWindow::finishUpload(bool) {}
