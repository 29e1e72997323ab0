#pragma once
// The window of one ray-traced image: a label showing the pixels, titled
// with what it shows, that saves them on Ctrl+S and closes on Escape or
// Ctrl+W.

#include <QImage>
#include <QLabel>
#include <QString>

#include "Solvane/image/image_saver.h"

class ResultWindow : public QLabel
{
public:
    // A child of parent shown as a top-level window of its own. An image of
    // a HiDPI screen carries its device pixel ratio and is shown at its
    // natural sharpness, one image pixel for one device pixel.
    ResultWindow(QWidget* parent, const QImage& image, const QString& title);

    QImage image;
    ImageSaver saver;

    // Asks for a file name and writes the image there; nothing otherwise.
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// What the window's keys do, for its tooltip and the viewer's help.
extern const char* const kResultWindowKeys;

// "Ray traced · depth N · W × H · T s"
QString result_title(int depth, int width, int height, double seconds);
