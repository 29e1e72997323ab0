// Trace times of the Menger scene at 800 x 800 with the acceleration index,
// with the plain hierarchy (the reference) and with an Embree 3 user-geometry
// scene of the same primitive tests and the same shading; 8 workers over
// interleaved rows, as the program does. Prints a table, one summary line per
// case, and the growth of our time from the big sponge at depth 2 to depth 3,
// without reflections and with four bounces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/pixel_trace.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/scene/shading.h"
#include "bench/embree_scene.h"

// After the project headers: GLEW must come before the GL headers.
#include <QCoreApplication>
#include <QImage>
#include <QGLViewer/camera.h>

namespace {

constexpr int kSize = 800;
constexpr int kRuns = 5;

struct View
{
    const char* name;
    bool start_up;
};

const View kViews[] = {{"startup", true}, {"oblique", false}};

// The views of solvane_render: its default and --eye 20,-20,14.
CameraSnapshot snapshot_of(const View& view)
{
    qglviewer::Camera camera;
    if (view.start_up)
        frame_start_up_view(camera, kSize, kSize);
    else
        place_at_eye(camera, kSize, kSize, qglviewer::Vec(20, -20, 14), qglviewer::Vec(0, 0, 0),
                     qglviewer::Vec(0, 0, 1));
    return CameraSnapshot::of(camera);
}

// Eight workers, worker t on rows t, t + 8, ...; returns the wall time.
template <class TraceRow>
double trace_on_workers(std::vector<std::uint32_t>& image, TraceRow trace)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < RTracer::nbthr; ++t)
        workers.emplace_back([&image, &trace, t] {
            for (int y = t; y < kSize; y += RTracer::nbthr)
                trace(y, image.data() + std::size_t(y) * kSize);
        });
    for (std::thread& w : workers)
        w.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One scene with its three engines.
struct Engines
{
    RTracer rt{nullptr};
    std::unique_ptr<SceneIndex> index;
    std::unique_ptr<EmbreeScene> embree;
    double index_build_seconds = 0.0;

    explicit Engines(int big_depth, bool with_embree)
    {
        build_menger_scene_with_big_sponge(rt, big_depth);
        const auto start = std::chrono::steady_clock::now();
        index = std::make_unique<SceneIndex>(rt.bvh);
        index_build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (with_embree)
            embree = std::make_unique<EmbreeScene>(rt.bvh);
    }
};

Engines& program_scene()
{
    static Engines engines(2, true);
    return engines;
}

enum class Engine { ours, embree, reference };

const char* name_of(Engine e)
{
    switch (e) {
    case Engine::ours: return "ours";
    case Engine::embree: return "embree";
    default: return "reference";
    }
}

