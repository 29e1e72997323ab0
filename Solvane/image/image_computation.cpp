#include "Solvane/image/image_computation.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <new>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera/primary_rays.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/image/result_window.h"
#include "Solvane/image/worker_pool.h"
#include "Solvane/index/image_pencils.h"
#include "Solvane/scene/run_shading.h"
#include "Solvane/scene/shading.h"
#include "Solvane/support/simd_support.h"

Vec3 light_position(const CameraSnapshot& camera)
{
    return Vec3(glm::inverse(camera.modelview_matrix()) * SHADER_POSLUM);
}

ImageComputation::ImageComputation(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth)
    : rt_(rt), camera_(camera), width_(im.width())
{
    rt.posLum = light_position(camera);
    rt.depth = depth;
    // scanLine on a non-const image may detach it: do it here, never in a worker.
    rows_.resize(std::size_t(im.height()));
    for (int y = 0; y < im.height(); ++y)
        rows_[std::size_t(y)] = reinterpret_cast<std::uint32_t*>(im.scanLine(y));
}

std::vector<std::function<void()>> ImageComputation::plan_pencils(std::unique_ptr<ImagePencils>& planned,
                                                                  const std::atomic<bool>* abandon)
{
    std::vector<std::function<void()>> parts;
    try {
        planned = std::make_unique<ImagePencils>(*rt_.index, camera_, width_, int(rows_.size()), rt_.posLum, rt_.depth,
                                                 ImagePencils::Deferred{});
        ImagePencils* pencils = planned.get();
        if (pencils->pencil_count() > 0)
            for (int k = 0; k < ImagePencils::kMakers; ++k)
                parts.push_back([pencils, abandon] { pencils->make(abandon); });
    } catch (const std::bad_alloc&) {
        planned.reset();
        return {}; // the index answers every ray
    }
    pencils_.store(planned.get(), std::memory_order_release);
    return parts;
}

// The pencils of the image, made by the pool's helpers one part each while
// the workers trace, each answering once it is made; until then the index
// answers alone, with the same results. Once the rows are all done the
// making is abandoned, so a small image never waits for it.
class ImageComputation::PencilMaking
{
public:
    explicit PencilMaking(ImageComputation& image) : image_(image)
    {
        if (image.rt_.index != nullptr)
            parts_ = image.plan_pencils(planned_, &abandon_);
    }

    ~PencilMaking() { image_.pencils_.store(nullptr, std::memory_order_release); }

    PencilMaking(const PencilMaking&) = delete;
    PencilMaking& operator=(const PencilMaking&) = delete;

    const std::vector<std::function<void()>>& parts() const { return parts_; }
    void rows_done() { abandon_.store(true, std::memory_order_relaxed); }

private:
    ImageComputation& image_;
    std::unique_ptr<ImagePencils> planned_;
    std::vector<std::function<void()>> parts_;
    std::atomic<bool> abandon_{false};
};

