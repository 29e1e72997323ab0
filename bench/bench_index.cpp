// Trace times of the Menger scene at 800 x 800 with the acceleration index,
// with the plain hierarchy (the reference) and with an Embree 3 user-geometry
// scene of the same primitive tests and the same shading, by single rays and
// with the primary rays in coherent packets of eight; 8 workers over
// interleaved rows, as the program does, also held to two processors. Every
// image is compared with the reference's. Prints a table, one summary line
// per case, and the growth of our time from the big sponge at depth 2 to
// depth 3, without reflections and with four bounces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/worker_pool.h"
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
// Runs per case; every run times all engines, in an order turned by one each
// run, so the machine's noise falls on all of them alike.
constexpr int kRuns = 7;
// The 2-core figure: the same eight workers, held to two processors.
constexpr int kFewCores = 2;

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

using Image = std::vector<std::uint32_t>;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Eight workers, worker t on rows t, t + 8, ...; returns the wall time.
template <class TraceRow>
double trace_rows(Image& image, TraceRow trace)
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
    return seconds_since(start);
}

// Queries whose first closest hit is one found before, by a packet; every
// later query of the shading goes to the engine's single rays.
struct FirstHitGiven
{
    const EmbreeScene& scene;
    mutable const Inter* first;

    void closest_hit(const Vec3& P, const Vec3& V, Inter& I) const
    {
        if (first != nullptr) {
            I = *first;
            first = nullptr;
            return;
        }
        scene.closest_hit(P, V, I);
    }
    float shadow(const Vec3& P, const Vec3& L) const { return scene.shadow(P, L); }
    bool shadows_in_unit_range() const { return scene.shadows_in_unit_range(); }
};

// One scene with its engines.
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
        index_build_seconds = seconds_since(start);
        if (with_embree)
            embree = std::make_unique<EmbreeScene>(rt.bvh);
    }
};

Engines& program_scene()
{
    static Engines engines(2, true);
    return engines;
}

enum class Engine { ours, embree, embree_packets, reference };

const char* name_of(Engine e)
{
    switch (e) {
    case Engine::ours: return "ours";
    case Engine::embree: return "embree";
    case Engine::embree_packets: return "embree_packets";
    default: return "reference";
    }
}

double trace_embree(const EmbreeScene& scene, const Vec3& light, const CameraSnapshot& camera, int depth, Image& image)
{
    return trace_rows(image, [&](int y, std::uint32_t* row) {
        for (int x = 0; x < kSize; ++x) {
            Vec3 P, V;
            camera.primary_ray(x, y, P, V);
            row[x] = pixel_value(shade_ray(scene, light, P, V, depth));
        }
    });
}

// Primary rays eight pixels of a row at a time, the rest single rays.
double trace_embree_packets(const EmbreeScene& scene, const Vec3& light, const CameraSnapshot& camera, int depth,
                            Image& image)
{
    constexpr int n = EmbreeScene::kPacket;
    return trace_rows(image, [&](int y, std::uint32_t* row) {
        for (int x0 = 0; x0 < kSize; x0 += n) {
            const int count = std::min(n, kSize - x0);
            Vec3 P[n], V[n];
            Inter I[n];
            for (int i = 0; i < count; ++i)
                camera.primary_ray(x0 + i, y, P[i], V[i]);
            scene.closest_hits(P, V, I, count);
            for (int i = 0; i < count; ++i)
                row[x0 + i] = pixel_value(shade_ray(FirstHitGiven{scene, &I[i]}, light, P[i], V[i], depth));
        }
    });
}

// The program's pool, or the one made for the runs held to two processors.
WorkerPool* g_pool = nullptr;

