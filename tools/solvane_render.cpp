// Renders a preset scene into an image file without a window or a GL
// context, with the viewer's start-up framing, its camera snapshot and its
// per-pixel code.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QRegularExpression>
#include <QStringList>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>

#include "Solvane/app/scenes.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/image/sample_accumulation.h"
#include "Solvane/image/sample_pattern.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_computation.h"
#include "Solvane/image/image_file.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/solvane.h"

// After the tracer headers, which bring GLEW in before any GL header.
#include <QGLViewer/camera.h>

namespace {

// Exit statuses: 1 when the work fails (the image cannot be written), 2 when
// the arguments are bad.
const int kFailed = 1;
const int kBadInput = 2;
// Bounds each side in parse_size, so an image is at most 16384 x 16384 pixels, or 1 GiB at the
// four bytes a pixel of Format_RGB32. The help text of --size spells the number out by hand and
// must follow a change here.
const int kMaxSide = 16384;
const int kMaxThreads = 256;

// Printed after every bad argument and below the help text. The ranges in it are literals, so they
// do not follow the constants the parser checks against.
const char* const kUsage =
    "usage: solvane_render [--scene menger|basic] [--depth 0..4] [--size WxH] "
    "[--eye X,Y,Z [--target X,Y,Z] [--up X,Y,Z]] [--threads N] [--stats] [--reference] [--samples 1..64] "
    "--out FILE|-";

// The initial values are the defaults: parse_arguments writes only the fields whose options are
// given. After a failed parse some fields may already be changed, so the options count only when
// it returns no problem.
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
    // The help text of --threads states this default as 8 by hand, so the two have to change
    // together.
    int threads = RTracer::nbthr;
    bool stats = false;
    bool reference = false;
    int samples = 1;
    QString out;
    // "-": PNG on standard output; the tool's own lines then go to standard error.
    bool to_stdout = false;
    QByteArray format;
};

struct SceneCounts
{
    int cylinders = 0;
    int cubes = 0;
    int spheres = 0;
    int boxes = 0;
};

// Every message is one line "solvane_render: what went wrong", in lower case.
void say(const QString& message)
{
    std::cerr << "solvane_render: " << message.toStdString() << std::endl;
}

int bad_input(const QString& problem)
{
    say(problem);
    std::cerr << kUsage << std::endl;
    return kBadInput;
}

int failure(const QString& problem)
{
    say(problem);
    return kFailed;
}

// Qt's parser writes "Missing value after '--depth'.": make it one of ours.
QString as_message(QString sentence)
{
    if (sentence.endsWith(QLatin1Char('.')))
        sentence.chop(1);
    if (!sentence.isEmpty())
        sentence[0] = sentence[0].toLower();
    return sentence;
}

// Leaves value alone unless the whole text is an integer in low..high, which lets callers pass a
// field that already holds its default. Empty text and numbers too large for an int fail through
// ok.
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
    // Only digits may surround the x, so signs and blanks fail here; "0x600" does match and is
    // refused by the range check below.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+)x([0-9]+)$"));
    const QRegularExpressionMatch m = pattern.match(text);
    // The width is stored before the height is checked: "640x0" returns false with width already
    // 640. The caller must drop both on failure.
    return m.hasMatch() && parse_int(m.captured(1), 1, kMaxSide, width) && parse_int(m.captured(2), 1, kMaxSide, height);
}

// The rays are single precision: a coordinate must stay finite as a float,
// not only as the double it is read as.
bool parse_vector(const QString& text, qglviewer::Vec& v)
{
    // Empty parts are kept by split, so "1,,2" still gives three parts and fails below at the
    // conversion of the empty one.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 3)
        return false;
    double xyz[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        xyz[i] = parts[i].trimmed().toDouble(&ok);
        if (!ok || !(std::fabs(xyz[i]) <= double(std::numeric_limits<float>::max())))
            return false;
    }
    v = qglviewer::Vec(xyz[0], xyz[1], xyz[2]);
    return true;
}

// Settles where the image goes and in which format, and returns an empty string when both are
// usable. For "-" there is no suffix to read, hence the fixed PNG.
QString parse_out(const QString& out, Options& o)
{
    o.out = out;
    if (out == QLatin1String("-")) {
        o.to_stdout = true;
        o.format = "png";
        if (isatty(STDOUT_FILENO))
            return QStringLiteral("standard output is a terminal: redirect it, or give --out a file name");
        return QString();
    }
    o.format = image_format_of(out);
    if (o.format.isEmpty())
        return QStringLiteral("--out '%1' does not end in a suffix of a known image format (%2)")
            .arg(out, writable_image_formats());
    return QString();
}

