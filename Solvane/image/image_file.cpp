#include "Solvane/image/image_file.h"

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QStringList>

namespace {

// QSaveFile says "No such file or directory" for any folder it cannot create
// its temporary file in: name the cause that the folder shows.
QString open_problem(const QString& path, const QString& system_error)
{
    const QFileInfo target(path);
    const QFileInfo folder(target.absolutePath());
    if (target.isDir())
        return QStringLiteral("it is a folder");
    if (!folder.exists())
        return QStringLiteral("the folder %1 does not exist").arg(folder.filePath());
    if (!folder.isDir())
        return QStringLiteral("%1 is not a folder").arg(folder.filePath());
    if (!folder.isWritable())
        return QStringLiteral("the folder %1 is not writable").arg(folder.filePath());
    return QStringLiteral("the folder %1 takes no new files (%2)").arg(folder.filePath(), system_error);
}

} // namespace

QByteArray image_format_of(const QString& path)
{
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    if (suffix.isEmpty() || !QImageWriter::supportedImageFormats().contains(suffix))
        return QByteArray();
    return suffix;
}

QString writable_image_formats()
{
    QStringList names;
    for (const QByteArray& format : QImageWriter::supportedImageFormats())
        names << QString::fromLatin1(format);
    return names.join(QStringLiteral(", "));
}

QString with_image_suffix(const QString& path)
{
    return QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".png") : path;
}

ImageFile::ImageFile(const QString& path, const QByteArray& format) : path_(path), format_(format), file_(path) {}

bool ImageFile::open(QString& error)
{
    if (file_.open(QIODevice::WriteOnly))
        return true;
    error = open_problem(path_, file_.errorString());
    return false;
}

bool ImageFile::write(const QImage& image, QString& error)
{
    QImageWriter writer(&file_, format_);
    // commit() renames the temporary file even when its last flush fails (a
    // full disk, a file size limit): check every write and that flush first.
    const bool encoded = writer.write(image);
    if (!encoded || !file_.flush() || file_.error() != QFileDevice::NoError) {
        error = file_.error() != QFileDevice::NoError ? file_.errorString() : writer.errorString();
        file_.cancelWriting();
        file_.commit();  // removes the temporary file now
        return false;
    }
    if (!file_.commit()) {
        error = file_.errorString();
        return false;
    }
    return true;
}

bool save_image(const QImage& image, const QString& path, QString& error)
{
    const QByteArray format = image_format_of(path);
    if (format.isEmpty()) {
        error = QStringLiteral("the name does not end in a suffix of a known image format (%1)")
                    .arg(writable_image_formats());
        return false;
    }
    ImageFile file(path, format);
    return file.open(error) && file.write(image, error);
}
