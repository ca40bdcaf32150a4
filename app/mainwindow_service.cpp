#include "mainwindow.h"

#include <QGraphicsView>

void MainWindow::keyPressEvent(QKeyEvent *event) { QGraphicsView::keyPressEvent(event); }
void MainWindow::toggleServiceButton(int) {}
void MainWindow::capture_zelkor_image() {}
void MainWindow::save_zelkor_image() {}
void MainWindow::capture_zelkor_log() {}
void MainWindow::save_zelkor_log() {}
void MainWindow::loadCapturedImage() {}
void MainWindow::finishCapture(int, bool) {}
