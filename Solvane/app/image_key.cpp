#include "Solvane/app/image_key.h"

#include <QApplication>
#include <QLabel>

#include "Solvane/solvane.h"

QLabel* show_image_for_key(RTracer& rt, int key)
{
    if (key < Qt::Key_0 || key > Qt::Key_4)
        return nullptr;
    // The GUI thread is blocked while the image is computed.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QLabel* window = rt.CalcImage(key - Qt::Key_0);
    QApplication::restoreOverrideCursor();
    window->show();
    return window;
}
