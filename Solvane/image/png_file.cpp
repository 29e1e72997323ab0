/*
 * Encodes a PNG into a QSaveFile, whose commit puts it at the target path; open() must succeed
 * before write().
 */
#include "Solvane/image/png_file.h"

#include <QImage>
#include <QImageWriter>

PngFile::PngFile(const QString& path) : file_(path) {}

bool PngFile::open(QString& error)
{
    if (file_.open(QIODevice::WriteOnly))
        return true;
    error = file_.errorString();
    return false;
}

bool PngFile::write(const QImage& image, QString& error)
{
    QImageWriter writer(&file_, "png");
    if (!writer.write(image)) {
        error = writer.errorString();
        // Without a commit the target keeps its earlier content, and the temporary file goes with
        // file_.
        file_.cancelWriting();
        return false;
    }
    if (!file_.commit()) {
        error = file_.errorString();
        return false;
    }
    return true;
}

bool save_png(const QImage& image, const QString& path, QString& error)
{
    PngFile file(path);
    return file.open(error) && file.write(image, error);
}
