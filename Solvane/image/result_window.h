#pragma once
// The window of one ray-traced image: a label showing the pixels, titled
// with what it shows, that saves them as PNG on Ctrl+S.

#include <QImage>
#include <QLabel>
#include <QString>

#include <functional>

class ResultWindow : public QLabel
{
public:
    // A child of parent shown as a top-level window of its own.
    ResultWindow(QWidget* parent, const QImage& image, const QString& title);

    QImage image;

    // Asks for the file to save to; an empty answer cancels. Replaceable
    // so tests need no dialog.
    std::function<QString()> ask_file_name;
    // Tells the user why saving failed.
    std::function<void(const QString& message)> report_failure;

    // Asks for a file name and writes the image there; nothing otherwise.
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// "Ray traced · depth N · W × H · T s"
QString result_title(int depth, int width, int height, double seconds);
