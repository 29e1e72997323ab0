// Ray-traced images from the viewer in a real X server: the digit keys, the
// result windows, their saving, and the render tool's start-up view.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modal_guard.h"

#include "QGLViewer/simple_viewer.h"
#include "Solvane/camera/camera_snapshot.h"
#include "Solvane/app/image_key.h"
#include "Solvane/camera/render_camera.h"
#include "Solvane/image/image_saver.h"
#include "Solvane/image/result_window.h"
#include "Solvane/index/scene_index.h"
#include "Solvane/app/scenes.h"
#include "Solvane/solvane.h"

namespace {

// Gives each test a shown viewer of 800 by 800 with the basic scene. A key press runs through
// f_keyPress to show_image_for_key, and the windows that come back are gathered in order of
// opening, so windows.back() is the newest. The fixture doesn't own them: they are children of the
// viewer.
class CalcImageTest : public ::testing::Test
{
protected:
    std::unique_ptr<SimpleViewer> viewer;
    std::unique_ptr<RTracer> rt;
    std::unique_ptr<SceneIndex> index;
    std::vector<QLabel*> windows;
    QSize framing_size;

    void SetUp() override
    {
        viewer = std::make_unique<SimpleViewer>(NOIR, 10.0f);
        viewer->setGeometry(10, 10, 800, 800);
        rt = std::make_unique<RTracer>(viewer.get());
        viewer->f_init = [this] {
            // Noted during initialisation, because the camera's screen size can be another one by
            // the time a test body runs.
            framing_size = QSize(viewer->camera()->screenWidth(), viewer->camera()->screenHeight());
            build_basic_scene(*rt);
            // The index is built from the finished tree, so the scene has to come first. The
            // tracer gets a bare pointer; the fixture keeps the index alive beyond the tracer.
            index = std::make_unique<SceneIndex>(rt->bvh);
            rt->index = index.get();
        };
        viewer->f_keyPress = [this](int key, Qt::KeyboardModifiers) {
            // A null result means that the key started no image, and nothing is recorded.
            if (QLabel* window = show_image_for_key(*rt, key))
                windows.push_back(window);
        };
        // Keeps what is printed during start-up out of the test's output. The capture has to end
        // before the first ASSERT, which returns from SetUp on failure and would leave stdout
        // captured; hence the exposure result waits in a variable.
        testing::internal::CaptureStdout();
        viewer->show();
        const bool exposed = QTest::qWaitForWindowExposed(viewer.get());
        QTest::qWait(50);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(exposed);
        // The scene is built in f_init, so a null tree here would mean that the hook had not done
        // its work.
        ASSERT_NE(rt->bvh, nullptr);
    }

    void TearDown() override
    {
        // The viewer goes first, while the tracer its hooks refer to still exists. It deletes its
        // child result windows too, so the pointers in windows are dead from here on.
        viewer.reset();
        rt.reset();
    }

