#pragma once
// One ray-traced image: the camera, the light and the depth are fixed on
// the calling thread, then the workers (RTracer::nbthr unless told) trace
// interleaved rows while helpers make the image's pencils beside them. The
// workers share this object and the tracer read-only and write disjoint rows.
// Workers and helpers are a pool's: the process's, started once for all
// its images, or one made for the image.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/solvane.h"
#include "Solvane/support/thread_start.h"

class ImagePencils;
struct SurfaceHit;
class QImage;
class WorkerPool;

// The light in eye coordinates: it moves with the camera.
const Vec4 SHADER_POSLUM(300.0f, 1000.0f, 1000.0f, 1.0f);

// Where the light of an image of this camera stands in the world.
Vec3 light_position(const CameraSnapshot& camera);

class ImageComputation
{
public:
    // Sets the tracer's light and depth for this image and takes the storage
    // of im's rows here, so no worker touches the QImage object itself.
    ImageComputation(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth);

    ImageComputation(const ImageComputation&) = delete;
    ImageComputation& operator=(const ImageComputation&) = delete;

    // Starts one worker of run()'s own pool; tests replace it to make a start fail.
    ThreadStart start_worker = start_thread;
    // Workers of this image: RTracer::nbthr for the digit keys; the render
    // tool lets the user choose. Any number gives the same image.
    int workers = RTracer::nbthr;
    // Counts the rows done, when set: a progress report reads it from
    // another thread while the workers run.
    std::atomic<int>* rows_done = nullptr;

    // Every row on the pool's workers (their count replaces `workers`), the
    // rows of a worker that could not be started on the calling thread; the
    // pencils on its helpers. Once the rows are done, pencils still being
    // made are abandoned.
    void run(WorkerPool& pool);
    // The same on a pool of `workers` made for this image alone, through start_worker.
    void run();
    // The rows of worker t: t, t + workers, t + 2 workers, ..., the last first.
    void trace_rows(int t) const;

    // The two queries of the shading: the image's pencils once they are
    // published, the tracer's own until then and for the rays they leave.
    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const;
    float shadow(const Vec3& P, const Vec3& L) const;
    // The pencils answer 0 or 1, the rest is the tracer's.
    bool shadows_in_unit_range() const { return rt_.shadows_in_unit_range(); }

    // The colour seen through window point (x, y) of the camera, pixels from
    // the top left: at integer coordinates the colour of that pixel. Every
    // pixel of an image goes through here, also those of the live view and
    // the extra samples of an anti-aliased image.
    Vec3 colour_at(double x, double y) const;
    // colour_at(x, y) of every pixel of row y, bit for bit; on the AVX2 path
    // in the image's runs, whose first level of shading goes in its lanes.
    void colours_of_row(int y, Vec3 colours[]) const;

    // Plans the image's pencils and returns the parts that make them, to be
    // run at once on different threads (run's helpers, or threads of the
    // live view's or an anti-aliased image's own), which share the work:
    // each pencil answers once it is made, the index alone until then, with
    // the same results. `planned` keeps them and must outlive the tracing and
    // the parts; once `abandon` turns true, parts still running stop soon.
    // Needs the tracer's index.
    std::vector<std::function<void()>> plan_pencils(std::unique_ptr<ImagePencils>& planned,
                                                    const std::atomic<bool>* abandon);

private:
    // Pixels of a row traced together, so that their shadow rays go as one packet.
    static constexpr int kPixelRun = 8;

    // A run's closest hits, their surfaces and shadows: what every depth shares.
    struct Run;

    void trace_row(int y) const;
    // `run` is the row's: its fields but the occluder are the run's alone.
    void trace_run(int x0, int y, int count, Run& run, std::uint32_t out[]) const;
    void start_run(int x0, int y, int count, Run& run) const;
    // Pixel i's colour at a depth above 0, its first level shaded already.
    Vec3 deeper_colour(const Run& run, int i) const;
    // The primary rays of a run at once: hits[i].I, fresh in what the searches
    // read of it (a_min, inter_dir, node), gets ray i's closest hit in place.
    void closest_hits_of(const Vec3 P[], const Vec3 V[], int count, SurfaceHit hits[]) const;
    // The shadow query for `count` rays (at most kPixelRun) at once, beside
    // rays of this occluder (SceneIndex::shadow).
    void shadows_of(const Vec3 P[], const Vec3 L[], int count, float sha[], int& occluder) const;
    class PencilMaking;

    RTracer& rt_;
    const CameraSnapshot& camera_;
    int width_;
    std::vector<std::uint32_t*> rows_;
    std::atomic<const ImagePencils*> pencils_{nullptr};
};

// The pool images need: `workers` workers through `start`, and helpers that
// share the making of an image's pencils.
std::unique_ptr<WorkerPool> make_image_workers(const ThreadStart& start = start_thread, int workers = RTracer::nbthr);
// The process's pool, made with the first image that uses it and kept until the process ends.
WorkerPool& shared_image_workers();

// im traced with camera at depth, on the process's pool or on the one given.
void trace_image(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth);
void trace_image(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth, WorkerPool& pool);
