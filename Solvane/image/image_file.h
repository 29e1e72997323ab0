#pragma once
// An image file written through a temporary file beside the target and a
// rename, so a failure leaves neither a half-written file nor a changed
// earlier one. The suffix of the name says the format.

#include <QByteArray>
#include <QSaveFile>
#include <QString>

class QImage;

// The format Qt writes for the suffix of path ("png", "jpg", ...), in lower
// case; empty when the name has no suffix or Qt has no writer for it.
QByteArray image_format_of(const QString& path);

// The formats Qt can write, for messages: "bmp, jpeg, jpg, png, ...".
QString writable_image_formats();

// path with ".png" added when its file name has no suffix.
QString with_image_suffix(const QString& path);

class ImageFile
{
public:
    // format as image_format_of gives it.
    ImageFile(const QString& path, const QByteArray& format);

    // Creates the temporary file: fails early when the folder cannot take it.
    bool open(QString& error);
    // Encodes the image and renames the temporary file to the target; on
    // any failure the temporary file is removed and the target untouched.
    bool write(const QImage& image, QString& error);

private:
    QString path_;
    QByteArray format_;
    QSaveFile file_;
};

// Writes the image in the format its suffix names. error says why not, in
// words for a message after "cannot write PATH: ".
bool save_image(const QImage& image, const QString& path, QString& error);
