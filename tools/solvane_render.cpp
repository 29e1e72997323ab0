// Renders a preset scene into a PNG without a window or a GL context, with
// the viewer's start-up framing, its camera snapshot and its per-pixel code.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/sample_accumulation.h"
#include "Solvane/image/sample_pattern.h"
#include "Solvane/image/png_file.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

// After the tracer headers, which bring GLEW in before any GL header.
#include <QGLViewer/camera.h>

namespace {

const int kBadInput = 2;
const int kMaxSide = 16384;

const char* const kUsage =
    "usage: solvane_render [--scene menger|basic] [--depth 0..4] [--size WxH] "
    "[--eye X,Y,Z [--target X,Y,Z] [--up X,Y,Z]] [--stats] [--reference] [--samples 1..64] --out FILE.png";

struct Options
{
    QString scene = QStringLiteral("menger");
    int depth = 0;
    int width = 800;
    int height = 800;
    bool has_eye = false;
    qglviewer::Vec eye;
    qglviewer::Vec target{0.0, 0.0, 0.0};
    qglviewer::Vec up{0.0, 0.0, 1.0};
    bool stats = false;
    bool reference = false;
    int samples = 1;
    QString out;
};

struct SceneCounts
{
    int cylinders = 0;
    int cubes = 0;
    int spheres = 0;
    int boxes = 0;
};

int bad_input(const QString& problem)
{
    std::cerr << "solvane_render: " << problem.toStdString() << "\n" << kUsage << std::endl;
    return kBadInput;
}

bool parse_int(const QString& text, int low, int high, int& value)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    value = v;
    return true;
}

bool parse_size(const QString& text, int& width, int& height)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+)x([0-9]+)$"));
    const QRegularExpressionMatch m = pattern.match(text);
    return m.hasMatch() && parse_int(m.captured(1), 1, kMaxSide, width) && parse_int(m.captured(2), 1, kMaxSide, height);
}

bool parse_vector(const QString& text, qglviewer::Vec& v)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 3)
        return false;
    double xyz[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        xyz[i] = parts[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(xyz[i]))
            return false;
    }
    v = qglviewer::Vec(xyz[0], xyz[1], xyz[2]);
    return true;
}

// Fills options from the arguments; an empty result means they are valid.
QString parse_arguments(const QStringList& arguments, Options& o, bool& help)
{
    QCommandLineParser parser;
    const QCommandLineOption help_option(QStringList{"h", "help"}, "Print this help and exit.");
    const QCommandLineOption scene("scene", "Scene preset: menger or basic (default menger).", "name");
    const QCommandLineOption depth("depth", "Reflection and transmission depth 0..4 (default 0).", "N");
    const QCommandLineOption size("size", "Image size, each side 1..16384 (default 800x800).", "WxH");
    const QCommandLineOption eye("eye", "Camera position; without it the start-up view of the viewer.", "X,Y,Z");
    const QCommandLineOption target("target", "Point looked at with --eye (default 0,0,0).", "X,Y,Z");
    const QCommandLineOption up("up", "Up vector with --eye (default 0,0,1).", "X,Y,Z");
    const QCommandLineOption stats("stats", "Print the scene's node counts first.");
    const QCommandLineOption reference("reference", "Trace with the plain hierarchy, without the index.");
    const QCommandLineOption samples("samples", "Samples a pixel, 1..64 (default 1).", "N");
    const QCommandLineOption out("out", "The PNG file to write.", "FILE.png");
    parser.addOptions({help_option, scene, depth, size, eye, target, up, stats, reference, samples, out});

    if (!parser.parse(arguments))
        return parser.errorText();
    help = parser.isSet(help_option);
    if (help)
        return QString();
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());

    if (parser.isSet(scene)) {
        o.scene = parser.value(scene);
        if (o.scene != "menger" && o.scene != "basic")
            return QStringLiteral("unknown scene '%1' (menger or basic)").arg(o.scene);
    }
    if (parser.isSet(depth) && !parse_int(parser.value(depth), 0, 4, o.depth))
        return QStringLiteral("depth '%1' is not an integer in 0..4").arg(parser.value(depth));
    if (parser.isSet(size) && !parse_size(parser.value(size), o.width, o.height))
        return QStringLiteral("size '%1' is not WxH with each side in 1..%2").arg(parser.value(size)).arg(kMaxSide);

    o.has_eye = parser.isSet(eye);
    const QCommandLineOption* vectors[] = {&eye, &target, &up};
    qglviewer::Vec* values[] = {&o.eye, &o.target, &o.up};
    for (int i = 0; i < 3; ++i) {
        const QCommandLineOption& option = *vectors[i];
        if (!parser.isSet(option))
            continue;
        const QString name = option.names().first();
        if (!o.has_eye)
            return QStringLiteral("--%1 needs --eye").arg(name);
        if (!parse_vector(parser.value(option), *values[i]))
            return QStringLiteral("--%1 '%2' is not three finite numbers X,Y,Z").arg(name, parser.value(option));
    }
    if (o.has_eye) {
        const qglviewer::Vec view = o.target - o.eye;
        if (view.squaredNorm() == 0.0)
            return QStringLiteral("the eye equals the target");
        if (cross(view, o.up).squaredNorm() <= 1e-12 * view.squaredNorm() * o.up.squaredNorm())
            return QStringLiteral("the up vector is zero or along the line of sight");
    }

    o.stats = parser.isSet(stats);
    o.reference = parser.isSet(reference);
    if (parser.isSet(samples) && !parse_int(parser.value(samples), 1, kMaxSamples, o.samples))
        return QStringLiteral("samples '%1' is not an integer in 1..%2").arg(parser.value(samples)).arg(kMaxSamples);
    if (!parser.isSet(out) || parser.value(out).isEmpty())
        return QStringLiteral("missing --out FILE.png");
    o.out = parser.value(out);
    return QString();
}