    // The cast is unchecked: it relies on show_image_for_key having made a ResultWindow.
    static QImage image_of(QLabel* window) { return static_cast<ResultWindow*>(window)->image; }
};

TEST_F(CalcImageTest, KeyTwoOpensAWindowOfTheViewersSizeTitledWithWhatItShows)
{
    QTest::keyClick(viewer.get(), Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    QLabel* window = windows[0];
    // The viewer owns the label, yet the label is a top-level window and not a widget drawn inside
    // the viewer.
    EXPECT_EQ(window->parent(), viewer.get());
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(rt->depth, 2);
    // Matches for example "Ray traced · depth 2 · 800 × 800 · 0.42 s": the time may vary but must
    // have exactly two decimals.
    const QRegularExpression title(QString::fromUtf8(u8"^Ray traced \u00b7 depth 2 \u00b7 800 \u00d7 800 \u00b7 [0-9]+\\.[0-9]{2} s$"));
    EXPECT_TRUE(title.match(window->windowTitle()).hasMatch()) << window->windowTitle().toStdString();
    EXPECT_EQ(window->pixmap(Qt::ReturnByValue).size(), QSize(800, 800));
    EXPECT_EQ(image_of(window).size(), QSize(800, 800));
    EXPECT_EQ(window->size(), QSize(800, 800)) << "the whole image is in view";
    // QImage equality also compares the pixel format, and a pixmap may hold another one, so it is
    // converted first.
    EXPECT_EQ(window->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB32), image_of(window));
    // Misses are opaque black; the scene is in the middle of the view.
    EXPECT_EQ(image_of(window).pixel(0, 0), 0xff000000u);
    EXPECT_NE(image_of(window).pixel(400, 400), 0xff000000u);
}

TEST_F(CalcImageTest, OnlyTheDigitsZeroToFourStartAnImageWhateverTheModifiers)
{
    for (const Qt::Key key : {Qt::Key_5, Qt::Key_6, Qt::Key_7, Qt::Key_8, Qt::Key_9, Qt::Key_A, Qt::Key_R, Qt::Key_F5})
        QTest::keyClick(viewer.get(), key);
    EXPECT_TRUE(windows.empty());
    // Searches the widget tree as well, which would show a window that was opened but not returned
    // to the hook.
    EXPECT_TRUE(viewer->findChildren<QLabel*>().isEmpty());

    QTest::keyClick(viewer.get(), Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(rt->depth, 2);
    EXPECT_TRUE(windows[0]->windowTitle().contains(QStringLiteral("depth 2")));
}

TEST_F(CalcImageTest, TwoPressesOpenTwoWindowsAndTheFirstKeepsItsImage)
{
    QTest::keyClick(viewer.get(), Qt::Key_0);
    ASSERT_EQ(windows.size(), 1u);
    // Kept from before the second press, to compare with what the first window shows afterwards.
    const QImage first = image_of(windows[0]);
    // Another view for the second image.
    viewer->camera()->setPosition(viewer->camera()->position() + qglviewer::Vec(3.0, 0.0, 0.0));
    QTest::keyClick(viewer.get(), Qt::Key_0);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_NE(windows[0], windows[1]);
    EXPECT_TRUE(windows[0]->isVisible() && windows[1]->isVisible());
    EXPECT_EQ(windows[0]->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_RGB32), first);
    EXPECT_NE(image_of(windows[1]), first);
    EXPECT_EQ(viewer->findChildren<QLabel*>().size(), 2);
}

TEST_F(CalcImageTest, TheIdentityModelViewPutsTheLightAtItsEyeSpacePosition)
{
    // At the origin without rotation, eye space and world space coincide, so the light's position
    // after tracing is its eye-space position unchanged.
    viewer->camera()->setPosition(qglviewer::Vec(0.0, 0.0, 0.0));
    viewer->camera()->setOrientation(qglviewer::Quaternion());
    EXPECT_EQ(viewer->getCurrentModelViewMatrix(), Mat4(1.0f));
    QTest::keyClick(viewer.get(), Qt::Key_1);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(rt->posLum, Vec3(300.0f, 1000.0f, 1000.0f));
}

// A sphere that notes the cursor each time a worker tests it.
class CursorProbe : public Sphere
{
public:
    CursorProbe() : Sphere(scale(0.01f), ROUGE, 0.0f, 0.0f) {}
    // Atomic because several workers may test the sphere at the same time.
    std::atomic<int> tests{0};
    std::atomic<int> waiting{0};