double trace_once(Engines& engines, Engine engine, const CameraSnapshot& camera, int depth, Image& image)
{
    RTracer& rt = engines.rt;
    const Vec3 light = light_position(camera);
    image.assign(std::size_t(kSize) * kSize, 0u);
    if (engine == Engine::embree)
        return trace_embree(*engines.embree, light, camera, depth, image);
    if (engine == Engine::embree_packets)
        return trace_embree_packets(*engines.embree, light, camera, depth, image);
    // The program's own image computation, with what it prepares per image.
    rt.index = engine == Engine::ours ? engines.index.get() : nullptr;
    QImage frame(kSize, kSize, QImage::Format_RGB32);
    const auto start = std::chrono::steady_clock::now();
    trace_image(rt, frame, camera, depth, g_pool != nullptr ? *g_pool : shared_image_workers());
    const double seconds = seconds_since(start);
    for (int y = 0; y < kSize; ++y)
        std::memcpy(image.data() + std::size_t(y) * kSize, frame.constScanLine(y), kSize * sizeof(std::uint32_t));
    return seconds;
}

// Runs f on a thread held to the first kFewCores processors this process may
// use; the threads it starts inherit that.
template <class F>
void on_few_cores(F f)
{
    std::thread held([&f] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            cpu_set_t few;
            CPU_ZERO(&few);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < kFewCores; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &few);
                    ++taken;
                }
            sched_setaffinity(0, sizeof few, &few);
        }
        f();
    });
    held.join();
}

// Seconds of every run, by case and engine.
std::map<std::string, std::map<std::string, std::vector<double>>> g_times;
std::vector<std::string> g_case_order;
// Pixels that differ from the reference's image, by case and engine.
std::map<std::string, std::map<std::string, long>> g_differences;

void record(const std::string& case_name, const std::string& engine, double seconds)
{
    if (std::find(g_case_order.begin(), g_case_order.end(), case_name) == g_case_order.end())
        g_case_order.push_back(case_name);
    g_times[case_name][engine].push_back(seconds);
}

long differing_pixels(const Image& a, const Image& b)
{
    long count = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        count += a[i] != b[i];
    return count;
}

// Times the engines in turn, starting with a different one each run.
void time_in_turn(const std::string& case_name, Engines& engines, const std::vector<Engine>& order,
                  const CameraSnapshot& camera, int depth, int run, const std::string& suffix)
{
    std::map<Engine, Image> images;
    const std::size_t n = order.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Engine engine = order[(k + std::size_t(run)) % n];
        record(case_name, name_of(engine) + suffix, trace_once(engines, engine, camera, depth, images[engine]));
    }
    const auto reference = images.find(Engine::reference);
    if (reference == images.end())
        return;
    for (const auto& [engine, image] : images)
        g_differences[case_name][name_of(engine)] += differing_pixels(image, reference->second);
}

const std::vector<Engine> kAllEngines = {Engine::ours, Engine::embree, Engine::embree_packets, Engine::reference};
const std::vector<Engine> kFastEngines = {Engine::ours, Engine::embree, Engine::embree_packets};

std::string case_of(const View& view, int depth)
{
    return std::string(view.name) + "_depth" + std::to_string(depth);
}

void bench_case(benchmark::State& state, View view, int depth)
{
    Engines& engines = program_scene();
    const CameraSnapshot camera = snapshot_of(view);
    const std::string name = case_of(view, depth);
    int run = 0;
    for (auto _ : state) {
        time_in_turn(name, engines, kAllEngines, camera, depth, run++, "");
        state.SetIterationTime(g_times[name]["ours"].back());
    }
}

void bench_few_cores(benchmark::State& state, View view, int depth)
{
    Engines& engines = program_scene();
    const CameraSnapshot camera = snapshot_of(view);
    const std::string name = case_of(view, depth);
    int run = 0;
    for (auto _ : state) {
        on_few_cores([&] {
            // Its threads inherit the two processors from the thread that starts them.
            const std::unique_ptr<WorkerPool> pool = make_image_workers();
            g_pool = pool.get();
            time_in_turn(name, engines, kFastEngines, camera, depth, run, "_2cores");
            g_pool = nullptr;
        });
        ++run;
        state.SetIterationTime(g_times[name]["ours_2cores"].back());
    }
}

std::string growth_case(int depth)
{
    return "growth_depth" + std::to_string(depth);
}

