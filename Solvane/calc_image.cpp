#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/solvane.h"

// Placeholder until the image computation lands: a black image of the viewer's size.
QLabel* RTracer::CalcImage(int d)
{
    depth = d;
    QImage im(sv->width(), sv->height(), QImage::Format_RGB32);
    im.fill(Qt::black);
    QLabel* label_img = new QLabel(sv, Qt::WindowFlags());
    label_img->setWindowFlags(Qt::Window);
    label_img->setPixmap(QPixmap::fromImage(im));
    return label_img;
}

void RTracer::calc_thr(QImage*, int) {}
