/*
 * Finds a shader source on disk, compiles it and keeps a readable reason when either step fails.
 * compileShader drives the work: it clears the old error, reads the file from the chosen folder,
 * hands the text to OpenGL and then asks for the compile status. Failures travel through m_error
 * and a false result, not exceptions. An OpenGL context must be current from construction to
 * destruction.
 */
#include "Tessera/shader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

std::string* Shader::s_shaderPath = nullptr;

namespace {

std::string executable_folder()
{
    std::vector<char> buffer(4096);
    // readlink adds no terminating zero, so the path is built from the returned length. An empty
    // result tells shaderFolders to leave out the folders relative to the executable.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return std::string();
    const std::string path(buffer.data(), size_t(length));
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool is_folder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first candidate that exists is the shader folder: all sources come from
// one place, so a half-filled folder is reported rather than mixed with another.
std::string chosen_folder(const std::vector<std::string>& candidates)
{
    for (const std::string& folder : candidates)
        if (is_folder(folder))
            return folder;
    return std::string();
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

Shader::Shader(GLenum type) : m_shaderId(glCreateShader(type)) {}

Shader::~Shader()
{
    if (m_shaderId != 0)
        glDeleteShader(m_shaderId);
}

std::vector<std::string> Shader::shaderFolders()
{
    // An explicit folder replaces the search entirely, so a wrong one is reported instead of
    // falling back to a default.
    if (s_shaderPath != nullptr)
        return {*s_shaderPath};
    const std::string exe = executable_folder();
    std::vector<std::string> folders;
    if (!exe.empty()) {
        folders.push_back(exe + "/shaders");
        folders.push_back(exe + "/" + TESSERA_SHADER_DIR_FROM_BIN);
    }
    folders.push_back(TESSERA_SHADER_INSTALL_DIR);
    return folders;
}

std::string Shader::readFileSrc(const std::string& fileName)
{
    const std::vector<std::string> candidates = shaderFolders();
    const std::string folder = chosen_folder(candidates);
    if (folder.empty()) {
        m_error = "cannot read shader source \"" + fileName + "\": no shader folder exists; tried " + joined(candidates);
        return std::string();
    }
    m_path = folder + "/" + fileName;
    std::ifstream file(m_path, std::ios::binary);
    std::ostringstream source;
    // An empty file sets the fail bit on source, not on file, so it passes the check below and
    // yields an empty text.
    if (file)
        source << file.rdbuf();
    if (!file || file.bad()) {
        m_error = "cannot read shader source \"" + fileName + "\" at " + m_path + ": " + std::strerror(errno) +
                  "; the shader folder is the first that exists of " + joined(candidates);
        return std::string();
    }
    return source.str();
}

bool Shader::compileShader(const std::string& fileName)
{
    m_error.clear();
    const std::string source = readFileSrc(fileName);
    // Tests the error text rather than the source, because an empty source may also come from an
    // empty file that was read successfully.
    if (!m_error.empty())
        return false;
    const char* text = source.c_str();
    glShaderSource(m_shaderId, 1, &text, nullptr);
    glCompileShader(m_shaderId);
    return printInfoCompileShader(fileName);
}

bool Shader::printInfoCompileShader(const std::string& fileName)
{
    GLint compiled = GL_FALSE;
    glGetShaderiv(m_shaderId, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE)
        return true;
    GLint length = 0;
    glGetShaderiv(m_shaderId, GL_INFO_LOG_LENGTH, &length);
    // Keeps at least one character, so that &log[0] is a valid place to write even when the driver
    // reports a length of 0.
    std::string log(size_t(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(m_shaderId, GLsizei(log.size()), nullptr, &log[0]);
    // The reported length counts the terminating zero: a length of 120 leaves at most 119
    // characters here.
    log.resize(std::strlen(log.c_str()));
    m_error = "shader \"" + fileName + "\" (" + m_path + ") failed to compile: " + log;
    return false;
}
