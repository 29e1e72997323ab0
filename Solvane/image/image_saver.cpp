/*
 * Gets a file name, writes the image there and reports a failure. save() reaches the user only
 * through two replaceable functions, which the constructor fills with Qt dialogs.
 */
#include "Solvane/image/image_saver.h"

#include <QFileDialog>
#include <QMessageBox>

#include "Solvane/image/image_file.h"

std::unique_ptr<QFileDialog> make_save_dialog(QWidget* parent)
{
    auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Save image"), QString(),
                                                QStringLiteral("PNG images (*.png);;All files (*)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(QStringLiteral("png"));
    dialog->selectFile(QStringLiteral("image.png"));
    return dialog;
}

ImageSaver::ImageSaver(QWidget* parent)
{
    // The captured pointer is used at each later call, so parent must still exist whenever save()
    // runs.
    ask_file_name = [parent] {
        const std::unique_ptr<QFileDialog> dialog = make_save_dialog(parent);
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return QString();
        return dialog->selectedFiles().first();
    };
    report_failure = [parent](const QString& message) {
        QMessageBox::warning(parent, QStringLiteral("Save image"), message);
    };
}

bool ImageSaver::save(const QImage& image)
{
    const QString answer = ask_file_name();
    if (answer.isEmpty())
        return false;
    // A replaced ask_file_name may return a bare name: "image" becomes "image.png" here, while
    // "image.jpg" stays.
    const QString path = with_image_suffix(answer);
    QString cause;
    if (save_image(image, path, cause))
        return true;
    // Only a failed write is reported; a cancelled dialog also returns false, but silently.
    report_failure(save_failure_message(path, cause));
    return false;
}

QString save_failure_message(const QString& path, const QString& cause)
{
    // Both arguments go in with one call, so a "%2" inside the path is not taken for a
    // placeholder.
    return QStringLiteral("Could not save the image to %1: %2").arg(path, cause);
}
