#pragma once
// One compiled shader stage, read by bare file name from the shader folder.

#include <GL/glew.h>

#include <string>
#include <vector>

class Shader
{
protected:
    GLuint m_shaderId;
    // The folder to read every source from; null searches the default
    // folders (see shaderFolders). Shared by all shaders.
    static std::string* s_shaderPath;

public:
    explicit Shader(GLenum type);
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    GLuint shaderId() const { return m_shaderId; }

    // Reads and compiles the named source; on failure error() says why.
    bool compileShader(const std::string& fileName);
    const std::string& error() const { return m_error; }

    // The candidate folders in search order: the explicit one alone when
    // s_shaderPath is set, else "shaders" beside the executable, the data
    // folder relative to an installed executable, the configured install folder.
    static std::vector<std::string> shaderFolders();

protected:
    // Empty with error() set when the source cannot be read.
    std::string readFileSrc(const std::string& fileName);
    bool printInfoCompileShader(const std::string& fileName);

private:
    std::string m_error;
    std::string m_path;
};
