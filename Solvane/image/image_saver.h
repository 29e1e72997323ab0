#pragma once
// Saving an image where the user asks: a file dialog, the file, and a
// message when it fails. The result windows and the viewer's Ctrl+S share it.

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class QFileDialog;
class QWidget;

// The save dialog: PNG unless the name says otherwise, ".png" added to a
// name without a suffix.
std::unique_ptr<QFileDialog> make_save_dialog(QWidget* parent);

class ImageSaver
{
public:
    // Dialogs and messages open over parent.
    explicit ImageSaver(QWidget* parent);

    // Asks for the file to save to; an empty answer cancels. Replaceable
    // so tests need no dialog.
    std::function<QString()> ask_file_name;
    // Tells the user why saving failed.
    std::function<void(const QString& message)> report_failure;

    // Asks for a file name and writes the image there in the format its
    // suffix names (PNG when it has none); true when a file was written.
    bool save(const QImage& image);
};

// "Could not save the image to PATH: CAUSE"
QString save_failure_message(const QString& path, const QString& cause);
