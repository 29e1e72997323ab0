#pragma once
// The viewer's side of the live ray-traced view: R switches between the
// preview and the live view of the same camera, the digit keys set its
// depth, and the window title says what is shown. The GUI thread does
// little here: it hands the renderer a snapshot when the camera has changed
// and draws the newest finished frame from a texture, one quad over the
// window. The renderer reports a frame from its own thread by posting an
// event to this object, so every step here runs on the GUI thread.

#include <GL/glew.h>

#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>

#include "Solvane/live/live_renderer.h"

class RTracer;
class ShaderProgramFrame;
class SimpleViewer;

class LiveView : public QObject
{
public:
    // Depth of the live view until a digit key is pressed.
    static constexpr int kStartDepth = 2;

    LiveView(SimpleViewer& viewer, RTracer& rt, const LiveRenderer::Options& options = LiveRenderer::Options());
    ~LiveView() override;

    // From the initialisation hook, with the context current: the program
    // (which throws ShaderError when its sources are missing), the texture and the quad.
    void gl_init();

    bool active() const { return active_; }
    // Between the preview and the live view; the renderer starts on first use.
    void toggle();
    // The depth of the last digit key; traced at once while live.
    void set_depth(int depth);
    int depth() const { return depth_; }

    // From the draw hook while live: a changed camera goes to the renderer,
    // the newest frame to the window.
    void draw();

    // The number of the view last handed to the renderer.
    std::uint64_t view() const { return view_; }
    // The frame on screen, null before the first.
    std::shared_ptr<const LiveFrame> shown_frame() const { return shown_; }
    // The renderer, null before the first toggle.
    LiveRenderer* renderer() const { return renderer_.get(); }
    // Frames shown a second, over the last second.
    double frames_per_second() const;

private:
    void frame_arrived();
    void show_view(LiveRenderer::Motion motion);
    void upload(const LiveFrame& frame);
    void update_title();

    SimpleViewer& viewer_;
    RTracer& rt_;
    const LiveRenderer::Options options_;
    std::unique_ptr<LiveRenderer> renderer_;
    bool active_ = false;
    int depth_ = kStartDepth;
    bool camera_changed_ = true;
    std::uint64_t view_ = 0;
    std::uint64_t first_view_ = 0;
    int view_width_ = 0;
    int view_height_ = 0;
    QString preview_title_;

    std::shared_ptr<const LiveFrame> arrived_;
    std::shared_ptr<const LiveFrame> shown_;
    QElapsedTimer clock_;
    std::deque<qint64> arrivals_ms_;

    // GL objects of the current context; those of an earlier one went with it.
    ShaderProgramFrame* program_ = nullptr;
    GLuint texture_ = 0;
    QSize texture_size_;
    GLuint vao_ = 0;
    GLuint vbo_ = 0;
};