// The parser member must stay first: members are initialised in order of declaration, and help and
// version are made by calls on it. The other options are plain values that the parser learns of
// only in the constructor.
struct Parser
{
    QCommandLineParser parser;
    QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version = parser.addVersionOption();
    QCommandLineOption scene{"scene", "Scene preset: menger or basic (default menger).", "name"};
    QCommandLineOption depth{"depth", "Reflection and transmission depth 0..4 (default 0).", "N"};
    QCommandLineOption size{"size", "Image size, each side 1..16384 (default 800x800).", "WxH"};
    QCommandLineOption eye{"eye", "Camera position (default: the viewer's start-up view).", "X,Y,Z"};
    QCommandLineOption target{"target", "Point looked at from --eye (default 0,0,0).", "X,Y,Z"};
    QCommandLineOption up{"up", "Up vector with --eye (default 0,0,1).", "X,Y,Z"};
    QCommandLineOption threads{"threads", "Worker threads 1..256 (default 8, as the viewer's keys); the image is the same.",
                               "N"};
    QCommandLineOption stats{"stats", "Print the scene's node counts first."};
    QCommandLineOption reference{"reference", "Trace with the plain hierarchy, without the acceleration index."};
    QCommandLineOption samples{"samples", "Samples a pixel on the live view's sub-pixel pattern, 1..64 (default 1).", "N"};
    QCommandLineOption out{"out",
                           "The image to write, in the format its suffix names (png, jpg, bmp, ppm...), through a "
                           "temporary file and a rename; - writes PNG to standard output.",
                           "FILE"};

    Parser()
    {
        parser.setApplicationDescription(
            "Ray-traces a preset scene into an image, as the viewer's digit keys do, without a display.\n"
            "Prints one line with the tracing and the writing time. Exit status 1 when the image cannot be\n"
            "written, 2 for bad arguments.");
        // A new option must be added to this list as well as declared above, or parse() reports it
        // as unknown.
        parser.addOptions({scene, depth, size, eye, target, up, threads, stats, reference, samples, out});
    }
};

enum class Request { render, help, version };

// Fills options from the arguments; an empty result means they are valid.
QString parse_arguments(Parser& p, const QStringList& arguments, Options& o, Request& request)
{
    QCommandLineParser& parser = p.parser;
    // parse() only reports errors, where process() would print Qt's own message and exit; this way
    // main keeps control of the wording and the exit status.
    if (!parser.parse(arguments))
        return as_message(parser.errorText());
    // Help wins over version, and both return before the checks below, so --help works without
    // --out. A command line that parse() refuses never gets here and is reported as an error even
    // if it contains --help.
    request = parser.isSet(p.help) ? Request::help : parser.isSet(p.version) ? Request::version : Request::render;
    if (request != Request::render)
        return QString();
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());

    if (parser.isSet(p.scene)) {
        o.scene = parser.value(p.scene);
        if (o.scene != "menger" && o.scene != "basic")
            return QStringLiteral("unknown scene '%1' (menger or basic)").arg(o.scene);
    }
    if (parser.isSet(p.depth) && !parse_int(parser.value(p.depth), 0, 4, o.depth))
        return QStringLiteral("depth '%1' is not an integer in 0..4").arg(parser.value(p.depth));
    if (parser.isSet(p.size) && !parse_size(parser.value(p.size), o.width, o.height))
        return QStringLiteral("size '%1' is not WxH with each side in 1..%2").arg(parser.value(p.size)).arg(kMaxSide);
    if (parser.isSet(p.threads) && !parse_int(parser.value(p.threads), 1, kMaxThreads, o.threads))
        return QStringLiteral("threads '%1' is not an integer in 1..%2").arg(parser.value(p.threads)).arg(kMaxThreads);

    // Must be set before the loop, which refuses --target and --up without it. The eye itself can
    // never trigger that message.
    o.has_eye = parser.isSet(p.eye);
    const QCommandLineOption* vectors[] = {&p.eye, &p.target, &p.up};
    qglviewer::Vec* values[] = {&o.eye, &o.target, &o.up};
    for (int i = 0; i < 3; ++i) {
        const QCommandLineOption& option = *vectors[i];
        if (!parser.isSet(option))
            continue;
        const QString name = option.names().first();
        if (!o.has_eye)
            return QStringLiteral("--%1 needs --eye").arg(name);
        if (!parse_vector(parser.value(option), *values[i]))
            return QStringLiteral("--%1 '%2' is not three numbers X,Y,Z that are finite in single precision")
                .arg(name, parser.value(option));
    }
    // Checked once all three vectors are final, because the defaults can clash with a given eye:
    // --eye 0,0,0 alone equals the default target.
    if (o.has_eye) {
        const qglviewer::Vec view = o.target - o.eye;
        if (view.squaredNorm() == 0.0)
            return QStringLiteral("the eye equals the target");
        // The squared cross product is |view|² |up|² sin² of their angle, so the bound refuses
        // angles with a sine up to 1e-6, whatever the lengths. A zero up vector gives 0 <= 0 and
        // is refused too. With --eye 0,0,5 the default up lies along the view, so --up has to be
        // given.
        if (cross(view, o.up).squaredNorm() <= 1e-12 * view.squaredNorm() * o.up.squaredNorm())
            return QStringLiteral("the up vector is zero or along the line of sight");
    }

    o.stats = parser.isSet(p.stats);
    o.reference = parser.isSet(p.reference);
    if (parser.isSet(p.samples) && !parse_int(parser.value(p.samples), 1, kMaxSamples, o.samples))
        return QStringLiteral("samples '%1' is not an integer in 1..%2").arg(parser.value(p.samples)).arg(kMaxSamples);
    if (!parser.isSet(p.out) || parser.value(p.out).isEmpty())
        return QStringLiteral("missing --out FILE");
    return parse_out(parser.value(p.out), o);
}