// The program scene with the big sponge at depth 2 and at depth 3, in turn.
void bench_growth(benchmark::State& state, int depth)
{
    static std::map<int, std::unique_ptr<Engines>> scenes;
    for (int big_depth : {2, 3})
        if (!scenes[big_depth])
            scenes[big_depth] = std::make_unique<Engines>(big_depth, false);
    const CameraSnapshot camera = snapshot_of(kViews[0]);
    Image image;
    int run = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int big_depth = 2 + (k + run) % 2;
            record(growth_case(depth), "big_sponge" + std::to_string(big_depth),
                   trace_once(*scenes[big_depth], Engine::ours, camera, depth, image));
        }
        ++run;
        state.SetIterationTime(g_times[growth_case(depth)]["big_sponge3"].back());
    }
    for (int big_depth : {2, 3}) {
        const SceneIndex& index = *scenes[big_depth]->index;
        const std::string sponge = "big" + std::to_string(big_depth);
        state.counters[sponge + "_primitives"] = double(index.primitive_count());
        state.counters[sponge + "_index_bytes_per_prim"] = double(index.memory_bytes()) / double(index.primitive_count());
        state.counters[sponge + "_index_build_s"] = scenes[big_depth]->index_build_seconds;
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void registered(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void register_benchmarks()
{
    for (const View& view : kViews)
        for (int depth : {0, 4})
            registered(benchmark::RegisterBenchmark(("trace/" + case_of(view, depth)).c_str(), bench_case, view, depth));
    for (const View& view : kViews)
        for (int depth : {0, 4})
            registered(benchmark::RegisterBenchmark(("trace_2cores/" + case_of(view, depth)).c_str(), bench_few_cores,
                                                    view, depth));
    for (int depth : {0, 4})
        registered(benchmark::RegisterBenchmark(("growth/startup_depth" + std::to_string(depth)).c_str(), bench_growth,
                                                depth));
}

void print_summary()
{
    std::printf("\nMedians of %d runs, 800x800, 8 workers; the 2-core columns hold the same workers to two "
                "processors. ours/embree is against the faster Embree variant.\n",
                kRuns);
    std::printf("%-16s %8s %8s %8s %9s %11s %8s %8s %8s %11s %s\n", "case", "ours s", "embree", "packets",
                "reference", "ours/embree", "ours 2c", "embree2c", "pack. 2c", "ours/emb 2c", "pixels off");
    std::vector<std::string> lines;
    for (const std::string& c : g_case_order) {
        if (c.rfind("growth", 0) == 0)
            continue;
        auto& t = g_times[c];
        const double ours = median(t["ours"]), embree = median(t["embree"]), packets = median(t["embree_packets"]);
        const double reference = median(t["reference"]);
        const double ours2 = median(t["ours_2cores"]), embree2 = median(t["embree_2cores"]);
        const double packets2 = median(t["embree_packets_2cores"]);
        const double ratio = ours / std::min(embree, packets);
        const double ratio2 = ours2 / std::min(embree2, packets2);
        long off = 0;
        for (const auto& [engine, count] : g_differences[c])
            off += count;
        std::printf("%-16s %8.4f %8.4f %8.4f %9.4f %11.2f %8.4f %8.4f %8.4f %11.2f %ld\n", c.c_str(), ours, embree,
                    packets, reference, ratio, ours2, embree2, packets2, ratio2, off);
        char line[512];
        std::snprintf(line, sizeof line,
                      "bench: %s ours=%.4f embree=%.4f embree_packets=%.4f reference=%.4f ours/embree=%.2f "
                      "ours_2cores=%.4f embree_2cores=%.4f embree_packets_2cores=%.4f ours/embree_2cores=%.2f "
                      "reference/ours=%.1f pixels_differing=%ld",
                      c.c_str(), ours, embree, packets, reference, ratio, ours2, embree2, packets2, ratio2,
                      reference / ours, off);
        lines.push_back(line);
    }
    std::printf("\n");
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    for (int depth : {0, 4}) {
        const double d2 = median(g_times[growth_case(depth)]["big_sponge2"]);
        const double d3 = median(g_times[growth_case(depth)]["big_sponge3"]);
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
