#pragma once
// The live ray-traced view without its window: the frame scheduler. The GUI
// thread hands it a camera snapshot whenever the camera changes and takes
// finished frames; one scheduling thread decides what to trace next and has
// the worker pool trace it:
//   - while the camera moves, a reduced frame of the newest camera, blocks of
//     pixels chosen so that a frame takes no longer than 1/30 s;
//   - once the camera has rested (100 ms), the full-resolution frame, the
//     exact image of the digit key at that depth (same snapshot, same
//     per-pixel code);
//   - then further samples on the fixed sub-pixel pattern, up to 16 a pixel,
//     each pass published as it completes.
// A new view cancels the frame in flight (the workers stop within a row each)
// and drops the samples; a cancelled frame is never published, so a frame
// shows one camera only. The renderer traces with tracers of its own that
// share the scene and its index read-only: the light and depth of the
// digit keys' images are never touched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/sample_accumulation.h"
#include "Solvane/live/live_frame.h"
#include "Solvane/live/moving_resolution.h"
#include "Solvane/live/frame_workers.h"
#include "Solvane/solvane.h"

class ImageComputation;
class ImagePencils;

class LiveRenderer
{
public:
    struct Options
    {
        // 0: all hardware threads.
        int threads = 0;
        // Samples a pixel at rest, 1..kMaxSamples.
        int max_samples = 16;
        // Rest of the camera after which the full resolution is traced.
        std::chrono::milliseconds rest{100};
    };

    // Whether a view comes from a moving camera (reduced frames first, the
    // full resolution after the rest) or a still one (the full resolution at once).
    enum class Motion { moving, still };

    LiveRenderer(BVH* scene, const SceneIndex* index, const Options& options);
    ~LiveRenderer();

    LiveRenderer(const LiveRenderer&) = delete;
    LiveRenderer& operator=(const LiveRenderer&) = delete;

    // Called on the scheduling thread after each frame is published; set it
    // before the first view. It must not block: the GUI posts itself an event.
    std::function<void()> frame_ready = [] {};
    // Called by a worker before each row it traces, with the frame's view;
    // tests hold workers here to act while a frame is in flight.
    std::function<void(std::uint64_t view, int row)> before_row = [](std::uint64_t, int) {};

    // Traces this view from now on, cancelling the frame in flight; returns
    // the number that its frames will carry.
    std::uint64_t show_view(const CameraSnapshot& camera, int width, int height, int depth, Motion motion);
    // Traces nothing more until the next view; the frame in flight is cancelled.
    void pause();

    // The newest published frame, null before the first.
    std::shared_ptr<const LiveFrame> latest_frame() const;

    int threads() const { return pool_.size(); }
    const Options& options() const { return options_; }

private:
    using Clock = std::chrono::steady_clock;

    struct View
    {
        std::uint64_t number = 0;
        CameraSnapshot camera{};
        int width = 0;
        int height = 0;
        int depth = 0;
        Motion motion = Motion::still;
        Clock::time_point changed{};
    };

    // What the scheduler traces next: a reduced frame of `block`, or pass
    // `pass` of the full resolution.
    struct Job
    {
        View view;
        int block = 1;
        int pass = 0;
    };

    void schedule();
    // Under the lock: the next job, or false after waiting for a change.
    bool next_job(std::unique_lock<std::mutex>& lock, Job& job);
    std::shared_ptr<LiveFrame> trace_reduced(const Job& job);
    std::shared_ptr<LiveFrame> trace_pass(const Job& job);
    // The view's image computation and its pencils, for pass 0.
    void start_settled_view(const Job& job, QImage& image);
    void finish_pencils();
    std::shared_ptr<LiveFrame> new_frame(const Job& job, int block, int columns, int rows) const;
    void publish(std::shared_ptr<const LiveFrame> frame);

    const Options options_;

    // Guarded by mutex_: the requested view and the scheduler's state.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    View view_;
    bool active_ = false;
    bool quit_ = false;
    std::uint64_t views_ = 0;
    std::shared_ptr<const LiveFrame> latest_;

    // Set with every new view and read by the workers before each row.
    std::atomic<bool> cancel_{false};

    // The scheduling thread's own: what has been traced of which view.
    std::uint64_t reduced_view_ = 0;
    std::uint64_t settled_view_ = 0;
    int settled_samples_ = 0;
    MovingResolution resolution_;
    // Two tracers: a reduced frame never changes the light and depth that the settled view's samples keep.
    RTracer moving_rt_{nullptr};
    RTracer settled_rt_{nullptr};
    CameraSnapshot settled_camera_{};
    std::unique_ptr<ImageComputation> settled_image_;
    std::unique_ptr<ImagePencils> settled_pencils_;
    std::atomic<bool> abandon_pencils_{false};
    ThreadGroup pencil_maker_;
    SampleAccumulation samples_;

    FrameWorkers pool_;
    // Last: the scheduling thread stops before anything it uses goes.
    ThreadGroup scheduler_;
};