// Walks the hierarchy depth first and adds to c, so the caller starts from a zeroed SceneCounts.
// Each BVH counts as one box, the root included; a node of none of the three types is left out of
// the total.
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

void print_stats(const BVH* root, std::ostream& stream)
{
    SceneCounts c;
    count(root, c);
    stream << "scene: " << (c.cylinders + c.cubes + c.spheres) << " nodes (" << c.cylinders << " cylinders, "
           << c.cubes << " cubes, " << c.spheres << " spheres) in " << c.boxes << " BVH" << std::endl;
}

// A line on the terminal that the next one overwrites; nothing when standard
// error is not a terminal, so scripts see only the tool's real messages.
class StatusLine
{
public:
    StatusLine() : shown_(isatty(STDERR_FILENO) != 0) {}
    // Wipes the line on early returns and exceptions as well, so that no half-drawn bar stays on
    // the terminal.
    ~StatusLine() { clear(); }

    bool shown() const { return shown_; }

    void show(const std::string& text)
    {
        if (!shown_)
            return;
        // The old text is blanked first, since a shorter new text would leave its tail visible.
        clear();
        std::cerr << text << std::flush;
        length_ = text.size();
    }

    void clear()
    {
        if (!shown_ || length_ == 0)
            return;
        // Blanks as many columns as the last text had bytes, which agrees only for single-line
        // ASCII text.
        std::cerr << '\r' << std::string(length_, ' ') << '\r' << std::flush;
        length_ = 0;
    }

private:
    bool shown_;
    size_t length_ = 0;
};

// done must lie in 0..total, or one of the two string lengths below turns negative and wraps to a
// huge size_t. With 200 of 800 rows, filled is 200 * 40 / 800 = 10 and percent is 25; a total of
// zero shows a full bar.
std::string progress_bar(int done, int total)
{
    const int width = 40;
    const int filled = total > 0 ? int(std::int64_t(done) * width / total) : width;
    const int percent = total > 0 ? int(std::int64_t(done) * 100 / total) : 100;
    char text[32];
    std::snprintf(text, sizeof text, "] %3d%%", percent);
    return "solvane_render: tracing [" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') +
           text;
}

