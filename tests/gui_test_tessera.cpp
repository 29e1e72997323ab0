// The render library in a real core-profile context: locations, the matrix
// uploads, sources that leave names out, and the errors of bad sources.
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <glm/gtc/matrix_inverse.hpp>

#include "QGLViewer/simple_viewer.h"
#include "Solvane/solvane.h"
#include "Tessera/shaderprogramcolor.h"
#include "Tessera/shaderprogramflat.h"
#include "Tessera/shaderprogramimpostor.h"
#include "Tessera/shaderprogramframe.h"
#include "Tessera/shaderprogramphong.h"

namespace {

// Points every shader at one folder for as long as it lives.
class ShaderFolder : public Shader
{
public:
    // Only the pointer is stored, so the string must stay alive until use is called again; nullptr
    // takes the folder away.
    static void use(std::string* folder) { s_shaderPath = folder; }
};

// One window, and so one GL context, serves all the tests of the suite; the static pointer holds
// it between them.
class TesseraTest : public ::testing::Test
{
protected:
    static SimpleViewer* viewer;

    static void SetUpTestSuite()
    {
        viewer = new SimpleViewer(NOIR, 10.0f);
        viewer->resize(64, 64);
        viewer->show();
        // The window system maps the window some time after show(), so the events must run until
        // it is exposed before a test can count on the context.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer));
    }

    static void TearDownTestSuite()
    {
        delete viewer;
        viewer = nullptr;
    }

    void SetUp() override
    {
        // GL calls act on whichever context is current, and the shader constructors make such
        // calls, so this has to come before each test body.
        viewer->makeCurrent();
        // glGetError hands back one recorded error per call. Draining them here means that the
        // check in TearDown blames a test only for its own errors.
        while (glGetError() != GL_NO_ERROR) {
        }
    }

    void TearDown() override
    {
        // This runs after the locals of the test body are gone, and also after a failed ASSERT. It
        // clears the path for a test that called use() itself, without a SourceFolder.
        ShaderFolder::use(nullptr);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
};

SimpleViewer* TesseraTest::viewer = nullptr;

// A folder of sources written by the test; the library reads only from it.
class SourceFolder
{
public:
    // folder_ is declared before path_, so the directory exists by the time its path is read. The
    // shaders get the address of path_, so programs must be constructed while this object is in
    // scope.
    SourceFolder() : path_(folder_.path().toStdString()) { ShaderFolder::use(&path_); }
    // The destructor body runs before the members are destroyed, so the shared pointer is cleared
    // while path_ still exists.
    ~SourceFolder() { ShaderFolder::use(nullptr); }

    void write(const std::string& name, const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // shader constructor opens the file.
        std::ofstream(path_ + "/" + name) << text;
    }

    const std::string& path() const { return path_; }

private:
    QTemporaryDir folder_;
    std::string path_;
};

// Valid for both the flat and the colour program, so the tests can break one other source at a
// time.
const char* const kVertex = R"(#version 330 core
uniform mat4 projectionMatrix;
uniform mat4 viewMatrix;
in vec3 vertex_in;
void main() { gl_Position = projectionMatrix * viewMatrix * vec4(vertex_in, 1.0); }
)";

const char* const kFragmentWithoutBColor = R"(#version 330 core
uniform vec3 color;
out vec4 frag_color;
void main() { frag_color = vec4(color, 1.0); }
)";

const char* const kFragmentWithoutColor = R"(#version 330 core
out vec4 frag_color;
void main() { frag_color = vec4(1.0); }
)";

// The scale is deliberately uneven: for a pure rotation the inverse transpose has the same upper
// 3x3 block, and the normal matrix test could not tell the two apart.
Mat4 sample_view()
{
    return translate(1.0f, -2.0f, -30.0f) * rotateZ(30.0f) * scale(2.0f, 0.5f, 3.0f);
}

// Reads from the program object, which need not be in use. A location of -1 leaves the zeros in m
// and raises a GL error, which TearDown then reports.
Mat4 read_matrix(GLuint program, GLint location)
{
    Mat4 m(0.0f);
    glGetUniformfv(program, location, &m[0][0]);
    return m;
}

