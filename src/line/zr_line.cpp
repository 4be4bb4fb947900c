#include "zr_line.h"

zr_line::zr_line(QObject* parent)
    : QObject(parent)
{
}

zr_line::~zr_line() = default;
