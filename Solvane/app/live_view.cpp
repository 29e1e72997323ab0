#include "Solvane/app/live_view.h"

#include <QMetaObject>

#include "QGLViewer/simple_viewer.h"

#include <QGLViewer/camera.h>
#include <QGLViewer/manipulatedCameraFrame.h>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/solvane.h"
#include "Tessera/shaderprogramframe.h"

namespace {

// The window's corners in clip coordinates, as a strip.
const GLfloat kQuad[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

const qint64 kFpsWindowMs = 1000;

} // namespace

LiveView::LiveView(SimpleViewer& viewer, RTracer& rt, const LiveRenderer::Options& options)
    : viewer_(viewer), rt_(rt), options_(options)
{
    clock_.start();
    // Every move of the camera, by mouse, key or code, goes through its frame.
    QObject::connect(viewer.camera()->frame(), &qglviewer::Frame::modified, this,
                     [this] { camera_changed_ = true; });
}

LiveView::~LiveView()
{
    // Joins the renderer's threads; events it posted die with this object.
    renderer_.reset();
}

void LiveView::gl_init()
{
    // Made first, so that a missing shader leaves nothing half made.
    program_ = new ShaderProgramFrame();

    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Blocks stay blocks and pixels stay pixels: no smoothing either way.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);

    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glEnableVertexAttribArray(GLuint(program_->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(program_->idOfVertexAttribute), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The new context has no frame yet.
    shown_.reset();
    texture_size_ = QSize();
}

void LiveView::toggle()
{
    active_ = !active_;
    if (active_) {
        if (!renderer_) {
            renderer_ = std::make_unique<LiveRenderer>(rt_.bvh, rt_.index, options_);
            renderer_->frame_ready = [this] {
                QMetaObject::invokeMethod(this, [this] { frame_arrived(); }, Qt::QueuedConnection);
            };
        }
        preview_title_ = viewer_.windowTitle();
        arrivals_ms_.clear();
        shown_.reset();
        arrived_.reset();
        // The camera has not moved: the full resolution at once.
        show_view(LiveRenderer::Motion::still);
        first_view_ = view_;
        update_title();
    } else {
        renderer_->pause();
        viewer_.setWindowTitle(preview_title_);
    }
    viewer_.update();
}

void LiveView::set_depth(int depth)
{
    depth_ = depth;
    if (active_) {
        show_view(LiveRenderer::Motion::still);
        update_title();
    }
}

void LiveView::show_view(LiveRenderer::Motion motion)
{
    view_width_ = viewer_.width();
    view_height_ = viewer_.height();
    // One ray per device pixel, as the digit keys' images.
    const QSize pixels = viewer_.size() * viewer_.devicePixelRatioF();
    view_ = renderer_->show_view(CameraSnapshot::of(*viewer_.camera(), pixels.width(), pixels.height()),
                                 pixels.width(), pixels.height(), depth_, motion);
    camera_changed_ = false;
}

void LiveView::draw()
{
    // The library redraws after every change of the camera; a redraw for a
    // new frame finds the camera as it was and takes no snapshot.
    if (camera_changed_ || viewer_.width() != view_width_ || viewer_.height() != view_height_)
        show_view(LiveRenderer::Motion::moving);
    if (arrived_ && arrived_ != shown_) {
        upload(*arrived_);
        shown_ = arrived_;
    }
    if (!shown_ || program_ == nullptr)
        return;
    const LiveFrame& f = *shown_;
    glDisable(GL_DEPTH_TEST);
    program_->startUseProgram();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glUniform1i(program_->idOfFrameUniform, 0);
    glUniform2f(program_->idOfCoverageUniform, float(f.width) / float(f.image.width() * f.block),
                float(f.height) / float(f.image.height() * f.block));
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    program_->stopUseProgram();
    glEnable(GL_DEPTH_TEST);
}

void LiveView::upload(const LiveFrame& frame)
{
    const QImage& image = frame.image;
    glBindTexture(GL_TEXTURE_2D, texture_);
    // 0xffRRGGBB words are B, G, R, A bytes in memory; rows are whole words.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Every frame is new in every row (a new camera or a new sample): the
    // whole texture is replaced, in place while its size stays.
    if (image.size() == texture_size_) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width(), image.height(), GL_BGRA, GL_UNSIGNED_BYTE,
                        image.constBits());
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     image.constBits());
        texture_size_ = image.size();
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

void LiveView::frame_arrived()
{
    if (!active_ || !renderer_)
        return;
    std::shared_ptr<const LiveFrame> frame = renderer_->latest_frame();
    // A frame from before the last switch to the live view is stale.
    if (!frame || frame == arrived_ || frame->view < first_view_)
        return;
    arrived_ = std::move(frame);
    const qint64 now = clock_.elapsed();
    arrivals_ms_.push_back(now);
    while (arrivals_ms_.size() > 2 && arrivals_ms_.front() < now - kFpsWindowMs)
        arrivals_ms_.pop_front();
    update_title();
    viewer_.update();
}

double LiveView::frames_per_second() const
{
    if (arrivals_ms_.size() >= 2 && arrivals_ms_.back() > arrivals_ms_.front())
        return double(arrivals_ms_.size() - 1) * 1000.0 / double(arrivals_ms_.back() - arrivals_ms_.front());
    if (arrived_ && arrived_->seconds > 0.0)
        return 1.0 / arrived_->seconds;
    return 0.0;
}

void LiveView::update_title()
{
    QString title = QString::fromUtf8(u8"solvane \u2014 live \u00b7 depth %1 \u00b7 %2 fps")
                        .arg(depth_)
                        .arg(frames_per_second(), 0, 'f', 0);
    if (arrived_ && arrived_->block > 1)
        title += QString::fromUtf8(u8" \u00b7 %1\u00d7%1 blocks").arg(arrived_->block);
    else if (arrived_)
        title += QString::fromUtf8(u8" \u00b7 %1 samples").arg(arrived_->samples);
    viewer_.setWindowTitle(title);
}