// Elements run column by column as GLM stores them: i = 13 is [3][1], the y translation, which is
// -2 in sample_view().
void expect_near(const Mat4& actual, const Mat4& expected)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual[i / 4][i % 4], expected[i / 4][i % 4], 1e-5f) << "element " << i;
}

// Returns the message of the ShaderError that the call throws. Other exception types pass through
// to the test framework. The fallback text holds none of the strings the tests search for, so a
// missing error fails them and shows why.
std::string error_of(const std::function<void()>& construct)
{
    try {
        construct();
    } catch (const ShaderError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(TesseraTest, FlatProgramFindsItsNamesAndHasNoNormalMatrix)
{
    ShaderProgramFlat flat;
    EXPECT_NE(flat.programId(), 0u);
    EXPECT_GE(flat.idOfProjectionMatrix, 0);
    EXPECT_GE(flat.idOfViewMatrix, 0);
    EXPECT_GE(flat.idOfVertexAttribute, 0);
    EXPECT_GE(flat.idOfColorUniform, 0);
    EXPECT_GE(flat.idOfBColorUniform, 0);
    // GL gives -1 for a name that is not an active uniform, while real locations start at 0.
    EXPECT_EQ(flat.idOfNormalMatrix, -1);
    ASSERT_NE(flat.vertShader(), nullptr);
    ASSERT_NE(flat.fragShader(), nullptr);
}

TEST_F(TesseraTest, PhongColorImpostorAndFrameProgramsFindTheirNames)
{
    ShaderProgramPhong phong;
    EXPECT_GE(phong.idOfNormalMatrix, 0);
    EXPECT_GE(phong.idOfVertexAttribute, 0);
    EXPECT_GE(phong.idOfNormalAttribute, 0);
    EXPECT_GE(phong.idOfColorUniform, 0);
    EXPECT_GE(phong.idOfBColorUniform, 0);

    ShaderProgramColor color;
    EXPECT_GE(color.idOfVertexAttribute, 0);
    EXPECT_GE(color.idOfColorUniform, 0);
    EXPECT_EQ(color.idOfNormalMatrix, -1);

    ShaderProgramImpostor impostor;
    for (GLint location : {impostor.idOfProjectionMatrix, impostor.idOfViewMatrix, impostor.idOfInverseViewMatrix,
                           impostor.idOfLitUniform, impostor.idOfLightPositionUniform,
                           impostor.idOfCenterRadiusAttribute, impostor.idOfInverseModelAttribute,
                           impostor.idOfColorAttribute, impostor.idOfSpecAttribute})
        EXPECT_GE(location, 0);
    EXPECT_EQ(impostor.idOfNormalMatrix, -1);

    ShaderProgramFrame frame;
    EXPECT_GE(frame.idOfVertexAttribute, 0);
    EXPECT_GE(frame.idOfFrameUniform, 0);
    EXPECT_GE(frame.idOfCoverageUniform, 0);
    EXPECT_EQ(frame.idOfViewMatrix, -1);
}

TEST_F(TesseraTest, FlatViewMatrixIsTheOnlyMatrixSent)
{
    ShaderProgramFlat flat;
    flat.startUseProgram();
    flat.sendViewMatrix(sample_view());
    flat.sendProjectionMatrix(scale(3.0f));
    flat.stopUseProgram();
    // Uniform values belong to the program object, so they can still be read after stopUseProgram.
    expect_near(read_matrix(flat.programId(), flat.idOfViewMatrix), sample_view());
    expect_near(read_matrix(flat.programId(), flat.idOfProjectionMatrix), scale(3.0f));
}

TEST_F(TesseraTest, PhongViewMatrixAlsoSendsItsInverseTranspose)
{
    ShaderProgramPhong phong;
    phong.startUseProgram();
    phong.sendViewMatrix(sample_view());
    phong.stopUseProgram();
    expect_near(read_matrix(phong.programId(), phong.idOfViewMatrix), sample_view());
    // The columns of the view's upper 3x3 block have lengths 2, 0.5 and 3, those of the inverse
    // transpose 0.5, 2 and 1/3, so a plain copy of the view matrix would fail here.
    expect_near(read_matrix(phong.programId(), phong.idOfNormalMatrix), glm::inverseTranspose(sample_view()));
}

TEST_F(TesseraTest, SourcesWithoutAColourNameStillBuildWithMinusOne)
{
    // The folder must come before the programs, since they look for their sources while they are
    // constructed.
    SourceFolder folder;
    folder.write("flatshader.vert", kVertex);
    folder.write("flatshader.frag", kFragmentWithoutBColor);
    folder.write("colorshader.vert", kVertex);
    folder.write("colorshader.frag", kFragmentWithoutColor);

    ShaderProgramFlat flat;
    // The found name shows that the -1 below comes from the source lacking that one name, not from
    // a program that failed to build.
    EXPECT_GE(flat.idOfColorUniform, 0);
    EXPECT_EQ(flat.idOfBColorUniform, -1);

    ShaderProgramColor color;
    EXPECT_GE(color.idOfVertexAttribute, 0);
    EXPECT_EQ(color.idOfColorUniform, -1);
}

TEST_F(TesseraTest, MissingSourceNamesTheFileAndThePlaceTried)
{
    SourceFolder folder;
    // With the vertex source present, the fragment source is the only one that can be missing.
    folder.write("flatshader.vert", kVertex);
    const std::string message = error_of([] { ShaderProgramFlat flat; });
    EXPECT_NE(message.find("\"flatshader.frag\""), std::string::npos) << message;
    EXPECT_NE(message.find(folder.path() + "/flatshader.frag"), std::string::npos) << message;
    EXPECT_NE(message.find("No such file"), std::string::npos) << message;
}

TEST_F(TesseraTest, NoShaderFolderAtAllListsEveryCandidate)
{
    std::string nowhere = "/nonexistent/solvane-shaders";
    // The shaders now point at a local string, which outlives the construction below; TearDown
    // clears the pointer.
    ShaderFolder::use(&nowhere);
    const std::string message = error_of([] { ShaderProgramFlat flat; });
    EXPECT_NE(message.find("\"flatshader.vert\""), std::string::npos) << message;
    EXPECT_NE(message.find(nowhere), std::string::npos) << message;
}

TEST_F(TesseraTest, CompileFailureGivesTheFileAndTheDriverLog)
{
    SourceFolder folder;
    folder.write("flatshader.vert", "#version 330 core\nvoid main() { gl_Position = undeclared_thing; }\n");
    // A valid fragment source leaves the vertex stage as the only one that can fail.
    folder.write("flatshader.frag", kFragmentWithoutBColor);
    const std::string message = error_of([] { ShaderProgramFlat flat; });
    EXPECT_NE(message.find("\"flatshader.vert\""), std::string::npos) << message;
    EXPECT_NE(message.find("failed to compile"), std::string::npos) << message;
    // The misspelt name stands only in the source text, so finding it in the message shows that
    // the compiler's log was passed on.
    EXPECT_NE(message.find("undeclared_thing"), std::string::npos) << "no driver log: " << message;
}

TEST_F(TesseraTest, LinkFailureGivesBothFilesAndTheDriverLog)
{
    SourceFolder folder;
    // Each stage compiles on its own; only linking finds the missing entry point.
    folder.write("flatshader.vert", "#version 330 core\nin vec3 vertex_in;\n"
                                    "vec4 not_main() { return vec4(vertex_in, 1.0); }\n");
    folder.write("flatshader.frag", kFragmentWithoutBColor);
    const std::string message = error_of([] { ShaderProgramFlat flat; });
    EXPECT_NE(message.find("failed to link"), std::string::npos) << message;
    // A link error belongs to the pair of stages, so the message has to name both sources.
    EXPECT_NE(message.find("\"flatshader.vert\""), std::string::npos) << message;
    EXPECT_NE(message.find("\"flatshader.frag\""), std::string::npos) << message;
    EXPECT_NE(message.find("main"), std::string::npos) << "no driver log: " << message;
}

} // namespace