double trace_once(Engines& engines, Engine engine, const CameraSnapshot& camera, int depth)
{
    RTracer& rt = engines.rt;
    rt.depth = depth;
    rt.posLum = light_position(camera);
    std::vector<std::uint32_t> image(std::size_t(kSize) * kSize);
    if (engine == Engine::embree) {
        const EmbreeScene& scene = *engines.embree;
        const Vec3 light = rt.posLum;
        return trace_on_workers(image, [&](int y, std::uint32_t* row) {
            for (int x = 0; x < kSize; ++x) {
                Vec3 P, V;
                camera.primary_ray(x, y, P, V);
                row[x] = pixel_value(shade_ray(scene, light, P, V, depth));
            }
        });
    }
    // The program's own image computation, with what it prepares per image.
    rt.index = engine == Engine::ours ? engines.index.get() : nullptr;
    QImage frame(kSize, kSize, QImage::Format_RGB32);
    const auto start = std::chrono::steady_clock::now();
    trace_image(rt, frame, camera, depth);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of every run, by case and engine.
std::map<std::string, std::map<std::string, std::vector<double>>> g_times;
std::vector<std::string> g_case_order;

void record(const std::string& case_name, const char* engine, double seconds)
{
    if (std::find(g_case_order.begin(), g_case_order.end(), case_name) == g_case_order.end())
        g_case_order.push_back(case_name);
    g_times[case_name][engine].push_back(seconds);
}

void bench_case(benchmark::State& state, View view, int depth, Engine engine)
{
    Engines& engines = program_scene();
    const CameraSnapshot camera = snapshot_of(view);
    const std::string case_name = std::string(view.name) + "_depth" + std::to_string(depth);
    for (auto _ : state) {
        const double seconds = trace_once(engines, engine, camera, depth);
        state.SetIterationTime(seconds);
        record(case_name, name_of(engine), seconds);
    }
}

std::string growth_case(int big_depth, int depth)
{
    return "growth_big" + std::to_string(big_depth) + "_depth" + std::to_string(depth);
}

void bench_growth(benchmark::State& state, int big_depth, int depth)
{
    static std::map<int, std::unique_ptr<Engines>> scenes;
    std::unique_ptr<Engines>& engines = scenes[big_depth];
    if (!engines)
        engines = std::make_unique<Engines>(big_depth, false);
    const CameraSnapshot camera = snapshot_of(kViews[0]);
    for (auto _ : state) {
        const double seconds = trace_once(*engines, Engine::ours, camera, depth);
        state.SetIterationTime(seconds);
        record(growth_case(big_depth, depth), "ours", seconds);
    }
    state.counters["primitives"] = double(engines->index->primitive_count());
    state.counters["index_bytes_per_prim"] =
        double(engines->index->memory_bytes()) / double(engines->index->primitive_count());
    state.counters["index_build_s"] = engines->index_build_seconds;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void register_benchmarks()
{
    for (const View& view : kViews)
        for (int depth : {0, 4})
            for (Engine engine : {Engine::ours, Engine::embree, Engine::reference}) {
                const std::string name =
                    std::string("trace/") + view.name + "_depth" + std::to_string(depth) + "/" + name_of(engine);
                benchmark::RegisterBenchmark(name.c_str(), bench_case, view, depth, engine)
                    ->Iterations(1)
                    ->Repetitions(kRuns)
                    ->ReportAggregatesOnly(true)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    for (int depth : {0, 4})
        for (int big_depth : {2, 3})
            benchmark::RegisterBenchmark(("growth/startup_depth" + std::to_string(depth) + "/big_sponge_depth" +
                                          std::to_string(big_depth))
                                             .c_str(),
                                         bench_growth, big_depth, depth)
                ->Iterations(1)
                ->Repetitions(kRuns)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
}

struct CaseMedians
{
    std::string name;
    double ours, embree, reference;
};

std::vector<CaseMedians> rendering_cases()
{
    std::vector<CaseMedians> rows;
    for (const std::string& c : g_case_order)
        if (c.rfind("growth", 0) != 0)
            rows.push_back({c, median(g_times[c]["ours"]), median(g_times[c]["embree"]), median(g_times[c]["reference"])});
    return rows;
}

void print_summary()
{
    const std::vector<CaseMedians> rows = rendering_cases();
    std::printf("\n%-16s %10s %10s %10s %12s %15s\n", "case (800x800)", "ours s", "embree s", "reference s",
                "ours/embree", "reference/ours");
    for (const CaseMedians& r : rows)
        std::printf("%-16s %10.4f %10.4f %10.4f %12.2f %15.1f\n", r.name.c_str(), r.ours, r.embree, r.reference,
                    r.ours / r.embree, r.reference / r.ours);
    std::printf("\n");
    for (const CaseMedians& r : rows)
        std::printf("bench: %s ours=%.4f embree=%.4f reference=%.4f ours/embree=%.2f reference/ours=%.1f\n",
                    r.name.c_str(), r.ours, r.embree, r.reference, r.ours / r.embree, r.reference / r.ours);
    for (int depth : {0, 4}) {
        const double d2 = median(g_times[growth_case(2, depth)]["ours"]);
        const double d3 = median(g_times[growth_case(3, depth)]["ours"]);
        if (d2 > 0.0 && d3 > 0.0)
            std::printf("bench: growth startup_depth%d big_sponge2=%.4f big_sponge3=%.4f growth=%.2f\n", depth, d2, d3,
                        d3 / d2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
