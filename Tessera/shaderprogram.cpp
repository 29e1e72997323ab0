/*
 * Builds a linked program from a vertex and a fragment source and throws ShaderError at the first
 * step that fails. Subclass constructors call load first and look up their locations afterwards,
 * since these exist only once the program is linked.
 */
#include "Tessera/shaderprogram.h"

#include <cstring>

ShaderProgram::ShaderProgram()
    : idOfProjectionMatrix(-1), idOfViewMatrix(-1), idOfNormalMatrix(-1), m_programId(0), m_vertShader(nullptr),
      m_fragShader(nullptr)
{
}

// Also runs when a subclass constructor fails in load, so it copes with a
// half-made program.
ShaderProgram::~ShaderProgram()
{
    // Deleting the program first detaches its shaders, so the shader deletions below can take
    // effect at once.
    if (m_programId != 0)
        glDeleteProgram(m_programId);
    delete m_vertShader;
    delete m_fragShader;
}

void ShaderProgram::load(const std::string& vertexFile, const std::string& fragmentFile)
{
    // Stored in the member before compiling, so the destructor frees it if the next step throws.
    m_vertShader = new Shader(GL_VERTEX_SHADER);
    if (!m_vertShader->compileShader(vertexFile))
        throw ShaderError(m_vertShader->error());
    m_fragShader = new Shader(GL_FRAGMENT_SHADER);
    if (!m_fragShader->compileShader(fragmentFile))
        throw ShaderError(m_fragShader->error());

    m_programId = glCreateProgram();
    glAttachShader(m_programId, m_vertShader->shaderId());
    glAttachShader(m_programId, m_fragShader->shaderId());
    glLinkProgram(m_programId);
    if (!printInfoLinkProgram())
        throw ShaderError("shader program \"" + vertexFile + "\" + \"" + fragmentFile +
                          "\" failed to link: " + m_linkLog);
}

bool ShaderProgram::printInfoLinkProgram()
{
    GLint linked = GL_FALSE;
    glGetProgramiv(m_programId, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE)
        return true;
    GLint length = 0;
    glGetProgramiv(m_programId, GL_INFO_LOG_LENGTH, &length);
    // One character at least, so the driver has room for the terminating zero.
    m_linkLog.assign(size_t(length > 0 ? length : 1), '\0');
    glGetProgramInfoLog(m_programId, GLsizei(m_linkLog.size()), nullptr, &m_linkLog[0]);
    m_linkLog.resize(std::strlen(m_linkLog.c_str()));
    return false;
}
