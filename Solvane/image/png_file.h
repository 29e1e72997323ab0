#pragma once
// A PNG written through a temporary file beside the target and a rename, so
// a failure leaves neither a half-written file nor a changed earlier one.

#include <QSaveFile>
#include <QString>

class QImage;

class PngFile
{
public:
    explicit PngFile(const QString& path);

    // Creates the temporary file: fails early when the folder is not writable.
    bool open(QString& error);
    // Encodes the image and renames the temporary file to the target.
    bool write(const QImage& image, QString& error);

private:
    QSaveFile file_;
};

bool save_png(const QImage& image, const QString& path, QString& error);