void ImageComputation::run(WorkerPool& pool)
{
    workers = pool.worker_count();
    PencilMaking pencils(*this);
    std::atomic<int> rows_left{workers};
    pool.run(
        [this, &rows_left, &pencils](int t) {
            trace_rows(t);
            if (rows_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                pencils.rows_done();
        },
        pencils.parts());
}

void ImageComputation::run()
{
    run(*make_image_workers(start_worker, workers));
}

// From the last row up. The first rows of each worker go before the eye's
// pencil is out, through the index alone. In a view from above a ground the
// top rows look far across the scene, whose rays cross many of the index's
// nodes and few of the pencil's entries; the bottom rows look at the near
// ground, which the index answers nearly as cheaply.
void ImageComputation::trace_rows(int t) const
{
    const int rows = int(rows_.size());
    if (t >= rows)
        return;
    for (int y = t + (rows - 1 - t) / workers * workers; y >= t; y -= workers) {
        trace_row(y);
        if (rows_done != nullptr)
            rows_done->fetch_add(1, std::memory_order_relaxed);
    }
}

struct ImageComputation::Run
{
    int count;
    // The run's primary rays, then the shadow rays of its hits. The packets
    // read all their lanes, those beyond the run's rays included: set once
    // for the row, they hold the last values any run left there.
    Vec3 P[kPixelRun]{}, D[kPixelRun]{}, from[kPixelRun]{}, toward[kPixelRun]{};
    SurfaceHit hits[kPixelRun];
    bool found[kPixelRun];
    SurfaceGeometry geometry[kPixelRun];
    float sha[kPixelRun];
    // The last occluder a shadow search found in the row, -1 for none: the
    // next shadow rays lie beside it, so it is tried first.
    int occluder = -1;
};

void ImageComputation::trace_row(int y) const
{
    std::uint32_t* row = rows_[std::size_t(y)];
    if (!simd_uses_avx2()) {
        // No shadow packets on this path: runs would only add their bookkeeping.
        for (int x = 0; x < width_; ++x)
            row[x] = pixel_value(colour_at(x, y));
        return;
    }
    Run run;
    for (int x = 0; x < width_; x += kPixelRun)
        trace_run(x, y, std::min(kPixelRun, width_ - x), run, row + x);
}


void ImageComputation::colours_of_row(int y, Vec3 colours[]) const
{
    if (!simd_uses_avx2()) {
        for (int x = 0; x < width_; ++x)
            colours[x] = colour_at(x, y);
        return;
    }
    Run run;
    for (int x = 0; x < width_; x += kPixelRun) {
        start_run(x, y, std::min(kPixelRun, width_ - x), run);
        if (rt_.depth == 0) {
            depth0_run_colours_avx2(run.hits, run.geometry, run.found, run.sha, run.count, colours + x);
            continue;
        }
        for (int i = 0; i < run.count; ++i)
            colours[x + i] = deeper_colour(run, i);
    }
}

// The pixels of a run as colour_at gives them: first their primary rays
// together, then the shadow rays of the hits whose colour needs one
// together, then the rest of each pixel's shading. Runs are the AVX2 path:
// the unprojection and the first level of shading go in its lanes, deeper
// levels pixel by pixel.
void ImageComputation::trace_run(int x0, int y, int count, Run& run, std::uint32_t out[]) const
{
    start_run(x0, y, count, run);
    if (rt_.depth == 0) {
        depth0_run_pixels_avx2(run.hits, run.geometry, run.found, run.sha, count, out);
        return;
    }
    for (int i = 0; i < count; ++i)
        out[i] = pixel_value(deeper_colour(run, i));
}

inline void ImageComputation::start_run(int x0, int y, int count, Run& run) const
{
    static_assert(kPixelRun <= kPrimaryRayLanes && kPixelRun <= kShadingLanes, "a run fits in the kernels' lanes");
    run.count = count;
    primary_rays_avx2(camera_, x0, y, count, run.P, run.D);
    // What the searches read of a fresh record; in every lane, as the
    // lanes beyond the run's are never read.
    for (SurfaceHit& hit : run.hits) {
        hit.I.a_min = FLT_MAX;
        hit.I.inter_dir = -1;
        hit.I.node = nullptr;
    }
    closest_hits_of(run.P, run.D, count, run.hits);
    complete_run_surfaces_avx2(rt_.posLum, run.hits, count, run.found, run.geometry);
    int pixel_of[kPixelRun]; // the pixel of each shadow ray
    int shadows = 0;
    const bool in_unit_range = shadows_in_unit_range();
    for (int i = 0; i < count; ++i) {
        if (!run.found[i] || !colour_needs_shadow(run.hits[i], run.geometry[i], in_unit_range))
            continue;
        run.from[shadows] = run.hits[i].Po;
        run.toward[shadows] = run.hits[i].Lu;
        pixel_of[shadows++] = i;
    }
    float sha[kPixelRun];
    shadows_of(run.from, run.toward, shadows, sha, run.occluder);
    std::fill(run.sha, run.sha + kPixelRun, 0.0f);
    for (int k = 0; k < shadows; ++k)
        run.sha[pixel_of[k]] = sha[k];
}

Vec3 ImageComputation::deeper_colour(const Run& run, int i) const
{
    return !run.found[i] ? Vec3(0.0f)
                         : shade_lit_surface(*this, rt_.posLum, run.hits[i], run.geometry[i], run.sha[i], rt_.depth);
}

Vec3 ImageComputation::colour_at(double x, double y) const
{
    Vec3 P, D;
    camera_.primary_ray_through(x, y, P, D);
    return shade_ray(*this, rt_.posLum, P, D, rt_.depth);
}

void ImageComputation::closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
{
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    // The pencils leave their rays to the index rt_ would ask.
    if (lists != nullptr)
        lists->closest_hit_or_index(P, V, I);
    else
        rt_.closest_hit(P, V, I);
}

float ImageComputation::shadow(const Vec3& P, const Vec3& L) const
{
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    const RayPencil* light = lists != nullptr ? lists->light_ready() : nullptr;
    // The pencil leaves its rays to the index rt_ would ask.
    return light != nullptr ? light->shadow_or_index(P, L) : rt_.shadow(P, L);
}

inline void ImageComputation::closest_hits_of(const Vec3 P[], const Vec3 V[], int count, SurfaceHit hits[]) const
{
    static_assert(kPixelRun <= RayPencil::kPacketRays, "a run's primary rays fit in one packet");
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    int answered = 0;
    if (lists != nullptr)
        lists->closest_hits(P, V, count, InterLanes(hits, &SurfaceHit::I), answered);
    for (int left = ~answered & ((1 << count) - 1); left != 0; left &= left - 1) {
        const int i = __builtin_ctz(unsigned(left));
        closest_hit(P[i], V[i], hits[i].I);
    }
}

inline void ImageComputation::shadows_of(const Vec3 P[], const Vec3 L[], int count, float sha[], int& occluder) const
{
    static_assert(kPixelRun <= RayPencil::kPacketRays, "a run's shadow rays fit in one packet");
    const ImagePencils* lists = pencils_.load(std::memory_order_acquire);
    int answered = 0;
    // The packet tried the light's pencil for all rays, or no pencil takes them one by one.
    const bool packet = lists != nullptr && lists->shadows(P, L, count, sha, answered);
    for (int left = ~answered & ((1 << count) - 1); left != 0; left &= left - 1) {
        const int i = __builtin_ctz(unsigned(left));
        if (packet || lists == nullptr || !lists->shadow(P[i], L[i], sha[i]))
            sha[i] = rt_.shadow(P[i], L[i], occluder);
    }
}

namespace {

// The helpers that share the making of an image's pencils.
constexpr int kPencilHelpers = ImagePencils::kMakers;

} // namespace

std::unique_ptr<WorkerPool> make_image_workers(const ThreadStart& start, int workers)
{
    return std::make_unique<WorkerPool>(workers, kPencilHelpers, start);
}

WorkerPool& shared_image_workers()
{
    static const std::unique_ptr<WorkerPool> pool = make_image_workers();
    return *pool;
}

void trace_image(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth)
{
    trace_image(rt, im, camera, depth, shared_image_workers());
}

void trace_image(RTracer& rt, QImage& im, const CameraSnapshot& camera, int depth, WorkerPool& pool)
{
    ImageComputation(rt, im, camera, depth).run(pool);
}

QLabel* RTracer::CalcImage(int d)
{
    QElapsedTimer clock;
    clock.start();
    // One ray per device pixel: on a HiDPI screen the viewer's widget size
    // is in logical pixels, a fraction of what the preview shows.
    const qreal ratio = sv->devicePixelRatioF();
    const QSize pixels = sv->size() * ratio;
    QImage im(pixels, QImage::Format_RGB32);
    const CameraSnapshot camera = CameraSnapshot::of(*sv->camera(), pixels.width(), pixels.height());
    trace_image(*this, im, camera, d);
    im.setDevicePixelRatio(ratio);
    const double seconds = double(clock.nsecsElapsed()) * 1e-9;
    return new ResultWindow(sv, im, result_title(d, im.width(), im.height(), seconds));
}

void RTracer::calc_thr(QImage* im, int t)
{
    const CameraSnapshot camera = CameraSnapshot::of(*sv->camera());
    ImageComputation(*this, *im, camera, depth).trace_rows(t);
}