// Traces on `threads` workers; on a terminal the computation runs on a
// thread of its own while this one redraws the bar.
void trace_with_progress(RTracer& rt, QImage& image, const CameraSnapshot& camera, int depth, int threads,
                         StatusLine& status)
{
    ImageComputation computation(rt, image, camera, depth);
    computation.workers = threads;
    if (!status.shown()) {
        computation.run();
        return;
    }
    std::atomic<int> rows{0};
    computation.rows_done = &rows;
    // Declared after computation and rows, and so destroyed before them. The destructor of a
    // future from std::async waits for its task, so even when drawing throws, the worker does not
    // outlive what it refers to.
    std::future<void> traced;
    try {
        // The explicit async policy matters: a deferred task would make wait_for return deferred
        // each time, and the loop below would never end.
        traced = std::async(std::launch::async, [&computation] { computation.run(); });
    } catch (const std::system_error&) {
        // No thread could be started, so the image is traced on this one, without a bar.
        computation.run();
        return;
    }
    // The bar is drawn at least once and then about every 100 ms. Relaxed loads are enough for a
    // number that is only displayed; the finished image is handed over by the future.
    do
        status.show(progress_bar(rows.load(std::memory_order_relaxed), image.height()));
    while (traced.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    // Rethrows here whatever exception the computation ended with.
    traced.get();
    status.clear();
}

bool write_to_stdout(const QImage& image, QString& error)
{
    QFile out;
    // DontCloseHandle leaves the process's standard output open when the QFile is destroyed.
    if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        error = out.errorString();
        return false;
    }
    QImageWriter writer(&out, "png");
    writer.setCompression(kPngCompression);
    // The QFile buffers, so an error such as a full disk may show only at the flush; a successful
    // write() alone does not prove that the bytes went out.
    if (!writer.write(image) || !out.flush() || out.error() != QFileDevice::NoError) {
        // The file's error comes first, as it names the system's reason; the writer's text serves
        // when the encoding itself failed.
        error = out.error() != QFileDevice::NoError ? out.errorString() : writer.errorString();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(SOLVANE_VERSION));
    Parser parser;
    Options o;
    Request request = Request::render;
    const QString problem = parse_arguments(parser, QCoreApplication::arguments(), o, request);
    if (request == Request::help) {
        std::cout << parser.parser.helpText().toStdString() << "\n" << kUsage << std::endl;
        return 0;
    }
    if (request == Request::version) {
        std::cout << "solvane_render " << SOLVANE_VERSION << std::endl;
        return 0;
    }
    if (!problem.isEmpty())
        return bad_input(problem);
    // With the image on standard output, the tool's own lines go to standard error.
    std::ostream& report = o.to_stdout ? std::cerr : std::cout;

    // Fail before the work when the folder cannot take the file.
    ImageFile file(o.out, o.format);
    QString error;
    if (!o.to_stdout && !file.open(error))
        return failure(QStringLiteral("cannot write %1: %2").arg(o.out, error));

    RTracer rt(nullptr);
    if (o.scene == "basic")
        build_basic_scene(rt);
    else
        build_menger_scene(rt);
    // Built from rt.bvh, so the scene has to be complete by now, and kept in main because rt holds
    // only a pointer to it. With --reference it is built but not attached.
    SceneIndex index(rt.bvh);
    if (!o.reference)
        rt.index = &index;
    if (o.stats)
        print_stats(rt.bvh, report);

    qglviewer::Camera camera;
    if (o.has_eye)
        place_at_eye(camera, o.width, o.height, o.eye, o.target, o.up);
    else
        frame_start_up_view(camera, o.width, o.height);
    // Taken only after the camera is placed; the tracing calls below are given this snapshot and
    // not the camera.
    const CameraSnapshot snapshot = CameraSnapshot::of(camera);

    QImage image(o.width, o.height, QImage::Format_RGB32);
    if (image.isNull())
        return failure(QStringLiteral("not enough memory for a %1x%2 image").arg(o.width).arg(o.height));
    StatusLine status;
    QElapsedTimer clock;
    // Started after the scene and the index are built, so the reported tracing time leaves both
    // out.
    clock.start();
    if (o.samples > 1)
        trace_samples(rt, image, snapshot, o.depth, o.samples, o.threads);
    else
        trace_with_progress(rt, image, snapshot, o.depth, o.threads, status);
    const double tracing = double(clock.nsecsElapsed()) * 1e-9;

    status.show("solvane_render: writing " + std::string(o.format.constData()) + "...");
    clock.restart();
    const bool written = o.to_stdout ? write_to_stdout(image, error) : file.write(image, error);
    const double writing = double(clock.nsecsElapsed()) * 1e-9;
    // Comes before the failure message and the report, which would otherwise continue on the
    // status line.
    status.clear();
    if (!written)
        return failure(QStringLiteral("cannot write %1: %2")
                           .arg(o.to_stdout ? QStringLiteral("the image to standard output") : o.out, error));

    char line[256];
    // snprintf cuts the line to the buffer instead of overrunning it. The scene name is one of the
    // two that parse_arguments accepts, so it stays short.
    std::snprintf(line, sizeof line, "solvane_render: %s depth %d %dx%d in %.3f s, %s written in %.3f s",
                  o.scene.toUtf8().constData(), o.depth, o.width, o.height, tracing, o.format.constData(), writing);
    report << line << std::endl;
    return 0;
}
