// What the capture's folder does alike on every system; the rest is in capturefolder_<system>.cpp.
#include "capturefolder.h"

#include <utility>

CaptureFolder::CaptureFolder(QString path) : m_path(std::move(path)) {}

CaptureFolder::~CaptureFolder()
{
    close();
}