void print_help()
{
    std::cout << kUsage << "\n\n"
              << "Ray-traces a preset scene into a PNG, as the viewer's digit keys do, without a display.\n\n"
              << "  --scene menger|basic   scene preset (default menger)\n"
              << "  --depth N              reflection and transmission depth 0..4 (default 0)\n"
              << "  --size WxH             image size, each side 1..16384 (default 800x800)\n"
              << "  --eye X,Y,Z            camera position (default: the viewer's start-up view)\n"
              << "  --target X,Y,Z         point looked at from the eye (default 0,0,0)\n"
              << "  --up X,Y,Z             up vector of the camera (default 0,0,1)\n"
              << "  --stats                print the scene's node counts first\n"
              << "  --reference            trace with the plain hierarchy, without the acceleration index\n"
              << "  --samples N            samples a pixel on the live view's sub-pixel pattern, 1..64 (default 1)\n"
              << "  --out FILE.png         the image to write (through a temporary file and a rename)\n"
              << "  -h, --help             print this help\n";
}

void count(const BVH* b, SceneCounts& c)
{
    ++c.boxes;
    for (const Node* n : b->nodes) {
        if (dynamic_cast<const Cylinder*>(n))
            ++c.cylinders;
        else if (dynamic_cast<const Cube*>(n))
            ++c.cubes;
        else if (dynamic_cast<const Sphere*>(n))
            ++c.spheres;
    }
    for (const BVH* child : b->children)
        count(child, c);
}

void print_stats(const BVH* root)
{
    SceneCounts c;
    count(root, c);
    std::cout << "scene: " << (c.cylinders + c.cubes + c.spheres) << " nodes (" << c.cylinders << " cylinders, "
              << c.cubes << " cubes, " << c.spheres << " spheres) in " << c.boxes << " BVH" << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    bool help = false;
    const QString problem = parse_arguments(QCoreApplication::arguments(), o, help);
    if (help) {
        print_help();
        return 0;
    }
    if (!problem.isEmpty())
        return bad_input(problem);

    // Fail before the work when the folder cannot take the file.
    PngFile file(o.out);
    QString error;
    if (!file.open(error))
        return bad_input(QStringLiteral("cannot write %1: %2").arg(o.out, error));

    RTracer rt(nullptr);
    if (o.scene == "basic")
        build_basic_scene(rt);
    else
        build_menger_scene(rt);
    SceneIndex index(rt.bvh);
    if (!o.reference)
        rt.index = &index;
    if (o.stats)
        print_stats(rt.bvh);

    qglviewer::Camera camera;
    if (o.has_eye)
        place_at_eye(camera, o.width, o.height, o.eye, o.target, o.up);
    else
        frame_start_up_view(camera, o.width, o.height);
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);

    QImage image(o.width, o.height, QImage::Format_RGB32);
    if (image.isNull()) {
        std::cerr << "solvane_render: not enough memory for a " << o.width << "x" << o.height << " image" << std::endl;
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    if (o.samples > 1)
        trace_samples(rt, image, snapshot, o.depth, o.samples);
    else
        trace_image(rt, image, snapshot, o.depth);
    const double seconds = double(clock.nsecsElapsed()) * 1e-9;

    if (!file.write(image, error))
        return bad_input(QStringLiteral("cannot write %1: %2").arg(o.out, error));

    char line[256];
    std::snprintf(line, sizeof line, "solvane_render: %s depth %d %dx%d in %.3f s", o.scene.toUtf8().constData(),
                  o.depth, o.width, o.height, seconds);
    std::cout << line << std::endl;
    return 0;
}
