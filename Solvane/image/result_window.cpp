#include "Solvane/image/result_window.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>

#include "Solvane/image/png_file.h"

ResultWindow::ResultWindow(QWidget* parent, const QImage& im, const QString& title)
    : QLabel(parent, Qt::WindowFlags()), image(im)
{
    setWindowFlags(Qt::Window);
    setPixmap(QPixmap::fromImage(im));
    setWindowTitle(title);
    // The whole image: Qt would cap the first size at two thirds of the screen.
    resize(im.size());
    ask_file_name = [this] {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Save image"), QStringLiteral("image.png"),
                                            QStringLiteral("PNG images (*.png)"));
    };
    report_failure = [this](const QString& message) {
        QMessageBox::warning(this, QStringLiteral("Save image"), message);
    };
}

void ResultWindow::save()
{
    const QString path = ask_file_name();
    if (path.isEmpty())
        return;
    QString error;
    if (!save_png(image, path, error))
        report_failure(QStringLiteral("Could not save the image to %1: %2").arg(path, error));
}

void ResultWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Save)) {
        save();
        return;
    }
    QLabel::keyPressEvent(event);
}

QString result_title(int depth, int width, int height, double seconds)
{
    return QString::fromUtf8(u8"Ray traced \u00b7 depth %1 \u00b7 %2 \u00d7 %3 \u00b7 %4 s")
        .arg(depth)
        .arg(width)
        .arg(height)
        .arg(seconds, 0, 'f', 2);
}