    bool intersecte(const Vec3& O, const Vec3& D, Inter* I) override
    {
        const QCursor* cursor = QApplication::overrideCursor();
        // Counts the test whatever the cursor is; waiting counts just those under the wait cursor.
        // Equal totals therefore mean that no test ran without it.
        ++tests;
        if (cursor != nullptr && cursor->shape() == Qt::WaitCursor)
            ++waiting;
        return Sphere::intersecte(O, D, I);
    }
};

TEST_F(CalcImageTest, TheCursorWaitsWhileTheImageIsComputed)
{
    auto* probe = new CursorProbe;
    rt->bvh->add_node(probe);
    rt->index = nullptr; // the walk itself tests the probe on every ray
    QTest::keyClick(viewer.get(), Qt::Key_0);
    // Without this check the next one would pass on 0 equal to 0 if no ray had reached the probe.
    ASSERT_GT(probe->tests.load(), 0);
    EXPECT_EQ(probe->waiting.load(), probe->tests.load());
    // The override must be taken off again, or the wait cursor would stay after the image is done.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CalcImageTest, TheStartUpViewEqualsTheRenderToolsDefaultView)
{
    // The viewer frames the scene before its camera learns the window's size.
    EXPECT_EQ(framing_size, QSize(kStartUpFramingWidth, kStartUpFramingHeight));
    qglviewer::Camera tool_camera;
    // A camera without a viewer, framed by the shared start-up function, stands for the tool's
    // side of the comparison.
    frame_start_up_view(tool_camera, 800, 800);
    const CameraSnapshot tool = CameraSnapshot::of(tool_camera);
    const CameraSnapshot shown = CameraSnapshot::of(*viewer->camera());
    for (int i = 0; i < 16; ++i) {
        // Compared exactly, without a tolerance, since the two images below must agree in each
        // pixel.
        EXPECT_EQ(tool.modelview[i], shown.modelview[i]) << i;
        EXPECT_EQ(tool.projection[i], shown.projection[i]) << i;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tool.viewport[i], shown.viewport[i]) << i;

    // The real tool draws the very pixels that key 2 shows.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString png = folder.filePath(QStringLiteral("b.png"));
    QProcess tool_run;
    // The tool is expected in the same folder as the test program.
    tool_run.start(QCoreApplication::applicationDirPath() + QStringLiteral("/solvane_render"),
                   {"--scene", "basic", "--depth", "2", "--out", png});
    // False both when the tool could not start and when it ran for more than a minute; the exit
    // code means something only after this holds.
    ASSERT_TRUE(tool_run.waitForFinished(60000));
    ASSERT_EQ(tool_run.exitCode(), 0) << tool_run.readAllStandardError().toStdString();
    QTest::keyClick(viewer.get(), Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    const QImage rendered(png);
    ASSERT_FALSE(rendered.isNull());
    EXPECT_TRUE(rendered.convertToFormat(QImage::Format_RGB32) == image_of(windows[0]));
}

// With QT_SCALE_FACTOR=2 (a registration of its own) the widget counts
// logical pixels; the image has one ray per device pixel with the same
// camera, and shows at its natural sharpness. At scale 1 nothing changes.
TEST_F(CalcImageTest, TracesOneRayPerDevicePixelWithThePreviewsCamera)
{
    const qreal ratio = viewer->devicePixelRatioF();
    // When the variable is set, the ratio must equal it, so a run meant for scale 2 can't pass
    // unnoticed at scale 1. Without it the test takes the ratio as it finds it.
    if (const char* expected = std::getenv("SOLVANE_EXPECT_SCALE")) {
        ASSERT_EQ(ratio, std::atof(expected)) << "the scale factor did not reach the viewer";
    }
    QTest::keyClick(viewer.get(), Qt::Key_2);
    ASSERT_EQ(windows.size(), 1u);
    const QImage image = image_of(windows[0]);
    // At ratio 2 a viewer of 800 by 800 logical pixels needs an image of 1600 by 1600; the result
    // window still measures 800 by 800 logical pixels.
    const QSize pixels = viewer->size() * ratio;
    EXPECT_EQ(image.size(), pixels);
    EXPECT_EQ(image.devicePixelRatio(), ratio);
    EXPECT_EQ(windows[0]->pixmap(Qt::ReturnByValue).devicePixelRatio(), ratio);
    EXPECT_EQ(windows[0]->size(), viewer->size()) << "one image pixel for one device pixel";
    EXPECT_EQ(viewer->grabFramebuffer().size(), pixels) << "the preview shows as many pixels";

    // The tool's start-up view at that size draws the very pixels.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString png = folder.filePath(QStringLiteral("device.png"));
    QProcess tool_run;
    tool_run.start(QCoreApplication::applicationDirPath() + QStringLiteral("/solvane_render"),
                   {"--scene", "basic", "--depth", "2", "--size",
                    QStringLiteral("%1x%2").arg(pixels.width()).arg(pixels.height()), "--out", png});
    ASSERT_TRUE(tool_run.waitForFinished(60000));
    ASSERT_EQ(tool_run.exitCode(), 0) << tool_run.readAllStandardError().toStdString();
    const QImage rendered(png);
    ASSERT_FALSE(rendered.isNull());
    QImage shown = image;
    // Set on a copy, so that both sides are compared as plain grids of pixels; this changes the
    // ratio and no pixel.
    shown.setDevicePixelRatio(1.0);
    EXPECT_TRUE(rendered.convertToFormat(QImage::Format_RGB32) == shown);
}

// Escape and Ctrl+W close a result window, as the platform's windows close;
// other keys leave it open. Its tooltip says so.
TEST_F(CalcImageTest, ResultWindowKeysCloseItAndItsTooltipSaysSo)
{
    struct KeyCase
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    };
    // W appears with and without Ctrl, which shows that the modifier decides and not the letter.
    const KeyCase cases[] = {
        {Qt::Key_Escape, Qt::NoModifier, true},
        {Qt::Key_W, Qt::ControlModifier, true},
        {Qt::Key_W, Qt::NoModifier, false},
        {Qt::Key_Q, Qt::NoModifier, false},
        {Qt::Key_2, Qt::NoModifier, false},
    };
    for (const KeyCase& c : cases) {
        // A fresh window for each case, as the one before may be closed.
        QTest::keyClick(viewer.get(), Qt::Key_0);
        QLabel* window = windows.back();
        ASSERT_TRUE(window->isVisible());
        QTest::keyClick(window, c.key, c.modifiers);
        // The pointer is used after the key press, so closing must hide the window without
        // deleting it at once.
        EXPECT_EQ(window->isVisible(), !c.closes) << QKeySequence(int(c.key) | int(c.modifiers)).toString().toStdString();
    }
    const QString tip = windows.back()->toolTip();
    for (const char* key : {"Ctrl+S", "Escape", "Ctrl+W"})
        EXPECT_TRUE(tip.contains(QLatin1String(key))) << tip.toStdString();
}

// Adds one open result window and an empty temporary folder to the viewer. A save normally asks
// the user and reports to the user; here the tests supply ask_file_name and the fixture collects
// failures in reports, so no dialog waits for an answer.
class ResultWindowSaveTest : public CalcImageTest
{
protected:
    ResultWindow* window = nullptr;
    QTemporaryDir folder;
    std::vector<QString> reports;

    void SetUp() override
    {
        CalcImageTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        QTest::keyClick(viewer.get(), Qt::Key_0);
        ASSERT_EQ(windows.size(), 1u);
        window = static_cast<ResultWindow*>(windows[0]);
        window->saver.report_failure = [this](const QString& message) { reports.push_back(message); };
    }

    QStringList folder_entries() const
    {
        // Hidden entries are included so that a leftover temporary file shows up as well.
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

TEST_F(ResultWindowSaveTest, CtrlSSavesTheImageAsPng)
{
    const QString path = folder.filePath(QStringLiteral("saved.png"));
    window->saver.ask_file_name = [path] { return path; };
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(reports.empty());
    // Exactly one entry: the save leaves no helper file beside the image.
    EXPECT_EQ(folder_entries(), QStringList{"saved.png"});
    // Naming the format makes the load fail if the file holds some other one; as PNG is lossless,
    // the pixels must then match exactly.
    const QImage saved(path, "PNG");
    EXPECT_TRUE(saved.convertToFormat(QImage::Format_RGB32) == window->image);
}

TEST_F(ResultWindowSaveTest, ANameWithoutSuffixGetsPngAndASuffixNamesTheFormat)
{
    // What the user answers, the file name that must appear, and the format it must hold. "orbit2"
    // gains ".png", while "view.BMP" keeps its capitals and is still written as bmp.
    const struct
    {
        const char* answer;
        const char* written;
        const char* format;
    } cases[] = {{"orbit2", "orbit2.png", "png"}, {"view.jpg", "view.jpg", "jpeg"}, {"view.BMP", "view.BMP", "bmp"}};
    for (const auto& c : cases) {
        const QString answer = folder.filePath(QLatin1String(c.answer));
        window->saver.ask_file_name = [answer] { return answer; };
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
        const QString written = folder.filePath(QLatin1String(c.written));
        EXPECT_TRUE(QFileInfo::exists(written)) << c.written;
        // The format is detected from the file's contents, so a PNG written under the name
        // view.jpg would fail here.
        EXPECT_EQ(QImageReader::imageFormat(written), QByteArray(c.format)) << c.written;
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(folder_entries().size(), 3);
    // Pixels are compared for the PNG alone, since JPEG doesn't keep them exactly.
    EXPECT_TRUE(QImage(folder.filePath("orbit2.png")).convertToFormat(QImage::Format_RGB32) == window->image);
}

// Each failure names its cause, and leaves no file behind.
TEST_F(ResultWindowSaveTest, AFailedSaveSaysWhyAndLeavesNoFile)
{
    // /proc takes no new files; root may write into any folder mode allows.
    const char* proc_cause = geteuid() == 0 ? "the folder /proc takes no new files" : "the folder /proc is not writable";
    const struct
    {
        QString path;
        QString cause;
    } cases[] = {
        {folder.filePath("missing/saved.png"), QStringLiteral("the folder %1 does not exist").arg(folder.filePath("missing"))},
        {QStringLiteral("/proc/saved.png"), QString::fromLatin1(proc_cause)},
        {folder.filePath("saved.xyz"), QStringLiteral("does not end in a suffix of a known image format")},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the count of 1 below belongs to this save.
        reports.clear();
        const QString path = c.path;
        window->saver.ask_file_name = [path] { return path; };
        QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
        ASSERT_EQ(reports.size(), 1u) << path.toStdString();
        EXPECT_TRUE(reports[0].startsWith(QStringLiteral("Could not save the image to %1: ").arg(path)))
            << reports[0].toStdString();
        EXPECT_TRUE(reports[0].contains(c.cause)) << reports[0].toStdString();
    }
    // Also shows that the missing folder was not created on the way.
    EXPECT_TRUE(folder_entries().isEmpty());
}

// No file may grow while it lives; a write past the limit fails (EFBIG)
// instead of ending the process.
class FileSizeLimit
{
public:
    FileSizeLimit()
    {
        // The signal is ignored before the limit drops, because its default action ends the
        // process.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit none = previous_;
        // Lowers the soft limit alone. The hard limit stays, which is what lets the destructor
        // raise the soft one again without privileges.
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the old handler returns, so no write can meet the limit with
        // the default action in force.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(ResultWindowSaveTest, AWriteThatFailsKeepsTheEarlierFileAndSaysWhy)
{
    const QString path = folder.filePath(QStringLiteral("saved.png"));
    window->saver.ask_file_name = [path] { return path; };
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(reports.empty());
    QFile earlier(path);
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    // The bytes and not the decoded image, so that even a rewrite with the same pixels but another
    // encoding would be noticed.
    const QByteArray earlier_bytes = earlier.readAll();
    earlier.close();

    // Another image, so that a replaced file would show.
    QTest::keyClick(viewer.get(), Qt::Key_3);
    auto* other = static_cast<ResultWindow*>(windows.back());
    // The hooks belong to one window's saver, so the second window needs its own.
    other->saver.report_failure = [this](const QString& message) { reports.push_back(message); };
    other->saver.ask_file_name = [path] { return path; };
    {
        // The limit holds for the whole process, including a log that the test's output may go to.
        // The block ends it before the checks below print anything.
        const FileSizeLimit no_growth;
        QTest::keyClick(other, Qt::Key_S, Qt::ControlModifier);
    }
    ASSERT_EQ(reports.size(), 1u);
    // The cause is the system's own text for EFBIG, so the error of the failed write must reach
    // the message unchanged.
    EXPECT_EQ(reports[0], QStringLiteral("Could not save the image to %1: File too large").arg(path));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_TRUE(earlier.readAll() == earlier_bytes) << "the earlier file changed";
    EXPECT_EQ(folder_entries(), QStringList{"saved.png"}) << "a temporary file was left";
}

// The dialog behind Ctrl+S: a save dialog that suggests a PNG and adds
// ".png" to a name typed without a suffix.
TEST_F(ResultWindowSaveTest, TheSaveDialogAddsPngToANameWithoutSuffix)
{
    const std::unique_ptr<QFileDialog> dialog = make_save_dialog(window);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("png"));
    EXPECT_EQ(dialog->nameFilters().value(0), QStringLiteral("PNG images (*.png)"));
    // Qt's own dialog is built from widgets, which the test can find and type into; a native one
    // would offer no line edit. This has to be set before the dialog is shown.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(folder.path());
    dialog->show();
    // The object name is the one Qt gives the field inside its dialog; the check below catches a
    // Qt that names it otherwise.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("orbit2"));
    // The dialog was opened with show and not exec, so the key can be sent from here and the
    // result read straight afterwards.
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(dialog->result(), int(QDialog::Accepted));
    EXPECT_EQ(dialog->selectedFiles(), QStringList{folder.filePath(QStringLiteral("orbit2.png"))});
    EXPECT_TRUE(folder_entries().isEmpty()) << "the dialog itself writes nothing";
}

TEST_F(ResultWindowSaveTest, NothingIsWrittenUnlessTheUserAsks)
{
    int asked = 0;
    // Counts the questions: plain S and 2 must ask nothing, and Ctrl+S must ask exactly once.
    window->saver.ask_file_name = [&asked] {
        ++asked;
        return QString();
    };
    QTest::keyClick(window, Qt::Key_S);
    QTest::keyClick(window, Qt::Key_2);
    EXPECT_EQ(asked, 0);
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);  // then cancelled
    EXPECT_EQ(asked, 1);
    // Cancelling is not a failure, so it must leave neither a report nor a file.
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(folder_entries().isEmpty());
}

} // namespace
