/*
 * Shows an image as a window-sized label and turns key presses into saving or closing. The window
 * keeps its own QImage beside the pixmap, so save() writes the original pixels and not what the
 * screen shows.
 */
#include "Solvane/image/result_window.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QPixmap>

const char* const kResultWindowKeys = "Ctrl+S saves the image (PNG unless the name ends in another format's suffix); "
                                      "Escape or Ctrl+W closes the window.";

ResultWindow::ResultWindow(QWidget* parent, const QImage& im, const QString& title)
    : QLabel(parent, Qt::WindowFlags()), image(im), saver(this)
{
    // With a parent the label would otherwise be embedded in it; this flag gives it a frame of its
    // own.
    setWindowFlags(Qt::Window);
    setPixmap(QPixmap::fromImage(im));
    setWindowTitle(title);
    setToolTip(QString::fromLatin1(kResultWindowKeys));
    // The whole image: Qt would cap the first size at two thirds of the screen.
    resize(im.size() / im.devicePixelRatio());
}

void ResultWindow::save()
{
    saver.save(image);
}

void ResultWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Save)) {
        save();
        return;
    }
    // The platform's Close may be Ctrl+F4 alone: Ctrl+W closes as well.
    const bool ctrl_w = event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier;
    if (event->key() == Qt::Key_Escape || event->matches(QKeySequence::Close) || ctrl_w) {
        close();
        return;
    }
    // Keys not handled here keep QLabel's behaviour.
    QLabel::keyPressEvent(event);
}

QString result_title(int depth, int width, int height, double seconds)
{
    // Each arg() fills the lowest marker left, so the calls must keep this order; 1.234 seconds
    // reads "1.23 s".
    return QString::fromUtf8(u8"Ray traced \u00b7 depth %1 \u00b7 %2 \u00d7 %3 \u00b7 %4 s")
        .arg(depth)
        .arg(width)
        .arg(height)
        .arg(seconds, 0, 'f', 2);
}
